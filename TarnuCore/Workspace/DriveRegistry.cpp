/*
 * Picks the newest held key of a restricted drive, or none when the drive is unrestricted, no key
 * is held or the newest is older than the drive's floor.
 */
#include "TarnuCore/Workspace/DriveRegistry.h"

#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

std::optional<std::pair<std::int64_t, Vault>> Workspace::newestDriveKey(const DriveInfo& drive) const {
    if (!drive.access) return std::nullopt;
    auto held = driveVaults.find(*drive.access);
    if (held == driveVaults.end() || held->second.empty()) return std::nullopt;
    const auto& [version, newest] = *held->second.rbegin();
    auto floor = driveFloors.find(*drive.access);
    // With versions 2 and 3 held and a floor of 4 there is no answer; without a floor, 0 applies.
    if (version < (floor == driveFloors.end() ? 0 : floor->second)) return std::nullopt;
    return std::pair<std::int64_t, Vault>(version, newest);
}

}  // namespace tarnu
