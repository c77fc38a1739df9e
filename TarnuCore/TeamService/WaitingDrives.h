#pragma once

// The drives of a team's trust snapshot whose writes wait. The team
// workspace keeps its waits by access id; the trust screens name and re-read
// each waiting drive by its own id.

#include <map>
#include <optional>
#include <vector>

#include "TarnuCore/Service/RestrictedDriveRows.h"
#include "TarnuCore/TeamService/TeamTrustStatus.h"
#include "TarnuCore/Workspace/DriveList.h"

namespace tarnu {

// Each drive of the list that is not deleted and is under a waiting access
// (the one this computer pinned for it, else its own), named; when the list
// cannot be read or holds none of them, the drives the service's rows give
// for the access, else the drive that took the access's id as its own, named
// only when the list names that id. Sorted by the drive id's text.
std::vector<TeamTrustStatus::DriveWait> waitingDrives(const std::map<UUID, TeamError>& waits,
                                                      const std::map<UUID, UUID>& pinned,
                                                      const std::optional<DriveList>& list,
                                                      const std::vector<api::DriveRow>& rows);

}  // namespace tarnu
