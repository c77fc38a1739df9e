/*
 * Hashes labelled inputs with SHA-256 and shortens the digest into something people can compare.
 * team, history and driveHistory keep the leading bytes as a TrustCode, which words, text and hex
 * then display; emailCode reduces its digest to six digits instead. Two parties get equal codes
 * only by feeding the same fields in the same order, so changing a label, a width or the order
 * changes the results.
 */
#include "TarnuCrypto/TrustCode.h"

#include <fmt/format.h>

#include <algorithm>

#include "TarnuCrypto/BIP39Words.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

namespace {

// Writes eight bytes, highest first: 258 becomes six zero bytes, then 01 02. The fixed width keeps
// the field that follows at a fixed distance.
void appendSeq(Bytes& out, std::int64_t seq) {
    require(seq >= 0, "seq is not negative");
    auto value = static_cast<std::uint64_t>(seq);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The id "ab" becomes seven zero bytes, 02, then the two letters. The length fixes where the id
// ends, so its last bytes cannot be read as the start of the key after it.
void appendInviteId(Bytes& out, std::string_view inviteId) {
    appendSeq(out, static_cast<std::int64_t>(inviteId.size()));
    append(out, inviteId);
}

}  // namespace

TrustCode TrustCode::fromDigest(ByteView digest) {
    auto count = std::min(digest.size(), size);
    return TrustCode{Bytes(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(count))};
}

std::vector<std::string> TrustCode::words() const {
    std::vector<std::string> out;
    std::uint32_t buffer = 0;
    int pending = 0;
    for (auto byte : bytes) {
        buffer = (buffer << 8 | byte) & 0xFFFFF;  // never more than 18 bits are pending
        pending += 8;
        // At most 10 bits wait before a byte arrives, so one word per byte is enough to drain the
        // buffer. Eleven bytes give 88 bits, exactly eight words with nothing left over; the first
        // word appears after the second byte, with 5 bits kept.
        if (pending >= 11) {
            out.emplace_back(bip39EnglishWords[(buffer >> (pending - 11)) & 0x7FF]);
            pending -= 11;
        }
    }
    return out;
}

std::string TrustCode::text() const {
    std::string out;
    for (const auto& word : words()) {
        if (!out.empty()) out.push_back(' ');
        out += word;
    }
    return out;
}

std::string TrustCode::hex() const { return hexLower(bytes); }

namespace TrustCodes {

TrustCode team(ByteView genesisHash, ByteView ownerSigningKey) {
    Bytes input;
    append(input, labels::teamCode);
    append(input, genesisHash);
    append(input, ownerSigningKey);
    return TrustCode::fromDigest(sha256(input));
}

TrustCode history(std::string_view workspaceId, std::int64_t seq, ByteView hash) {
    Bytes input;
    append(input, labels::history);
    append(input, workspaceId);
    appendSeq(input, seq);
    append(input, hash);
    return TrustCode::fromDigest(sha256(input));
}

TrustCode driveHistory(std::string_view workspaceId, const UUID& accessId, std::int64_t seq, ByteView hash) {
    Bytes input;
    append(input, labels::driveHistory);
    append(input, workspaceId);
    // The raw 16 bytes go in, so the letter case of the id's text form has no effect on the code.
    append(input, accessId.bytes);
    appendSeq(input, seq);
    append(input, hash);
    return TrustCode::fromDigest(sha256(input));
}

// Covers the invite id, both keys and nonceJ but not nonceA, so it can be computed before nonceA
// is known. emailCode hashes these same fields again under its own label.
SHA256Digest emailCommit(std::string_view inviteId, ByteView x25519, ByteView ed25519, ByteView nonceJ) {
    Bytes input;
    append(input, labels::shortCodeCommit);
    appendInviteId(input, inviteId);
    append(input, x25519);
    append(input, ed25519);
    append(input, nonceJ);
    return sha256(input);
}

SHA256Digest unboundEmailCommit(ByteView x25519, ByteView ed25519, ByteView nonceJ) {
    Bytes input;
    append(input, labels::unboundShortCodeCommit);
    append(input, x25519);
    append(input, ed25519);
    append(input, nonceJ);
    return sha256(input);
}

std::string emailCode(std::string_view inviteId, ByteView x25519, ByteView ed25519, ByteView nonceJ, ByteView nonceA) {
    Bytes input;
    append(input, labels::shortCode);
    appendInviteId(input, inviteId);
    append(input, x25519);
    append(input, ed25519);
    append(input, nonceJ);
    append(input, nonceA);
    auto digest = sha256(input);
    std::uint64_t value = 0;
    // Reads the first eight digest bytes as a big-endian number. A value of 5000042 leaves 42 and
    // prints as "000042".
    for (int i = 0; i < 8; ++i) value = value << 8 | digest[i];
    return fmt::format("{:06}", value % 1000000);
}

}  // namespace TrustCodes

}  // namespace tarnu
