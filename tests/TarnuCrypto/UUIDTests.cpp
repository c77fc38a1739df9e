/*
 * Checks the id type: strict parsing of the dashed text form, random and name-derived ids with the
 * right version bits, and an ordering that follows the bytes.
 */
#include <gtest/gtest.h>

#include "TarnuCrypto/UUID.h"

namespace tarnu {
namespace {

TEST(UUID, TextFormsRoundTrip) {
    auto id = UUID::parse("00000000-0000-4000-8000-00000000000A");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->lowercased(), "00000000-0000-4000-8000-00000000000a");
    EXPECT_EQ(id->uppercased(), "00000000-0000-4000-8000-00000000000A");
    EXPECT_EQ(UUID::parse(id->lowercased()), id);
}

TEST(UUID, RefusesOtherShapes) {
    // The last text still has 36 characters but its first dash is one place early, so a check of
    // length and characters alone would accept it.
    for (auto bad : {"", "00000000000040008000000000000001", "00000000-0000-4000-8000-00000000000g",
                     "00000000-0000-4000-8000-0000000000011", "{00000000-0000-4000-8000-000000000001}",
                     "0000000-00000-4000-8000-000000000001"})
        EXPECT_FALSE(UUID::parse(bad)) << bad;
}

TEST(UUID, RandomIsVersion4AndDistinct) {
    auto a = UUID::random(), b = UUID::random();
    EXPECT_NE(a, b);
    // The high half of byte 6 holds the version, and the top two bits of byte 8 must be binary 10.
    EXPECT_EQ(a.bytes[6] >> 4, 4);
    EXPECT_EQ(a.bytes[8] >> 6, 2);
}

TEST(UUID, DerivedIsSHA256BasedVersion5) {
    // This is the first 16 bytes of SHA-256("abc") with two bytes altered: CF becomes 5F for the
    // version, and 41 becomes 81 for the variant.
    EXPECT_EQ(UUID::derived("abc").uppercased(), "BA7816BF-8F01-5FEA-8141-40DE5DAE2223");
    auto a = UUID::derived("tarnu-x:Photos/2020");
    EXPECT_EQ(UUID::derived("tarnu-x:Photos/2020"), a);
    EXPECT_NE(UUID::derived("tarnu-x:Photos/2021"), a);
    auto text = UUID::derived("").uppercased();
    // Position 14 is the version digit, just after the second dash. Position 19 is the variant
    // digit, which can be 8, 9, A or B because its top two bits are fixed.
    EXPECT_EQ(text[14], '5');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
}

TEST(UUID, OrderIsByteOrder) {
    // Ids that differ in one byte at each end of either half, including the
    // top bit (a signed or little-endian comparison gets these wrong).
    auto with = [](std::size_t at, std::uint8_t value) {
        UUID id;
        id.bytes.fill(0x40);
        id.bytes[at] = value;
        return id;
    };
    for (std::size_t at : {0, 7, 8, 15})
        for (auto [low, high] : {std::pair<std::uint8_t, std::uint8_t>{0x00, 0x01}, {0x7F, 0x80}, {0x01, 0xFF}}) {
            auto a = with(at, low), b = with(at, high);
            EXPECT_LT(a, b) << at;
            EXPECT_GT(b, a) << at;
            EXPECT_NE(a, b) << at;
            EXPECT_EQ(a <=> with(at, low), std::strong_ordering::equal) << at;
        }
    // An earlier byte outweighs every later one.
    auto early = with(7, 0x41), late = with(8, 0xFF);
    late.bytes[15] = 0xFF;
    // Byte 7 decides, 0x41 against 0x40, although the other id has 0xFF in bytes 8 and 15.
    EXPECT_GT(early, late);
}

}  // namespace
}  // namespace tarnu
