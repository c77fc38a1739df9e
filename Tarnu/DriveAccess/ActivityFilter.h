#pragma once

// Activity of drives the person may not open stays out of what they read,
// as the drive access screens keep such drives out of sight.

#include <set>
#include <vector>

#include "TarnuCore/Collaboration/ActivityEvent.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The entries whose drive is absent or not among `closed`, in their order.
std::vector<ActivityEntry> hideClosedDrives(const std::vector<ActivityEntry>& entries, const std::set<UUID>& closed);

}  // namespace tarnu
