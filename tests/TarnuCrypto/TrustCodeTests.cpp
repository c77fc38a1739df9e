/*
 * Checks the codes that people compare by eye or ear: eight words cut from a digest, and six
 * digits for e-mailed invites. The tests rebuild each hashed input by hand, a label followed by
 * its fields in a fixed order, and compare the result with what the code produces. Both parties
 * must hash the same bytes to see the same code, so the order and widths of the fields are part of
 * the format.
 */
#include <gtest/gtest.h>

#include "TarnuCrypto/BIP39Words.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/TrustCode.h"

namespace tarnu {
namespace {

TEST(TrustCode, WordsFollowTheBitRule) {
    EXPECT_EQ(bip39EnglishWords.front(), "abandon");
    EXPECT_EQ(bip39EnglishWords.back(), "zoo");
    struct Case {
        std::uint8_t fill;
        const char* text;
    };
    // The first eight words of the published BIP-39 vectors depend only on these 88 bits.
    for (auto c : {Case{0x00, "abandon abandon abandon abandon abandon abandon abandon abandon"},
                   Case{0xFF, "zoo zoo zoo zoo zoo zoo zoo zoo"},
                   Case{0x7F, "legal winner thank year wave sausage worth useful"},
                   Case{0x80, "letter advice cage absurd amount doctor acoustic avoid"}}) {
        // 11 of the 32 bytes are kept, which is 88 bits or eight words of 11 bits, high bits
        // first. For 0x7F the first 11 bits are 01111111011, or 1019, and the word at that index
        // counting from 0 is "legal".
        auto code = TrustCode::fromDigest(Bytes(32, c.fill));
        EXPECT_EQ(code.bytes.size(), 11u);
        EXPECT_EQ(code.words().size(), 8u);
        EXPECT_EQ(code.text(), c.text);
    }
    EXPECT_EQ((TrustCode{Bytes{0x00, 0xAB}}.hex()), "00ab");
    // A digest shorter than 11 bytes is kept as it is, without padding.
    EXPECT_EQ(TrustCode::fromDigest(Bytes{1, 2}).bytes, (Bytes{1, 2}));
    EXPECT_EQ(TrustCode::fromDigest(Bytes(32, 0x12)).hex().size(), 22u);
    EXPECT_EQ(TrustCode{}.text(), "");
}

TEST(TrustCodes, InputsAreTheLabelledConcatenations) {
    Bytes hash(32, 0x42), key(32, 0x17);
    Bytes expected;
    append(expected, labels::history);
    append(expected, "team-1");
    // The number is hashed as eight bytes, most significant first.
    append(expected, Bytes{0, 0, 0, 0, 0, 0, 0, 1});
    append(expected, hash);
    EXPECT_EQ(TrustCodes::history("team-1", 1, hash), TrustCode::fromDigest(sha256(expected)));

    auto base = TrustCodes::history("team-1", 1, hash);
    EXPECT_NE(TrustCodes::history("team-2", 1, hash), base);
    EXPECT_NE(TrustCodes::history("team-1", 2, hash), base);
    // Here key merely serves as a second, different hash.
    EXPECT_NE(TrustCodes::history("team-1", 1, key), base);
    auto access = UUID::random();
    EXPECT_NE(TrustCodes::driveHistory("team-1", access, 1, hash), base);
    EXPECT_NE(TrustCodes::driveHistory("team-1", access, 1, hash),
              TrustCodes::driveHistory("team-1", UUID::random(), 1, hash));
    EXPECT_NE(TrustCodes::team(hash, key), TrustCodes::team(hash, hash));
    // A negative number is a caller's error and throws, so it is never hashed as a huge unsigned
    // value.
    EXPECT_THROW(TrustCodes::history("team-1", -1, hash), std::logic_error);

    // The e-mailed invite's commitment names its invite, the id's length first.
    Bytes commit;
    append(commit, labels::shortCodeCommit);
    append(commit, Bytes{0, 0, 0, 0, 0, 0, 0, 6});
    append(commit, asBytes("invite"));
    append(commit, key);
    append(commit, hash);
    append(commit, asBytes("nonce"));
    EXPECT_EQ(TrustCodes::emailCommit("invite", key, hash, asBytes("nonce")), sha256(commit));
    // The changed id has the same length, so the difference must come from the id's own bytes.
    EXPECT_NE(TrustCodes::emailCommit("invitf", key, hash, asBytes("nonce")), sha256(commit));
    Bytes unbound;
    // The unbound form has its own label and no invite id, so it can't be mistaken for the bound
    // one.
    append(unbound, labels::unboundShortCodeCommit);
    append(unbound, key);
    append(unbound, hash);
    append(unbound, asBytes("nonce"));
    EXPECT_EQ(TrustCodes::unboundEmailCommit(key, hash, asBytes("nonce")), sha256(unbound));
}

TEST(TrustCodes, SixDigitCodeKeepsLeadingZeros) {
    Bytes x(32, 1), ed(32, 2), nonceJ(16, 3);
    bool sawLeadingZero = false;
    // About one code in ten starts with 0, and with these fixed inputs the outcome is the same on
    // each run.
    for (std::uint8_t n = 0; n < 200; ++n) {
        Bytes nonceA(16, n);
        Bytes input;
        append(input, labels::shortCode);
        append(input, Bytes{0, 0, 0, 0, 0, 0, 0, 2});
        append(input, asBytes("id"));
        for (const auto& part : {x, ed, nonceJ, nonceA}) append(input, part);
        auto digest = sha256(input);
        std::uint64_t value = 0;
        // Reads the first eight digest bytes as one big-endian number, whose last six decimal
        // digits are the code.
        for (int i = 0; i < 8; ++i) value = value << 8 | digest[i];
        auto code = TrustCodes::emailCode("id", x, ed, nonceJ, nonceA);
        // std::stoull reads "000042" as 42, so the comparison alone would miss lost zeros. The
        // length check catches them.
        ASSERT_EQ(code.size(), 6u);
        EXPECT_EQ(std::stoull(code), value % 1000000);
        sawLeadingZero |= code[0] == '0';
    }
    EXPECT_TRUE(sawLeadingZero);
    // The same keys and nonces give another invite another code.
    EXPECT_NE(TrustCodes::emailCode("id", x, ed, nonceJ, nonceJ), TrustCodes::emailCode("ie", x, ed, nonceJ, nonceJ));
}

}  // namespace
}  // namespace tarnu
