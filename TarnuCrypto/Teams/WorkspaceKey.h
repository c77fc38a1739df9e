#pragma once

#include <cstdint>
#include <string_view>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/HPKE.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu {

struct IdentityKey;

// The wrap of one team key version for one member: HPKE to the member's
// X25519 public key, bound to the workspace and the key version.
namespace WorkspaceKey {

// Encapsulated key (32) followed by the sealed key and its tag (48).
inline constexpr std::size_t wrappedSize = 80;
inline constexpr HPKESuite suite = hpkeX25519SHA256AES256GCM;

SymmetricKey generate();

// Fails with `badPublicKey` when the member key is not a 32-byte X25519 key,
// `badWrappedKey` when it is a low-order point.
Bytes wrap(const SymmetricKey& key, std::string_view workspaceId, std::int64_t keyVersion, ByteView to);
// Every way the wrap fails to open (another person, workspace or version,
// damage, a wrong length) is `badWrappedKey`.
SymmetricKey unwrap(ByteView wrapped, std::string_view workspaceId, std::int64_t keyVersion, const IdentityKey& with);

// The HPKE key wrap under a given info text, shared with drive and folder
// keys.
Bytes wrapKey(const SymmetricKey& key, ByteView info, ByteView to);
SymmetricKey unwrapKey(ByteView wrapped, ByteView info, const IdentityKey& with);

}  // namespace WorkspaceKey

}  // namespace tarnu
