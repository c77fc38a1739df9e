#pragma once

// The strict readers with which every log format (team and drive entries,
// head attestations, abandon proposals) takes one parsed JSON object apart.
// With canonical JSON they give every accepted object exactly one byte form:
// no member beyond those a reader asks for, no second spelling of a value.
//
// A reader looks a member up through an ObjectReader, which records every key
// looked up, whether the member then passes or not; an object is complete
// only when every one of its members was read. Each reader returns the value
// or throws LogError schema, never another code and never another exception,
// so a caller reports a failed read as schema whatever the input was.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "TarnuCore/Teams/LogError.h"
#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/LogObject.h"

namespace tarnu::LogJSON {

// The members of one JSON object and which of them were read. It points into
// the value it was made from, which must outlive it.
class ObjectReader {
  public:
    // The member, now recorded as read; null when absent (nothing recorded).
    const JSONValue* take(std::string_view key);
    // Whether the member is there, without recording it: how optional
    // members are looked at before they are read.
    bool has(std::string_view key) const { return members_.contains(key); }
    // Throws schema unless every member was read.
    void requireComplete() const;

  private:
    friend ObjectReader object(const JSONValue& value);
    struct Member {
        const JSONValue* value = nullptr;
        bool read = false;
    };
    std::map<std::string_view, Member, std::less<>> members_;
    std::size_t readCount_ = 0;
};

// Refuses anything but an object, and an object with a key twice (even with
// equal values).
ObjectReader object(const JSONValue& value);
// A reader over a temporary would point into freed memory.
ObjectReader object(JSONValue&& value) = delete;

// The member itself; refuses only when it is absent.
const JSONValue& value(std::string_view key, ObjectReader& reader);
// A JSON integer of at least `min`.
std::int64_t integer(std::string_view key, ObjectReader& reader, std::int64_t min);
// A JSON string of at most `max` UTF-8 bytes, not empty when `nonEmpty`.
std::string string(std::string_view key, ObjectReader& reader, std::size_t max, bool nonEmpty);
// A team identifier: exactly 32 characters "0"-"9", "a"-"f".
std::string id(std::string_view key, ObjectReader& reader);
// A UUID in lower-case 8-4-4-4-12 text form.
std::string uuid(std::string_view key, ObjectReader& reader);
// Canonical standard base64 (padding, no line breaks) of exactly `count` bytes.
Bytes data(std::string_view key, ObjectReader& reader, std::size_t count);
// A nested object of exactly "seq" (at least 1) and "hash" (32 bytes).
LogHead head(std::string_view key, ObjectReader& reader);
// "userId" (a name), "email" (an address), "x25519" and "ed25519" (32 bytes
// each) from this reader; whether they are all of it is the caller's check.
LogPerson person(ObjectReader& reader);
// "recipients" (1 to 1000 names, ascending), "version" (at least 1), "hash"
// (32 bytes) and "pendingId" (16 bytes) from this reader.
KeyPendingOp keyPending(ObjectReader& reader);

// The shorthands of the formats' terms: a name is 1 to 128 bytes, an address
// 1 to 1024; a list is a JSON array of 1 to maxListCount elements.
inline constexpr std::size_t maxListCount = 1000;
std::string name(std::string_view key, ObjectReader& reader);
std::string address(std::string_view key, ObjectReader& reader);
const JSONValue::Array& list(std::string_view key, ObjectReader& reader);

// Each string strictly before the next in JCS::keyLess order (UTF-16 code
// units, the order canonical JSON sorts keys in); equal neighbours are
// unsorted, 0 or 1 strings sorted.
bool isSorted(std::span<const std::string> strings);
// Every UTF-8 byte "0"-"9" or "a"-"f".
bool isLowerHex(std::string_view text);
// Every UTF-8 byte "0"-"9".
bool isDigits(std::string_view text);

// A stored object taken apart before any reader runs: the entry bytes, the
// signature and the canonical JSON of the bytes.
struct Stored {
    Bytes bytes;
    Bytes sig;
    JSONValue json;
};
// Throws encoding when either text is not strict base64, the signature is not
// 64 bytes, or the bytes are not canonical JSON within its limits (an integer
// beyond 2^53 - 1 that a writer put in included).
Stored decode(const LogObject& object);

}  // namespace tarnu::LogJSON
