#pragma once

// Around teams the service shows without a signed history and around
// restricted drives: the head a signed activity batch carries (which the
// activity scan collects, so a service withholding a team's history is
// noticed), and the drive registry a team workspace records forks with.

#include <memory>
#include <optional>
#include <string>

#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCore/Teams/HeardHead.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Workspace/DriveRegistry.h"

namespace tarnu {

class TarnuTeamService;

// The team head a batch carries, as heard from its key's author and device;
// nothing without a team head, or with a batch time (milliseconds) outside
// what whole seconds since 1970 can hold.
std::optional<HeardHead> activityHead(const ActivityBatch& batch, const ActivityKeyParts& parts);

// Records in a restricted drive's signed log that another drive was forked
// from it, through the team service it was made by. Holds the service weakly:
// a workspace may outlive it, and then registering throws.
class LogDriveRegistry final : public DriveRegistry {
  public:
    LogDriveRegistry(std::weak_ptr<TarnuTeamService> service, TeamWorkspace team);
    void registerFork(const UUID& newDriveId, const DriveInfo& source, const std::string& workspaceId) override;
    const TeamWorkspace& team() const { return team_; }

  private:
    std::weak_ptr<TarnuTeamService> service_;
    TeamWorkspace team_;
};

}  // namespace tarnu
