#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// The key fields a catalogue entry stores for the key that sealed its content.
struct EntryKeyFields {
    // Absent for versions 0 and 1.
    std::optional<std::int64_t> keyVersion;
    // Absent for the team (or personal) key family.
    std::optional<std::string> keyScope;
    // Only for restricted content.
    std::optional<UUID> keyAccess;

    bool operator==(const EntryKeyFields&) const = default;
};

// The fields for `key`; `access` is kept only for the restricted scope.
EntryKeyFields keyFields(const ContentKey& key, const std::optional<UUID>& access);

// The vaults that may open the entry's content, likeliest first, read from the
// shared key store: the entry's own key, then (for team content that is not
// restricted) the read-only keys kept for its version, each distinct key once.
// Content under a drive key is opened with the key derived for `driveKey`, and
// yields nothing without one. Key items that are not 32 bytes are skipped.
// Empty when no key is found. `workspace` and `driveKey` are the loaded
// drive's workspace id (absent for the personal drive) and key drive id.
// Never throws; holds no state.
std::vector<Vault> candidateVaults(const DriveEntry& entry, const std::optional<std::string>& workspace,
                                   const std::optional<UUID>& driveKey,
                                   const SharedKeychain& keychain = SharedKeychain());

}  // namespace tarnu
