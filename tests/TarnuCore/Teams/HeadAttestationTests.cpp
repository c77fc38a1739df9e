/*
 * Pins how a head attestation is written, read and verified. A sample value from the test support
 * is signed with Bob's key and decoded again, then its JSON is altered to see what the reader
 * refuses, and last whole signed objects are altered to see which error verification reports. The
 * tables run through refusal(), whose result is compared with the expected error case, or with
 * accepted where the input must pass.
 */
#include <gtest/gtest.h>

#include "TarnuCrypto/Base64.h"
#include "tests/TarnuCore/Teams/LogTestSupport.h"

namespace tarnu {
namespace {

using test::accepted;
using test::bob;
using test::refusal;
using test::schema;

TEST(HeadAttestation, FormAndRoundTrip) {
    auto attestation = test::attestation();
    auto object = attestation.signedWith(bob().key);
    auto stored = LogJSON::decode(object);
    // The signed bytes are canonical JSON: keys in sorted order, no white space, and the hash as
    // padded base64. A changed member name or order would change what is signed, so the text is
    // spelled out here.
    EXPECT_EQ(toString(stored.bytes), "{\"at\":1700000200,\"device\":\"" + test::deviceId + "\",\"hash\":\"" +
                                          base64Encode(Bytes(32, 0x77)) + "\",\"seq\":7,\"team\":\"" + test::teamId +
                                          "\"}");
    auto read = HeadAttestation::verify(object, test::teamId, bob().key.publicKey());
    EXPECT_EQ(read, attestation);
    EXPECT_EQ(JCS::encode(read.json()), stored.bytes);
}

TEST(HeadAttestation, ReadStrictly) {
    auto json = test::attestation().json();
    struct Case {
        std::string name;
        JSONValue json;
        std::optional<LogError::Case> expected;
    };
    // Rows start from an acceptable object and spoil one thing. The lower bounds differ: at may be
    // 0, while seq starts at 1. Base64 of 32 bytes has 44 characters ending in one "=", so
    // substr(0, 43) removes just the padding.
    std::vector<Case> cases = {
        {"attestation", json, accepted},
        {"a version member", json.setting("v", 1), schema},
        {"seq 0", json.setting("seq", 0), schema},
        {"at 0", json.setting("at", 0), accepted},
        {"at -1", json.setting("at", -1), schema},
        {"device in upper case", json.setting("device", "6B1E2C3D-4F5A-4B6C-8D7E-9F0A1B2C3D4E"), schema},
        {"device not a UUID", json.setting("device", "my-laptop"), schema},
        {"hash of 31 bytes", json.setting("hash", base64Encode(Bytes(31, 0x77))), schema},
        {"hash without padding", json.setting("hash", base64Encode(Bytes(32, 0x77)).substr(0, 43)), schema},
        {"team of 31 characters", json.setting("team", test::teamId.substr(1)), schema},
        {"no device", json.removing("device"), schema},
        {"not an object", JSONValue::Array{json}, schema},
    };
    for (const auto& row : cases) {
        std::optional<HeadAttestation> read;
        EXPECT_EQ(refusal([&] { read = HeadAttestation::fromJSON(row.json); }), row.expected) << row.name;
        // A refused row leaves read empty. For an accepted one, encoding it again must give the
        // input, which catches a reader that takes a value but changes or drops it.
        if (read) {
            EXPECT_EQ(JCS::encode(read->json()), JCS::encode(row.json)) << row.name;
        }
    }
}

TEST(HeadAttestation, VerifyNamesTheFirstFault) {
    auto attestation = test::attestation();
    auto good = attestation.signedWith(bob().key);
    auto otherTeam = attestation;
    otherTeam.team = "fedcba9876543210fedcba9876543210";
    auto beyondRange = attestation;
    // This is 2^53, one more than canonical JSON may hold. Signing it still works, so the refusal
    // has to come from reading.
    beyondRange.at = JCS::maxInteger + 1;
    auto bytes = JCS::encode(attestation.json());
    auto extraMember = JCS::encode(attestation.json().setting("v", 1));
    struct Case {
        std::string name;
        LogObject object;
        std::optional<LogError::Case> expected;
    };
    // Rows with a bad body sign that very body with Bob's key, so a wrong signature is not what
    // refuses them. The row with the entry purpose uses the right bytes and the right key: a
    // signature made for a log entry must not count as an attestation.
    std::vector<Case> cases = {
        {"signed by its author", good, accepted},
        {"entry not canonical base64",
         {good.entry.substr(0, good.entry.size() - 1), good.sig},
         LogError::Case::encoding},
        {"signature of 63 bytes", {good.entry, base64Encode(Bytes(63, 1))}, LogError::Case::encoding},
        {"entry not canonical JSON", LogObject::signing(toBytes(" " + toString(bytes)), LogPurpose::attest, bob().key),
         LogError::Case::encoding},
        {"an integer beyond 2^53 - 1", beyondRange.signedWith(bob().key), LogError::Case::encoding},
        {"a member too many", LogObject::signing(extraMember, LogPurpose::attest, bob().key), LogError::Case::schema},
        {"a team entry", test::teamEntry(TeamOp::Remove{"x"}).signedWith(bob().key), LogError::Case::schema},
        {"well signed for another team", otherTeam.signedWith(bob().key), LogError::Case::team},
        {"signed with the entry purpose", LogObject::signing(bytes, LogPurpose::entry, bob().key),
         LogError::Case::badSignature},
        {"signed by someone else", attestation.signedWith(test::alice().key), LogError::Case::badSignature},
        {"signature of another attestation",
         {good.entry, otherTeam.signedWith(bob().key).sig},
         LogError::Case::badSignature},
    };
    for (const auto& row : cases)
        EXPECT_EQ(refusal([&] { HeadAttestation::verify(row.object, test::teamId, bob().key.publicKey()); }),
                  row.expected)
            << row.name;
    // A key that is not an Ed25519 public key is a signature that does not hold.
    EXPECT_EQ(refusal([&] { HeadAttestation::verify(good, test::teamId, Bytes(31, 1)); }),
              LogError::Case::badSignature);
}

}  // namespace
}  // namespace tarnu
