/*
 * Pairs a scope id with a random secret and carries both as a typed token. token() and fromToken()
 * are inverses; a join restored from the token derives the same proofs and pair keys as the one
 * that made it. Both derivations are keyed by the secret and bound to the scope id, so neither
 * carries over to another scope.
 */
#include "TarnuCrypto/ScopeJoin.h"

#include <algorithm>

#include "TarnuCrypto/Base32.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

namespace {

constexpr std::string_view tokenPrefix = "TARNU-JOIN-";
// The prefix as fromToken() sees it, once the hyphens are dropped; change it together with
// tokenPrefix.
constexpr std::string_view compactPrefix = "TARNUJOIN";
constexpr std::size_t groupSize = 5;
constexpr std::size_t checksumSize = 2;
// Scope id, then secret: 16 + 16 = 32 bytes, or 34 with the checksum.
constexpr std::size_t payloadSize = 16 + ScopeJoin::secretSize;

// Both sides must build these bytes identically, including the lower-case id and the order of the
// two keys, or the proofs won't match.
Bytes proofMessage(const UUID& scopeId, ByteView publicKey, ByteView signingKey) {
    Bytes message;
    append(message, labels::scopeJoin);
    append(message, scopeId.lowercased());
    append(message, "|");
    append(message, publicKey);
    append(message, "|");
    append(message, signingKey);
    return message;
}

}  // namespace

ScopeJoin::ScopeJoin(const UUID& scopeId, ByteView secret) : scopeId_(scopeId) {
    require(secret.size() == secretSize, "a scope join secret is 16 bytes");
    std::copy(secret.begin(), secret.end(), secret_.begin());
}

ScopeJoin::~ScopeJoin() { wipe(secret_); }

ScopeJoin ScopeJoin::generate(const UUID& scopeId) {
    std::array<std::uint8_t, secretSize> secret{};
    SecureRandom::fill(secret);
    ScopeJoin join(scopeId, secret);
    // The join holds its own copy, which its destructor wipes; this local one needs wiping
    // separately.
    wipe(secret);
    return join;
}

std::string ScopeJoin::token() const {
    Bytes payload(scopeId_.bytes.begin(), scopeId_.bytes.end());
    append(payload, secret_);
    SHA256Digest checksum = sha256(payload);
    // The first two bytes of the hash let fromToken() notice typing errors; they need no secret,
    // so they prove nothing about who made the token.
    payload.insert(payload.end(), checksum.begin(), checksum.begin() + checksumSize);
    std::string body = base32Encode(payload);
    wipe(payload);
    std::string out(tokenPrefix);
    for (std::size_t i = 0; i < body.size(); i += groupSize) {
        if (i > 0) out.push_back('-');
        out.append(body, i, groupSize);
    }
    wipe({reinterpret_cast<std::uint8_t*>(body.data()), body.size()});
    return out;
}

std::optional<ScopeJoin> ScopeJoin::fromToken(std::string_view token) {
    std::string compact;
    for (char c : token) {
        // Grouping is ignored, so a token split differently or wrapped over lines still reads.
        if (c == '-' || c == ' ' || c == '\n' || c == '\t') continue;
        compact.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    std::optional<ScopeJoin> join;
    if (compact.starts_with(compactPrefix)) {
        auto payload = base32Decode(std::string_view(compact).substr(compactPrefix.size()));
        // The exact length is checked first, since the slices below rely on it.
        if (payload && payload->size() == payloadSize + checksumSize) {
            SHA256Digest checksum = sha256(ByteView(*payload).first(payloadSize));
            if (constantTimeEqual(ByteView(*payload).subspan(payloadSize), ByteView(checksum).first(checksumSize))) {
                UUID scopeId;
                std::copy_n(payload->begin(), scopeId.bytes.size(), scopeId.bytes.begin());
                join.emplace(scopeId, ByteView(*payload).subspan(scopeId.bytes.size(), secretSize));
            }
        }
        if (payload) wipe(*payload);
    }
    // Failures fall through to here instead of returning early, so the typed secret is wiped
    // whether or not the token was valid.
    wipe({reinterpret_cast<std::uint8_t*>(compact.data()), compact.size()});
    return join;
}

SHA256Digest ScopeJoin::proof(ByteView publicKey, ByteView signingKey) const {
    return hmacSHA256(secret_, proofMessage(scopeId_, publicKey, signingKey));
}

bool ScopeJoin::checks(ByteView proofBytes, ByteView publicKey, ByteView signingKey) const noexcept {
    // An exception leaving a noexcept function would end the program, so a failure while computing
    // the proof counts as a mismatch.
    try {
        return constantTimeEqual(proofBytes, proof(publicKey, signingKey));
    } catch (...) {
        return false;
    }
}

SymmetricKey ScopeJoin::pairKey(ByteView publicKey) const {
    Bytes info;
    append(info, labels::scopePair);
    append(info, scopeId_.lowercased());
    append(info, "|");
    append(info, publicKey);
    // The public key is part of the info, so each key paired under one scope gets a different
    // result from the same secret.
    return hkdfSHA256Key(secret_, {}, info);
}

}  // namespace tarnu
