/*
 * Checks what a master key is used for: deriving file keys and a key id, sealing small metadata,
 * being wrapped under a passphrase, being written out as a recovery key, and sealing the manifest.
 * The wrapped form and the recovery key are two independent ways back to the same master key.
 * Metadata and manifests share one sealing scheme and differ by purpose label. Many of the tests
 * pin which error a given kind of damage produces, since callers can branch on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/Manifest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {
namespace {

// Few rounds keep the tests fast; the default count is exercised by bench/crypto.
constexpr std::uint32_t fastIterations = 1000;

// A repeatable key whose 32 bytes all differ, so swapped or dropped bytes would show. The cast
// wraps modulo 256: the last byte is 31 * 11 + 5 = 346, stored as 90.
Vault fixedVault() {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 5);
    return Vault(SymmetricKey(key));
}

// Runs body and returns the code of the TarnuCryptoError it throws. If nothing is thrown it
// records a failure and returns badPublicKey, which no caller here expects, so the caller's
// comparison fails too. Other exception types pass through.
template <typename Body>
TarnuCryptoError::Code failureOf(Body body) {
    try {
        body();
    } catch (const TarnuCryptoError& error) {
        return error.code();
    }
    ADD_FAILURE() << "did not fail";
    return TarnuCryptoError::Code::badPublicKey;
}

TEST(Vault, DerivationsAreStableAndSeparate) {
    auto vault = fixedVault(), again = fixedVault(), other = Vault::generate();
    auto a = UUID::random(), b = UUID::random();
    EXPECT_EQ(vault.fileKey(a), again.fileKey(a));
    EXPECT_FALSE(vault.fileKey(a) == vault.fileKey(b));
    EXPECT_FALSE(vault.fileKey(a) == other.fileKey(a));
    EXPECT_EQ(vault.keyID(), again.keyID());
    EXPECT_NE(vault.keyID(), other.keyID());
    EXPECT_EQ(vault.keyID().size(), 32u);
    EXPECT_EQ(vault.keyID().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(vault.recoveryKey(), again.recoveryKey());

    // The cipher a vault hands out opens what a cipher from the same file key sealed.
    auto sealed = vault.cipher(a, 3, 4).seal(asBytes("abc"), 0);
    EXPECT_EQ(ChunkCipher(again.fileKey(a), a, ChunkLayout(3, 4)).open(sealed, 0), toBytes("abc"));
    // A chunk size of 0 can't divide a file into chunks and is treated as a caller's error.
    EXPECT_THROW(vault.cipher(a, 3, 0), std::logic_error);
}

TEST(Vault, MetadataOpensOnlyUnderItsPurposeAndContext) {
    auto vault = Vault::generate();
    auto sealed = vault.sealMetadata(asBytes("hello"), "tarnu-test-v1", {"ws", "item"});
    EXPECT_EQ(vault.openMetadata(sealed, "tarnu-test-v1", {"ws", "item"}), toBytes("hello"));
    EXPECT_NE(vault.sealMetadata(asBytes("hello"), "tarnu-test-v1", {"ws", "item"}), sealed);
    // The two-element context and the single element joined by "|" authenticate the same bytes.
    EXPECT_EQ(vault.openMetadata(sealed, "tarnu-test-v1", {"ws|item"}), toBytes("hello"));
    // An empty text still costs 28 bytes: the 12-byte nonce and the 16-byte tag.
    EXPECT_EQ(vault.sealMetadata({}, "p").size(), 28u);
    EXPECT_EQ(vault.openMetadata(vault.sealMetadata(asBytes("x"), "p", {}), "p"), toBytes("x"));

    struct Case {
        std::string purpose;
        std::vector<std::string> context;
    };
    // Another purpose, a shortened context, no context and a reordered one each change the
    // authenticated bytes.
    for (const auto& c : {Case{"tarnu-other-v1", {"ws", "item"}}, Case{"tarnu-test-v1", {"ws"}},
                          Case{"tarnu-test-v1", {}}, Case{"tarnu-test-v1", {"item", "ws"}}}) {
        EXPECT_EQ(failureOf([&] { vault.openMetadata(sealed, c.purpose, c.context); }),
                  TarnuCryptoError::Code::authenticationFailed);
    }
    EXPECT_THROW(Vault::generate().openMetadata(sealed, "tarnu-test-v1", {"ws", "item"}), TarnuCryptoError);
    // Lengths 0 and 27 can't hold a nonce and a tag. The last one is long enough but lacks its
    // final byte, and all three must look alike to the caller.
    for (std::size_t length : {std::size_t{0}, std::size_t{27}, sealed.size() - 1}) {
        try {
            vault.openMetadata(ByteView(sealed).first(length), "tarnu-test-v1", {"ws", "item"});
            ADD_FAILURE() << length;
        } catch (const TarnuCryptoError& error) {
            // Compares the whole error, where failureOf would compare its code alone.
            EXPECT_EQ(error, TarnuCryptoError::authenticationFailed(TarnuCryptoError::noChunk));
        }
    }
}

TEST(Vault, PassphraseWrapRoundTripAndRefusals) {
    auto vault = fixedVault();
    auto file = vault.seal("correct horse", fastIterations);
    EXPECT_EQ(file.version, 1);
    EXPECT_EQ(file.kdf, "PBKDF2-HMAC-SHA256");
    EXPECT_EQ(file.iterations, fastIterations);
    EXPECT_EQ(file.salt.size(), 24u);
    // The wrap is 12 + 32 + 16 = 60 bytes, which is exactly 80 base64 characters without padding.
    EXPECT_EQ(file.wrappedMasterKey.size(), 80u);
    EXPECT_EQ(Vault::open(file, "correct horse").masterKey(), vault.masterKey());
    EXPECT_NE(vault.seal("correct horse", fastIterations), file);  // fresh salt and nonce

    using Code = TarnuCryptoError::Code;
    // The passphrase is used as typed: a trailing space counts and is not trimmed.
    EXPECT_EQ(failureOf([&] { Vault::open(file, "correct horse "); }), Code::wrongPassphrase);
    // Precomposed against decomposed é: different bytes, different passphrase.
    auto accented = vault.seal("caf\xC3\xA9", fastIterations);
    EXPECT_EQ(failureOf([&] { Vault::open(accented, "cafe\xCC\x81"); }), Code::wrongPassphrase);

    struct Case {
        const char* name;
        std::function<void(VaultFile&)> change;
        Code expected;
    };
    // A file that can't be used as written gives corruptVault: wrong version or kdf, bad base64,
    // or an iteration count outside 1 to maxIterations. A wrap that is readable but fails to
    // authenticate gives wrongPassphrase, because damage there can't be told from a wrong
    // passphrase. Even a wrap too short to hold a nonce and a tag counts as the latter.
    std::vector<Case> cases = {
        {"version 2", [](VaultFile& f) { f.version = 2; }, Code::corruptVault},
        {"other kdf", [](VaultFile& f) { f.kdf = "scrypt"; }, Code::corruptVault},
        {"salt not base64", [](VaultFile& f) { f.salt = "not base64!"; }, Code::corruptVault},
        {"wrap not base64", [](VaultFile& f) { f.wrappedMasterKey.pop_back(); }, Code::corruptVault},
        {"no iterations", [](VaultFile& f) { f.iterations = 0; }, Code::corruptVault},
        {"too many iterations", [](VaultFile& f) { f.iterations = VaultFile::maxIterations + 1; }, Code::corruptVault},
        {"27-byte wrap", [](VaultFile& f) { f.wrappedMasterKey = base64Encode(Bytes(27)); }, Code::wrongPassphrase},
        {"damaged wrap",
         [](VaultFile& f) {
             auto wrap = *base64Decode(f.wrappedMasterKey);
             // Offset 20 lies past the 12-byte nonce, inside the encrypted key.
             wrap[20] ^= 1;
             f.wrappedMasterKey = base64Encode(wrap);
         },
         Code::wrongPassphrase},
        {"other salt", [](VaultFile& f) { f.salt = base64Encode(Bytes(16)); }, Code::wrongPassphrase},
        // A wrap that authenticates but does not hold a 256-bit key.
        {"short key inside",
         [](VaultFile& f) {
             auto salt = *base64Decode(f.salt);
             // Derives the same wrapping key that open will derive, so the 31-byte content
             // authenticates and the length check after it is what fails.
             auto key = pbkdf2SHA256(asBytes("correct horse"), salt, f.iterations);
             f.wrappedMasterKey = base64Encode(AESGCM::seal(key, Bytes(31), asBytes(labels::vault)));
         },
         Code::corruptVault},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so changes don't pile up.
        auto changed = file;
        c.change(changed);
        EXPECT_EQ(failureOf([&] { Vault::open(changed, "correct horse"); }), c.expected) << c.name;
    }
    // Zero iterations when sealing is the caller's mistake and throws logic_error, while the same
    // value read from a file is corruptVault.
    EXPECT_THROW(vault.seal("x", 0), std::logic_error);
}

TEST(VaultFile, JSONRoundTripAndStrictDecoding) {
    auto file = fixedVault().seal("pw", fastIterations);
    auto json = nlohmann::json(file);
    EXPECT_EQ(json.size(), 5u);
    EXPECT_EQ(nlohmann::json::parse(json.dump()).get<VaultFile>(), file);

    // In order: a missing field, a count of 2^32 that is one too many for 32 bits, a negative
    // count, a fractional version, a count given as a string and a kdf given as a number. Numbers
    // must not be silently wrapped or rounded.
    for (auto bad :
         {R"({"version":1,"kdf":"PBKDF2-HMAC-SHA256","iterations":1000,"salt":"AA=="})",
          R"({"version":1,"kdf":"PBKDF2-HMAC-SHA256","iterations":4294967296,"salt":"","wrappedMasterKey":""})",
          R"({"version":1,"kdf":"PBKDF2-HMAC-SHA256","iterations":-1,"salt":"","wrappedMasterKey":""})",
          R"({"version":1.5,"kdf":"PBKDF2-HMAC-SHA256","iterations":1,"salt":"","wrappedMasterKey":""})",
          R"({"version":1,"kdf":"PBKDF2-HMAC-SHA256","iterations":"1","salt":"","wrappedMasterKey":""})",
          R"({"version":1,"kdf":7,"iterations":1,"salt":"","wrappedMasterKey":""})"}) {
        // Decoding reports the JSON library's own exception, so code that loads a vault file has
        // to handle it besides TarnuCryptoError.
        EXPECT_THROW(nlohmann::json::parse(bad).get<VaultFile>(), nlohmann::json::exception) << bad;
    }
    // The largest 32-bit count still decodes. The limit of maxIterations is applied later, by
    // Vault::open.
    auto max = nlohmann::json::parse(
        R"({"version":1,"kdf":"PBKDF2-HMAC-SHA256","iterations":4294967295,"salt":"","wrappedMasterKey":""})");
    EXPECT_EQ(max.get<VaultFile>().iterations, UINT32_MAX);
}

TEST(RecoveryKey, FormAndRoundTrip) {
    auto vault = fixedVault();
    auto key = vault.recoveryKey();
    // 6 characters of "TARNU-", 55 of body and 13 dashes. The body runs in groups of four with
    // three left at the end, so the last dash sits four from the end.
    ASSERT_EQ(key.size(), 74u);
    EXPECT_TRUE(key.starts_with("TARNU-"));
    for (std::size_t i = 6; i < key.size(); ++i) EXPECT_EQ(key[i] == '-', (i - 6) % 5 == 4) << i;
    EXPECT_EQ(key.rfind('-'), 74u - 4);

    // The forms below are ones a person may type or paste: lower case, no prefix, no dashes, or
    // broken up by newlines, tabs and spaces.
    auto body = key.substr(6);
    std::string lower = key, undashed, lines;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    for (char c : body)
        if (c != '-') undashed.push_back(c);
    lines = "TARNU\n" + undashed.substr(0, 20) + "\n\t" + undashed.substr(20, 20) + "  " + undashed.substr(40) + "\n";
    for (const auto& text : {key, lower, body, undashed, lines, "tarnu-" + body}) {
        EXPECT_EQ(Vault::fromRecoveryKey(text).masterKey(), vault.masterKey()) << text;
    }
    for (int i = 0; i < 20; ++i) {
        auto random = Vault::generate();
        EXPECT_EQ(Vault::fromRecoveryKey(random.recoveryKey()).masterKey(), random.masterKey());
    }
}

TEST(RecoveryKey, Refusals) {
    // 32 characters, five bits each, without the letters I, L, O and U.
    const std::string alphabet = "ABCDEFGHJKMNPQRSTVWXYZ0123456789";
    auto undashed = [](std::string text) {
        // The dashes go first, so the prefix is then 5 characters long and not 6.
        std::erase(text, '-');
        return text.substr(5);
    };
    auto body = undashed(fixedVault().recoveryKey());
    // 55 characters carry 275 bits: 34 whole bytes and 3 spare bits. That is two bytes more than
    // the 32-byte key.
    ASSERT_EQ(body.size(), 55u);

    // The last character's three low bits carry nothing.
    auto last = alphabet.find(body.back());
    auto sameHighBits = body;
    // Flipping the three low bits of the index keeps it below 32, so the result is another valid
    // character.
    sameHighBits.back() = alphabet[last ^ 0x07];
    EXPECT_EQ(Vault::fromRecoveryKey(sameHighBits).masterKey(), fixedVault().masterKey());

    auto changed = body;
    // Picks a letter that is sure to differ from the present one, whatever the key encodes to.
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    auto withO = body;
    withO[3] = 'O';
    auto withCR = body;
    // A carriage return is refused, although newline, tab and space are skipped.
    withCR.insert(5, "\r");
    // Also covered are one character too few, one too many, and the prefix given twice.
    for (const auto& bad : {std::string(), std::string("TARNU"), body.substr(0, 54), body + "A", changed,
                            std::string("TARNU-") + withO, withCR, "TARNUTARNU" + body, body.substr(0, 50) + "IIIII"}) {
        EXPECT_EQ(failureOf([&] { Vault::fromRecoveryKey(bad); }), TarnuCryptoError::Code::badRecoveryKey) << bad;
    }
}

TEST(Manifest, SealingAndObjectKeys) {
    auto id = *UUID::parse("0F8E7D6C-5B4A-4392-8170-AABBCCDDEEFF");
    Manifest::Entry entry{id, "docs/a.txt", 10, 4};
    // The storage key writes the id in lower case while the JSON writes it in upper case. Both
    // spellings must stay as they are, or existing objects and manifests would no longer match.
    EXPECT_EQ(entry.objectKey(), "v/0f8e7d6c-5b4a-4392-8170-aabbccddeeff");
    EXPECT_EQ(nlohmann::json(entry)["fileId"], "0F8E7D6C-5B4A-4392-8170-AABBCCDDEEFF");

    auto vault = Vault::generate();
    // The second entry is an empty file, which must survive the round trip as well.
    Manifest manifest{{entry, {UUID::random(), "b", 0, ChunkLayout::defaultChunkSize}}};
    EXPECT_EQ(Manifest::open(manifest.seal(vault), vault), manifest);

    // Catalogue sealing is metadata sealing under the manifest label.
    auto json = asBytes(R"({"entries":[]})");
    // Each direction is crossed with the vault's own call, which shows that the manifest adds no
    // context and no framing of its own.
    EXPECT_EQ(Manifest::openJSON(vault.sealMetadata(json, labels::manifest), vault), toBytes(R"({"entries":[]})"));
    EXPECT_EQ(vault.openMetadata(Manifest::seal(json, vault), labels::manifest), toBytes(R"({"entries":[]})"));

    // Sealed JSON that is not a manifest reads as a failed authentication, not a decoding error.
    for (
        auto notManifest :
        {R"({"files":[]})", "not json",
         R"({"entries":[{"fileId":"0f8e7d6c-5b4a-4392-8170-aabbccddeeff","path":"a","plaintextSize":1,"chunkSize":0}]})",
         R"({"entries":[{"fileId":"x","path":"a","plaintextSize":1,"chunkSize":4}]})",
         R"({"entries":[{"fileId":"0f8e7d6c-5b4a-4392-8170-aabbccddeeff","path":"a","plaintextSize":18446744073709551615,"chunkSize":1}]})"}) {
        // The contents were sealed with the right vault and decrypt correctly; parsing is what
        // fails. Signed envelopes report corruptVault in the same situation.
        EXPECT_EQ(failureOf([&] { Manifest::open(Manifest::seal(asBytes(notManifest), vault), vault); }),
                  TarnuCryptoError::Code::authenticationFailed)
            << notManifest;
    }
    // Either case is read.
    auto lowerCase = asBytes(
        R"({"entries":[{"fileId":"0f8e7d6c-5b4a-4392-8170-aabbccddeeff","path":"docs/a.txt","plaintextSize":10,"chunkSize":4}]})");
    EXPECT_EQ(Manifest::open(Manifest::seal(lowerCase, vault), vault).entries.at(0), entry);
}

}  // namespace
}  // namespace tarnu
