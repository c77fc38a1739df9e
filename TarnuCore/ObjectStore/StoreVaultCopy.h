#pragma once

// The account's copy of the vault kept in the person's own object store, for
// use without a signed-in service account: another computer given the same
// store keys finds the drive's vault there instead of making one of its own.
//
// One object at a fixed key, compact JSON with three keys:
//   "file"    the sealed vault file (PBKDF2-wrapped master key), as in vault.json
//   "keyID"   the vault's key identifier
//   "digest"  SHA-256, lower-case hex, of the compact JSON {"file":...,"keyID":...}
// It holds what the service's copy holds and nothing more: never the master
// key, a passphrase or a recovery key. The digest is there because AES-GCM
// cannot tell a damaged wrapped key from a wrong passphrase: a copy damaged
// in the store must be reported as damaged, not answered with "wrong
// passphrase" at every try.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

struct StoreVaultCopy {
    // Beside the drive's own "manifest.enc" at the top of the bucket.
    static constexpr std::string_view key = "account-vault.json";
    // Far above any vault file; a bigger object is no copy of ours.
    static constexpr std::uint64_t maxBytes = 64 * 1024;

    std::string keyID;
    VaultFile file;
    bool operator==(const StoreVaultCopy&) const = default;

    Bytes encode() const;
    // Throws DamagedVaultCopy for bytes that are not such an object or whose
    // digest does not match.
    static StoreVaultCopy decode(ByteView bytes);
};

class DamagedVaultCopy : public std::runtime_error {
  public:
    DamagedVaultCopy() : std::runtime_error("The vault's copy in the store is damaged.") {}
};

// What the store holds at StoreVaultCopy::key.
struct StoreVaultRead {
    enum class Kind { missing, found, damaged };
    Kind kind = Kind::missing;
    std::optional<StoreVaultCopy> copy;  // only for found
    std::optional<std::string> etag;     // found or damaged, as the store gave it

    static StoreVaultRead missing() { return {}; }
};

namespace StoreVaultCopies {

// One read; store and transport failures throw as the store reports them.
StoreVaultRead read(ObjectStore& store);

// Writes `copy` only over what the caller read: with no tag, only where no
// copy exists; with a tag, only while the stored copy still has it. A store
// that does not vouch for the condition is read back and compared. Throws
// WriteConflict when another writer's copy is there; store failures as the
// store reports them.
void write(ObjectStore& store, const StoreVaultCopy& copy, const std::optional<std::string>& replacingTag);

}  // namespace StoreVaultCopies
}  // namespace tarnu
