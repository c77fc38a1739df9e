/*
 * Encodes three bytes at a time into four characters and decodes four characters back into up to
 * three bytes. The strict readers are built on the plain pair: they decode, encode the result
 * again and compare the two texts, and the counted form adds a length check.
 */
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(group >> shift) & 0x3f]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A missing second byte counts as zero. The single byte 0xFF gives sextets 63 and 48 and
        // two padding signs, "/w==".
        std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out.push_back(alphabet[(group >> 18) & 0x3f]);
        out.push_back(alphabet[(group >> 12) & 0x3f]);
        out.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3f] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // Empty text passes this check and gives an empty result, not nothing.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Text that is not empty has at least four characters here, so the index size - 2 is in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool lastGroup = i + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            int value;
            // Only the counted padding skips the lookup. In "A=B=" the padding is 1, so the "=" in
            // second place reaches sextet and the text is refused.
            if (lastGroup && j >= 4 - padding) {
                value = 0;  // the padding itself, checked by position above
            } else {
                value = sextet(c);
                if (value < 0) return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        // Padding shortens the last group only: two signs leave one byte of it, one sign leaves
        // two.
        if (!lastGroup || padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (!lastGroup || padding < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

namespace StrictBase64 {

std::optional<Bytes> decode(std::string_view text) {
    auto bytes = base64Decode(text);
    // Re-encoding refuses non-zero unused bits, which the decoder ignores.
    if (!bytes || base64Encode(*bytes) != text) return std::nullopt;
    return bytes;
}

std::optional<Bytes> decode(std::string_view text, std::size_t count) {
    auto bytes = decode(text);
    if (!bytes || bytes->size() != count) return std::nullopt;
    return bytes;
}

}  // namespace StrictBase64

}  // namespace tarnu
