#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// Ed25519 signatures bound to a purpose and a context (the workspace, drive
// and item a record belongs to), so a signature made for one purpose or place
// cannot be replayed in another. The signed message is the purpose and the
// context elements joined by "|", a line feed, then the body.
namespace Signatures {

Bytes signedMessage(ByteView body, std::string_view purpose, const std::vector<std::string>& context);
// Throws only when the platform's signing fails.
Bytes sign(ByteView body, std::string_view purpose, const std::vector<std::string>& context,
           const Ed25519PrivateKey& signer);
// Never throws: a malformed key or signature is false.
bool verify(ByteView signature, ByteView body, std::string_view purpose, const std::vector<std::string>& context,
            ByteView signingKey) noexcept;

}  // namespace Signatures

// A body and its signature, sealed together with a vault under the same
// purpose and context. Opening proves only that someone holding the vault
// sealed it; `verify` against the expected author's key proves who wrote it.
struct SignedEnvelope {
    Bytes body;
    Bytes signature;

    bool operator==(const SignedEnvelope&) const = default;

    // Signs and seals in one step.
    static Bytes seal(ByteView body, std::string_view purpose, const std::vector<std::string>& context,
                      const Ed25519PrivateKey& signer, const Vault& vault);
    // Seals this envelope as it is: no new signature, no check of the old one.
    Bytes seal(std::string_view purpose, const std::vector<std::string>& context, const Vault& vault) const;
    // Fails with authenticationFailed (all-ones chunk number) when the bytes do
    // not open, corruptVault when they open but hold no version-1 envelope.
    // Does not check the signature.
    static SignedEnvelope open(ByteView sealed, std::string_view purpose, const std::vector<std::string>& context,
                               const Vault& vault);

    bool verify(std::string_view purpose, const std::vector<std::string>& context, ByteView signingKey) const noexcept;
};

}  // namespace tarnu
