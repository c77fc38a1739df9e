/*
 * Builds, signs, verifies and reads signed log entries. Signing and verifying both take their
 * message from logMessage, so the two sides agree on the exact bytes, label first. LogObject
 * carries the entry and signature as base64 text, and decodeFields is the one gate that parsing
 * and decoded share. Parsing checks form and not the signature: a reader still has to pass the
 * decoded bytes to LogSignature::verify with the purpose it expects.
 */
#include "TarnuCrypto/LogObject.h"

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {

std::string_view rawValue(LogPurpose purpose) {
    switch (purpose) {
        case LogPurpose::entry:
            return labels::logEntry;
        case LogPurpose::resolve:
            return labels::logResolve;
        case LogPurpose::abandon:
            return labels::logAbandon;
        case LogPurpose::attest:
            return labels::logAttest;
        case LogPurpose::owner:
            return labels::logOwner;
    }
    // Reached only by a value outside the enumerators, which yields an empty label.
    return {};
}

// Searching through rawValue keeps both directions on one table, so a label cannot be written one
// way and read another.
std::optional<LogPurpose> logPurposeFromRawValue(std::string_view text) {
    for (auto purpose : allLogPurposes)
        if (rawValue(purpose) == text) return purpose;
    return std::nullopt;
}

Bytes logMessage(LogPurpose purpose, ByteView data) {
    Bytes out;
    out.reserve(rawValue(purpose).size() + data.size());
    append(out, rawValue(purpose));
    append(out, data);
    return out;
}

namespace LogSignature {

Bytes sign(ByteView data, LogPurpose purpose, const Ed25519PrivateKey& key) {
    return key.sign(logMessage(purpose, data));
}

bool verify(ByteView signature, ByteView data, LogPurpose purpose, ByteView signingKey) noexcept {
    try {
        return ed25519Verify(signingKey, signature, logMessage(purpose, data));
    } catch (...) {  // only allocation can throw here; an answer, not an error
        return false;
    }
}

SHA256Digest hash(ByteView data) { return sha256(data); }

}  // namespace LogSignature

namespace {

std::optional<std::pair<Bytes, Bytes>> decodeFields(std::string_view entry, std::string_view sig) {
    auto entryBytes = StrictBase64::decode(entry);
    auto sigBytes = StrictBase64::decode(sig, Ed25519PrivateKey::signatureSize);
    // An entry that decodes to zero bytes is refused as well as one that does not decode.
    if (!entryBytes || entryBytes->empty() || !sigBytes) return std::nullopt;
    return std::pair{std::move(*entryBytes), std::move(*sigBytes)};
}

}  // namespace

LogObject LogObject::fromBytes(ByteView entry, ByteView sig) { return {base64Encode(entry), base64Encode(sig)}; }

// The signature covers the label and the raw entry bytes, not their base64 text.
LogObject LogObject::signing(ByteView entry, LogPurpose purpose, const Ed25519PrivateKey& key) {
    return fromBytes(entry, LogSignature::sign(entry, purpose, key));
}

LogObject LogObject::parsing(ByteView json) {
    auto value = JCS::parse(json, JCS::maxBytes);
    const auto* object = value.asObject();
    auto entry = value["entry"], sig = value["sig"];
    // Two members with both names present leaves no room for others: an object with entry, sig and
    // a third member has size 3 and is refused.
    if (!object || object->size() != 2 || !entry || !sig || !entry->asString() || !sig->asString())
        throw JCSError::invalid("not a log object");
    LogObject out{*entry->asString(), *sig->asString()};
    // The decoded bytes are dropped here; the object keeps the texts, so encoded() writes back the
    // same strings.
    if (!decodeFields(out.entry, out.sig)) throw JCSError::invalid("bad base64 in a log object");
    return out;
}

std::optional<std::pair<Bytes, Bytes>> LogObject::decoded() const { return decodeFields(entry, sig); }

Bytes LogObject::encoded() const { return JCS::encode(JSONValue::Object{{"entry", entry}, {"sig", sig}}); }

}  // namespace tarnu
