/*
 * Checks that a signature covers a purpose and a context list along with the body, and that a
 * sealed envelope keeps that signature intact inside a vault's encryption. Two separate gates are
 * exercised: opening needs the right vault, purpose and context, while verifying needs the
 * author's public key as well. Opening does not judge the signature, so a caller has to verify
 * after it. JSON sealed directly with the vault passes the first gate and so reaches the
 * envelope's parser.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Signatures.h"

namespace tarnu {
namespace {

constexpr std::string_view purpose = "tarnu-comment-v1";

TEST(Signatures, BoundToPurposeAndContext) {
    auto key = Ed25519PrivateKey::generate();
    auto body = asBytes("hello");
    auto signature = Signatures::sign(body, purpose, {"x", "y"}, key);
    auto verifies = [&](std::string_view p, const std::vector<std::string>& context) {
        return Signatures::verify(signature, body, p, context, key.publicKey());
    };
    EXPECT_TRUE(verifies(purpose, {"x", "y"}));
    EXPECT_TRUE(verifies(purpose, {"x|y"}));  // the same signed bytes, by design
    EXPECT_FALSE(verifies(purpose, {"x"}));
    EXPECT_FALSE(verifies(purpose, {"y", "x"}));
    EXPECT_FALSE(verifies(purpose, {}));
    EXPECT_FALSE(verifies("tarnu-reaction-v1", {"x", "y"}));

    // Pins the layout byte for byte: the purpose, a "|" before each context element, a newline,
    // then the body. With no context and no body just the purpose and the newline remain. A change
    // here would stop stored signatures from verifying.
    EXPECT_EQ(Signatures::signedMessage({}, purpose, {}), toBytes("tarnu-comment-v1\n"));
    EXPECT_EQ(Signatures::signedMessage(body, purpose, {"a", "b"}), toBytes("tarnu-comment-v1|a|b\nhello"));

    auto publicKey = key.publicKey();
    auto longKey = publicKey;
    longKey.push_back(0);
    // Wrong lengths give false and do not throw: a 31-byte key, a 33-byte key and a 63-byte
    // signature.
    EXPECT_FALSE(Signatures::verify(signature, body, purpose, {"x", "y"}, ByteView(publicKey).first(31)));
    EXPECT_FALSE(Signatures::verify(signature, body, purpose, {"x", "y"}, longKey));
    EXPECT_FALSE(Signatures::verify(ByteView(signature).first(63), body, purpose, {"x", "y"}, publicKey));
}

TEST(SignedEnvelope, SealOpenAndVerify) {
    auto vault = Vault::generate();
    auto author = Ed25519PrivateKey::generate(), other = Ed25519PrivateKey::generate();
    std::vector<std::string> context{"ws", "drive", "item"};
    auto sealed = SignedEnvelope::seal(asBytes("comment"), purpose, context, author, vault);

    // Another member holding the same team vault opens it; only the author's key verifies.
    auto opened = SignedEnvelope::open(sealed, purpose, context, Vault(vault.masterKey()));
    EXPECT_EQ(opened.body, toBytes("comment"));
    EXPECT_TRUE(opened.verify(purpose, context, author.publicKey()));
    EXPECT_FALSE(opened.verify(purpose, context, other.publicKey()));
    EXPECT_FALSE(opened.verify(purpose, {"ws", "drive"}, author.publicKey()));

    // Stored again under a second vault without signing again.
    auto second = Vault::generate();
    // This seal takes no author key. It carries the stored signature over, so moving an envelope
    // to another vault doesn't need the author.
    auto reopened = SignedEnvelope::open(opened.seal(purpose, context, second), purpose, context, second);
    EXPECT_EQ(reopened, opened);
    EXPECT_TRUE(reopened.verify(purpose, context, author.publicKey()));

    // A wrong context already fails in the vault's authentication, before a signature is looked
    // at.
    for (const auto& wrong : {std::vector<std::string>{"ws", "drive"}, std::vector<std::string>{}}) {
        try {
            SignedEnvelope::open(sealed, purpose, wrong, vault);
            ADD_FAILURE();
        } catch (const TarnuCryptoError& error) {
            EXPECT_EQ(error, TarnuCryptoError::authenticationFailed());
        }
    }
    EXPECT_THROW(SignedEnvelope::open(sealed, purpose, context, second), TarnuCryptoError);
}

TEST(SignedEnvelope, ContentsThatAreNotAnEnvelope) {
    auto vault = Vault::generate();
    // Sealing succeeds for whatever text is given, so the errors below come from reading the
    // contents and not from decryption.
    auto sealJSON = [&](const std::string& json) { return vault.sealMetadata(asBytes(json), purpose, {"c"}); };
    auto tenBytes = base64Encode(Bytes(10, 1));

    // A short signature opens but never verifies.
    auto opened =
        SignedEnvelope::open(sealJSON(R"({"v":1,"body":"","sig":")" + tenBytes + "\"}"), purpose, {"c"}, vault);
    EXPECT_EQ(opened.signature.size(), 10u);
    EXPECT_FALSE(opened.verify(purpose, {"c"}, Ed25519PrivateKey::generate().publicKey()));

    // In order: unknown version, missing signature, version as a string, body that isn't base64,
    // body as a number, an array, and text that isn't JSON. They report corruptVault, which keeps
    // them apart from a wrong vault or context.
    for (const std::string bad :
         {R"({"v":2,"body":"","sig":""})", R"({"v":1,"body":""})", R"({"v":"1","body":"","sig":""})",
          R"({"v":1,"body":"!!","sig":""})", R"({"v":1,"body":5,"sig":""})", "[1]", "not json"}) {
        try {
            SignedEnvelope::open(sealJSON(bad), purpose, {"c"}, vault);
            ADD_FAILURE() << bad;
        } catch (const TarnuCryptoError& error) {
            EXPECT_EQ(error, TarnuCryptoError::corruptVault()) << bad;
        }
    }
}

}  // namespace
}  // namespace tarnu
