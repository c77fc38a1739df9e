/*
 * Makes 16-byte identifiers, from random bytes or from a hash of a text, and converts them to and
 * from the dashed text form. Both makers overwrite the version and variant bits; parse accepts
 * whatever bits the text holds.
 */
#include "TarnuCrypto/UUID.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "TarnuCrypto/Digest.h"

namespace tarnu {

UUID UUID::random() {
    UUID id;
    if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1)
        throw std::runtime_error("the random source failed");
    // Byte 6 keeps its low four bits under version 4, and byte 8 its low six under the variant: ff
    // becomes 4f and bf.
    id.bytes[6] = (id.bytes[6] & 0x0f) | 0x40;
    id.bytes[8] = (id.bytes[8] & 0x3f) | 0x80;
    return id;
}

// Equal texts give equal ids, so changing a text or its label changes the id.
UUID UUID::derived(std::string_view text) {
    auto digest = sha256(asBytes(text));
    UUID id;
    std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
    id.bytes[6] = (id.bytes[6] & 0x0f) | 0x50;
    id.bytes[8] = (id.bytes[8] & 0x3f) | 0x80;
    return id;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string hex;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Rejects both a missing dash and a dash out of place, which leaves exactly 32 characters
        // for fromHex to judge.
        if (dash != (text[i] == '-')) return std::nullopt;
        if (!dash) hex.push_back(text[i]);
    }
    auto raw = fromHex(hex);
    if (!raw) return std::nullopt;
    UUID id;
    std::copy(raw->begin(), raw->end(), id.bytes.begin());
    return id;
}

std::string UUID::lowercased() const {
    auto hex = hexLower(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string UUID::uppercased() const {
    auto text = lowercased();
    for (auto& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace tarnu
