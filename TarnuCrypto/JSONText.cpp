/*
 * Checks text for well-formed UTF-8 and writes it as quoted JSON strings. isValidUTF8 decodes each
 * sequence to its scalar and judges the value, while appendQuoted looks at single bytes without
 * decoding. That works because the characters JSON must escape are ASCII and the bytes of a longer
 * sequence are 0x80 or above. Neither function keeps state between calls.
 */
#include "TarnuCrypto/JSONText.h"

#include <cstdint>

namespace tarnu::JSONText {

bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<std::uint8_t>(text[i]);
        std::size_t length;
        std::uint32_t scalar, minimum;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2, scalar = byte & 0x1F, minimum = 0x80;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3, scalar = byte & 0x0F, minimum = 0x800;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4, scalar = byte & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // i is below size() here, so the subtraction cannot wrap, and the loop below stays inside
        // the text.
        if (text.size() - i < length) return false;
        for (std::size_t j = 1; j < length; ++j) {
            auto next = static_cast<std::uint8_t>(text[i + j]);
            if ((next & 0xC0) != 0x80) return false;
            scalar = scalar << 6 | (next & 0x3F);
        }
        // ED A0 80 builds up 0x0D, 0x360 and then 0xD800, a surrogate, so it is refused. E0 80 80
        // gives 0, which is below 0x800 and so overlong.
        if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

void appendQuoted(std::string& out, std::string_view text, Slash slash) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Bytes that need no escape are appended in runs: catalogues write tens
    // of megabytes of text through here.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        auto byte = static_cast<std::uint8_t>(c);
        // The comparison with 0x20 uses the unsigned byte: where char is signed, 0xC3 would be
        // negative and would be escaped as a control character.
        if (byte >= 0x20 && c != '"' && c != '\\' && (c != '/' || slash == Slash::plain)) continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0x0F]);
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out.push_back('"');
}

}  // namespace tarnu::JSONText
