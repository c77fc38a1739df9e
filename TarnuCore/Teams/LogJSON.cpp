/*
 * Turns a stored log object into checked values in two stages. decode undoes the base64 and parses
 * the canonical JSON, failing with encoding; object then wraps a parsed object in an ObjectReader,
 * from which the typed readers take members by key, failing with schema. The typed readers rest on
 * value for the lookup, and the reader they share counts what was taken. head closes its own
 * nested object, while person and keyPending leave requireComplete to the caller.
 */
#include "TarnuCore/Teams/LogJSON.h"

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu::LogJSON {

namespace {

[[noreturn]] void refuse() { throw LogError(LogError::Case::schema); }

}  // namespace

const JSONValue* ObjectReader::take(std::string_view key) {
    auto found = members_.find(key);
    if (found == members_.end()) return nullptr;
    // A key taken twice counts once; otherwise a repeated read could make up for a member nobody
    // read.
    if (!found->second.read) {
        found->second.read = true;
        ++readCount_;
    }
    return found->second.value;
}

void ObjectReader::requireComplete() const {
    // With members "seq", "hash" and "x", reading the first two leaves 2 against 3, so the object
    // is refused.
    if (readCount_ != members_.size()) refuse();
}

ObjectReader object(const JSONValue& value) {
    const auto* members = value.asObject();
    if (!members) refuse();
    ObjectReader reader;
    // The loop variable must stay a reference, since the map keeps the address of the member's
    // value.
    for (const auto& member : *members)
        if (!reader.members_.emplace(member.key, ObjectReader::Member{&member.value}).second) refuse();
    return reader;
}

const JSONValue& value(std::string_view key, ObjectReader& reader) {
    const auto* member = reader.take(key);
    if (!member) refuse();
    return *member;
}

std::int64_t integer(std::string_view key, ObjectReader& reader, std::int64_t min) {
    const auto* number = value(key, reader).asInt();
    if (!number || *number < min) refuse();
    return *number;
}

std::string string(std::string_view key, ObjectReader& reader, std::size_t max, bool nonEmpty) {
    const auto* text = value(key, reader).asString();
    if (!text || text->size() > max || (nonEmpty && text->empty())) refuse();
    return *text;
}

std::string id(std::string_view key, ObjectReader& reader) {
    auto text = string(key, reader, 1024, false);
    // isLowerHex accepts empty text, so the length test is what refuses "".
    if (text.size() != 32 || !isLowerHex(text)) refuse();
    return text;
}

std::string uuid(std::string_view key, ObjectReader& reader) {
    auto text = string(key, reader, 1024, false);
    // parse takes either case; the lower-case form is the only one written.
    auto parsed = UUID::parse(text);
    if (text.size() != 36 || !parsed || parsed->lowercased() != text) refuse();
    return text;
}

Bytes data(std::string_view key, ObjectReader& reader, std::size_t count) {
    const auto* text = value(key, reader).asString();
    if (!text) refuse();
    auto bytes = StrictBase64::decode(*text, count);
    if (!bytes) refuse();
    return std::move(*bytes);
}

LogHead head(std::string_view key, ObjectReader& reader) {
    auto nested = object(value(key, reader));
    LogHead out;
    out.seq = integer("seq", nested, 1);
    out.hash = data("hash", nested, 32);
    // The outer reader marks only the key of this object as read, so extra members inside it would
    // pass unnoticed without this check.
    nested.requireComplete();
    return out;
}

LogPerson person(ObjectReader& reader) {
    LogPerson out;
    out.userId = name("userId", reader);
    out.email = address("email", reader);
    out.x25519 = data("x25519", reader, 32);
    out.ed25519 = data("ed25519", reader, 32);
    return out;
}

KeyPendingOp keyPending(ObjectReader& reader) {
    KeyPendingOp out;
    for (const auto& element : list("recipients", reader)) {
        const auto* recipient = element.asString();
        // The limits of name, repeated because array elements have no key to look up.
        if (!recipient || recipient->empty() || recipient->size() > 128) refuse();
        out.recipients.push_back(*recipient);
    }
    // The order is strict, so this also refuses a recipient listed twice.
    if (!isSorted(out.recipients)) refuse();
    out.version = integer("version", reader, 1);
    out.hash = data("hash", reader, 32);
    out.pendingId = data("pendingId", reader, 16);
    return out;
}

std::string name(std::string_view key, ObjectReader& reader) { return string(key, reader, 128, true); }

std::string address(std::string_view key, ObjectReader& reader) { return string(key, reader, 1024, true); }

// The returned reference points into the parsed JSON and lives only as long as that does.
const JSONValue::Array& list(std::string_view key, ObjectReader& reader) {
    const auto* elements = value(key, reader).asArray();
    if (!elements || elements->empty() || elements->size() > maxListCount) refuse();
    return *elements;
}

bool isSorted(std::span<const std::string> strings) {
    // Starting at 1 keeps an empty span out of the loop without computing size() - 1, which would
    // wrap.
    for (std::size_t i = 1; i < strings.size(); ++i)
        if (!JCS::keyLess(strings[i - 1], strings[i])) return false;
    return true;
}

bool isLowerHex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Empty text passes, so a caller that needs a digit must check the length too.
bool isDigits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

Stored decode(const LogObject& object) {
    auto decoded = object.decoded();
    if (!decoded) throw LogError(LogError::Case::encoding);
    try {
        // Parsing comes before the moves below, which take the bytes away from decoded.
        auto json = JCS::parseCanonical(decoded->first);
        return {std::move(decoded->first), std::move(decoded->second), std::move(json)};
    } catch (const JCSError&) {
        throw LogError(LogError::Case::encoding);
    }
}

}  // namespace tarnu::LogJSON
