/*
 * Derives vaults, restriction states, upload waits and storage names for one drive purely from the
 * arguments, keeping no state between calls. What this computer knows before the drive list shows
 * it comes in as separate arguments, so callers must pass their current knowledge each time.
 */
#include "Tarnu/Store/DriveAccess.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "TarnuCore/Teams/ReadOnlyObjectStore.h"

namespace tarnu {

CatalogVaults catalogVaults(const Workspace& workspace, const std::optional<DriveInfo>& drive) {
    CatalogVaults result;
    auto versions = workspace.keyVersions();
    std::sort(versions.begin(), versions.end(), std::greater<>());
    for (auto version : versions) {
        // A key version for which the workspace gives no vault is skipped, so the list can be
        // shorter than the versions.
        if (auto vault = workspace.vaultForKeyVersion(version)) result.opening.push_back(*vault);
    }
    if (!drive || workspace.isPersonal()) {
        result.sealing = workspace.vault;
        return result;
    }
    DriveKeys keys{*drive, workspace};
    // Sealing may be absent while opening still has vaults: the catalogue can then be read but not
    // sealed anew.
    result.sealing = keys.sealing();
    auto restricted = keys.restrictedVaults();
    for (auto it = restricted.rbegin(); it != restricted.rend(); ++it) result.opening.push_back(it->second);
    return result;
}

DriveInfo withKnownAccess(const DriveInfo& drive, const std::map<UUID, UUID>& knownAccess) {
    if (drive.isMain()) return drive;
    auto known = knownAccess.find(drive.id);
    if (known == knownAccess.end() || drive.access == known->second) return drive;
    DriveInfo copy = drive;
    copy.access = known->second;
    return copy;
}

// For a drive other than the main one, the three tests follow a restriction's progress. With only
// the flag set, all three are true; with a local access id, it is restricted and unconfirmed but
// no longer starting; once the drive list has the id, only this test is true.
bool isRestricted(const DriveInfo& drive, const std::optional<UUID>& localAccess, bool restricting) {
    if (drive.isMain()) return false;
    return drive.access || localAccess || restricting;
}

bool isRestrictionStarting(const DriveInfo& drive, const std::optional<UUID>& localAccess, bool restricting) {
    if (drive.isMain()) return false;
    return !drive.access && !localAccess && restricting;
}

bool isRestrictionUnconfirmed(const DriveInfo& drive, const std::optional<UUID>& localAccess, bool restricting) {
    if (drive.isMain()) return false;
    return !drive.access && (localAccess || restricting);
}

bool matchesAccess(const std::optional<DriveInfo>& drive, const std::optional<UUID>& access) {
    if (!access) return true;
    return drive && drive->access == access;
}

std::vector<ObjectSpace> objectSpaces(const std::optional<DriveInfo>& drive) {
    std::vector<ObjectSpace> spaces{ObjectSpace::shared()};
    if (drive && drive->access) spaces.push_back(ObjectSpace::restricted(*drive->access));
    return spaces;
}

std::optional<TeamError> uploadHold(const Workspace& workspace, const std::optional<DriveInfo>& drive) {
    if (workspace.isPersonal()) return std::nullopt;
    // Tested before the drive, so a key wait of the whole team is reported even when no drive is
    // given.
    if (auto readOnly = std::dynamic_pointer_cast<ReadOnlyObjectStore>(workspace.store)) {
        if (readOnly->reason().isKeyWait()) return readOnly->reason();
    }
    if (!drive) return std::nullopt;
    return workspace.waitReason(*drive);
}

std::string unreferencedObjectsKey(std::string_view workspaceId, const std::optional<UUID>& drive) {
    auto key = fmt::format("unreferencedObjects.{}", workspaceId);
    if (drive) key += ".d." + drive->lowercased();
    return key;
}

std::string uploadStateName(const UUID& fileId, KeyScope scope, std::int64_t keyVersion) {
    // The key version counts only outside the team scope: there, versions 1 and 2 give names
    // ending in "-v1.json" and "-v2.json", while under the team scope both share one name.
    if (scope == KeyScope::team) return fileId.lowercased() + ".json";
    return fmt::format("{}.{}-v{}.json", fileId.lowercased(), rawValue(scope), keyVersion);
}

}  // namespace tarnu
