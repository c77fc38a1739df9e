/*
 * Pins down three small rules that re-chunking builds on: how many bytes one segment spans, how
 * bytes become digest text, and which state texts parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "TarnuCore/Drive/RechunkFile.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {
namespace {

constexpr std::int64_t MiB = 1'048'576;

// A 5 MiB chunk fits three times, giving 15 MiB; a 3-byte chunk fits 5,592,405 times, one byte
// under 16 MiB. A chunk above 16 MiB forms a segment by itself, and a zero or negative size falls
// back to 16 MiB.
TEST(RechunkSegments, SegmentIsTheWholeChunksThatFitSixteenMiB) {
    struct Case {
        std::int64_t chunkSize;
        std::uint64_t segment;
    } cases[] = {
        {4 * MiB, 16 * MiB}, {5 * MiB, 15 * MiB}, {1 * MiB, 16 * MiB},  {20 * MiB, 20 * MiB},         {0, 16 * MiB},
        {1, 16 * MiB},       {-7, 16 * MiB},      {16 * MiB, 16 * MiB}, {16 * MiB + 1, 16 * MiB + 1}, {3, 16'777'215},
    };
    for (auto c : cases) EXPECT_EQ(RechunkRules::segmentBytes(c.chunkSize), c.segment) << c.chunkSize;
}

TEST(RechunkSegments, DigestIsLowerHexSHA256OfTheBytes) {
    EXPECT_EQ(RechunkRules::digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(RechunkRules::digest(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Bytes segment(100'000);
    // The cast keeps the low eight bits, so the pattern repeats every 256 bytes.
    for (std::size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<std::uint8_t>(i * 7);
    auto text = RechunkRules::digest(segment);
    EXPECT_EQ(text, hexLower(sha256(segment)));
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RechunkSegments, StateTextsRoundTrip) {
    EXPECT_EQ(parseRechunkFileState("uploaded"), RechunkFile::State::uploaded);
    EXPECT_EQ(rawValue(RechunkFile::State::other), "other");
    EXPECT_EQ(parseRechunkFileState("Uploaded"), std::nullopt);
}

}  // namespace
}  // namespace tarnu
