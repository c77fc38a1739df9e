/*
 * Computes which bytes a partial fetch asks for and decides whether an answer's head may be taken
 * for them. fetchWindow turns a read into an aligned window, and rangeHeader writes that window as
 * the request's range. When the answer comes, checkRangeHead compares its validator with the kept
 * one first and then holds status, range and length against the same window. The functions share
 * no state and report malformed numbers or headers through an empty optional or a bad verdict.
 */
#include "FileProviderExtension/FetchWindow.h"

#include <fmt/format.h>

#include <charconv>

namespace tarnu {

namespace {

// Takes the text as a whole or not at all: "12a" fails because parsing stops at the letter, and
// "-5" parses but is refused as negative.
std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<FetchWindow> fetchWindow(std::int64_t location, std::int64_t length, std::int64_t alignment,
                                       std::int64_t size) {
    if (location < 0 || length < 0 || size < 0) return std::nullopt;
    const std::int64_t a = alignment >= 2 ? alignment : 1;
    // For location 5000000, length 100000 and alignment 4096, this gives 1220 * 4096 = 4997120.
    const std::int64_t s = location / a * a;
    std::int64_t ownEnd = 0, minimumEnd = 0, padded = 0;
    if (__builtin_add_overflow(location, length, &ownEnd) ||
        __builtin_add_overflow(s, FetchWindow::minimum, &minimumEnd))
        return std::nullopt;
    // Adding a - 1 before the division rounds up. In the same example the own end is 5100000 and
    // the minimum end 9191424; the later one is already a multiple of 4096 and becomes the end.
    if (__builtin_add_overflow(std::max(ownEnd, minimumEnd), a - 1, &padded)) return std::nullopt;
    std::int64_t e = padded / a * a;
    // Cut after rounding, so the last window of a file may end off the alignment.
    if (size < e) e = size;
    if (e <= s) return std::nullopt;
    return FetchWindow{s, e};
}

std::string rangeHeader(const FetchWindow& window) { return fmt::format("bytes={}-{}", window.start, window.end - 1); }

std::string partialRequestLine(std::int64_t location, std::int64_t length, std::int64_t alignment,
                               const FetchWindow& window) {
    return fmt::format("partial request loc={} len={} align={} \u2192 GET {}-{} ({} bytes)", location, length,
                       alignment, window.start, window.end - 1, window.length());
}

// Fills exactly one of the two fields, the tag before the date. ifRange and checkRangeHead rely on
// this to know which header the version goes by.
std::optional<Validator> validatorOf(const HTTPHeaders& headers) {
    Validator validator;
    if (auto etag = headerValue(headers, "ETag"); etag && !etag->empty() && !etag->starts_with("W/"))
        validator.etag = *etag;
    else if (auto modified = headerValue(headers, "Last-Modified"); modified && !modified->empty())
        validator.lastModified = *modified;
    else
        return std::nullopt;
    return validator;
}

std::optional<std::pair<std::int64_t, std::int64_t>> contentRange(std::string_view value) {
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto first = number(value.substr(0, dash));
    auto last = number(value.substr(dash + 1, slash - dash - 1));
    const auto total = value.substr(slash + 1);
    // The total must be a number or "*", but its value is not handed back or compared with the
    // file's size.
    if (!first || !last || *last < *first || (total != "*" && !number(total))) return std::nullopt;
    return std::pair{*first, *last};
}

RangeVerdict checkRangeHead(const FetchWindow& window, int status, const HTTPHeaders& headers,
                            const std::optional<Validator>& kept) {
    if (kept) {
        // Compared only with what the kept version was known by: an answer
        // without that validator was judged by If-Range at the server.
        if (!kept->etag.empty()) {
            if (auto etag = headerValue(headers, "ETag"); etag && *etag != kept->etag) return RangeVerdict::changed;
        } else if (auto modified = headerValue(headers, "Last-Modified"); modified && *modified != kept->lastModified) {
            return RangeVerdict::changed;
        }
    }
    if (status == 206) {
        auto range = headerValue(headers, "Content-Range");
        auto parsed = range ? contentRange(*range) : std::nullopt;
        if (parsed && parsed->first == window.start && parsed->second == window.end - 1) return RangeVerdict::accept;
        return RangeVerdict::badResponse;
    }
    // A server may ignore Range and send everything. That serves a window from 0 when the file is
    // no longer than the window: 10000 announced bytes fit the window [0, 10000), while 50000000
    // do not fit [0, 4194304).
    if (status == 200 && window.start == 0) {
        auto announced = headerValue(headers, "Content-Length");
        // Without an announced length the head cannot tell; the fetcher's byte count then settles
        // it.
        if (!announced) return RangeVerdict::accept;
        auto length = number(*announced);
        return length && *length == window.length() ? RangeVerdict::accept : RangeVerdict::badResponse;
    }
    return RangeVerdict::badResponse;
}

}  // namespace tarnu
