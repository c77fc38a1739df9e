/*
 * Tests HPKE base mode, first against stored vectors and then with random keys. A sender context
 * yields an encapsulated key and sealed messages; a recipient context built from that key and the
 * private key opens them. Both contexts count messages, so they have to stay in step, with
 * messages opened in the order they were sealed. The vector test injects the ephemeral key
 * material to get repeatable output, while the other tests compare error texts for altered or
 * malformed input.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/HPKE.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {
namespace {

// The expectation only records a failure, as a fatal assertion can't be used in a function that
// returns a value. With the file missing, parse then throws on the empty stream, which ends the
// test.
nlohmann::json loadVectors() {
    const char* dir = std::getenv("TARNU_TEST_DATA");
    std::ifstream in(std::string(dir ? dir : "tests/data") + "/hpke-x25519-sha256.json");
    EXPECT_TRUE(in.good()) << "vector file missing";
    return nlohmann::json::parse(in);
}

// Bad hex records a failure and yields empty bytes, so the test goes on without dereferencing an
// empty optional.
Bytes hex(const nlohmann::json& value) {
    auto bytes = fromHex(value.get<std::string>());
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(Bytes{});
}

// Collects names in a set, so the comparison ignores the order of attributes in the file but
// notices an extra or absent one.
std::set<std::string> keysOf(const nlohmann::json& object) {
    std::set<std::string> keys;
    for (auto& [key, _] : object.items()) keys.insert(key);
    return keys;
}

// The name is both the top-level key in the vector file and the suffix of the test's name, so it
// must match the file and keep to characters GoogleTest accepts.
struct VectorSet {
    const char* name;
    std::size_t aeadKeyLength;
    std::uint16_t aeadId;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VectorSet; otherwise parameters would be printed as raw bytes.
void PrintTo(const VectorSet& set, std::ostream* os) { *os << set.name; }

class HPKEVectors : public testing::TestWithParam<VectorSet> {};

// Encapsulation from the injected ikmE, every listed sequence number's
// ciphertext, and opening each at the recipient.
TEST_P(HPKEVectors, MatchKnownAnswers) {
    auto all = loadVectors();
    // This is a reference into the parsed document, so the local that owns the document must
    // outlive it.
    const auto& v = all.at(GetParam().name);
    // Every attribute is read: a renamed or added one fails loudly.
    EXPECT_EQ(keysOf(v), (std::set<std::string>{"mode", "kem_id", "kdf_id", "aead_id", "info", "ikmE", "ikmR", "pkEm",
                                                "skEm", "pkRm", "skRm", "enc", "encryptions"}));
    HPKESuite suite{GetParam().aeadKeyLength};
    EXPECT_EQ(v.at("mode").get<int>(), 0);
    EXPECT_EQ(v.at("kem_id").get<int>(), suite.kemId());
    EXPECT_EQ(v.at("kdf_id").get<int>(), suite.kdfId());
    EXPECT_EQ(v.at("aead_id").get<int>(), suite.aeadId());
    EXPECT_EQ(suite.aeadId(), GetParam().aeadId);

    auto skE = HPKE::deriveKeyPair(hex(v.at("ikmE")));
    auto skR = HPKE::deriveKeyPair(hex(v.at("ikmR")));
    EXPECT_EQ(hexLower(skE.rawRepresentation()), v.at("skEm").get<std::string>());
    EXPECT_EQ(hexLower(skR.rawRepresentation()), v.at("skRm").get<std::string>());
    EXPECT_EQ(hexLower(skE.publicKey()), v.at("pkEm").get<std::string>());
    EXPECT_EQ(hexLower(skR.publicKey()), v.at("pkRm").get<std::string>());
    // Loads the stored private key directly, which checks fromRaw separately from the derivation
    // above.
    EXPECT_EQ(X25519PrivateKey::fromRaw(hex(v.at("skRm")))->publicKey(), hex(v.at("pkRm")));

    Bytes info = hex(v.at("info"));
    // An ordinary setup draws a new ephemeral key each time; only the injected ikmE makes the
    // encapsulated key and ciphertexts comparable with stored text.
    auto sender = HPKE::setupBaseSenderForTesting(hex(v.at("pkRm")), info, suite, hex(v.at("ikmE")));
    EXPECT_EQ(hexLower(sender.encapsulatedKey()), v.at("enc").get<std::string>());
    auto recipient =
        HPKE::setupBaseRecipient(sender.encapsulatedKey(), *X25519PrivateKey::fromRaw(hex(v.at("skRm"))), info, suite);

    std::uint64_t checked = 0;
    for (const auto& e : v.at("encryptions")) {
        EXPECT_EQ(keysOf(e), (std::set<std::string>{"seq", "pt", "aad", "ct"}));
        auto seq = e.at("seq").get<std::uint64_t>();
        Bytes pt = hex(e.at("pt")), aad = hex(e.at("aad"));
        EXPECT_EQ(toString(aad), "Count-" + std::to_string(seq));
        // Walk both contexts up to the listed sequence number.
        while (sender.sequenceNumber() < seq) {
            // Each seal and each successful open moves its context on by one, so fillers must pass
            // through both. After checking number 2 the contexts stand at 3; to reach 4, one
            // filler is sealed and opened. The contexts can't go back, so the listed numbers must
            // ascend.
            Bytes filler = sender.seal(pt, aad);
            recipient.open(filler, aad);
        }
        ASSERT_EQ(recipient.sequenceNumber(), seq);
        Bytes ct = sender.seal(pt, aad);
        EXPECT_EQ(hexLower(ct), e.at("ct").get<std::string>()) << "seq " << seq;
        EXPECT_EQ(recipient.open(ct, aad), pt) << "seq " << seq;
        ++checked;
    }
    // Without this count, a shortened or empty list would let the loop pass with little or nothing
    // checked.
    EXPECT_EQ(checked, 6u);
}

INSTANTIATE_TEST_SUITE_P(Sets, HPKEVectors,
                         testing::Values(VectorSet{"rfc9180_a1", 16, 1}, VectorSet{"aes256gcm", 32, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Compared word for word, so rewording the error means changing this text as well.
const std::string badWrappedKeyText =
    "the workspace key doesn't open with this identity (wrong person, workspace or key version, or damaged)";

// The error's text, or "no error"; any other kind of exception is a failure.
template <typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const TarnuCryptoError& e) {
        return e.what();
    }
    return "no error";
}

TEST(HPKE, OpensOnlyWithTheSameKeyInfoAadAndBytes) {
    auto skR = X25519PrivateKey::generate(), otherR = X25519PrivateKey::generate();
    const Bytes& pkR = skR.publicKey();
    auto sender = HPKE::setupBaseSender(pkR, asBytes("info"));
    Bytes ct = sender.seal(asBytes("secret key bytes"), asBytes("aad"));
    // The plaintext is 16 bytes and the tag adds 16, giving 32; the additional data is
    // authenticated but not carried in the ciphertext.
    ASSERT_EQ(ct.size(), 16u + 16u);

    auto open = [&](ByteView enc, const X25519PrivateKey& sk, std::string_view info, ByteView body,
                    std::string_view aad) {
        // Builds a new recipient for each call, so it starts at sequence number 0, where ct was
        // sealed. A shared one would have moved on after the first success and failed for the
        // wrong reason.
        return errorText([&] { HPKE::setupBaseRecipient(enc, sk, asBytes(info)).open(body, asBytes(aad)); });
    };
    const Bytes& enc = sender.encapsulatedKey();
    EXPECT_EQ(open(enc, skR, "info", ct, "aad"), "no error");
    Bytes flipped = ct;
    flipped[3] ^= 0x01;
    Bytes flippedTag = ct;
    flippedTag.back() ^= 0x80;
    Bytes flippedEnc = enc;
    flippedEnc[0] ^= 0x01;
    // Fifteen bytes can't hold even the 16-byte tag, so this covers input for which length minus
    // tag would go below zero.
    Bytes shortTag(ct.begin(), ct.begin() + 15);
    EXPECT_EQ(open(enc, otherR, "info", ct, "aad"), badWrappedKeyText);
    EXPECT_EQ(open(enc, skR, "Info", ct, "aad"), badWrappedKeyText);
    EXPECT_EQ(open(enc, skR, "info", ct, "aae"), badWrappedKeyText);
    EXPECT_EQ(open(enc, skR, "info", flipped, "aad"), badWrappedKeyText);
    EXPECT_EQ(open(enc, skR, "info", flippedTag, "aad"), badWrappedKeyText);
    EXPECT_EQ(open(flippedEnc, skR, "info", ct, "aad"), badWrappedKeyText);
    EXPECT_EQ(open(enc, skR, "info", shortTag, "aad"), badWrappedKeyText);
    // A 31-byte encapsulated key gives the general unwrap error, whereas a recipient public key of
    // that length is reported as malformed.
    EXPECT_EQ(open(Bytes(enc.begin(), enc.end() - 1), skR, "info", ct, "aad"), badWrappedKeyText);
}

// The second message was sealed at number 1 while the recipient expects 0, so it fails. Had that
// failure advanced the counter, the first message could no longer be opened.
TEST(HPKE, FailedOpenDoesNotAdvanceTheSequence) {
    auto skR = X25519PrivateKey::generate();
    auto sender = HPKE::setupBaseSender(skR.publicKey(), {});
    Bytes first = sender.seal(asBytes("one")), second = sender.seal(asBytes("two"));
    auto recipient = HPKE::setupBaseRecipient(sender.encapsulatedKey(), skR, {});
    EXPECT_EQ(errorText([&] { recipient.open(second); }), badWrappedKeyText);
    EXPECT_EQ(recipient.sequenceNumber(), 0u);
    EXPECT_EQ(recipient.open(first), toBytes("one"));
    EXPECT_EQ(recipient.open(second), toBytes("two"));
}

TEST(HPKE, FreshEphemeralKeyEverySetup) {
    Bytes pkR = X25519PrivateKey::generate().publicKey();
    auto a = HPKE::setupBaseSender(pkR, {});
    auto b = HPKE::setupBaseSender(pkR, {});
    EXPECT_NE(a.encapsulatedKey(), b.encapsulatedKey());
    // Both contexts are at sequence number 0 with equal input, so the difference comes from the
    // ephemeral keys alone.
    EXPECT_NE(a.seal(asBytes("same")), b.seal(asBytes("same")));
}

// Low-order points give an all-zero shared secret; a wrap to one, or an
// encapsulated key that is one, would be readable by anyone.
TEST(HPKE, RefusesLowOrderKeysOnBothSides) {
    const char* lowOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    auto skR = X25519PrivateKey::generate();
    for (auto text : lowOrder) {
        Bytes point = *fromHex(text);
        // Only the setup runs inside the lambda, so the refusal has to come before anything is
        // sealed or opened.
        EXPECT_EQ(errorText([&] { HPKE::setupBaseSender(point, {}); }), badWrappedKeyText) << text;
        EXPECT_EQ(errorText([&] { HPKE::setupBaseRecipient(point, skR, {}); }), badWrappedKeyText) << text;
    }
}

TEST(HPKE, RefusesMalformedKeysAndSuites) {
    EXPECT_EQ(errorText([] { HPKE::setupBaseSender(Bytes(31, 9), {}); }), "not an X25519 public key");
    EXPECT_EQ(errorText([] { HPKE::setupBaseSender(Bytes(33, 9), {}); }), "not an X25519 public key");
    Bytes pkR = X25519PrivateKey::generate().publicKey();
    EXPECT_FALSE(X25519PrivateKey::fromRaw(Bytes(31, 1)).has_value());
    // The public key is valid here, leaving the AEAD key length of 24 as the only reason to
    // refuse. This is reported as std::invalid_argument, which errorText doesn't catch.
    EXPECT_THROW(HPKE::setupBaseSender(pkR, {}, HPKESuite{24}), std::invalid_argument);
}

}  // namespace
}  // namespace tarnu
