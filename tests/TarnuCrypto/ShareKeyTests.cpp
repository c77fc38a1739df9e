/*
 * Checks the key behind a share link and the file manifest sealed under it. A ShareKey is built
 * from a secret and, if there is a password, a salt and an iteration count; from it come the
 * access value, its hash and the manifest's key. The link's fragment carries only the secret, so
 * the rest must be supplied again to rebuild the key. Values read from a link are refused with an
 * empty optional, wrong constructor arguments throw logic_error, and a manifest that cannot be
 * opened or read gives one and the same authentication error.
 */
#include <gtest/gtest.h>

#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/ShareKey.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Teams/Base64URL.h"
#include "tests/TarnuCrypto/CryptoTestHelpers.h"

namespace tarnu {
namespace {

using test::expectError;

// PBKDF2 at full strength costs a noticeable fraction of a second; the tests
// pass a small count wherever the count itself is not the point.
constexpr std::uint32_t fewIterations = 1000;

const Bytes secretA(32, 0x5a);

// Two calls give equal manifests, so tests can compare an opened one with a new sample. One file
// has a type and a content ID written in capitals; the other is empty and has no type.
ShareManifest sampleManifest() {
    using namespace std::chrono;
    auto created = system_clock::time_point(duration_cast<system_clock::duration>(seconds(1'700'000'000)));
    return ShareManifest(
        "Holiday photos", created,
        {ShareManifest::File("photos/beach.jpg", 5'000'000, 4'194'304,
                             *UUID::parse("AB12CD34-0000-4000-8000-00000000FFEE"), SymmetricKey(Bytes(32, 1)),
                             "public.jpeg"),
         ShareManifest::File("notes.txt", 0, 4'194'304, *UUID::parse("00000000-1111-4222-8333-444444444444"),
                             SymmetricKey(Bytes(32, 2)))});
}

TEST(ShareKey, WithoutPasswordAccessDependsOnTheSecretAlone) {
    // No password and an empty one must behave alike.
    for (std::optional<std::string_view> password :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
        auto key = ShareKey::generate(password);
        EXPECT_FALSE(key.salt().has_value());
        EXPECT_FALSE(key.iterations().has_value());
        // Without a password, the salt and count passed here are dropped and leave the access
        // value unchanged.
        ShareKey same(key.secret(), std::nullopt, Bytes(16, 9), 5);
        EXPECT_FALSE(same.salt() || same.iterations());
        EXPECT_EQ(same.access(), key.access());
    }
    ShareKey key(secretA);
    EXPECT_EQ(key.accessHash(), hexLower(sha256(key.access())));
    EXPECT_EQ(key.accessHash().size(), 64u);
    EXPECT_EQ(key.accessHash().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ShareKey, PasswordChangesAccessAndManifestKey) {
    auto generated = ShareKey::generate("pw");
    ASSERT_TRUE(generated.salt() && generated.iterations());
    EXPECT_EQ(generated.salt()->size(), 16u);
    EXPECT_EQ(*generated.iterations(), 600000u);

    Bytes salt(16, 3);
    // The comparisons below vary one thing at a time: having a password, its text, the salt and
    // the count.
    ShareKey none(secretA), one(secretA, "correct horse", salt, fewIterations),
        other(secretA, "battery staple", salt, fewIterations);
    EXPECT_NE(none.accessHash(), one.accessHash());
    EXPECT_NE(one.accessHash(), other.accessHash());
    EXPECT_NE(one.accessHash(), ShareKey(secretA, "correct horse", Bytes(16, 4), fewIterations).accessHash());
    EXPECT_NE(one.accessHash(), ShareKey(secretA, "correct horse", salt, fewIterations + 1).accessHash());

    Bytes sealed = sampleManifest().seal(one);
    EXPECT_EQ(ShareManifest::open(sealed, one), sampleManifest());
    // A key built anew from the same four values opens the manifest, so nothing else is needed.
    EXPECT_EQ(ShareManifest::open(sealed, ShareKey(secretA, "correct horse", salt, fewIterations)), sampleManifest());
    for (const ShareKey* wrong : {&none, &other})
        expectError([&] { ShareManifest::open(sealed, *wrong); }, TarnuCryptoError::authenticationFailed());
}

TEST(ShareKey, PasswordIsTakenInCanonicalComposition) {
    Bytes salt(16, 1);
    // The same letter can arrive as C3 A9 or as 65 CC 81. Without composing the text first, one
    // password would give two keys depending on how it was typed.
    ShareKey precomposed(secretA, "caf\xc3\xa9", salt, fewIterations);  // U+00E9
    ShareKey decomposed(secretA, "cafe\xcc\x81", salt, fewIterations);  // e + U+0301
    EXPECT_EQ(precomposed.access(), decomposed.access());
    // Composition must keep the accent, not strip it.
    EXPECT_NE(precomposed.access(), ShareKey(secretA, "cafe", salt, fewIterations).access());
}

TEST(ShareKey, FragmentRebuildsTheKey) {
    ShareKey key(secretA, "pw", Bytes(16, 6), fewIterations);
    std::string fragment = key.fragment();
    // 32 bytes in unpadded base64 take 43 characters: 40 for the first 30 bytes and 3 for the last
    // 2.
    ASSERT_EQ(fragment.size(), 43u);
    auto rebuilt = ShareKey::fromFragment(fragment, "pw", key.salt(), *key.iterations());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->access(), key.access());
    // Without the link's salt a new one is drawn, and the key is another.
    auto fresh = ShareKey::fromFragment(fragment, "pw", std::nullopt, fewIterations);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->salt(), key.salt());
    EXPECT_NE(fresh->access(), key.access());

    EXPECT_EQ(ShareKey::fromFragment(base64URL(secretA))->access(), ShareKey(secretA).access());
    Bytes special(32, 0xfb);  // encodes with "+" and "/" in standard base64
    // The URL form of these bytes begins with "-_". Swapping in "+/" mixes both alphabets in one
    // text, which is still read, and the fragment comes back in the URL form.
    EXPECT_EQ(ShareKey::fromFragment("+/" + base64URL(special).substr(2))->fragment(), base64URL(special));
    // One character short, one too many, a space inside at the right length, and a valid encoding
    // of only 31 bytes.
    for (const auto& bad : {fragment.substr(0, 42), fragment + "A", fragment.substr(0, 10) + " " + fragment.substr(11),
                            base64URL(Bytes(31, 1))})
        EXPECT_FALSE(ShareKey::fromFragment(bad).has_value()) << bad;
}

// A link's iteration count is outside input: none would make PBKDF2 fail and
// a huge one would hang the recipient.
TEST(ShareKey, IterationCountFromALinkIsBounded) {
    std::string fragment = ShareKey(secretA).fragment();
    Bytes salt(16, 2);
    for (std::uint32_t bad : {0u, ShareKey::maxIterations + 1, UINT32_MAX}) {
        // The same bad count is reported in two ways: an empty optional for a link being read, an
        // exception for code that builds the key directly.
        EXPECT_FALSE(ShareKey::fromFragment(fragment, "pw", salt, bad).has_value()) << bad;
        EXPECT_THROW(ShareKey(secretA, "pw", salt, bad), std::logic_error) << bad;
        // Without a password the count plays no part.
        EXPECT_TRUE(ShareKey::fromFragment(fragment, std::nullopt, salt, bad).has_value());
    }
    // These bytes are not UTF-8, so they cannot be brought into composed form, and the password is
    // refused.
    EXPECT_FALSE(ShareKey::fromFragment(fragment, "\xff\xfe", salt, fewIterations).has_value());
    EXPECT_THROW(ShareKey(Bytes(31, 1)), std::logic_error);
}

TEST(ShareManifest, FieldsAndStoredForm) {
    auto manifest = sampleManifest();
    EXPECT_EQ(manifest.v, 1);
    EXPECT_EQ(manifest.created, 1'700'000'000);
    const auto& file = manifest.files[0];
    // The UUID was given in capitals; the stored ID and the object key built from it are
    // lowercase.
    EXPECT_EQ(file.contentId, "ab12cd34-0000-4000-8000-00000000ffee");
    EXPECT_EQ(file.objectKey(), "v/ab12cd34-0000-4000-8000-00000000ffee");
    // File keys are stored in standard base64 with padding, unlike the link's fragment.
    EXPECT_EQ(file.key, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
    nlohmann::json json = manifest;
    EXPECT_EQ(json["files"][0]["type"], "public.jpeg");
    // A missing type is left out of the JSON, not written as null.
    EXPECT_FALSE(json["files"][1].contains("type"));

    using namespace std::chrono;
    auto at = [](milliseconds ms) {
        return ShareManifest("", system_clock::time_point(duration_cast<system_clock::duration>(ms)), {}).created;
    };
    // Times are cut toward zero to whole seconds, so -1.9 s becomes -1 and not -2.
    EXPECT_EQ(at(milliseconds(1900)), 1);
    EXPECT_EQ(at(milliseconds(-1900)), -1);
}

TEST(ShareManifest, OpensOnlyWhatItsKeySealed) {
    ShareKey key(secretA);
    Bytes sealed = sampleManifest().seal(key);
    EXPECT_NE(sealed, sampleManifest().seal(key));  // fresh nonce
    EXPECT_EQ(ShareManifest::open(sealed, key), sampleManifest());
    auto failed = TarnuCryptoError::authenticationFailed();
    expectError([&] { ShareManifest::open(sealed, ShareKey(Bytes(32, 0x5b))); }, failed);
    expectError([&] { ShareManifest::open(ByteView(sealed).first(27), key); }, failed);
    Bytes damaged = sealed;
    // Byte 14 lies past the 12-byte nonce, in the ciphertext.
    damaged[14] ^= 1;
    expectError([&] { ShareManifest::open(damaged, key); }, failed);
    // The error made without a chunk number prints 2^64 - 1 in its place.
    EXPECT_STREQ(failed.what(), "chunk 18446744073709551615 failed authentication (tampered or wrong key)");
}

TEST(ShareManifest, UnreadableContentsFailAuthentication) {
    ShareKey key(secretA);
    // Seals arbitrary text just as a manifest is sealed, with the same derived key and associated
    // data. It has to stay in step with ShareManifest::seal: otherwise the bad texts below would
    // fail at the tag and say nothing about the JSON reading. The valid text opened first guards
    // against that.
    auto sealJSON = [&](const std::string& text) {
        return AESGCM::seal(hkdfSHA256Key(key.secret(), {}, asBytes(labels::shareManifest)), asBytes(text),
                            asBytes(labels::share));
    };
    // The format's own reading: `v` is not checked, `type` is optional.
    auto opened =
        ShareManifest::open(sealJSON(R"({"v":7,"title":"t","created":-5,"files":[{"path":"a","size":1,"chunkSize":4,)"
                                     R"("contentId":"c","key":"k"}]})"),
                            key);
    EXPECT_EQ(opened.v, 7);
    EXPECT_EQ(opened.created, -5);
    EXPECT_FALSE(opened.files[0].type.has_value());
    // In order: not JSON, no v, no title, a fractional time, files not an array, a negative size,
    // no chunkSize, and a type that is not a string. They decrypt correctly, so the error comes
    // from reading the contents.
    const char* bad[] = {
        "not json",
        R"({"title":"t","created":1,"files":[]})",
        R"({"v":1,"created":1,"files":[]})",
        R"({"v":1,"title":"t","created":1.5,"files":[]})",
        R"({"v":1,"title":"t","created":1,"files":{}})",
        R"({"v":1,"title":"t","created":1,"files":[{"path":"a","size":-1,"chunkSize":4,"contentId":"c","key":"k"}]})",
        R"({"v":1,"title":"t","created":1,"files":[{"path":"a","size":1,"contentId":"c","key":"k"}]})",
        R"({"v":1,"title":"t","created":1,"files":[{"path":"a","size":1,"chunkSize":4,"contentId":"c","key":"k","type":3}]})",
    };
    for (auto text : bad)
        expectError([&] { ShareManifest::open(sealJSON(text), key); }, TarnuCryptoError::authenticationFailed());
}

}  // namespace
}  // namespace tarnu
