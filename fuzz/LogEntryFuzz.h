#pragma once

// What the team and drive log entry fuzz programs share: a log entry as the
// service stores it, the object's text, its entry decoded and parsed as
// canonical JSON, then read. A refusal is a LogError and nothing else
// (encoding before the reader, schema from it); an entry that reads writes
// back exactly the stored bytes. The input is also parsed as the entry's JSON
// itself, so mutations reach the reader without having to keep base64
// intact; an entry read from any JSON writes the canonical form of that JSON.

#include "TarnuCore/Teams/LogJSON.h"
#include "fuzz/FuzzSupport.h"

namespace tarnu::fuzz {

template <typename Entry>
void readLogEntry(const JSONValue& json, const Bytes& canonical) {
    Entry entry;
    try {
        entry = Entry::fromJSON(json);
    } catch (const LogError& error) {
        expect(error.code() == LogError::Case::schema, "the reader refuses with schema alone");
        return;
    }
    expect(entry.bytes() == canonical, "an entry read writes back its canonical bytes");
    try {
        expect(Entry::fromJSON(entry.json()) == entry, "a written entry reads back as itself");
    } catch (const LogError&) {
        broken("a written entry reads back as itself");
    }
}

template <typename Entry>
int fuzzLogEntry(const std::uint8_t* data, std::size_t size) {
    auto input = bytes(data, size);
    try {
        auto object = LogObject::parsing(input);
        try {
            auto stored = LogJSON::decode(object);
            readLogEntry<Entry>(stored.json, stored.bytes);
        } catch (const LogError& error) {
            expect(error.code() == LogError::Case::encoding, "a stored object is refused as encoding");
        }
    } catch (const JCSError&) {
    }
    try {
        auto json = JCS::parse(input);
        readLogEntry<Entry>(json, JCS::encode(json));
    } catch (const JCSError&) {
    }
    return 0;
}

}  // namespace tarnu::fuzz
