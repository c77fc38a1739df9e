#pragma once

// The owner's bridge round of one agent folder scope, in two directions:
//
//   up    what the agent changed in its scope catalogue since the catalogue
//         the bridge last showed it is brought into the drive: content it
//         stored under the scope key is decrypted and stored again under the
//         drive's key (one file at a time, resumable), then the changes are
//         applied inside the drive's conditional catalogue rewrite;
//   down  the drive folder as it now stands is shown to the agent as a new
//         scope catalogue whose files carry the drive content's file keys,
//         the service is told which drive objects the agent may fetch, and
//         the bridge state and the catalogue are written, in that order.
//
// Every function blocks the calling worker thread and holds no lock across
// a call. The process keeps, per scope, what the last round that found
// nothing to do read (the three objects' tags and their decoded forms, the
// projection's file keys), so that the next round asks the store whether
// anything changed (conditional reads) before reading and decoding again;
// any change to the record, the drive, the keys or one of the objects makes
// the round read and decide afresh. Every step can be repeated: content
// brought up gets an id derived from the scope and the agent's content, a
// complete object is not sent again, a transfer cut short resumes from the
// staging folder, and the two conditional writes start the round's reading
// again when another writer came first.
//
// Staging: "<state folder>/scope-<scope id>/" (0700) holds, while a file is
// brought up, "<new id>.plain" (its plaintext, 0600) and "<new id>.upload.json"
// (the uploader's state). They stay after a failed transfer so the next round
// resumes; a round removes those of contents none of its changes names, and
// revoking a scope removes the folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Scopes/BridgeState.h"
#include "TarnuCore/Scopes/ScopeList.h"
#include "TarnuCore/Scopes/ScopeProjection.h"
#include "TarnuCore/Scopes/ScopeService.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu::ScopeBridge {

struct BridgeResult {
    // Puts and removals found in the agent's catalogue in the last attempt.
    int up = 0;
    // The bridge state and the scope catalogue were written.
    bool down = false;

    static BridgeResult unchanged() { return {}; }
    bool operator==(const BridgeResult&) const = default;
};

// Repeats of the round after a lost write before it fails with WriteConflict.
inline constexpr int bridgeRepeats = 4;
// Parts of one brought-up file in flight at once.
inline constexpr int bringUpConcurrentParts = 3;

// The state stored for the scope and its entity tag; a new state and none
// when there is none. WorkspaceError otherVault when it does not open with
// the workspace's vault; std::invalid_argument when it does not decode.
std::pair<BridgeState, std::optional<std::string>> bridgeState(const Workspace& workspace, const UUID& scope);
Bytes sealBridgeState(const Workspace& workspace, const BridgeState& state);

// The id agent content gets once it is brought into the drive.
UUID broughtUp(const UUID& scope, const UUID& content);
// "<stateDirectory>/scope-<lower-case scope id>".
std::filesystem::path stagingFolder(const std::filesystem::path& stateDirectory, const UUID& scope);
// Removes the scope's staging folder and its files, never following a link;
// a missing folder is no error. Answers the first failure.
std::error_code removeStaging(const std::filesystem::path& stateDirectory, const UUID& scope);
// The container's "scopes" folder; none without a container.
std::optional<std::filesystem::path> defaultStateDirectory();

// Brings one file of the agent (a put's item with content under the folder
// key) into the drive under the drive's key for new content. Throws, before
// anything is read or written, ScopeError noKey for a key version the record
// lacks, DriveAccessError notOnDrive without a drive key, and
// ReencryptionError badContent for a size and chunk size that lay out no
// stored object (a chunk size below 1, a stored size past 2^64 - 1); then
// the download's (TarnuCryptoError authenticationFailed for content that
// does not open), the upload's and the file system's errors, leaving the
// staging files for the next attempt.
ScopeProjection::Reencrypted bringIntoDrive(const Workspace& workspace, const SyncItem& item, const ScopeRecord& record,
                                            const DriveKeys& keys, const std::filesystem::path& stateDirectory,
                                            std::optional<HTTPSession> rangeSession = std::nullopt,
                                            std::stop_token stop = {});

// One bridge round of the scope on the owner's personal workspace. `service`
// may be null: the exposure call is then skipped. With `upOnly` only the
// agent's changes are brought up (also for a scope no longer live) and
// nothing is shown down. Throws ScopeError noSuchScope, revoked, notJoined,
// folderGone, noKey; WorkspaceError otherVault for a bridge state of another
// vault; WriteConflict after the fifth lost write; and the store's, the
// service's, the drive client's and the file system's errors unchanged. An
// agent file whose content never opens or whose numbers lay out no object
// is left out with one line in the log, and the rest comes in.
BridgeResult bridge(const Workspace& workspace, const UUID& scope, const SyncDevice& device, ScopeService* service,
                    const std::filesystem::path& stateDirectory, std::optional<HTTPSession> rangeSession, bool upOnly,
                    std::chrono::system_clock::time_point now, std::stop_token stop = {});

}  // namespace tarnu::ScopeBridge
