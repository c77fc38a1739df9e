#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu {

// The secret of an invite link. It travels only in the link's fragment; the
// access secret (whose hash the service keeps), the joiner's signing key and
// the key of the sealed team-key bundle all come from it.
class InviteKey {
  public:
    static constexpr std::size_t secretSize = 32;

    struct Head {
        std::int64_t seq = 0;
        Bytes hash;
        bool operator==(const Head&) const = default;
    };

    // What an opened bundle holds. Version-1 bundles carry neither genesis
    // nor head.
    struct Sealed {
        std::map<std::int64_t, SymmetricKey> keys;
        std::optional<Bytes> genesis;
        std::optional<Head> head;
        bool operator==(const Sealed&) const = default;
    };

    // Requires exactly 32 bytes (precondition).
    explicit InviteKey(ByteView secret);
    static InviteKey generate();
    // Nothing unless the fragment is URL-safe base64 of exactly 32 bytes.
    static std::optional<InviteKey> fromFragment(std::string_view fragment);

    std::span<const std::uint8_t, secretSize> secret() const { return secret_.bytes(); }
    std::string fragment() const;
    // The 32-byte access secret, and its SHA-256 in lower-case hexadecimal:
    // the hash, never the secret, is registered with the service.
    Bytes access() const;
    std::string accessHash() const;
    Ed25519PrivateKey signingKey() const;
    // The raw public key of `signingKey`.
    Bytes joinKey() const;

    // Keys are listed by ascending version. Genesis and head are written
    // (bundle version 2) only when both are given. Requires versions of at
    // least 1, a non-empty map, 32-byte hashes and a head seq of at least 1.
    Bytes seal(const std::map<std::int64_t, SymmetricKey>& keys, std::string_view workspaceId,
               const std::optional<Bytes>& genesis = std::nullopt,
               const std::optional<Head>& head = std::nullopt) const;
    // Every failure, the wrong invite or workspace included, is `badWrappedKey`.
    Sealed openSealed(ByteView sealed, std::string_view workspaceId) const;
    std::map<std::int64_t, SymmetricKey> open(ByteView sealed, std::string_view workspaceId) const;

    bool operator==(const InviteKey&) const = default;

  private:
    SymmetricKey secret_;
};

}  // namespace tarnu
