#pragma once

// The request side of the S3 subset the object server speaks: one request as
// it arrived (method, raw target, headers), the parsed target, byte ranges,
// the multipart completion body, and the answer the front sends. Nothing
// here knows the HTTP library, so tests and the fuzz program drive it
// directly. Every size read from outside is bounded by `S3Limits`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

struct S3Limits {
    static constexpr std::size_t maxTargetBytes = 8192;
    static constexpr std::size_t maxKeyBytes = 1024;
    static constexpr std::size_t maxXMLBodyBytes = 1 << 20;
    static constexpr std::size_t maxContentTypeBytes = 256;
    static constexpr int maxParts = 10000;
    // Every part but the last is at least this large.
    static constexpr std::uint64_t minPartBytes = 5ull << 20;
    static constexpr std::uint64_t maxPartBytes = 5ull << 30;
    static constexpr std::uint64_t maxPutBytes = 5ull << 30;
    static constexpr int maxListKeys = 1000;
};

struct S3Request {
    std::string method;
    std::string target;  // as sent: "/bucket/key?query", percent-encoded
    HTTPHeaders headers;
    std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
};

// The decoded target of a path-style request.
struct S3Target {
    std::string bucket;                                      // empty for "/"
    std::string key;                                         // empty for a bucket request
    bool hasKey = false;                                     // "/bucket/" names an empty key, which is refused
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order

    bool has(std::string_view name) const;
    std::optional<std::string> value(std::string_view name) const;
};

// Nothing when the target is not "/..." or is longer than the limit, or holds
// a "#": a fragment is not part of what a client signs, so nothing after one
// may be acted on.
std::optional<S3Target> parseTarget(std::string_view target);

// The target with its query cut off: what a log line may show (a presigned
// query carries a signature and the key id).
std::string loggableTarget(std::string_view target);

// S3's bucket rule: 3 to 63 of a-z, 0-9, '.', '-'; starts and ends with a
// letter or digit; no "..".
bool isValidBucketName(std::string_view name);
// 1 to 1024 bytes of well-formed UTF-8.
bool isValidObjectKey(std::string_view key);
// A key a new object may take: valid, and without control characters, which
// no XML listing can carry.
bool isWritableObjectKey(std::string_view key);

// An HTTP date (IMF-fixdate, RFC 850 or asctime form) in seconds since
// 1970; nothing for any other text.
std::optional<std::int64_t> parseHTTPDate(std::string_view text);

// What a Range header asks of an object of `size` bytes. Only one
// "bytes=first-last", "bytes=first-" or "bytes=-suffix" is honoured; any
// other form is ignored (the whole object is sent), as HTTP allows.
struct RangeAnswer {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::whole;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
RangeAnswer resolveRange(const std::optional<std::string>& header, std::uint64_t size);

// The decimal number of a Content-Length or similar header; nothing unless
// it is all digits and fits.
std::optional<std::uint64_t> parseDecimal(std::string_view text);

struct CompletionPart {
    int partNumber = 0;
    std::string etag;  // as sent, quotes included
    bool operator==(const CompletionPart&) const = default;
};
// The parts of a CompleteMultipartUpload body, in the order sent. Nothing
// for a body that is not one (or names more than S3Limits::maxParts parts,
// or a part number outside 1...10000).
std::optional<std::vector<CompletionPart>> parseCompletionBody(std::string_view xml);

// XML text: markup characters as entities and control characters as
// character references.
std::string escapeXMLText(std::string_view text);

// One answer. A file answer sends `length` bytes of the open descriptor from
// `offset` (the front owns and closes it); otherwise `body`.
struct S3Response {
    int status = 200;
    HTTPHeaders headers;
    std::string body;
    UniqueFd file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // An answer read from several files in turn (an object kept as its
    // parts), in place of `file`.
    struct Span {
        UniqueFd file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    std::vector<Span> spans;
    std::string errorCode;  // S3's code of an error answer, for the log
    std::string cause;      // what failed, for the log only (never a key or a query)
};

// S3's XML error document as an answer.
S3Response s3Error(int status, std::string_view code, std::string_view message);

}  // namespace tarnu
