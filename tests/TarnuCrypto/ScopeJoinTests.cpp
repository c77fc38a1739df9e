/*
 * Checks the join token, which carries a scope and a 16-byte secret as text, and the values
 * derived from them. Reading is lenient about case, dashes and some white space but refuses damage
 * with an empty optional. The proof ties the join to two public keys in a fixed order, and the
 * pairing key depends on the agent's key, the scope and the secret.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "TarnuCrypto/HPKE.h"
#include "TarnuCrypto/ScopeJoin.h"

namespace tarnu {
namespace {

const UUID scope = *UUID::parse("3e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7");

// A fixed secret keeps tokens the same from run to run. Its bytes go 3, 20, 37 and so on; the
// last, 15 * 17 + 3 = 258, wraps to 2.
ScopeJoin fixedJoin() {
    Bytes secret(16);
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 17 + 3);
    return ScopeJoin(scope, secret);
}

TEST(ScopeJoin, TokenShapeAndRoundTrip) {
    auto join = ScopeJoin::generate(scope);
    std::string token = join.token();
    // The 11-character prefix is followed by 11 groups of 5 and the 10 dashes between them: 11 +
    // 55 + 10 = 76. The prefix's two dashes make 12 in all.
    EXPECT_EQ(token.size(), 76u);
    EXPECT_TRUE(token.starts_with("TARNU-JOIN-"));
    EXPECT_EQ(std::count(token.begin(), token.end(), '-'), 12);
    // Groups start every 6 characters from 11. The last starts at 71 and ends at 76, the token's
    // size, so no dash follows it.
    for (std::size_t i = 11; i < token.size(); i += 6) EXPECT_TRUE(i + 5 == token.size() || token[i + 5] == '-');
    // The search skips the prefix, which itself holds I, O and U.
    EXPECT_EQ(token.find_first_of("ILOU", 11), std::string::npos);
    EXPECT_EQ(ScopeJoin::fromToken(token), join);
    EXPECT_NE(ScopeJoin::generate(scope), join);
}

TEST(ScopeJoin, ReadsTheSameTokenWrittenDifferently) {
    auto join = fixedJoin();
    std::string token = join.token();
    std::string lower = token;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
    std::string noDashes, spaced, lines, doubled;
    for (char c : token) {
        if (c != '-') noDashes.push_back(c);
        spaced.push_back(c == '-' ? ' ' : c);
        doubled += c == '-' ? std::string("--") : std::string(1, c);
    }
    // Positions 29 and 53 fall just after a dash, so the line breaks stand between groups.
    lines = token.substr(0, 29) + "\n\t" + token.substr(29, 24) + "\n" + token.substr(53);
    for (const auto& text : {lower, noDashes, spaced, lines, doubled, "  " + token + "\n"})
        EXPECT_EQ(ScopeJoin::fromToken(text), join) << text;
}

TEST(ScopeJoin, RefusesDamagedTokens) {
    std::string token = fixedJoin().token();
    std::string changed = token;
    // Index 20 is inside the second group. Choosing between A and B makes sure the character
    // really changes.
    changed[20] = changed[20] == 'A' ? 'B' : 'A';
    std::string lookAlike = token;
    lookAlike[20] = 'O';
    std::string missingGroup = token.substr(0, token.size() - 6);
    std::string extraGroup = token + "-AAAAA";
    std::string otherWord = "TARNA-JOIN-" + token.substr(11);
    std::string otherPrefix = "TARNU-PAIR-" + token.substr(11);
    // Spaces, tabs and line feeds may stand between groups, but a carriage return is refused.
    std::string withReturn = token.substr(0, 40) + "\r\n" + token.substr(40);
    for (const auto& bad : {changed, lookAlike, missingGroup, extraGroup, otherWord, otherPrefix, withReturn,
                            token.substr(11), std::string(), std::string("TARNU-JOIN-")})
        EXPECT_FALSE(ScopeJoin::fromToken(bad).has_value()) << bad;
    // These letters are refused outright, not read as the digits they resemble.
    for (char letter : {'I', 'L', 'O', 'U'}) {
        std::string withLetter = token;
        withLetter[30] = letter;
        EXPECT_FALSE(ScopeJoin::fromToken(withLetter).has_value()) << letter;
    }
}

TEST(ScopeJoin, ProofChecksOnlyTheKeysItWasMadeOver) {
    auto join = fixedJoin();
    Bytes box = X25519PrivateKey::generate().publicKey(), sign = X25519PrivateKey::generate().publicKey();
    Bytes otherBox = X25519PrivateKey::generate().publicKey();
    auto proof = join.proof(box, sign);
    EXPECT_TRUE(join.checks(proof, box, sign));
    EXPECT_FALSE(join.checks(proof, sign, box));  // swapped
    EXPECT_FALSE(join.checks(proof, otherBox, sign));
    EXPECT_FALSE(join.checks(ByteView(proof).first(31), box, sign));
    // Same scope but another secret, so the proof must depend on the secret.
    EXPECT_FALSE(ScopeJoin::generate(scope).checks(proof, box, sign));
    auto altered = proof;
    altered[0] ^= 1;
    EXPECT_FALSE(join.checks(altered, box, sign));
}

TEST(ScopeJoin, PairingKeyFollowsAgentKeyAndScope) {
    auto join = fixedJoin();
    Bytes box = X25519PrivateKey::generate().publicKey();
    EXPECT_EQ(join.pairKey(box), join.pairKey(box));
    // The token alone is enough for its reader to derive the same pairing key.
    EXPECT_EQ(ScopeJoin::fromToken(join.token())->pairKey(box), join.pairKey(box));
    EXPECT_NE(join.pairKey(box), join.pairKey(X25519PrivateKey::generate().publicKey()));
    // Keeps the secret and changes only the scope, so a difference can come from nothing else.
    ScopeJoin otherScope(*UUID::parse("00000000-0000-4000-8000-000000000001"), join.secret());
    EXPECT_NE(otherScope.pairKey(box), join.pairKey(box));
}

TEST(ScopeJoin, SecretMustBeSixteenBytes) {
    EXPECT_THROW(ScopeJoin(scope, Bytes(15)), std::logic_error);
    EXPECT_THROW(ScopeJoin(scope, Bytes(17)), std::logic_error);
}

}  // namespace
}  // namespace tarnu
