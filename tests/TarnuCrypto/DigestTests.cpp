/*
 * Pins the hashing, hex and comparison helpers to fixed answers and to the inputs they must refuse
 * or tell apart.
 */
#include <gtest/gtest.h>

#include "TarnuCrypto/Digest.h"

namespace tarnu {
namespace {

TEST(Digest, KnownAnswers) {
    EXPECT_EQ(hexLower(sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexLower(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231 test case 2.
    EXPECT_EQ(hexLower(hmacSHA256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, HexRoundTripAndRefusals) {
    // 0x7f and 0x80 straddle the signed char boundary, so a sign-extending encoder would show up
    // here.
    Bytes data{0x00, 0x7f, 0x80, 0xff};
    EXPECT_EQ(fromHex(hexLower(data)), data);
    EXPECT_EQ(fromHex("00FFaB"), (Bytes{0x00, 0xff, 0xab}));
    // "0" and "abc" have odd length; "0g" is wrong in its second digit only.
    for (auto bad : {"0", "0g", "zz", "abc"}) EXPECT_FALSE(fromHex(bad).has_value()) << bad;
}

TEST(Digest, ConstantTimeEqual) {
    EXPECT_TRUE(constantTimeEqual(asBytes("abc"), asBytes("abc")));
    EXPECT_FALSE(constantTimeEqual(asBytes("abc"), asBytes("abd")));
    EXPECT_FALSE(constantTimeEqual(asBytes("abc"), asBytes("ab")));
    EXPECT_TRUE(constantTimeEqual({}, {}));
}

}  // namespace
}  // namespace tarnu
