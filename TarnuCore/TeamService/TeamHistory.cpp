// A team's verified signed history as readable lines for the trust screens.

#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

std::vector<TeamHistoryEntry> TarnuTeamService::history(const TeamWorkspace& team, std::stop_token stop) {
    const auto view = teamLog(team, stop);
    if (!view) return {};
    return view->log.history();
}

}  // namespace tarnu
