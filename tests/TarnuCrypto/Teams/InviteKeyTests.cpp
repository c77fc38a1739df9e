/*
 * Checks the secret carried in an invite link, the values derived from it, and the bundle of
 * workspace keys sealed under it. The fragment is the secret in URL base64, and from the secret
 * come an access value, a signing key for the joiner and the bundle's encryption key. The bundle
 * is also bound to its workspace id, so both the secret and the id must match to open it. Bundles
 * built by hand follow the same sealing steps and reach the parser with contents that seal would
 * not write.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Teams/Base64URL.h"
#include "TarnuCrypto/Teams/InviteKey.h"
#include "tests/TarnuCrypto/CryptoTestHelpers.h"

namespace tarnu {
namespace {

using test::expectError;

// A bundle with chosen contents, sealed the way the format says.
Bytes sealBundle(const InviteKey& invite, const nlohmann::json& bundle, std::string_view workspaceId) {
    // The workspace id goes into the associated data, not the plaintext: for "ws" that is the
    // invite label followed by "|ws". The label is also an input to the key derivation. If either
    // differed from what openSealed uses, each malformed bundle would fail in decryption and the
    // parser would go untested.
    Bytes ad = toBytes(labels::invite);
    append(ad, "|");
    append(ad, workspaceId);
    return AESGCM::seal(hkdfSHA256Key(invite.secret(), {}, asBytes(labels::invite)), asBytes(bundle.dump()), ad);
}

TEST(Base64URL, LinkFragmentForm) {
    // The first three bytes split into the six-bit values 62, 63, 62, 63, which are the two
    // characters where the URL and standard alphabets differ. The fourth byte leaves a partial
    // group, which would normally need padding.
    Bytes bytes{0xfb, 0xff, 0xbf, 0x00};
    EXPECT_EQ(base64URL(bytes), "-_-_AA");
    EXPECT_EQ(bytesFromBase64URL("-_-_AA"), bytes);
    // The decoder also takes the standard alphabet and its padding, though the encoder writes
    // neither.
    EXPECT_EQ(bytesFromBase64URL("+/+/AA=="), bytes);
    EXPECT_EQ(bytesFromBase64URL(""), Bytes{});
    // A lone fifth character holds six bits, too few for a byte. Spaces, a trailing newline,
    // excess padding and foreign characters are refused, not skipped.
    for (auto bad : {"-_-_A", "-_ -_AA", "-_-_AA\n", "-_-_AA===", "*abc"})
        EXPECT_FALSE(bytesFromBase64URL(bad).has_value()) << bad;
}

TEST(InviteKey, FragmentRoundTripsAndRefusesOtherLengths) {
    // Secrets are random, so several rounds make it likely that the standard form below contains
    // "+" or "/" at least once.
    for (int i = 0; i < 8; ++i) {
        auto invite = InviteKey::generate();
        std::string fragment = invite.fragment();
        // 32 bytes are 256 bits, which take 43 characters of six bits when no padding is written.
        ASSERT_EQ(fragment.size(), 43u);
        EXPECT_EQ(fragment.find_first_of("=+/"), std::string::npos);
        EXPECT_EQ(InviteKey::fromFragment(fragment), invite);
        EXPECT_EQ(InviteKey::fromFragment(fragment + "="), invite);
        std::string standard = base64Encode(invite.secret());
        EXPECT_EQ(InviteKey::fromFragment(standard), invite) << standard;
        // 42 characters hold 252 bits, just 31 whole bytes, and the 44 on the next line hold 33
        // bytes.
        EXPECT_FALSE(InviteKey::fromFragment(fragment.substr(0, 42)).has_value());
        EXPECT_FALSE(InviteKey::fromFragment(fragment + "A").has_value());
        // One character is swapped for a space, so the length stays 43 and it's the space that is
        // refused.
        EXPECT_FALSE(InviteKey::fromFragment(fragment.substr(0, 20) + " " + fragment.substr(21)).has_value());
    }
    EXPECT_FALSE(InviteKey::fromFragment(base64URL(Bytes(31, 1))).has_value());
    // A link of the wrong length is an expected input and gives no value. Passing the wrong length
    // to the constructor is a programming error and throws logic_error.
    EXPECT_THROW(InviteKey(Bytes(31, 1)), std::logic_error);
}

TEST(InviteKey, DerivedValues) {
    auto invite = InviteKey(Bytes(32, 0x11));
    auto other = InviteKey(Bytes(32, 0x12));
    std::string hash = invite.accessHash();
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The hash is taken over the derived access value, not over the secret, and is written as
    // lower-case hex.
    EXPECT_EQ(hash, hexLower(sha256(invite.access())));
    EXPECT_EQ(invite.access().size(), 32u);
    EXPECT_NE(invite.access(), other.access());
    EXPECT_NE(invite.access(), Bytes(invite.secret().begin(), invite.secret().end()));
    // The joiner's signing key is a pure function of the secret.
    EXPECT_EQ(invite.joinKey(), InviteKey(Bytes(32, 0x11)).joinKey());
    EXPECT_NE(invite.joinKey(), other.joinKey());
    Bytes signature = invite.signingKey().sign(asBytes("join"));
    EXPECT_TRUE(ed25519Verify(invite.joinKey(), signature, asBytes("join")));
}

TEST(InviteKey, BundleRoundTripsInVersionOrder) {
    auto invite = InviteKey::generate();
    std::map<std::int64_t, SymmetricKey> keys;
    for (std::int64_t version : {3, 1, 2}) keys.emplace(version, SymmetricKey::generate());
    Bytes genesis(32, 0xaa);
    InviteKey::Head head{7, Bytes(32, 0xbb)};

    Bytes sealedV2 = invite.seal(keys, "ws-9", genesis, head);
    auto opened = invite.openSealed(sealedV2, "ws-9");
    // Sealed compares keys, genesis and head together, so this covers the whole bundle.
    EXPECT_EQ(opened, (InviteKey::Sealed{keys, genesis, head}));

    // With only one of genesis and head, neither is written.
    Bytes sealedV1 = invite.seal(keys, "ws-9", genesis, std::nullopt);
    // Decrypts without openSealed, to see which fields were really written.
    auto plain = AESGCM::open(hkdfSHA256Key(invite.secret(), {}, asBytes(labels::invite)), sealedV1,
                              asBytes(std::string(labels::invite) + "|ws-9"));
    ASSERT_TRUE(plain);
    auto json = nlohmann::json::parse(*plain);
    EXPECT_EQ(json["v"], 1);
    EXPECT_FALSE(json.contains("genesis"));
    EXPECT_FALSE(json.contains("head"));
    std::vector<std::int64_t> order;
    for (const auto& entry : json["keys"]) order.push_back(entry["keyVersion"]);
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(invite.openSealed(sealedV1, "ws-9"), (InviteKey::Sealed{keys, std::nullopt, std::nullopt}));
    // open returns the keys alone, also when the bundle holds a genesis and a head.
    EXPECT_EQ(invite.open(sealedV2, "ws-9"), keys);
}

TEST(InviteKey, BundleOpensOnlyWithItsSecretAndWorkspace) {
    auto invite = InviteKey::generate();
    std::map<std::int64_t, SymmetricKey> keys{{1, SymmetricKey::generate()}};
    Bytes sealed = invite.seal(keys, "ws-9");
    auto bad = TarnuCryptoError::badWrappedKey();
    expectError([&] { InviteKey::generate().open(sealed, "ws-9"); }, bad);
    expectError([&] { invite.open(sealed, "ws-8"); }, bad);
    // 27 bytes is one less than the 12-byte nonce and 16-byte tag that AES-GCM needs even for an
    // empty text.
    expectError([&] { invite.open(ByteView(sealed).first(27), "ws-9"); }, bad);
    Bytes damaged = sealed;
    damaged.back() ^= 1;
    expectError([&] { invite.open(damaged, "ws-9"); }, bad);
}

TEST(InviteKey, MalformedBundlesFail) {
    auto invite = InviteKey::generate();
    std::string key = base64Encode(Bytes(32, 7)), hash = base64Encode(Bytes(32, 8));
    nlohmann::json one = {{"keyVersion", 1}, {"key", key}};
    // The first six break the key list: version 0, a fractional version, no entries, a 31-byte
    // key, a key that isn't base64 and a missing key. Then come an unknown version, no version and
    // no key list. The version 2 cases show that genesis and head must both be present, that seq
    // starts at 1 and that both hashes are 32 bytes. The last isn't an object.
    const nlohmann::json bundles[] = {
        {{"v", 1}, {"keys", {{{"keyVersion", 0}, {"key", key}}}}},
        {{"v", 1}, {"keys", {{{"keyVersion", 1.5}, {"key", key}}}}},
        {{"v", 1}, {"keys", nlohmann::json::array()}},
        {{"v", 1}, {"keys", {{{"keyVersion", 1}, {"key", base64Encode(Bytes(31, 7))}}}}},
        {{"v", 1}, {"keys", {{{"keyVersion", 1}, {"key", "%%%"}}}}},
        {{"v", 1}, {"keys", {{{"keyVersion", 1}}}}},
        {{"v", 3}, {"keys", {one}}},
        {{"keys", {one}}},
        {{"v", 1}},
        {{"v", 2}, {"keys", {one}}, {"genesis", hash}},
        {{"v", 2}, {"keys", {one}}, {"head", {{"seq", 1}, {"hash", hash}}}},
        {{"v", 2}, {"keys", {one}}, {"genesis", hash}, {"head", {{"seq", 0}, {"hash", hash}}}},
        {{"v", 2}, {"keys", {one}}, {"genesis", base64Encode(Bytes(31, 1))}, {"head", {{"seq", 1}, {"hash", hash}}}},
        {{"v", 2}, {"keys", {one}}, {"genesis", hash}, {"head", {{"seq", 1}, {"hash", base64Encode(Bytes(33, 1))}}}},
        nlohmann::json::array(),
    };
    for (const auto& bundle : bundles) {
        SCOPED_TRACE(bundle.dump());
        // These decrypt correctly, yet give the same badWrappedKey as a wrong secret does, so a
        // caller can't tell the two apart by the error.
        expectError([&] { invite.openSealed(sealBundle(invite, bundle, "ws"), "ws"); },
                    TarnuCryptoError::badWrappedKey());
    }
    // Version 1 ignores whatever else the bundle holds; a repeated version
    // replaces the earlier one.
    auto sealed = sealBundle(
        invite, {{"v", 1}, {"keys", {{{"keyVersion", 2}, {"key", hash}}, one}}, {"genesis", "junk"}, {"head", 5}},
        "ws");
    auto opened = invite.openSealed(sealed, "ws");
    EXPECT_EQ(opened.keys.size(), 2u);
    EXPECT_FALSE(opened.genesis || opened.head);
    auto repeated = sealBundle(invite, {{"v", 1}, {"keys", {one, {{"keyVersion", 1}, {"key", hash}}}}}, "ws");
    // The second entry for version 1 holds 32 bytes of 8, and it wins over the bytes of 7 in the
    // first.
    EXPECT_EQ(invite.open(repeated, "ws").at(1), SymmetricKey(Bytes(32, 8)));
}

}  // namespace
}  // namespace tarnu
