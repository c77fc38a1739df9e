#pragma once

// Who a caller is in a team, as the service records it: the one check every
// team route (and the collaboration and share routes of team drives) runs
// before it reads or writes anything of a team. A person removed from a team
// has no member row from that moment, so every route refuses them at once.
//
// Refusals: 404 "not_found" for a team that does not exist, 403 "forbidden"
// for a caller who is not a member or lacks the role the route needs.

#include <optional>
#include <string>
#include <vector>

#include "ServiceServer/Database/ServiceDatabase.h"
#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

namespace TeamAccess {

using Role = TeamWorkspace::Role;

// The role's text as rows and answers carry it ("owner", "admin", ...).
std::string roleText(Role role);
// One of the four texts, or nothing.
std::optional<Role> roleFromText(std::string_view text);

// The caller's role in the team, or nothing once removed (or never a
// member). Nothing either for a team that does not exist.
std::optional<Role> roleOf(SQLTransaction& sql, const std::string& team, const std::string& account);

bool teamExists(SQLTransaction& sql, const std::string& team);

// The caller's role, or the refusal: a team that does not exist, a caller
// who is not a member, or one below `least` (viewer < member < admin < owner).
Role require(SQLTransaction& sql, const std::string& team, const std::string& account, Role least = Role::viewer);

// Whether the account is on the restricted drive's access rows; true for a
// drive the service keeps no rows of (an open team drive).
bool onDrive(SQLTransaction& sql, const std::string& team, const std::string& access, const std::string& account);
bool isRestricted(SQLTransaction& sql, const std::string& team, const std::string& access);

}  // namespace TeamAccess

class ServiceServer;
struct Caller;

namespace TeamAccess {

// The admission of a team route's body: the caller of "/v1/workspaces/{team}/..."
// must be a member, or the body is refused unread.
void admitMember(ServiceServer& server, const Caller& caller, const std::vector<std::string>& parameters);

}  // namespace TeamAccess

}  // namespace tarnu

#include <nlohmann/json.hpp>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/LogObject.h"

namespace tarnu::TeamRecords {

// A signed object from a request body {"entry", "sig"}: both strict base64,
// the entry at most 64 KiB and a 64-byte signature. 400 "bad_entry" else.
struct Received {
    LogObject object;
    Bytes bytes;       // the entry's decoded bytes
    std::string hash;  // base64 of their SHA-256: what the next entry names as prev
};
Received received(const nlohmann::json& body);

// The caller's row of a team, as GET /v1/workspaces lists it.
nlohmann::json teamRow(SQLTransaction& sql, const std::string& team, const std::string& account);

// Entries after `after`, at most `limit`, with the head of the whole log.
nlohmann::json logPage(SQLTransaction& sql, const std::string& team, const std::string& log, std::int64_t after,
                       std::int64_t limit);

// The head of a log: its last seq (0 when empty) and that entry's hash.
struct Head {
    std::int64_t seq = 0;
    std::string hash;
};
Head headOf(SQLTransaction& sql, const std::string& team, const std::string& log);

// Stores the entry at `seq` unless another landed there first: the
// conditional write every append rests on. False when it lost.
bool insertEntry(SQLTransaction& sql, const std::string& team, const std::string& log, std::int64_t seq,
                 const Received& entry);

}  // namespace tarnu::TeamRecords
