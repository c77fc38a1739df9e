// A team log entry as the service stores it: the object's text, its entry
// decoded and parsed as canonical JSON, then read. A refusal is a LogError
// and nothing else (encoding before the reader, schema from it); an entry
// that reads writes back exactly the stored bytes. The input is also parsed
// as the entry's JSON itself, so mutations reach the reader without having
// to keep base64 intact; an entry read from any JSON writes the canonical
// form of that JSON.
#include "TarnuCore/Teams/LogJSON.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

namespace {

void read(const JSONValue& json, const Bytes& canonical) {
    TeamLogEntry entry;
    try {
        entry = TeamLogEntry::fromJSON(json);
    } catch (const LogError& error) {
        fuzz::expect(error.code() == LogError::Case::schema, "the reader refuses with schema alone");
        return;
    }
    fuzz::expect(entry.bytes() == canonical, "an entry read writes back its canonical bytes");
    try {
        fuzz::expect(TeamLogEntry::fromJSON(entry.json()) == entry, "a written entry reads back as itself");
    } catch (const LogError&) {
        fuzz::broken("a written entry reads back as itself");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    try {
        auto object = LogObject::parsing(input);
        try {
            auto stored = LogJSON::decode(object);
            read(stored.json, stored.bytes);
        } catch (const LogError& error) {
            fuzz::expect(error.code() == LogError::Case::encoding, "a stored object is refused as encoding");
        }
    } catch (const JCSError&) {
    }
    try {
        auto json = JCS::parse(input);
        read(json, JCS::encode(json));
    } catch (const JCSError&) {
    }
    return 0;
}
