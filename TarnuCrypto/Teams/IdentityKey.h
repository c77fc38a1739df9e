#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/HPKE.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {

class Vault;

// A person's long-term keys: X25519 for receiving wrapped keys, Ed25519 for
// signing. The private halves live only sealed with the person's vault; the
// public halves are published and compared by their fingerprint.
struct IdentityKey {
    X25519PrivateKey privateKey;
    Ed25519PrivateKey signingKey;
    // True only when `open` met a record from before signing keys and made a
    // new one: the caller must re-seal the identity and publish the new key.
    bool gainedSigningKey = false;

    // The purpose under which identity records are sealed with a vault.
    static constexpr std::string_view purpose = labels::identity;

    IdentityKey(X25519PrivateKey privateKey, Ed25519PrivateKey signingKey)
        : privateKey(std::move(privateKey)), signingKey(std::move(signingKey)) {}

    static IdentityKey generate();

    const Bytes& publicKey() const { return privateKey.publicKey(); }
    Bytes signingPublicKey() const { return signingKey.publicKey(); }
    std::string fingerprint() const;

    // The first 8 bytes of SHA-256 over the X25519 public key and, when
    // given, the Ed25519 public key: "XXXX XXXX XXXX XXXX" in upper-case
    // hexadecimal. Checks neither length.
    static std::string fingerprint(ByteView publicKey, std::optional<ByteView> signingKey);

    Bytes seal(const Vault& vault) const;
    // Fails with `authenticationFailed` (wrong vault or damage) or
    // `corruptVault` (opens, but is no valid version-1 identity).
    static IdentityKey open(ByteView sealed, const Vault& vault);
};

}  // namespace tarnu
