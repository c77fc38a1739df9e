/*
 * Splits an absolute URL into its pieces, undoes percent escapes and recognises loopback hosts.
 * The parser narrows views of the text from left to right and copies out what it keeps, so a
 * result doesn't refer to the input. It decodes nothing, so percentDecode belongs after the split:
 * a decoded "%3F" or "%2F" would otherwise be taken for a separator. No state is shared between
 * calls.
 */
#include "TarnuCore/Net/URL.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tarnu {

namespace {

// Gives -1 for a character that is no hex digit, which percentDecode uses to tell a malformed
// escape from a real one.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view url) {
    URLParts parts;
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    for (char c : url.substr(0, schemeEnd)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
        parts.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    // The fragment goes first, so that a "/", "?" or "@" inside it can't affect the steps below.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    auto authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // Tested on the authority alone, so an "@" in the path or query is still accepted.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view portText;
    // An IPv6 literal has colons of its own, so the port is looked for only after the closing
    // bracket.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = std::string(authority.substr(0, close + 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets is refused: "fe80::1"
        // leaves ":1" as its port text, which isn't all digits.
        auto colon = authority.find(':');
        parts.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
    }
    if (parts.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        // Five digits at most also keeps std::stoi within the range of int, so it can't throw
        // here.
        if (portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        int port = std::stoi(std::string(portText));
        if (port < 1 || port > 65535) return std::nullopt;
        parts.port = port;
    }
    auto question = rest.find('?');
    parts.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
    return parts;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" becomes "A", while a trailing "%4" is copied
        // as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool isLoopbackHost(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as four decimal parts.
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 0;
    std::size_t start = 0;
    // Running while start equals the size lets a trailing dot produce an empty last part, so
    // "127.0.0.1." is refused.
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        std::string_view part(host.data() + start, end - start);
        // The length and digit tests come before std::stoi, which would throw on an empty or
        // non-numeric part.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        start = end + 1;
    }
    // Short forms such as "127.1" have too few parts and aren't counted as loopback.
    return parts == 4;
}

}  // namespace tarnu
