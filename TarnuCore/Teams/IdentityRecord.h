#pragma once

// The one secret object kept per signed-in person for team trust: the
// person's identity keys, the anchor device id of the computer that last
// saved it, and the anchor record. It exists only sealed with the person's
// vault: as Keychain items (under `keychainPurpose`) and as the account
// store's "identity.enc" (under `storePurpose`, the identity key's own
// purpose, so that an identity file from before anchors opens with the same
// call).
//
// Stored form, version 2: one JSON object {"anchor", "deviceId",
// "privateKey", "signingKey", "v": 2} without white space, members sorted by
// key. The older version-1 form (what IdentityKey::seal writes) is still read
// and never written. The plaintext holds both private keys, so it lives only
// in buffers that are wiped once sealed or read, and no failure text quotes
// any of it.

#include <string>
#include <string_view>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu {

class Vault;

struct IdentityRecord {
    static constexpr std::string_view storePurpose = IdentityKey::purpose;
    static constexpr std::string_view keychainPurpose = labels::anchorRecord;

    IdentityKey identity;
    std::string deviceId;  // empty when the stored form had none
    Anchor anchor;
    bool wasV1 = false;  // read from the version-1 form

    // Throws the vault's opening error (wrong vault, wrong purpose, damage)
    // and IdentityKey::open's as they come, and TarnuCryptoError corruptVault
    // for every way an opened record fails to read. A version-1 record opens
    // only under storePurpose, with an empty device id and the empty anchor
    // record; one without a signing key gains a new one (gainedSigningKey).
    static IdentityRecord open(ByteView sealed, const Vault& vault, std::string_view purpose);
    // Throws what sealing throws.
    Bytes seal(const Vault& vault, std::string_view purpose) const;

    // Both public keys equal; gainedSigningKey is not compared.
    bool sameKeys(const IdentityKey& other) const;
};

// The id under which a computer appears in identity records and head
// attestations: the first UUID written anywhere in the device's id, lower
// case, or else a version-4 UUID derived from the id by SHA-256. The same id
// gives the same text on every computer and in every program.
std::string anchorDeviceId(const SyncDevice& device);
std::string anchorDeviceId(std::string_view deviceId);

}  // namespace tarnu
