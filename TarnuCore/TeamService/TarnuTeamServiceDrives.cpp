// What the team context asks of restricted drives. No restricted drive is
// made by this computer yet: no drive key is kept here to send, no drive key
// change is run, and a fork is never recorded in a drive log it cannot write.

#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

bool TarnuTeamService::sendKeptDriveKeys(const TeamContext&, std::stop_token) { return false; }

bool TarnuTeamService::finishDriveRotations(const TeamContext&, std::stop_token) { return false; }

void TarnuTeamService::registerFork(const UUID&, const DriveInfo&, const TeamWorkspace& team, std::stop_token) {
    throw TeamError::serviceTrouble(team.name);
}

}  // namespace tarnu
