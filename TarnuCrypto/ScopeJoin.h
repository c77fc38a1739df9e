#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// A one-time join secret for an agent's folder scope. The owner shows it as a
// join token ("TARNU-JOIN-" and 11 dash-separated groups of 5 base32
// characters) that can be copied, pasted and read aloud; the agent proves it
// holds the secret by authenticating its two public keys with it, and both
// sides derive the pairing key from the secret and the agent's X25519 key.
class ScopeJoin {
  public:
    static constexpr std::size_t secretSize = 16;

    // Requires a secret of exactly 16 bytes (precondition).
    ScopeJoin(const UUID& scopeId, ByteView secret);
    static ScopeJoin generate(const UUID& scopeId);
    // Accepts lower case and moved, dropped or doubled dashes, spaces, line
    // feeds and tabs; nothing for a wrong prefix, a foreign character (a
    // carriage return among them), a wrong length or a checksum mismatch.
    static std::optional<ScopeJoin> fromToken(std::string_view token);

    ScopeJoin(const ScopeJoin&) = default;
    ScopeJoin& operator=(const ScopeJoin&) = default;
    ~ScopeJoin();

    const UUID& scopeId() const { return scopeId_; }
    std::span<const std::uint8_t, secretSize> secret() const { return secret_; }

    std::string token() const;
    // HMAC-SHA256 under the secret of the agent's X25519 and Ed25519 public
    // keys, bound to the scope.
    SHA256Digest proof(ByteView publicKey, ByteView signingKey) const;
    // Constant-time; false for a proof of any other length or keys.
    bool checks(ByteView proof, ByteView publicKey, ByteView signingKey) const noexcept;
    SymmetricKey pairKey(ByteView publicKey) const;

    bool operator==(const ScopeJoin&) const = default;

  private:
    UUID scopeId_;
    std::array<std::uint8_t, secretSize> secret_{};
};

}  // namespace tarnu
