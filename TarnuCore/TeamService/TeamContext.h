#pragma once

// The plain values in which the team service hands a verified team around:
// the view of a team's verified signed history, the view of one restricted
// drive's log, and the context almost every team operation starts from.
// Values: copies share nothing with the team service, and a context is never
// updated in place; an operation that changed the team builds a new one or
// goes on with the views its writes return.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "TarnuCore/Service/RestrictedDriveRows.h"
#include "TarnuCore/Teams/DriveLog.h"
#include "TarnuCore/Teams/ForkFinding.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/LogObject.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

class TarnuAPI;

// A restricted drive's whole log as the service pages it, from the first
// entry on; throws what the service throws.
std::vector<LogObject> pagedDriveLog(TarnuAPI& service, const std::string& team, const std::string& access,
                                     std::stop_token stop);

// The signed-in user.
struct TeamUser {
    std::string id;
    std::string email;  // empty when the session has none
    bool operator==(const TeamUser&) const = default;
};

struct TeamView {
    TeamLog log;
    // The verified history conflicts with heads other members verified, or
    // the team is known to be forked.
    bool conflict = false;
    std::optional<ForkFinding> finding;
    std::vector<std::string> stillOnOther;  // members on the other side of a split
    std::vector<LogObject> served;          // the served entries when they split from the log

    // The newest verified state. A view whose log verified nothing has no
    // state to read: TeamError::serviceTrouble with `teamName`, never a crash.
    const TeamState& headState(const std::string& teamName) const;
};

struct DriveView {
    UUID access;
    DriveLog log;
    // The served drive log, or heads heard for it, disagree with what this
    // computer anchored or with other members.
    bool trouble = false;

    // The newest verified drive state, or null.
    const DriveState* newest() const { return log.states().empty() ? nullptr : &log.states().back(); }
};

struct TeamContext {
    TeamWorkspace team;  // as the caller passed it
    TeamUser me;
    IdentityKey identity;
    std::optional<TeamView> view;  // none for a team without signed history
    std::map<UUID, DriveView> drives;
    std::vector<api::DriveRow> driveRows;  // empty when the request failed
    Workspace workspace;
    std::optional<TeamError> blocked;  // why new data may not be written now
    TeamWorkspace::Role role = TeamWorkspace::Role::member;
    std::optional<std::int64_t> serviceKeyVersion;
};

}  // namespace tarnu
