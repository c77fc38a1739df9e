#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <vector>

#include "TarnuCore/Collaboration/ActivityEvent.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Activity feeds and a file's history, as the activity screens read them.
class ActivityService {
  public:
    virtual ~ActivityService() = default;

    // The team's entries at or after `since`, of all drives and the team's
    // membership events, or of `drive` only; newest first.
    virtual std::vector<ActivityEntry> activity(const TeamWorkspace& team, Date since, const std::optional<UUID>& drive,
                                                std::stop_token stop = {}) = 0;
    // The entries of the drive's activity about one file, newest first.
    virtual std::vector<ActivityEntry> history(const UUID& item, const UUID& drive, const TeamWorkspace& team,
                                               Date since, std::stop_token stop = {}) = 0;
};

}  // namespace tarnu
