/*
 * Maps between a content key and the key fields stored in a catalogue entry, in both directions.
 * Sealing goes through `keyFields`, which leaves default values out; opening goes through
 * `candidateVaults`, which reads those fields back, gathers raw keys from the key store and turns
 * the usable ones into vaults in the order found.
 */
#include "FileSystemExtension/EntryKeys.h"

#include <algorithm>

#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCrypto/DriveKey.h"

namespace tarnu {

EntryKeyFields keyFields(const ContentKey& key, const std::optional<UUID>& access) {
    EntryKeyFields fields;
    if (key.version >= 2) fields.keyVersion = key.version;
    if (key.scope != KeyScope::team) fields.keyScope = std::string(rawValue(key.scope));
    if (key.scope == KeyScope::restricted) fields.keyAccess = access;
    return fields;
}

std::vector<Vault> candidateVaults(const DriveEntry& entry, const std::optional<std::string>& workspace,
                                   const std::optional<UUID>& driveKey, const SharedKeychain& keychain) {
    // An absent version counts as 1, and so does a stored 0 or less, which matches `keyFields`
    // leaving out versions 0 and 1.
    const std::int64_t version = std::max<std::int64_t>(entry.keyVersion.value_or(1), 1);
    const bool restricted = entry.keyScope == "restricted";

    std::vector<Bytes> keys;
    if (auto primary = keyData(entry, workspace, keychain)) keys.push_back(std::move(*primary));
    if (workspace && !restricted) {
        for (auto& key : readOnlyKeys(*workspace, version, keychain)) {
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
        }
    }

    std::vector<Vault> vaults;
    for (auto& key : keys) {
        // Only a 256-bit key can be a master key; anything else in the store
        // is not one of ours and opens nothing.
        if (key.size() == SymmetricKey::size) {
            SymmetricKey master(key);
            if (workspace && entry.keyScope == "drive") {
                if (driveKey) vaults.emplace_back(DriveKey::derive(master, *driveKey, version));
            } else {
                // Without a workspace the key is used as it is, even when the entry's scope says
                // "drive".
                vaults.emplace_back(std::move(master));
            }
        }
        // Runs after the vault is built, and for keys of the wrong size too.
        wipe(key);
    }
    return vaults;
}

}  // namespace tarnu
