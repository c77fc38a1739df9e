/*
 * Writes a head attestation as canonical JSON signed for the attest purpose, and reads one back
 * strictly, with verify adding the team and signature checks to fromJSON's shape check.
 */
#include "TarnuCore/Teams/HeadAttestation.h"

#include "TarnuCore/Teams/LogJSON.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

JSONValue HeadAttestation::json() const {
    return JSONValue::Object{
        {"team", team}, {"seq", head.seq}, {"hash", base64Encode(head.hash)}, {"at", at}, {"device", device}};
}

LogObject HeadAttestation::signedWith(const Ed25519PrivateKey& key) const {
    return LogObject::signing(JCS::encode(json()), LogPurpose::attest, key);
}

HeadAttestation HeadAttestation::fromJSON(const JSONValue& json) {
    auto reader = LogJSON::object(json);
    HeadAttestation out;
    out.team = LogJSON::id("team", reader);
    out.head.seq = LogJSON::integer("seq", reader, 1);
    out.head.hash = LogJSON::data("hash", reader, 32);
    out.at = LogJSON::integer("at", reader, 0);
    out.device = LogJSON::uuid("device", reader);
    // Comes after the last field is read, so a new field must be read above it.
    reader.requireComplete();
    return out;
}

// The signature is checked over the decoded object's own bytes, not a fresh encoding, and under
// the same purpose signedWith uses; changing one purpose alone would reject every attestation.
HeadAttestation HeadAttestation::verify(const LogObject& object, std::string_view workspaceId, ByteView signingKey) {
    auto stored = LogJSON::decode(object);
    auto attestation = fromJSON(stored.json);
    if (attestation.team != workspaceId) throw LogError(LogError::Case::team);
    if (!LogSignature::verify(stored.sig, stored.bytes, LogPurpose::attest, signingKey))
        throw LogError(LogError::Case::badSignature);
    return attestation;
}

}  // namespace tarnu
