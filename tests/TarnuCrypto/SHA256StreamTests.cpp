/*
 * Checks that data hashed in pieces gives the one-shot digest, with one stream reused so that
 * finish() must leave it ready for the next message.
 */
#include <gtest/gtest.h>

#include "TarnuCrypto/SHA256Stream.h"

namespace tarnu {
namespace {

TEST(SHA256StreamTest, PiecesGiveTheDigestOfTheWholeAndFinishStartsOver) {
    Bytes data(100000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    SHA256Stream stream;
    EXPECT_EQ(hexLower(stream.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Cuts at 0 and at the full size leave one piece empty; 64 is SHA-256's block size.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{65537}, data.size()}) {
        SCOPED_TRACE(cut);
        stream.update(ByteView(data).first(cut));
        stream.update({});
        stream.update(ByteView(data).subspan(cut));
        EXPECT_EQ(stream.finish(), sha256(data));
    }
}

}  // namespace
}  // namespace tarnu
