/*
 * Turns invite link text into an identifier with an optional key, and writes such a pair back as a
 * link. Pasted text is trimmed by parseText and handed to parse, which takes the path from the URL
 * parser but cuts the fragment out of the raw text itself. Reading and writing hold the identifier
 * to the same pattern and throw TeamError::badLink when it does not fit.
 */
#include "TarnuCore/Teams/TeamInviteLink.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "TarnuCore/Net/URL.h"
#include "TarnuCore/Teams/TeamError.h"

namespace tarnu {

namespace {

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return text;
}

// The path's names in order, each with its percent escapes decoded; the
// slashes between them (repeated ones included) and at either end are not
// names.
std::vector<std::string> pathNames(std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // For "/i/abc" the pieces are an empty one, "i" and "abc". After the last piece start becomes
    // size + 1, which ends the loop, for an empty path too.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Splitting comes before decoding, so an escaped slash (%2F) stays inside one name instead
        // of making two.
        if (end > start) names.push_back(percentDecode(path.substr(start, end - start)));
        start = end + 1;
    }
    return names;
}

bool trimmedAway(UChar32 c) { return u_isUWhiteSpace(c) || c == '<' || c == '>' || c == '"' || c == '\''; }

}  // namespace

bool TeamInviteLink::isValidId(std::string_view id) {
    return id.size() == idLength && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

TeamInviteLink TeamInviteLink::parse(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts) throw TeamError::badLink();
    const auto names = pathNames(parts->path);

    const std::string* id = nullptr;
    if (parts->scheme == "tarnu") {
        if (lowercased(parts->host) == "join" && names.size() == 1) id = &names[0];
    } else if (parts->scheme == "https" || parts->scheme == "http") {
        // Any host: the link is only read here, never fetched.
        if (names.size() == 2 && names[0] == "i") id = &names[1];
    }
    if (!id || !isValidId(*id)) throw TeamError::badLink();

    TeamInviteLink link{*id, std::nullopt};
    // A bare "#" at the end has an empty fragment and reads like a link without one: the key stays
    // unset.
    if (auto hash = url.find('#'); hash != std::string_view::npos) {
        const std::string fragment = percentDecode(url.substr(hash + 1));
        if (!fragment.empty()) {
            link.key = InviteKey::fromFragment(fragment);
            // A damaged secret never reads as an e-mailed invite's link.
            if (!link.key) throw TeamError::badLink();
        }
    }
    return link;
}

TeamInviteLink TeamInviteLink::parseText(std::string_view text) {
    std::int32_t start = 0, end = std::int32_t(text.size());
    while (start < end) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(text.data(), next, end, c);
        // U8_NEXT gives a negative c for malformed UTF-8. Trimming stops there, so the bad byte
        // stays in the text that parse judges.
        if (c < 0 || !trimmedAway(c)) break;
        start = next;
    }
    while (end > start) {
        std::int32_t before = end;
        UChar32 c;
        // U8_PREV moves before back to the first byte of the character, so a multi-byte space is
        // dropped whole; start is the lower bound.
        U8_PREV(text.data(), start, before, c);
        if (c < 0 || !trimmedAway(c)) break;
        end = before;
    }
    return parse(text.substr(std::size_t(start), std::size_t(end - start)));
}

std::string TeamInviteLink::appURL() const {
    if (!isValidId(id)) throw TeamError::badLink();
    std::string url = "tarnu://join/" + id;
    if (key) url += "#" + key->fragment();
    return url;
}

}  // namespace tarnu
