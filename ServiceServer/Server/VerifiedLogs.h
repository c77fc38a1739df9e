#pragma once

// The team's and its drives' signed histories as every computer replays
// them, from the entries the service holds. The replay needs no key: the log
// carries its members' public keys, and the rules are TarnuCore's own. The
// service holds each append to them, so it stores and acts on nothing a
// client would refuse.
//
// A team's replay is kept in this process per team and reused while the
// stored log still begins with it: an entry's hash covers the one before, so
// a stored entry at the kept head's seq with the kept head's hash means the
// stored log extends the kept one entry for entry. Another process sharing
// the database appends beside it; the next call replays only what it added.
// Thread-safe.

#include <memory>
#include <string>

#include "ServiceServer/Database/ServiceDatabase.h"
#include "TarnuCore/Teams/DriveLog.h"
#include "TarnuCore/Teams/TeamLog.h"

namespace tarnu::VerifiedLogs {

// The team's log as the service holds it, replayed: the longest prefix that
// verifies, and the first failure if any entry does not. Never throws a
// LogError; database errors pass on.
std::shared_ptr<const TeamLog> team(SQLTransaction& sql, const std::string& team);

// The restricted drive's log over `teamLog` (the team's newest), its stored
// entries taken one after the other as the service accepted them: each was
// judged against the team's history when it arrived, so none is held again
// to a loss recorded after it. Empty for a drive that is not private.
DriveLog drive(SQLTransaction& sql, const std::string& team, const std::string& access, const TeamLog& teamLog);

}  // namespace tarnu::VerifiedLogs
