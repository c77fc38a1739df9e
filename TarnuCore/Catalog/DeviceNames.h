#pragma once

// The name under which this computer stamps a drive's catalogue, and so the
// label of every conflict copy that keeps its version. Computers are often
// given the same name (two laptops set up alike): a name another computer of
// the catalogue used first is not taken again, so each copy says which
// computer it came from.

#include <string>
#include <string_view>

#include "TarnuCore/Catalog/SyncManifest.h"

namespace tarnu::DriveSync {

// `wanted` when no other device of `catalogue` used it before `deviceID`
// did; otherwise "wanted 2", "wanted 3" and so on, the first that is free by
// the same rule. A device's claim to a name dates from the earliest stamp
// (item or kept version) it left under that name; at equal times the lower
// device id has it. Unstamped entries claim nothing. Bounded by the number of
// names in the catalogue.
std::string uniqueDeviceName(std::string_view wanted, std::string_view deviceID, const SyncManifest& catalogue);

}  // namespace tarnu::DriveSync
