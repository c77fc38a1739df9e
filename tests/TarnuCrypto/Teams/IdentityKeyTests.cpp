/*
 * Checks how a member's identity, an encryption key pair plus a signing key pair, is
 * fingerprinted, sealed into a vault and read back. Sealing and opening share one purpose label,
 * so a record sealed for something else is refused before its contents are parsed. A record with
 * no signing key is still accepted and gets a new one on opening, flagged so that the caller knows
 * to seal it again. The remaining tests separate failed authentication from contents that decrypt
 * but are malformed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "TarnuCrypto/Vault.h"
#include "tests/TarnuCrypto/CryptoTestHelpers.h"

namespace tarnu {
namespace {

using test::expectError;

// Seals a record of the test's choosing under the label that IdentityKey::open expects, so it
// authenticates and the outcome depends on the JSON alone.
Bytes sealRecord(const Vault& vault, const nlohmann::json& record) {
    return vault.sealMetadata(asBytes(record.dump()), IdentityKey::purpose);
}

TEST(IdentityKey, Fingerprint) {
    auto identity = IdentityKey::generate();
    std::string fingerprint = identity.fingerprint();
    EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4}")))
        << fingerprint;
    Bytes signing = identity.signingPublicKey();
    EXPECT_EQ(fingerprint, IdentityKey::fingerprint(identity.publicKey(), ByteView(signing)));
    // Leaving out the signing key changes the hashed bytes, so an identity's fingerprint differs
    // once a signing key is counted in.
    EXPECT_NE(fingerprint, IdentityKey::fingerprint(identity.publicKey(), std::nullopt));
    // SHA-256("abc") begins ba7816bf8f01cfea.
    EXPECT_EQ(IdentityKey::fingerprint(asBytes("abc"), std::nullopt), "BA78 16BF 8F01 CFEA");
    // The two keys are hashed back to back with nothing between them: "ab" and "c" give the digest
    // of "abc". The first 8 of its 32 bytes are shown, as four groups of upper-case hex.
    EXPECT_EQ(IdentityKey::fingerprint(asBytes("ab"), asBytes("c")), "BA78 16BF 8F01 CFEA");
}

TEST(IdentityKey, SealedRecordOpensOnlyWithItsVault) {
    auto vault = Vault::generate();
    auto identity = IdentityKey::generate();
    Bytes sealed = identity.seal(vault);
    auto opened = IdentityKey::open(sealed, vault);
    EXPECT_EQ(opened.publicKey(), identity.publicKey());
    EXPECT_EQ(opened.signingPublicKey(), identity.signingPublicKey());
    EXPECT_FALSE(opened.gainedSigningKey);
    expectError([&] { IdentityKey::open(sealed, Vault::generate()); }, TarnuCryptoError::authenticationFailed());
    Bytes damaged = sealed;
    damaged[damaged.size() / 2] ^= 1;
    expectError([&] { IdentityKey::open(damaged, vault); }, TarnuCryptoError::authenticationFailed());
    // Sealed with the vault but under another purpose.
    Bytes otherPurpose = vault.sealMetadata(asBytes("{}"), "tarnu-other-v1");
    expectError([&] { IdentityKey::open(otherPurpose, vault); }, TarnuCryptoError::authenticationFailed());
}

TEST(IdentityKey, RecordWithoutSigningKeyGainsOne) {
    auto vault = Vault::generate();
    auto identity = IdentityKey::generate();
    Bytes sealed = sealRecord(vault, {{"v", 1}, {"privateKey", base64Encode(identity.privateKey.rawRepresentation())}});
    auto first = IdentityKey::open(sealed, vault);
    auto second = IdentityKey::open(sealed, vault);
    EXPECT_TRUE(first.gainedSigningKey);
    EXPECT_EQ(first.publicKey(), identity.publicKey());
    // The added key is random, not derived from the private key, so two openings of the same bytes
    // disagree. Unless the caller seals the result again, signatures made with it can't be matched
    // to the next opening.
    EXPECT_NE(first.signingPublicKey(), second.signingPublicKey());
    // The new key is usable, and once re-sealed it is kept.
    Bytes signature = first.signingKey.sign(asBytes("hello"));
    EXPECT_TRUE(ed25519Verify(first.signingPublicKey(), signature, asBytes("hello")));
    auto resealed = IdentityKey::open(first.seal(vault), vault);
    EXPECT_FALSE(resealed.gainedSigningKey);
    EXPECT_EQ(resealed.signingPublicKey(), first.signingPublicKey());
}

TEST(IdentityKey, MalformedRecordsAreCorrupt) {
    auto vault = Vault::generate();
    auto identity = IdentityKey::generate();
    std::string privateKey = base64Encode(identity.privateKey.rawRepresentation());
    std::string signingKey = base64Encode(identity.signingKey.rawRepresentation());
    // Each object departs from a good record in one place: the version (2, a string, absent), the
    // private key (absent, not base64, 31 bytes) or the signing key (33 bytes, a number). An
    // absent signing key isn't listed because it is allowed; one that is present but wrong is not
    // replaced.
    const nlohmann::json records[] = {
        {{"v", 2}, {"privateKey", privateKey}, {"signingKey", signingKey}},
        {{"v", "1"}, {"privateKey", privateKey}, {"signingKey", signingKey}},
        {{"privateKey", privateKey}, {"signingKey", signingKey}},
        {{"v", 1}, {"signingKey", signingKey}},
        {{"v", 1}, {"privateKey", "not base64!"}, {"signingKey", signingKey}},
        {{"v", 1}, {"privateKey", base64Encode(Bytes(31, 1))}, {"signingKey", signingKey}},
        {{"v", 1}, {"privateKey", privateKey}, {"signingKey", base64Encode(Bytes(33, 1))}},
        {{"v", 1}, {"privateKey", privateKey}, {"signingKey", 12}},
        nlohmann::json::array({1, 2}),
    };
    for (const auto& record : records) {
        SCOPED_TRACE(record.dump());
        expectError([&] { IdentityKey::open(sealRecord(vault, record), vault); }, TarnuCryptoError::corruptVault());
    }
    // Cut-off JSON is sealed by hand, since sealRecord can only write a complete value.
    Bytes notJSON = vault.sealMetadata(asBytes("{\"v\":1,"), IdentityKey::purpose);
    expectError([&] { IdentityKey::open(notJSON, vault); }, TarnuCryptoError::corruptVault());
}

}  // namespace
}  // namespace tarnu
