#pragma once

// The owner's side of agent folder scopes over the person's own workspace and
// the scope service: the sealed scope list shared by every computer of the
// person, and giving, pairing, letting in, rotating and revoking. Also the
// joined computer's view of a scope: its workspace and drive client.
//
// Every function blocks the calling worker thread. Changes of the scope list
// are conditional read-modify-writes of "scopes.enc" (5 attempts), each
// change run again on the freshest list after a lost write, so two computers
// changing two records at once keep both. Nothing here logs or writes
// anywhere but the sealed list a join token, join secret, pairing key or
// scope key.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Scopes/FolderScope.h"
#include "TarnuCore/Scopes/ScopeError.h"
#include "TarnuCore/Scopes/ScopeList.h"
#include "TarnuCore/Scopes/ScopeService.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/ScopeJoin.h"

namespace tarnu::ScopeBridge {

using Date = std::chrono::system_clock::time_point;

inline constexpr std::string_view scopesKey = "scopes.enc";
inline constexpr int scopeListAttempts = 5;
// How long after the scope was made a join still pairs: the hour the join
// token is shown to work for. A join the service dates later is refused.
inline constexpr std::chrono::seconds joinWindow{3600};

// ---- The scope list ---------------------------------------------------------

// The stored list; an empty one of format 1 when there is none. ScopeError
// personalOnly outside the person's own workspace (or in a scope's);
// WorkspaceError otherVault ("scopes.enc was made with a different vault")
// when it does not open; std::invalid_argument when it does not decode.
ScopeList scopes(const Workspace& workspace);
ScopeList openScopes(const Workspace& workspace, ByteView sealed);
Bytes sealScopes(const Workspace& workspace, const ScopeList& list);

// Runs `change` on the stored list and writes the result conditionally; a
// list left equal to what was read is not written. The change may run once
// per attempt, each time on the list as then stored, so it must be a pure
// edit of the list it is given; its error ends the update with nothing
// written. WriteConflict after the fifth lost write.
void updateScopeList(const Workspace& workspace, const std::function<void(ScopeList&)>& change,
                     std::stop_token stop = {}, const ObjectStore::Sleeper& sleep = {});

// The same, answering what the change's last run answered.
template <class Result>
Result updateScopes(const Workspace& workspace, const std::function<Result(ScopeList&)>& change,
                    std::stop_token stop = {}, const ObjectStore::Sleeper& sleep = {}) {
    std::optional<Result> result;
    updateScopeList(
        workspace, [&](ScopeList& list) { result.emplace(change(list)); }, std::move(stop), sleep);
    return std::move(*result);
}

// ---- The owner's operations -------------------------------------------------

struct MadeScope {
    ScopeRecord record;
    // Its token is what goes to the agent's operator.
    ScopeJoin join;
};

// Gives the folder at `folder` (a "/"-separated path in the drive) to an
// agent: a record with key version 1 and a fresh join secret is appended to
// the list, then the service learns the scope. DriveClientError badPath for
// the top or a path with "..", notAFolder for a file or a path through one,
// notFound for a missing folder, each before anything is written. A service
// error is passed on; the record then stays in the list.
MadeScope createScope(const Workspace& workspace, std::string_view folder, const DriveInfo& drive, ScopeAccess access,
                      const std::string& label, const std::optional<Date>& expires, ScopeService& service, Date now);

// Looks for a join at the service and records it once its proof checks
// against the join secret: the record then waits for the owner, and the
// answer is none. For a scope the owner let in, grants the versions the
// service lacks and answers the record. A join whose keys are not 32 bytes,
// whose proof does not check or that the service dates more than
// `joinWindow` after the scope was made revokes the scope and throws
// ScopeError badJoin. When another computer of the owner recorded a join
// first, its record stands.
std::optional<ScopeRecord> pairScope(const Workspace& workspace, const UUID& id, ScopeService& service, Date now);

// The owner lets the joined computer in after comparing its key: `publicKey`
// is the X25519 key of the join the person looked at, and a record whose
// agent has another key is left as it is (ScopeError badJoin). Then grants
// the keys.
ScopeRecord confirmScope(const Workspace& workspace, const UUID& id, ScopeService& service, ByteView publicKey,
                         Date now);

// Wraps every key version the service does not hold yet for the joined
// computer, with its grant code under the pairing key, stores the wraps and
// records them as granted. personalOnly outside the person's own workspace
// (before any wrap is sent), notJoined without an agent, notConfirmed before
// the owner let it in. The first failure ends it; wraps stored stay.
ScopeRecord grantScopeKeys(const Workspace& workspace, const ScopeRecord& record, ScopeService& service);

// Adds the next key version once the newest has been handed over, then
// grants. Before the owner let the computer in it ends with notConfirmed.
ScopeRecord rotateScope(const Workspace& workspace, const UUID& id, ScopeService& service, Date now);

// Ends the scope at the service, runs `lastRound` once when the scope was
// not revoked before (its error is ignored), marks the record revoked and
// drops its join secret, then removes the scope's catalogue and bridge state
// from the store (failures ignored), and with `stateDirectory` the scope's
// staging folder of bridge rounds (plaintext kept for a resumed transfer).
// A service error is passed on and nothing else happens.
void revokeScope(const Workspace& workspace, const UUID& id, ScopeService& service,
                 const std::function<void()>& lastRound, Date now,
                 const std::optional<std::filesystem::path>& stateDirectory = std::nullopt);

// ---- The joined computer's view ---------------------------------------------

// The workspace a folder scope gives: its objects in `store`, sealed with
// the newest key and opened with the scope's keys only (versions below the
// floor open but never seal). ScopeError noKey without a key at or above the
// floor.
Workspace scopeWorkspace(const FolderScope& scope, std::shared_ptr<ObjectStore> store);
// The drive client over the scope's catalogue. ScopeError noSuchScope with
// an empty name for a workspace without a folder scope.
DriveClient scopedClient(const Workspace& workspace, SyncDevice device,
                         std::optional<HTTPSession> rangeSession = std::nullopt);

}  // namespace tarnu::ScopeBridge
