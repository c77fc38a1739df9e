#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// A short code people compare aloud or side by side: 11 bytes of a digest,
// shown as eight BIP-39 English words or as hexadecimal.
struct TrustCode {
    static constexpr std::size_t size = 11;

    Bytes bytes;

    // The first 11 bytes of the digest (all of them when there are fewer).
    static TrustCode fromDigest(ByteView digest);

    // The bits, most significant first, in 11-bit word indexes; leftover bits
    // are dropped.
    std::vector<std::string> words() const;
    // The words joined with single spaces.
    std::string text() const;
    // Lower-case hexadecimal, no separators.
    std::string hex() const;

    bool operator==(const TrustCode&) const = default;
};

// The codes of teams and histories, and the commitment and six-digit code of
// an e-mailed invite. Hashed inputs are plain concatenations after a label;
// seq enters as big-endian u64 and must not be negative (precondition). The
// e-mailed invite's values begin with the invite id, its length first as a
// big-endian u64, so that a code made for one invite is no code of another.
namespace TrustCodes {

TrustCode team(ByteView genesisHash, ByteView ownerSigningKey);
TrustCode history(std::string_view workspaceId, std::int64_t seq, ByteView hash);
TrustCode driveHistory(std::string_view workspaceId, const UUID& accessId, std::int64_t seq, ByteView hash);
SHA256Digest emailCommit(std::string_view inviteId, ByteView x25519, ByteView ed25519, ByteView nonceJ);
// Six decimal digits with leading zeros.
std::string emailCode(std::string_view inviteId, ByteView x25519, ByteView ed25519, ByteView nonceJ, ByteView nonceA);
// The commitment an older Tarnu made, naming no invite: what tells its
// exchange apart, never one to accept.
SHA256Digest unboundEmailCommit(ByteView x25519, ByteView ed25519, ByteView nonceJ);

}  // namespace TrustCodes

}  // namespace tarnu

template <>
struct std::hash<tarnu::TrustCode> {
    std::size_t operator()(const tarnu::TrustCode& code) const noexcept {
        std::size_t h = 0;
        for (auto b : code.bytes) h = h * 131 + b;
        return h;
    }
};
