/*
 * Pins how a device's identity record is sealed, opened and compared, and how a device id is
 * turned into the id used in anchors. Records are sealed with one fixed vault and opened again,
 * either through IdentityRecord::seal or from hand-written text that goes straight into the vault.
 * That second way lets the tests reach the plaintext reader with malformed or older forms, because
 * the vault itself accepts them. Failures are compared by error code: authenticationFailed comes
 * from the vault, corruptVault from reading what it held.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TarnuCore/Teams/IdentityRecord.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {
namespace {

using Code = TarnuCryptoError::Code;

// The static is built at the first call and shared by the tests, so text sealed in one helper
// opens in another. Its key is fixed, which makes a refusal in the tables a matter of the purpose
// or the plaintext.
const Vault& vault() {
    static const Vault v(SymmetricKey(Bytes(32, 0x31)));
    return v;
}

// The signing key is made from the seed plus one, so the default gives 0x41 bytes for the
// agreement key and 0x42 bytes for the signing key. Tests below write these two values out by hand
// and would fail if the rule changed. Having the halves differ also reveals a reader that swaps
// them.
IdentityKey fixedIdentity(std::uint8_t seed = 0x41) {
    return IdentityKey(*X25519PrivateKey::fromRaw(Bytes(32, seed)),
                       *Ed25519PrivateKey::fromRaw(Bytes(32, static_cast<std::uint8_t>(seed + 1))));
}

// Fills the nested places as well: a team with a sealable version and a drive, and the legacy map.
// An empty anchor would not show whether these come through sealing and opening.
Anchor someAnchor() {
    Anchor::Team team(Bytes(32, 0xa0), AnchorHead(4, Bytes(32, 0x04)), true);
    team.sealable = 2;
    team.drives.emplace("3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f", Anchor::Drive(Bytes(32, 0xd0), {2, Bytes(32, 0x02)}));
    return {7, {{"0123456789abcdef0123456789abcdef", team}}, std::map<std::string, Anchor::Legacy>{{"old", {5, 6}}}};
}

// The failure code of `open`, or nothing when it opened.
std::optional<Code> failureOf(ByteView sealed, std::string_view purpose) {
    // Just TarnuCryptoError is caught. If the JSON parser's own exception escaped from open, it
    // would leave this helper and fail the test instead of passing for a refusal.
    try {
        IdentityRecord::open(sealed, vault(), purpose);
        return std::nullopt;
    } catch (const TarnuCryptoError& error) {
        return error.code();
    }
}

// Goes round IdentityRecord::seal, so the text may be anything, even empty. The vault seals it
// properly, so opening it under the same purpose gets past authentication and the outcome depends
// on the text.
Bytes sealedText(const std::string& plaintext, std::string_view purpose = IdentityRecord::storePurpose) {
    return vault().sealMetadata(asBytes(plaintext), purpose);
}

TEST(IdentityRecord, SealsAndOpensUnderEitherPurpose) {
    const IdentityRecord record{fixedIdentity(), "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", someAnchor(), false};
    EXPECT_NE(IdentityRecord::storePurpose, IdentityRecord::keychainPurpose);
    EXPECT_EQ(IdentityRecord::storePurpose, IdentityKey::purpose);
    // Runs the same checks with the two purposes swapped, so that neither is accepted in place of
    // the other.
    for (auto [purpose, other] : {std::pair{IdentityRecord::storePurpose, IdentityRecord::keychainPurpose},
                                  std::pair{IdentityRecord::keychainPurpose, IdentityRecord::storePurpose}}) {
        auto sealed = record.seal(vault(), purpose);
        auto opened = IdentityRecord::open(sealed, vault(), purpose);
        EXPECT_TRUE(opened.sameKeys(record.identity));
        EXPECT_EQ(opened.deviceId, record.deviceId);
        EXPECT_EQ(opened.anchor, record.anchor);
        EXPECT_FALSE(opened.wasV1);
        EXPECT_FALSE(opened.identity.gainedSigningKey);
        // The vault's own error, not a corrupt record.
        EXPECT_EQ(failureOf(sealed, other), Code::authenticationFailed);
        EXPECT_EQ(failureOf(sealed, "tarnu-other-v1"), Code::authenticationFailed);
    }
    // Here the purpose matches and the key differs, which shows that the purpose alone does not
    // open a record.
    const Vault otherVault(SymmetricKey(Bytes(32, 0x32)));
    EXPECT_THROW(IdentityRecord::open(record.seal(otherVault, IdentityRecord::storePurpose), vault(),
                                      IdentityRecord::storePurpose),
                 TarnuCryptoError);
}

TEST(IdentityRecord, TheStoredFormIsCompactWithSortedKeys) {
    const auto identity = fixedIdentity();
    const IdentityRecord record{identity, "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", Anchor{}, false};
    auto plain =
        vault().openMetadata(record.seal(vault(), IdentityRecord::keychainPurpose), IdentityRecord::keychainPurpose);
    // The flags wasV1 and gainedSigningKey are not stored. An empty anchor is still written, with
    // counter 0 and no legacy member. The v member, here 2, tells the two forms apart on reading.
    const std::string expected =
        R"({"anchor":{"counter":0,"teams":{}},"deviceId":"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e",)"
        R"("privateKey":")" +
        base64Encode(Bytes(32, 0x41)) + R"(","signingKey":")" + base64Encode(Bytes(32, 0x42)) + R"(","v":2})";
    EXPECT_EQ(toString(plain), expected);

    // The anchor is written as its JSON with sorted keys.
    const IdentityRecord withAnchor{identity, "", someAnchor(), false};
    // An empty device id is written as "" and not left out. The default nlohmann::json object
    // keeps its keys sorted, so its dump can serve as the expected anchor text.
    auto text = toString(
        vault().openMetadata(withAnchor.seal(vault(), IdentityRecord::storePurpose), IdentityRecord::storePurpose));
    EXPECT_NE(text.find(R"("anchor":)" + nlohmann::json(someAnchor()).dump() + R"(,"deviceId":"",)"),
              std::string::npos);
}

TEST(IdentityRecord, ReadingTheVersion2Form) {
    const std::string privateKey = base64Encode(Bytes(32, 0x41));
    const std::string signingKey = base64Encode(Bytes(32, 0x42));
    const std::string keys = R"("privateKey":")" + privateKey + R"(","signingKey":")" + signingKey + R"(")";
    const std::string anchor = nlohmann::json(someAnchor()).dump();
    // Keys of all-ones bytes are written with slashes, which other JSON
    // writers escape.
    const std::string slashes = base64Encode(Bytes(32, 0xff));
    // Puts a backslash before every slash. The search goes on at + 2, past the two characters just
    // written; from at + 1 it would find the same slash again and never end. In "a/b/" the first
    // slash is at 1, the text becomes "a\/b/", and the search from 3 finds the next at 4.
    auto escapedSlashes = [](std::string text) {
        for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2))
            text.replace(at, 1, "\\/");
        return text;
    };
    struct Row {
        const char* name;
        std::string plaintext;
        std::optional<Code> failure;
    };
    // Rows 0, 1 and 4 are opened again by index after the loop, so a row added before them must
    // shift those indices. "v beyond 64 bits" is 2^64 + 2, which would wrap round to a valid 2 in
    // 64-bit arithmetic. A v of 2.0 is refused although it equals 2, and a repeated member is
    // refused even when both values agree.
    const Row rows[] = {
        {"all members", R"({"v":2,"deviceId":"d",)" + keys + R"(,"anchor":)" + anchor + "}", std::nullopt},
        {"without deviceId and anchor", "{" + keys + R"(,"v":2})", std::nullopt},
        {"null deviceId and anchor", R"({"v":2,"deviceId":null,"anchor":null,)" + keys + "}", std::nullopt},
        {"white space and unknown members",
         "\n { \"v\" : 2 ,\t\"later\": {\"x\": [1, \"}\"]}, " + keys + " , \"more\":null }\r\n", std::nullopt},
        {"escaped characters in the keys (another writer's escaped slashes)",
         R"({"v":2,"privateKey":"\u002F)" + escapedSlashes(slashes.substr(1)) + R"(","signingKey":")" +
             escapedSlashes(slashes) + R"("})",
         std::nullopt},
        {"no signingKey", R"({"v":2,"privateKey":")" + privateKey + R"("})", Code::corruptVault},
        {"a null signingKey", R"({"v":2,"privateKey":")" + privateKey + R"(","signingKey":null})", Code::corruptVault},
        {"a signingKey that is a number", R"({"v":2,"privateKey":")" + privateKey + R"(","signingKey":42})",
         Code::corruptVault},
        {"a signingKey of 31 bytes",
         R"({"v":2,"privateKey":")" + privateKey + R"(","signingKey":")" + base64Encode(Bytes(31, 1)) + R"("})",
         Code::corruptVault},
        {"a privateKey of 33 bytes",
         R"({"v":2,"privateKey":")" + base64Encode(Bytes(33, 1)) + R"(","signingKey":")" + signingKey + R"("})",
         Code::corruptVault},
        {"a privateKey that is not base64", R"({"v":2,"privateKey":"****","signingKey":")" + signingKey + R"("})",
         Code::corruptVault},
        {"an escaped non-ASCII character in a key",
         R"({"v":2,"privateKey":"\u00e9)" + privateKey.substr(1) + R"(","signingKey":")" + signingKey + R"("})",
         Code::corruptVault},
        {"no privateKey", R"({"v":2,"signingKey":")" + signingKey + R"("})", Code::corruptVault},
        {"no v", "{" + keys + "}", Code::corruptVault},
        {"v 3", "{" + keys + R"(,"v":3})", Code::corruptVault},
        {"v 0", "{" + keys + R"(,"v":0})", Code::corruptVault},
        {"v as text", "{" + keys + R"(,"v":"2"})", Code::corruptVault},
        {"v as a fraction", "{" + keys + R"(,"v":2.0})", Code::corruptVault},
        {"v beyond 64 bits", "{" + keys + R"(,"v":18446744073709551618})", Code::corruptVault},
        {"a deviceId that is a number", "{" + keys + R"(,"v":2,"deviceId":7})", Code::corruptVault},
        {"an anchor without teams", "{" + keys + R"(,"v":2,"anchor":{"counter":1}})", Code::corruptVault},
        {"an anchor with a fractional counter", "{" + keys + R"(,"v":2,"anchor":{"counter":1.5,"teams":{}}})",
         Code::corruptVault},
        {"an unknown member that is no JSON", "{" + keys + R"(,"v":2,"x":tru})", Code::corruptVault},
        {"a member twice", "{" + keys + R"(,"v":2,"v":2})", Code::corruptVault},
        {"text after the object", "{" + keys + R"(,"v":2} {})", Code::corruptVault},
        {"an unfinished object", "{" + keys + R"(,"v":2)", Code::corruptVault},
        {"a list", "[" + keys + "]", Code::corruptVault},
        {"empty", "", Code::corruptVault},
        {"an empty object", "{}", Code::corruptVault},
    };
    for (const auto& row : rows)
        EXPECT_EQ(failureOf(sealedText(row.plaintext), IdentityRecord::storePurpose), row.failure) << row.name;

    // The loop shows just that a row opens. These checks show that the members reached the right
    // fields.
    auto full = IdentityRecord::open(sealedText(rows[0].plaintext), vault(), IdentityRecord::storePurpose);
    EXPECT_TRUE(full.sameKeys(fixedIdentity()));
    EXPECT_EQ(full.deviceId, "d");
    EXPECT_EQ(full.anchor, someAnchor());
    // Missing members take defaults: an empty device id and an anchor equal to a new one, whose
    // legacy is absent and not an empty map.
    auto bare = IdentityRecord::open(sealedText(rows[1].plaintext), vault(), IdentityRecord::storePurpose);
    EXPECT_EQ(bare.deviceId, "");
    EXPECT_EQ(bare.anchor, Anchor{});
    EXPECT_FALSE(bare.anchor.legacy.has_value());
    auto escaped = IdentityRecord::open(sealedText(rows[4].plaintext), vault(), IdentityRecord::storePurpose);
    EXPECT_EQ(escaped.identity.signingKey.rawRepresentation(), Bytes(32, 0xff));
    EXPECT_EQ(escaped.identity.privateKey.rawRepresentation(), Bytes(32, 0xff));
}

TEST(IdentityRecord, ReadingTheVersion1Form) {
    const auto identity = fixedIdentity();
    // The identity key's own seal writes the version-1 form. It uses IdentityKey::purpose, which
    // equals storePurpose, so the record reader can open it there, while under keychainPurpose the
    // vault refuses it.
    auto v1 = identity.seal(vault());
    auto opened = IdentityRecord::open(v1, vault(), IdentityRecord::storePurpose);
    EXPECT_TRUE(opened.wasV1);
    EXPECT_TRUE(opened.sameKeys(identity));
    EXPECT_FALSE(opened.identity.gainedSigningKey);
    EXPECT_EQ(opened.deviceId, "");
    EXPECT_EQ(opened.anchor, Anchor{});
    EXPECT_EQ(failureOf(v1, IdentityRecord::keychainPurpose), Code::authenticationFailed);

    // One from before signing keys gains one.
    auto old = sealedText(R"({"v":1,"privateKey":")" + base64Encode(Bytes(32, 0x41)) + R"("})");
    // The agreement key must stay as it was, and just the signing key is new. gainedSigningKey
    // tells the caller that the opened record holds a key the stored text does not have.
    auto gained = IdentityRecord::open(old, vault(), IdentityRecord::storePurpose);
    EXPECT_TRUE(gained.wasV1);
    EXPECT_TRUE(gained.identity.gainedSigningKey);
    EXPECT_EQ(gained.identity.publicKey(), identity.publicKey());
    EXPECT_NE(gained.identity.signingPublicKey(), identity.signingPublicKey());

    // Written again, it is a version-2 record that keeps its new key.
    auto resealed =
        IdentityRecord::open(gained.seal(vault(), IdentityRecord::storePurpose), vault(), IdentityRecord::storePurpose);
    EXPECT_FALSE(resealed.wasV1);
    EXPECT_TRUE(resealed.sameKeys(gained.identity));

    // A version-1 object the identity key's reader refuses is corrupt too.
    auto bad = sealedText(R"({"v":1,"privateKey":")" + base64Encode(Bytes(31, 0x41)) + R"("})");
    EXPECT_EQ(failureOf(bad, IdentityRecord::storePurpose), Code::corruptVault);
}

TEST(IdentityRecord, SameKeysComparesBothPublicKeys) {
    const IdentityRecord record{fixedIdentity(0x41), "", Anchor{}, false};
    EXPECT_TRUE(record.sameKeys(fixedIdentity(0x41)));
    auto gained = fixedIdentity(0x41);
    // The flag says how the identity was read, not which keys it holds, so it must not affect the
    // comparison.
    gained.gainedSigningKey = true;
    EXPECT_TRUE(record.sameKeys(gained));
    // This identity differs in the signing half alone and the next one in the agreement half
    // alone. A comparison that looked at one half would wrongly pass one of them.
    IdentityKey otherSigning(*X25519PrivateKey::fromRaw(Bytes(32, 0x41)), *Ed25519PrivateKey::fromRaw(Bytes(32, 0x50)));
    EXPECT_FALSE(record.sameKeys(otherSigning));
    IdentityKey otherAgreement(*X25519PrivateKey::fromRaw(Bytes(32, 0x50)),
                               *Ed25519PrivateKey::fromRaw(Bytes(32, 0x42)));
    EXPECT_FALSE(record.sameKeys(otherAgreement));
}

TEST(IdentityRecord, AnchorDeviceIds) {
    struct Row {
        std::string deviceId;
        std::string expected;
    };
    // The derived ones are fixed: every program must give the same text.
    const Row rows[] = {
        {"host-3F2504E0-4F89-11D3-9A0C-0305E82C3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e"},
        {"a-AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE-b-11111111-2222-3333-4444-555555555555",
         "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
        {"x3F2504E0-4F89-11D3-9A0C-0305E82C33011", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {"mac-mini-of-ada", "abaa9acd-9b18-4af5-bb23-e4c72fa3a081"},
        {"", "afd653d6-177f-48a5-9ac7-a98c04b8028f"},
        {"3F2504E0-4F89-11D3-9A0C-0305E82C330", "bbef91af-1117-4813-854c-7e25576d4aa1"},
    };
    // A UUID found anywhere in the text is taken in lower case, and the first one wins. No word
    // boundary is needed: the row starting with "x3F25" has one digit too many at the end and
    // still matches on its first 12. The last row has 11 digits in its final group, so nothing
    // matches and an id is derived from the whole text, as it is for the empty one.
    for (const auto& row : rows) {
        EXPECT_EQ(anchorDeviceId(row.deviceId), row.expected) << row.deviceId;
        // The SyncDevice form must agree with the plain one, so the device's display name has no
        // influence.
        EXPECT_EQ(anchorDeviceId(SyncDevice{row.deviceId, "A computer", std::nullopt}), row.expected);
    }
    auto derived = anchorDeviceId("mac-mini-of-ada");
    // Asserted, not just expected, because the next lines index into the text. In a UUID,
    // character 14 holds the version and character 19 the variant, so a derived id has the form of
    // a version-4 UUID.
    ASSERT_EQ(derived.size(), 36u);
    EXPECT_EQ(derived[14], '4');
    EXPECT_NE(std::string("89ab").find(derived[19]), std::string::npos);
    EXPECT_EQ(derived, anchorDeviceId("mac-mini-of-ada"));
}

}  // namespace
}  // namespace tarnu
