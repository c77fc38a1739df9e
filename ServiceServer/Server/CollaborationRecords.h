#pragma once

// What the collaboration routes share with the team routes: the team's one
// counter that orders its comments, read marks and membership events (bumped
// under the team row's lock, so several processes on one PostgreSQL agree),
// and the membership events the team's changes record.

#include <cstdint>
#include <optional>
#include <string>

#include "ServiceServer/Database/ServiceDatabase.h"

namespace tarnu::CollaborationRecords {

// The team's next number; the team must exist.
std::int64_t nextNumber(SQLTransaction& sql, const std::string& team);
// The number given last (0 before any).
std::int64_t lastNumber(SQLTransaction& sql, const std::string& team);

// One row of GET .../events: "join", "leave" or "role", about `user`, made by
// `actor` when another person made it.
void recordEvent(SQLTransaction& sql, const std::string& team, const std::string& kind, const std::string& user,
                 const std::optional<std::string>& actor, const std::optional<std::string>& role, std::int64_t now);

// Raises a notification for `user` of the team about a change of its
// membership (`kind` "invite_accepted" or "added"), made by `actor`; none
// for what a person did themselves. A person keeps a bounded number, the
// oldest going first, as with comments.
void notifyMember(SQLTransaction& sql, const std::string& team, const std::string& user, const std::string& kind,
                  const std::string& actor, std::int64_t now);

// The team's key is due to be replaced (a person who held it left), or the
// drive's with `access`.
void keyDue(SQLTransaction& sql, const std::string& team, const std::optional<std::string>& access = std::nullopt);

}  // namespace tarnu::CollaborationRecords
