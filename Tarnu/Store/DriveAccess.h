#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// Small pure rules of the application about one drive of a workspace: which
// vaults open and seal its catalogue, whether it counts as restricted, where
// its objects live, why its uploads wait, and the names under which upload
// state and pending deletions are kept. None does input or output, none
// fails; any thread.
//
// Three inputs are this computer's own knowledge of a drive: the access id
// it gave the drive before the drive list shows one ("local access"), a flag
// that a restriction is under way ("restricting"), and the map of such
// access ids by drive id.

// The vaults of a drive's sealed catalogue.
struct CatalogVaults {
    // Seals the catalogue; none when this computer holds no key that may.
    std::optional<Vault> sealing;
    // Tried in this order when opening it; empty when it cannot be opened.
    std::vector<Vault> opening;
};

// The workspace's vaults newest key version first, then (for a drive of a
// team) the drive's restricted vaults newest first. Without a drive, or in
// the personal workspace, the workspace's own vault seals.
CatalogVaults catalogVaults(const Workspace& workspace, const std::optional<DriveInfo>& drive);

// The drive with the access id this computer knows for it, when that differs
// from the drive list's. The main drive is never restricted, so an entry for
// it is ignored.
DriveInfo withKnownAccess(const DriveInfo& drive, const std::map<UUID, UUID>& knownAccess);

// Whether the drive counts as restricted to chosen people: by the drive list,
// by this computer's knowledge, or because a restriction is under way.
// Always false for the main drive, like the two tests below.
bool isRestricted(const DriveInfo& drive, const std::optional<UUID>& localAccess, bool restricting);
// A restriction was started and no access id exists anywhere yet.
bool isRestrictionStarting(const DriveInfo& drive, const std::optional<UUID>& localAccess, bool restricting);
// This computer knows of a restriction the drive list does not show yet.
bool isRestrictionUnconfirmed(const DriveInfo& drive, const std::optional<UUID>& localAccess, bool restricting);

// True when no access id is asked for, or the drive has exactly that one (no
// drive, or a drive without an access id, never matches a given id).
bool matchesAccess(const std::optional<DriveInfo>& drive, const std::optional<UUID>& access);

// The object spaces the drive's objects may live in: the shared space, then
// the drive's own space when it has an access id.
std::vector<ObjectSpace> objectSpaces(const std::optional<DriveInfo>& drive);

// Why uploads to the drive must wait, or none. A team whose store is read-only
// while its keys are missing or unchecked holds every drive; a store read-only
// for another reason holds nothing by itself. Otherwise the drive's own
// recorded wait reason, if any.
std::optional<TeamError> uploadHold(const Workspace& workspace, const std::optional<DriveInfo>& drive);

// The shared-defaults key of the object keys waiting for the sweep of one
// workspace ("unreferencedObjects.<ws>") or of one restricted drive of it
// ("unreferencedObjects.<ws>.d.<lower-case drive id>").
std::string unreferencedObjectsKey(std::string_view workspaceId, const std::optional<UUID>& drive);

// The file name of a file's resumable upload state: "<lower-case id>.json"
// under the team scope, else "<id>.<scope>-v<version>.json", so content
// sealed under another key never resumes a foreign upload.
std::string uploadStateName(const UUID& fileId, KeyScope scope, std::int64_t keyVersion);

}  // namespace tarnu
