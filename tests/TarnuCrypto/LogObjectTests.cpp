/*
 * Checks how log data is signed for a purpose, wrapped as a JSON object of two base64 texts and
 * read back. A signature is bound to the data, the purpose and the key, so the tests change these
 * in turn. Bad signatures and undecodable objects come back as false or an empty optional, whereas
 * parsing bad JSON throws a JCSError whose text is checked too.
 */
#include <gtest/gtest.h>

#include <set>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/LogObject.h"

namespace tarnu {
namespace {

// Labels are looked up by their exact text, line feed included. The set drops repeats, so its size
// falls below 5 if two purposes share a label; a purpose added to allLogPurposes needs that number
// raised.
TEST(LogPurpose, LabelsAreDistinctAndExact) {
    std::set<std::string_view> labels;
    for (auto purpose : allLogPurposes) {
        auto label = rawValue(purpose);
        EXPECT_TRUE(label.starts_with("tarnu-")) << label;
        EXPECT_TRUE(label.ends_with("\n")) << label;
        labels.insert(label);
        EXPECT_EQ(logPurposeFromRawValue(label), purpose);
        // With no data the message is the label alone.
        EXPECT_EQ(logMessage(purpose, {}), toBytes(label));
    }
    EXPECT_EQ(labels.size(), 5u);
    EXPECT_FALSE(logPurposeFromRawValue("tarnu-log-entry-v1"));  // without its line feed
}

TEST(LogSignature, BoundToPurposeAndKey) {
    auto key = Ed25519PrivateKey::generate();
    auto data = asBytes("{\"seq\":1}");
    auto signature = LogSignature::sign(data, LogPurpose::entry, key);
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(LogSignature::verify(signature, data, LogPurpose::entry, key.publicKey()));
    EXPECT_FALSE(LogSignature::verify(signature, data, LogPurpose::attest, key.publicKey()));
    EXPECT_FALSE(LogSignature::verify(signature, asBytes("{\"seq\":2}"), LogPurpose::entry, key.publicKey()));
    EXPECT_FALSE(LogSignature::verify(signature, data, LogPurpose::entry, Ed25519PrivateKey::generate().publicKey()));
    // Wrong lengths must give false, not an exception: 65 bytes that begin with a valid signature,
    // then 63 of its 64 bytes, then a 31-byte public key.
    auto longer = signature;
    longer.push_back(0);
    EXPECT_FALSE(LogSignature::verify(longer, data, LogPurpose::entry, key.publicKey()));
    EXPECT_FALSE(LogSignature::verify(ByteView(signature).first(63), data, LogPurpose::entry, key.publicKey()));
    EXPECT_FALSE(LogSignature::verify(signature, data, LogPurpose::entry, ByteView(key.publicKey()).first(31)));
    EXPECT_EQ(hexLower(LogSignature::hash({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(LogObject, SigningEncodingAndDecoding) {
    auto key = Ed25519PrivateKey::generate();
    auto object = LogObject::signing(asBytes("entry bytes"), LogPurpose::entry, key);
    auto decoded = object.decoded();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->first, toBytes("entry bytes"));
    EXPECT_TRUE(LogSignature::verify(decoded->second, decoded->first, LogPurpose::entry, key.publicKey()));

    auto encoded = toString(object.encoded());
    // The stored form has entry before sig and no white space, so it can be compared byte for
    // byte.
    EXPECT_EQ(encoded, "{\"entry\":\"" + object.entry + "\",\"sig\":\"" + object.sig + "\"}");
    EXPECT_EQ(LogObject::parsing(asBytes(encoded)), object);
    // White space and either member order are accepted; the texts are kept as received.
    auto loose = "{ \"sig\" : \"" + object.sig + "\",\n \"entry\": \"" + object.entry + "\" }";
    EXPECT_EQ(LogObject::parsing(asBytes(loose)), object);

    // fromBytes() takes these parts without complaint; it is decoded() that refuses a 10-byte
    // signature and an empty entry.
    EXPECT_FALSE(LogObject::fromBytes(asBytes("e"), Bytes(10)).decoded());
    EXPECT_FALSE(LogObject::fromBytes({}, Bytes(64)).decoded());
}

TEST(LogObject, ParsingRefusals) {
    auto sig = base64Encode(Bytes(64, 7));
    auto entry = base64Encode(asBytes("e"));
    struct Case {
        std::string json;
        std::string text;
    };
    // The last two rows also lack sig, yet they report the JSON reader's own error, so that error
    // comes before the check of the object's shape. Base64 must be padded: "e" is "ZQ==", and "ZQ"
    // is refused. The 63-byte signature is well-formed base64 and fails on its length alone.
    std::vector<Case> cases = {
        {"[]", "not a log object"},
        {"{\"entry\":\"" + entry + "\"}", "not a log object"},
        {"{\"entry\":\"" + entry + "\",\"sig\":\"" + sig + "\",\"x\":1}", "not a log object"},
        {"{\"entry\":\"" + entry + "\",\"sig\":5}", "not a log object"},
        {"{\"entry\":\"" + entry + "\",\"other\":\"" + sig + "\"}", "not a log object"},
        {"{\"entry\":\"" + entry + "\",\"sig\":\"" + base64Encode(Bytes(63)) + "\"}", "bad base64 in a log object"},
        {"{\"entry\":\"\",\"sig\":\"" + sig + "\"}", "bad base64 in a log object"},
        {"{\"entry\":\"ZQ\",\"sig\":\"" + sig + "\"}", "bad base64 in a log object"},
        {"{\"entry\":\"" + entry + "\",\"entry\":\"" + entry + "\"}", "duplicate key"},
        {"{\"entry\":1.5}", "not an integer"},
    };
    for (const auto& c : cases) {
        try {
            LogObject::parsing(asBytes(c.json));
            // Reached only if parsing did not throw; without this line a wrongly accepted text
            // would pass unnoticed.
            ADD_FAILURE() << c.json;
        } catch (const JCSError& error) {
            EXPECT_EQ(error, JCSError::invalid(c.text)) << c.json;
        }
    }
}

}  // namespace
}  // namespace tarnu
