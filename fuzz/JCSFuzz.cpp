// Canonical JSON from other people: the general parser, the canonical-only
// parser and the value's member access. Whatever parses must encode to bytes
// the canonical parser accepts as the same value, and bytes the canonical
// parser accepts must be exactly the encoding of what it read. Only JCSError
// may be thrown.
#include <algorithm>

#include "TarnuCrypto/JCS.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    try {
        JSONValue value = JCS::parse(input);
        Bytes encoded = JCS::encode(value);
        JSONValue again;
        try {
            again = JCS::parseCanonical(encoded);
        } catch (const JCSError&) {
            fuzz::broken("the encoding of a parsed value is canonical");
        }
        fuzz::expect(again == value, "the canonical encoding reads back as the same value");
        // Parsed objects hold each key once, so a member taken out and put
        // back leaves the same object.
        if (const auto* object = value.asObject()) {
            for (const auto& member : *object) {
                fuzz::expect(value[member.key] == member.value, "a key finds its member");
                JSONValue without = value.removing(member.key);
                fuzz::expect(!without[member.key], "a removed key is gone");
                fuzz::expect(without.setting(member.key, member.value) == value, "a member put back restores");
            }
        }
    } catch (const JCSError&) {
    }
    try {
        JSONValue value = JCS::parseCanonical(input);
        Bytes encoded = JCS::encode(value);
        fuzz::expect(ByteView(encoded).size() == size && std::equal(encoded.begin(), encoded.end(), data),
                     "canonical input is its own encoding");
    } catch (const JCSError&) {
    }
    return 0;
}
