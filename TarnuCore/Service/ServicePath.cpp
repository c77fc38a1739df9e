/*
 * Turns identifiers and query values into text that can be put into a URL: a byte is either copied
 * or escaped, and both public encoders share one loop, the path encoder first singling out empty
 * and dots-only segments.
 */
#include "TarnuCore/Service/ServicePath.h"

#include <stdexcept>

namespace tarnu {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    // The high four bits come first: "/" is 0x2F, which gives digits 2 and F, so "%2F".
    out += digits[c >> 4];
    out += digits[c & 0xF];
}

std::string encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

}  // namespace

std::string percentEncodePathSegment(std::string_view segment) {
    if (segment.empty()) throw std::invalid_argument("An empty identifier cannot name a service resource.");
    // True for a run of dots of any length, so ".." becomes "%2E%2E", while "a..b" goes through
    // encode and keeps its dots.
    if (segment.find_first_not_of('.') == std::string_view::npos) {
        std::string out;
        for (unsigned char c : segment) appendEscaped(out, c);
        return out;
    }
    return encode(segment);
}

std::string percentEncodeQueryValue(std::string_view value) { return encode(value); }

}  // namespace tarnu
