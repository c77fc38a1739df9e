#pragma once

#include <cstdint>
#include <string_view>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

struct IdentityKey;

// Keys of team drives, restricted drives and agent folder scopes, how they
// travel to one person (an 80-byte HPKE wrap bound to where the key belongs),
// and the grants the signed logs carry: a commitment to a key (its hash)
// bound to its place and version, signed by the granting person or, for
// folder keys, authenticated under an agent's pairing key.
//
// Wraps fail with `badPublicKey` (recipient not a 32-byte X25519 key) or
// `badWrappedKey` (a low-order recipient); every way an unwrap fails is
// `badWrappedKey`. Verification never throws.

namespace DriveKey {

SymmetricKey generate();
// Callers pass a team's key of that version and the drive's access
// identifier (or its own identifier).
SymmetricKey derive(const SymmetricKey& from, const UUID& driveId, std::int64_t keyVersion);
Bytes wrap(const SymmetricKey& key, std::string_view workspaceId, const UUID& accessId, std::int64_t keyVersion,
           ByteView to);
SymmetricKey unwrap(ByteView wrapped, std::string_view workspaceId, const UUID& accessId, std::int64_t keyVersion,
                    const IdentityKey& with);

}  // namespace DriveKey

namespace DriveKeyGrant {

SHA256Digest keyHash(const SymmetricKey& key);
// The 64-byte Ed25519 signature with the signer identity's signing key.
Bytes sign(const SymmetricKey& key, std::string_view workspaceId, const UUID& accessId, std::int64_t keyVersion,
           std::string_view by, const IdentityKey& signer);
bool verify(ByteView signature, const SymmetricKey& key, std::string_view workspaceId, const UUID& accessId,
            std::int64_t keyVersion, std::string_view by, ByteView signingKey) noexcept;

}  // namespace DriveKeyGrant

namespace TeamKeyGrant {

SHA256Digest keyHash(const SymmetricKey& key);
Bytes sign(const SymmetricKey& key, std::string_view workspaceId, std::int64_t keyVersion, std::string_view by,
           const IdentityKey& signer);
bool verify(ByteView signature, const SymmetricKey& key, std::string_view workspaceId, std::int64_t keyVersion,
            std::string_view by, ByteView signingKey) noexcept;

}  // namespace TeamKeyGrant

namespace FolderKey {

SymmetricKey generate();
Bytes wrap(const SymmetricKey& key, const UUID& scopeId, std::int64_t keyVersion, ByteView to);
SymmetricKey unwrap(ByteView wrapped, const UUID& scopeId, std::int64_t keyVersion, const IdentityKey& with);

}  // namespace FolderKey

namespace FolderKeyGrant {

SHA256Digest keyHash(const SymmetricKey& key);
// HMAC-SHA256 of the grant under the agent's pairing key (ScopeJoin::pairKey).
SHA256Digest sign(const SymmetricKey& key, const UUID& scopeId, std::int64_t keyVersion, const SymmetricKey& pairKey);
// Compares in constant time; a code of any length but 32 is false.
bool verify(ByteView code, const SymmetricKey& key, const UUID& scopeId, std::int64_t keyVersion,
            const SymmetricKey& pairKey) noexcept;

}  // namespace FolderKeyGrant

}  // namespace tarnu
