#include <gtest/gtest.h>

#include "TarnuCrypto/Base32.h"

namespace tarnu {
namespace {

// The letters-first alphabet: 0 is A, 21 is Z, 22 is 0 and 31 is 9.
TEST(Base32, LettersFirstAlphabet) {
    EXPECT_EQ(base32Encode(Bytes{0x00, 0x44, 0x32, 0x14, 0xc7}), "ABCDEFGH");
    EXPECT_EQ(base32Encode(Bytes{0xad, 0xab, 0x6a, 0xda, 0xb6}), "Z0Z0Z0Z0");
    // 31, then the last 3 bits filled with zeros: 11100 is 28.
    EXPECT_EQ(base32Encode(Bytes{0xff}), "96");
    EXPECT_EQ(base32Decode("96"), (Bytes{0xff}));
    EXPECT_EQ(base32Decode("97"), (Bytes{0xff}));  // bits past the last byte are ignored
    EXPECT_EQ(base32Decode(base32Encode(Bytes{1, 2, 3, 4, 5, 6, 7})), (Bytes{1, 2, 3, 4, 5, 6, 7}));
    for (auto bad : {"I", "L", "O", "U", "a", "="}) EXPECT_FALSE(base32Decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tarnu
