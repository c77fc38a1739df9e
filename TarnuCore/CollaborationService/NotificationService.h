#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "TarnuCore/Collaboration/TeamNotification.h"
#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {

// The signed-in user's notifications and e-mail digest choice.
class NotificationService {
  public:
    virtual ~NotificationService() = default;

    virtual NotificationPage notifications(const std::optional<Date>& since, std::stop_token stop = {}) = 0;
    // Without a list: all of them.
    virtual void markRead(const std::optional<std::vector<std::string>>& ids, std::stop_token stop = {}) = 0;
    virtual EmailDigest emailDigest(std::stop_token stop = {}) = 0;
    virtual void setEmailDigest(EmailDigest digest, std::stop_token stop = {}) = 0;
};

}  // namespace tarnu
