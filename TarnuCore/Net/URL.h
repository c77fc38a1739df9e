#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

// The pieces of an absolute http(s) URL, as written (nothing decoded).
struct URLParts {
    std::string scheme;                // lower case
    std::string host;                  // as written; IPv6 literals keep their brackets
    std::optional<int> port;           // only when the URL names one
    std::string path;                  // percent-encoded, may be empty
    std::optional<std::string> query;  // without "?", absent when there is no "?"
    bool operator==(const URLParts&) const = default;
};

// Nothing when the text is not "scheme://host[:port][/path][?query][#fragment]"
// with a non-empty host and a port from 1 to 65535 (user info is refused).
std::optional<URLParts> parseURL(std::string_view url);

// Whether a URL's host (as parseURL gives it) is this computer: "localhost",
// "[::1]" or 127.0.0.0/8 written as four decimal parts; case does not matter.
bool isLoopbackHost(std::string host);

// "%XY" sequences become their byte; malformed ones are kept as they are.
std::string percentDecode(std::string_view text);

}  // namespace tarnu
