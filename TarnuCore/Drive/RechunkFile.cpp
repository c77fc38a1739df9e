/*
 * Converts file states to and from text and supplies the segment size and the digest that re-chunk
 * jobs build on.
 */
#include "TarnuCore/Drive/RechunkFile.h"

#include "TarnuCrypto/Digest.h"

namespace tarnu {

std::string_view rawValue(RechunkFile::State state) {
    return state == RechunkFile::State::uploaded ? "uploaded" : "other";
}

std::optional<RechunkFile::State> parseRechunkFileState(std::string_view text) {
    if (text == "uploaded") return RechunkFile::State::uploaded;
    if (text == "other") return RechunkFile::State::other;
    return std::nullopt;
}

namespace RechunkRules {

std::uint64_t segmentBytes(std::int64_t chunkSize) {
    auto chunk = static_cast<std::uint64_t>(chunkSize < 1 ? 1 : chunkSize);
    // A chunk above the limit would make the division below give 0. Otherwise the remainder is
    // dropped: chunks of 3,000,000 bytes fit 5 times, giving 15,000,000.
    if (chunk > maxSegmentBytes) return chunk;
    return chunk * (maxSegmentBytes / chunk);
}

std::string digest(ByteView bytes) {
    auto hash = sha256(bytes);
    return hexLower(hash);
}

}  // namespace RechunkRules

}  // namespace tarnu
