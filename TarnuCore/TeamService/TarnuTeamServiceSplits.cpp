// What the team log's loading asks of history splits and upgrades. This
// computer keeps no copy of a team's log, no abandon record and no keys of a
// losing history yet, so every question here answers the way that holds
// writes back: a history that does not reach the anchor cannot be shown from
// a kept copy, and an upgrade is never taken as compared.

#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

TeamView TarnuTeamService::teamView(TeamLog log, const TrustRules::Conflicts& conflicts, bool forked) const {
    const bool conflict = forked || !conflicts.forks.empty();
    return TeamView{std::move(log), conflict};
}

TeamView TarnuTeamService::servedView(const TeamWorkspace& team, const std::vector<LogObject>&,
                                      const std::vector<api::HeadRow>&, const LogHead&) {
    throw TeamError::serviceTrouble(team.name);
}

bool TarnuTeamService::abandonment(const TeamWorkspace&, std::stop_token) { return false; }

void TarnuTeamService::keepLocalLog(const TeamLog&) {}

TarnuTeamService::MigrationCheck TarnuTeamService::migrationDifferences(const TeamLog&, const std::string&,
                                                                        std::stop_token) {
    return MigrationCheck::no;
}

std::vector<std::pair<std::int64_t, Bytes>> TarnuTeamService::losingKeys(const std::string&,
                                                                         const std::map<std::int64_t, Bytes>&) const {
    return {};
}

}  // namespace tarnu
