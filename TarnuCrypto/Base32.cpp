/*
 * Passes bits through a small integer buffer, eight in and five out when encoding, five in and
 * eight out when decoding.
 */
#include "TarnuCrypto/Base32.h"

namespace tarnu {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHJKMNPQRSTVWXYZ0123456789";

}  // namespace

std::string base32Encode(ByteView bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int pending = 0;
    for (auto byte : bytes) {
        buffer = (buffer << 8) | byte;
        pending += 8;
        while (pending >= 5) {
            pending -= 5;
            out.push_back(alphabet[(buffer >> pending) & 0x1f]);
        }
        // Clears the bits already written; at most four stay pending.
        buffer &= (1u << pending) - 1;
    }
    // For the single byte 0xFF the loop writes index 31, then the three bits left, 111, become
    // 11100, index 28, giving "96".
    if (pending > 0) out.push_back(alphabet[(buffer << (5 - pending)) & 0x1f]);
    return out;
}

std::optional<Bytes> base32Decode(std::string_view text) {
    Bytes out;
    std::uint32_t buffer = 0;
    int pending = 0;
    for (char c : text) {
        auto index = alphabet.find(c);
        if (index == std::string_view::npos) return std::nullopt;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(index);
        pending += 5;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> pending));
        }
        buffer &= (1u << pending) - 1;
    }
    return out;
}

}  // namespace tarnu
