/*
 * Wraps a 32-byte symmetric key for one recipient with HPKE and unwraps it with that recipient's
 * private key. wrap and unwrap only build the info text from workspace and version, then pass it
 * to wrapKey and unwrapKey, which do the cryptography. Both sides must arrive at the same info
 * bytes.
 */
#include "TarnuCrypto/Teams/WorkspaceKey.h"

#include <stdexcept>
#include <string>

#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu::WorkspaceKey {

SymmetricKey generate() { return SymmetricKey::generate(); }

Bytes wrapKey(const SymmetricKey& key, ByteView info, ByteView to) {
    if (to.size() != x25519KeySize) throw TarnuCryptoError::badPublicKey();
    auto sender = HPKE::setupBaseSender(to, info, suite);
    // The encapsulated key must come first, as unwrapKey splits at byte 32: 32 + 32 key bytes + 16
    // tag bytes = 80.
    Bytes wrapped = sender.encapsulatedKey();
    append(wrapped, sender.seal(key.bytes()));
    return wrapped;
}

SymmetricKey unwrapKey(ByteView wrapped, ByteView info, const IdentityKey& with) {
    // The exact length makes the two slices below valid.
    if (wrapped.size() != wrappedSize) throw TarnuCryptoError::badWrappedKey();
    try {
        auto recipient = HPKE::setupBaseRecipient(wrapped.first(x25519KeySize), with.privateKey, info, suite);
        Bytes key = recipient.open(wrapped.subspan(x25519KeySize));
        if (key.size() != SymmetricKey::size) {
            wipe(key);
            throw TarnuCryptoError::badWrappedKey();
        }
        SymmetricKey result(key);
        wipe(key);
        return result;
    } catch (const TarnuCryptoError&) {
        throw TarnuCryptoError::badWrappedKey();
    } catch (const std::runtime_error&) {
        throw TarnuCryptoError::badWrappedKey();
    }
}

namespace {

// Workspace "ab" at version 3 ends in "ab|3". The separator keeps workspace "a1" at version 2
// apart from workspace "a" at version 12.
Bytes info(std::string_view workspaceId, std::int64_t keyVersion) {
    Bytes out;
    append(out, labels::workspaceKey);
    append(out, workspaceId);
    append(out, "|");
    append(out, std::to_string(keyVersion));
    return out;
}

}  // namespace

Bytes wrap(const SymmetricKey& key, std::string_view workspaceId, std::int64_t keyVersion, ByteView to) {
    return wrapKey(key, info(workspaceId, keyVersion), to);
}

SymmetricKey unwrap(ByteView wrapped, std::string_view workspaceId, std::int64_t keyVersion, const IdentityKey& with) {
    return unwrapKey(wrapped, info(workspaceId, keyVersion), with);
}

}  // namespace tarnu::WorkspaceKey
