// What the trust screens ask of history splits and records that is not
// offered yet: every question here answers the way that holds writes back.
// Split detection is SplitDetection.cpp's, upgrades to signed history are
// Migration.cpp's.

#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

RecordsState TarnuTeamService::recordsState(std::stop_token stop) {
    try {
        anchorGate(false, stop);
        return RecordsState::ok;
    } catch (const TeamError& error) {
        switch (error.kind()) {
            case TeamError::Case::recordsMissing:
                return RecordsState::missing;
            case TeamError::Case::keysOnAnotherMac:
                return RecordsState::elsewhere;
            case TeamError::Case::teamsNotSetUp:
                return RecordsState::notSetUp;
            default:
                throw;
        }
    }
}

ResolveOutcome TarnuTeamService::resolve(const TeamWorkspace& team, const LogHead&, const std::string&,
                                         std::stop_token) {
    throw TeamError::serviceTrouble(team.name);
}
ResolveRequest TarnuTeamService::approveResolve(const TeamWorkspace& team, const std::string&, std::stop_token) {
    throw TeamError::serviceTrouble(team.name);
}
std::vector<RedoItem> TarnuTeamService::switchHistory(const TeamWorkspace& team, std::stop_token) {
    throw TeamError::serviceTrouble(team.name);
}
void TarnuTeamService::clearRedoList(const TeamWorkspace&) {}

}  // namespace tarnu
