#pragma once

// The window of a partial fetch and the checks its answer must pass. A read
// of the file is widened to an aligned window of at least 4 MiB, so a reader
// moving forward is served by few requests; the answer becomes bytes of the
// file only when it is exactly that window of the version already kept.

#include <cstdint>
#include <optional>
#include <string>

#include "TarnuCore/Net/HTTPClient.h"

namespace tarnu {

// The alignment the mounted folder asks with: a page.
inline constexpr std::int64_t readAlignment = 4096;

struct FetchWindow {
    // Inclusive start, exclusive end: byte offsets into the remote file.
    std::int64_t start = 0;
    std::int64_t end = 0;
    // The smallest window there is, counted from the aligned start (4 MiB).
    static constexpr std::int64_t minimum = 4'194'304;

    std::int64_t length() const { return end - start; }
    bool operator==(const FetchWindow&) const = default;
};

// The window for the bytes [location, location + length) with `alignment`
// (below 2 means none) in a file of `size` bytes: the start rounded down,
// the end the later of the request's own end and start + minimum, rounded up
// and cut at the size. Nothing when any number is negative, a step would
// overflow, or the size ends at or before the start (a read past the end):
// such a read gets no request at all.
std::optional<FetchWindow> fetchWindow(std::int64_t location, std::int64_t length, std::int64_t alignment,
                                       std::int64_t size);

// "bytes=<start>-<end - 1>".
std::string rangeHeader(const FetchWindow& window);

// "partial request loc=L len=N align=A → GET s-(e-1) (e-s bytes)", with the
// alignment as it was given.
std::string partialRequestLine(std::int64_t location, std::int64_t length, std::int64_t alignment,
                               const FetchWindow& window);

// What identifies one version of the remote file: its strong entity tag, or
// else its modification date. Sent back as If-Range, so that a server whose
// file changed answers the whole new file instead of a piece of it.
struct Validator {
    std::string etag;
    std::string lastModified;

    std::string ifRange() const { return etag.empty() ? lastModified : etag; }
    bool operator==(const Validator&) const = default;
};

// The validator an answer carries, if any (a weak tag cannot be one).
std::optional<Validator> validatorOf(const HTTPHeaders& headers);

enum class RangeVerdict {
    accept,
    // Not the window: another status, a Content-Range that is not exactly
    // the window, a whole answer where only the start of the file would do.
    badResponse,
    // The answer is of another version than the one kept.
    changed,
};

// The verdict on an answer's head. A 206 must name exactly the window in its
// Content-Range; a 200 is taken only for a window at the start of the file
// whose announced length (if any) is the window's. With a version kept, an
// answer that names another version is `changed`, whatever its status.
RangeVerdict checkRangeHead(const FetchWindow& window, int status, const HTTPHeaders& headers,
                            const std::optional<Validator>& kept);

// The byte range of a "bytes first-last/total" Content-Range value.
std::optional<std::pair<std::int64_t, std::int64_t>> contentRange(std::string_view value);

}  // namespace tarnu
