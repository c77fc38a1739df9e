/*
 * Picks the vaults that open and seal a drive's content, and builds the object keys that content
 * is stored under. Lookups branch first on whether the workspace carries a folder scope, then on
 * the key's scope: team vaults come from the workspace, drive vaults are derived from the team
 * vault of the same version, and restricted vaults sit in a map filed under the drive's access id.
 * The Workspace methods at the end are const: those that add keys, floors, pins, waits or a
 * registry return a changed copy, which the caller has to keep.
 */
#include "TarnuCore/Workspace/DriveKeys.h"

#include <algorithm>

#include "TarnuCrypto/DriveKey.h"

namespace tarnu {

namespace {

std::int64_t clamped(std::int64_t version) { return std::max<std::int64_t>(version, 1); }

bool sameKey(const Vault& a, const Vault& b) { return a.masterKey() == b.masterKey(); }

}  // namespace

ObjectSpace ObjectSpace::of(KeyScope scope, const DriveInfo& drive) {
    if (scope == KeyScope::restricted) return restricted(drive.access.value_or(drive.id));
    return shared();
}

// Nothing is stored for such a key: it is derived anew from the team's master key, the drive's key
// id and the version. The result always holds a value, which vaults() relies on when it
// dereferences it unchecked.
std::optional<Vault> DriveKeys::driveKey(const Vault& team, std::int64_t version) const {
    return Vault(DriveKey::derive(team.masterKey(), drive.keyDriveId(), clamped(version)));
}

std::optional<Vault> DriveKeys::vault(const ContentKey& key) const {
    if (isAgent()) {
        // With a folder scope only folder keys resolve; every other scope gives nothing, even if
        // the workspace holds a vault for it.
        if (key.scope == KeyScope::folder) return workspace.folderScope->vault(key.version);
        return std::nullopt;
    }
    switch (key.scope) {
        case KeyScope::team:
            return workspace.vaultForKeyVersion(key.version);
        case KeyScope::drive: {
            if (workspace.id.personal) return std::nullopt;
            // The version counts twice: a key of version 3 is derived from the team vault of
            // version 3, with 3 as input to the derivation.
            auto team = workspace.vaultForKeyVersion(key.version);
            if (!team) return std::nullopt;
            return driveKey(*team, key.version);
        }
        case KeyScope::restricted: {
            auto held = restrictedVaults();
            // The match is exact. A version that isn't held gives nothing rather than the nearest
            // or newest one.
            auto found = held.find(clamped(key.version));
            if (found == held.end()) return std::nullopt;
            return found->second;
        }
        case KeyScope::folder:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Vault> DriveKeys::vault(const SyncItem& item) const { return vault(item.contentKey()); }

std::vector<Vault> DriveKeys::vaults(const ContentKey& key) const {
    auto first = vault(key);
    if (!first) return {};
    std::vector<Vault> result{*first};
    // Restricted keys are not derived from a team vault, so the read-only vaults have no
    // counterpart for them.
    if (key.scope == KeyScope::restricted) return result;
    auto readOnly = workspace.readOnlyVaults.find(clamped(key.version));
    if (readOnly == workspace.readOnlyVaults.end()) return result;
    for (const auto& each : readOnly->second) {
        // Read-only vaults stand at team level, so the drive key must be derived from each before
        // it can match drive content.
        Vault candidate = key.scope == KeyScope::drive ? *driveKey(each, key.version) : each;
        if (!sameKey(candidate, *first)) result.push_back(candidate);
    }
    return result;
}

// The order of the checks decides the scope: folder, then personal, then restricted, then drive.
// An unrestricted drive in a team workspace at key version 4 gets the key {drive, 4} and the vault
// derived from team vault 4.
std::optional<NewContentKey> DriveKeys::newContent() const {
    if (isAgent()) {
        const auto& scope = *workspace.folderScope;
        if (scope.access != ScopeAccess::write) return std::nullopt;
        auto newest = scope.newest();
        if (!newest) return std::nullopt;
        return NewContentKey{{KeyScope::folder, newest->first}, newest->second};
    }
    if (workspace.id.personal) return NewContentKey{{KeyScope::team, 1}, workspace.vault};
    if (drive.access) {
        auto newest = workspace.newestDriveKey(drive);
        // There is no fallback to a team-derived key here, since anyone holding the team vault
        // could open what it sealed.
        if (!newest) return std::nullopt;
        return NewContentKey{{KeyScope::restricted, newest->first}, newest->second};
    }
    ContentKey key{KeyScope::drive, workspace.keyVersion};
    auto sealing = vault(key);
    if (!sealing) return std::nullopt;
    return NewContentKey{key, *sealing};
}

std::optional<Vault> DriveKeys::sealing() const {
    // An unrestricted drive's catalogue is sealed with the workspace's vault itself, not with the
    // derived key that newContent() gives for team content.
    if (!drive.access) return workspace.vault;
    auto newest = workspace.newestDriveKey(drive);
    if (!newest) return std::nullopt;
    return newest->second;
}

// Any held version is enough, even one below the floor that sealingForAccess() demands, so a drive
// may open here and still be refused for sealing.
bool DriveKeys::canOpen() const { return !drive.access || !restrictedVaults().empty(); }

std::map<std::int64_t, Vault> DriveKeys::restrictedVaults() const {
    if (!drive.access) return {};
    auto held = workspace.driveVaults.find(*drive.access);
    if (held == workspace.driveVaults.end()) return {};
    return held->second;
}

std::string DriveKeys::objectKey(const UUID& contentId, const ContentKey& key) const {
    if (key.scope == KeyScope::folder && isAgent()) {
        return "f/" + workspace.folderScope->id.lowercased() + "/v/" + contentId.lowercased();
    }
    return objectKey(contentId, ObjectSpace::of(key.scope, drive));
}

std::string DriveKeys::objectKey(const UUID& contentId, const ObjectSpace& space) const {
    if (space.kind == ObjectSpace::Kind::shared) return workspace.objectKey(contentId);
    return workspace.prefix() + "d/" + space.access.lowercased() + "/v/" + contentId.lowercased();
}

std::string DriveKeys::objectKey(const SyncItem& item) const {
    // An item without a content id of its own is stored under its item id.
    return objectKey(item.contentId.value_or(item.id), item.contentKey());
}

DriveKeys Workspace::keys(const DriveInfo& drive) const { return DriveKeys{drive, *this}; }

std::optional<TeamError> Workspace::waitReason(const DriveInfo& drive) const {
    if (!drive.access) return std::nullopt;
    auto pinned = pinnedAccess.find(drive.id);
    // A pinned access id takes precedence over the one the drive carries, so the wait is looked up
    // under the pin.
    const UUID& access = pinned != pinnedAccess.end() ? pinned->second : *drive.access;
    auto found = driveWaits.find(access);
    if (found == driveWaits.end()) return std::nullopt;
    return found->second;
}

std::optional<Workspace> Workspace::sealing(const DriveInfo& drive) const {
    if (!drive.access) return *this;
    return sealingForAccess(*drive.access);
}

std::optional<Workspace> Workspace::sealingForAccess(const UUID& access) const {
    auto held = driveVaults.find(access);
    if (held == driveVaults.end() || held->second.empty()) return std::nullopt;
    const auto& [newest, newestVault] = *held->second.rbegin();
    auto floor = driveFloors.find(access);
    // The map is sorted by version, so its last entry is the newest. If that is 2 and the floor is
    // 3, sealing is refused; a missing floor counts as 0.
    if (newest < (floor == driveFloors.end() ? 0 : floor->second)) return std::nullopt;
    Workspace view = *this;
    // The workspace's own vaults move to the fallbacks, because the drive's vaults take their
    // place in the view.
    view.fallbackVaults = vaults;
    view.vaults = held->second;
    view.vault = newestVault;
    view.sealedFor = access;
    return view;
}

Workspace Workspace::adding(const SymmetricKey& driveKey, std::int64_t version, const UUID& access) const {
    Workspace copy = *this;
    // A second key for the same version replaces the first; other versions stay.
    copy.driveVaults[access].insert_or_assign(version, Vault(driveKey));
    return copy;
}

Workspace Workspace::trusting(std::map<UUID, std::int64_t> floors, std::map<UUID, UUID> pinned) const {
    Workspace copy = *this;
    // Both maps are replaced, not merged: a drive left out of the new floors has no floor any
    // more.
    copy.driveFloors = std::move(floors);
    copy.pinnedAccess = std::move(pinned);
    return copy;
}

Workspace Workspace::waiting(std::map<UUID, TeamError> waits) const {
    Workspace copy = *this;
    copy.driveWaits = std::move(waits);
    return copy;
}

Workspace Workspace::registering(std::shared_ptr<DriveRegistry> newRegistry) const {
    Workspace copy = *this;
    copy.registry = std::move(newRegistry);
    return copy;
}

}  // namespace tarnu
