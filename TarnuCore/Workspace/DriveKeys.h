#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// Where a drive's content objects live: the workspace's shared space, or one
// restricted drive's own space named by its access id.
struct ObjectSpace {
    enum class Kind { shared, restricted };

    Kind kind = Kind::shared;
    UUID access;  // only for restricted

    static ObjectSpace shared() { return {}; }
    static ObjectSpace restricted(const UUID& access) { return {Kind::restricted, access}; }
    // The restricted scope lands in the drive's own space (its access id, or
    // its id without one); every other scope in the shared space.
    static ObjectSpace of(KeyScope scope, const DriveInfo& drive);

    bool operator==(const ObjectSpace& other) const {
        return kind == other.kind && (kind == Kind::shared || access == other.access);
    }
};

// The key and vault that seal new content of a drive.
struct NewContentKey {
    ContentKey key;
    Vault vault;
};

// The keys of one drive of a workspace: which vault opens content sealed
// under a content key, which seals new content and the catalogue, and under
// which object key content lives. Pure; a missing key is an empty answer,
// never an exception. Key versions below 1 are looked up as 1.
struct DriveKeys {
    DriveInfo drive;
    Workspace workspace;

    std::optional<Vault> vault(const ContentKey& key) const;
    std::optional<Vault> vault(const SyncItem& item) const;
    // The key's own vault, then the read-only vaults of its version that
    // differ from it; empty when the key's own vault is missing.
    std::vector<Vault> vaults(const ContentKey& key) const;
    std::optional<NewContentKey> newContent() const;
    // The vault that seals the drive's catalogue.
    std::optional<Vault> sealing() const;
    // Whether this computer holds any key that opens the drive.
    bool canOpen() const;
    std::map<std::int64_t, Vault> restrictedVaults() const;

    // The version never takes part in an object key.
    std::string objectKey(const UUID& contentId, const ContentKey& key) const;
    std::string objectKey(const UUID& contentId, const ObjectSpace& space) const;
    std::string objectKey(const SyncItem& item) const;

  private:
    bool isAgent() const { return workspace.folderScope.has_value(); }
    std::optional<Vault> driveKey(const Vault& team, std::int64_t version) const;
};

}  // namespace tarnu

template <>
struct std::hash<tarnu::ObjectSpace> {
    std::size_t operator()(const tarnu::ObjectSpace& space) const noexcept {
        if (space.kind == tarnu::ObjectSpace::Kind::shared) return 0;
        return std::hash<tarnu::UUID>()(space.access) * 2 + 1;
    }
};
