/*
 * Turns the raw text of a request (target, dates, numbers, ranges, completion XML) into checked
 * values, and builds the XML error answer. Input that does not parse gives an empty optional,
 * except in `resolveRange`, which falls back to the whole object. Targets are split while still
 * percent-encoded and decoded piece by piece, so an encoded separator never splits anything.
 * `parseDecimal` stands under both ranges and part numbers, and `escapeXMLText` under `s3Error`.
 * The functions share no changing state.
 */
#include "ObjectServer/Server/S3Request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "TarnuCore/Net/URL.h"
#include "TarnuCrypto/JSONText.h"

namespace tarnu {

// True for a parameter sent without a value too. Names are compared decoded and case-sensitively.
bool S3Target::has(std::string_view name) const {
    return std::any_of(query.begin(), query.end(), [&](const auto& item) { return item.first == name; });
}

// The first of several equal names wins. "?uploads" gives an empty string, which is not the same
// as nothing.
std::optional<std::string> S3Target::value(std::string_view name) const {
    for (const auto& [itemName, itemValue] : query)
        if (itemName == name) return itemValue;
    return std::nullopt;
}

std::optional<S3Target> parseTarget(std::string_view target) {
    // The limit counts the bytes as sent, before decoding shortens them.
    if (target.empty() || target.front() != '/' || target.size() > S3Limits::maxTargetBytes ||
        target.find('#') != std::string_view::npos)
        return std::nullopt;
    S3Target parsed;
    std::string_view path = target;
    if (auto mark = target.find('?'); mark != std::string_view::npos) {
        path = target.substr(0, mark);
        std::string_view query = target.substr(mark + 1);
        size_t start = 0;
        // "x=1&&y" gives {"x","1"} and {"y",""}: the empty item between the two "&" is skipped.
        while (start < query.size()) {
            size_t end = query.find('&', start);
            if (end == std::string_view::npos) end = query.size();
            std::string_view item = query.substr(start, end - start);
            if (!item.empty()) {
                // Only the first "=" divides, so "a=b=c" has the value "b=c". Without one,
                // `equals` is npos and the whole item becomes the name.
                auto equals = item.find('=');
                parsed.query.emplace_back(
                    percentDecode(item.substr(0, equals)),
                    equals == std::string_view::npos ? std::string() : percentDecode(item.substr(equals + 1)));
            }
            start = end + 1;
        }
    }
    // The bucket is the first segment as sent; the key is everything after
    // the slash that ends it, decoded, "/" and ".." included.
    std::string_view rest = path.substr(1);
    // Looked for before decoding, so a "%2F" in the first segment stays part of the bucket instead
    // of ending it.
    auto slash = rest.find('/');
    parsed.bucket = percentDecode(rest.substr(0, slash));
    if (slash != std::string_view::npos) {
        // Tells "/b" from "/b/": both leave `key` empty, but only the second has the slash.
        parsed.hasKey = true;
        parsed.key = percentDecode(rest.substr(slash + 1));
    }
    return parsed;
}

std::string loggableTarget(std::string_view target) {
    // Without a "?" the find gives npos and the whole target is kept. It stays percent-encoded, as
    // it came.
    std::string out(target.substr(0, target.find('?')));
    if (out.size() > 512) out = out.substr(0, 512) + "...";
    return out;
}

bool isValidBucketName(std::string_view name) {
    if (name.size() < 3 || name.size() > 63) return false;
    // Plain ranges rather than isalnum, so the locale has no say and upper case is refused.
    auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!edge(name.front()) || !edge(name.back())) return false;
    if (name.find("..") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return edge(c) || c == '.' || c == '-'; });
}

bool isValidObjectKey(std::string_view key) {
    return !key.empty() && key.size() <= S3Limits::maxKeyBytes && JSONText::isValidUTF8(key);
}

bool isWritableObjectKey(std::string_view key) {
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
    // negative there and count as below 0x20.
    return isValidObjectKey(key) && std::none_of(key.begin(), key.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
           });
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
    if (text.size() > 64) return std::nullopt;
    // strptime needs a terminated string, which a view does not promise.
    const std::string owned(text);
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        // Cleared for each format, so fields filled by a failed attempt do not leak into the next.
        std::tm utc{};
        const char* end = ::strptime(owned.c_str(), format, &utc);
        // Text left over after the format refuses it. timegm reads the fields as UTC, where mktime
        // would apply the local zone.
        if (end && *end == '\0') return static_cast<std::int64_t>(timegm(&utc));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    // Nineteen nines are below 2^64 (about 1.8e19), so the sum below cannot overflow. Leading
    // zeros count towards the 19.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

RangeAnswer resolveRange(const std::optional<std::string>& header, std::uint64_t size) {
    RangeAnswer whole{RangeAnswer::Kind::whole, 0, size};
    if (!header) return whole;
    std::string_view text = *header;
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (!text.starts_with("bytes=")) return whole;
    text.remove_prefix(6);
    if (text.find(',') != std::string_view::npos) return whole;
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view firstText = text.substr(0, dash), lastText = text.substr(dash + 1);
    // The suffix form asks for the last bytes: "bytes=-500" of 2000 gives offset 1500, length 500;
    // of 200 it gives offset 0, length 200. A bare "bytes=-" has no number and is ignored.
    if (firstText.empty()) {
        auto suffix = parseDecimal(lastText);
        if (!suffix) return whole;
        if (*suffix == 0 || size == 0) return {RangeAnswer::Kind::unsatisfiable, 0, 0};
        std::uint64_t length = std::min(*suffix, size);
        return {RangeAnswer::Kind::partial, size - length, length};
    }
    auto first = parseDecimal(firstText);
    if (!first) return whole;
    std::optional<std::uint64_t> last;
    if (!lastText.empty()) {
        last = parseDecimal(lastText);
        // A backward range such as "bytes=9-5" is malformed, not unsatisfiable, so the whole
        // object is sent.
        if (!last || *last < *first) return whole;
    }
    // Also catches every range of an empty object, so `size - 1` below cannot wrap.
    if (*first >= size) return {RangeAnswer::Kind::unsatisfiable, 0, 0};
    // `end` is inclusive, hence the + 1 in the length: "bytes=10-99" of 50 bytes ends at 49 and
    // has length 40.
    std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
    return {RangeAnswer::Kind::partial, *first, end - *first + 1};
}

namespace {

// One pass, with its output never read again: "&amp;lt;" becomes "&lt;", not "<".
std::string unescapeXML(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        static const std::pair<std::string_view, char> entities[] = {{"&amp;", '&'},  {"&lt;", '<'},    {"&gt;", '>'},
                                                                     {"&quot;", '"'}, {"&apos;", '\''}, {"&#34;", '"'}};
        bool matched = false;
        for (const auto& [entity, c] : entities) {
            if (text.substr(i).starts_with(entity)) {
                out.push_back(c);
                // One less than the entity's length, since the loop's ++i takes the last
                // character.
                i += entity.size() - 1;
                matched = true;
                break;
            }
        }
        // An entity not in the table stays as written: the "&" goes out here and the rest follows
        // as ordinary text.
        if (!matched) out.push_back('&');
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The text of the one <name>...</name> inside `element`.
std::optional<std::string_view> childText(std::string_view element, std::string_view name) {
    // The tag must match exactly, so one with attributes or a blank before ">" is not found.
    std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
    auto start = element.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    auto end = element.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    // A second opening tag after the first element would leave two candidates, so neither is
    // taken.
    if (element.find(open, end) != std::string_view::npos) return std::nullopt;
    return element.substr(start, end - start);
}

}  // namespace

std::optional<std::vector<CompletionPart>> parseCompletionBody(std::string_view xml) {
    if (xml.size() > S3Limits::maxXMLBodyBytes) return std::nullopt;
    // Left without its ">" so that a root carrying an xmlns attribute matches.
    auto root = xml.find("<CompleteMultipartUpload");
    auto rootEnd = xml.rfind("</CompleteMultipartUpload>");
    if (root == std::string_view::npos || rootEnd == std::string_view::npos || rootEnd < root) return std::nullopt;
    std::string_view body = xml.substr(root, rootEnd - root);
    std::vector<CompletionPart> parts;
    size_t at = 0;
    while (true) {
        // The ">" keeps this from matching "<PartNumber>".
        auto start = body.find("<Part>", at);
        if (start == std::string_view::npos) break;
        auto end = body.find("</Part>", start);
        if (end == std::string_view::npos) return std::nullopt;
        // 6 is the length of "<Part>"; the 7 added below is that of "</Part>".
        std::string_view element = body.substr(start + 6, end - start - 6);
        auto number = childText(element, "PartNumber");
        auto etag = childText(element, "ETag");
        if (!number || !etag) return std::nullopt;
        auto value = parseDecimal(trimmed(*number));
        // Bounded before the cast to int below, which therefore cannot cut the number.
        if (!value || *value < 1 || *value > static_cast<std::uint64_t>(S3Limits::maxParts)) return std::nullopt;
        // Caps the count as well as the numbers, since repeated part numbers are not refused here.
        if (parts.size() >= static_cast<size_t>(S3Limits::maxParts)) return std::nullopt;
        // Trimmed first, then unescaped: "&quot;abc&quot;" becomes "abc" with its quotes.
        parts.push_back({static_cast<int>(*value), unescapeXML(trimmed(*etag))});
        at = end + 7;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

std::string escapeXMLText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // A newline becomes "&#xA;". Bytes from 0x80 up pass unchanged, which keeps UTF-8
                // whole; the cast stops them from counting as negative.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += fmt::format("&#x{:X};", static_cast<unsigned>(static_cast<unsigned char>(c)));
                else
                    out.push_back(c);
        }
    }
    return out;
}

S3Response s3Error(int status, std::string_view code, std::string_view message) {
    S3Response response;
    response.status = status;
    response.errorCode = std::string(code);
    response.headers.emplace_back("Content-Type", "application/xml");
    // Code and message are both escaped, so either may hold markup characters without breaking the
    // document.
    response.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + escapeXMLText(code) +
                    "</Code><Message>" + escapeXMLText(message) + "</Message></Error>";
    return response;
}

}  // namespace tarnu
