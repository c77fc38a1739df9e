/*
 * Answers S3 requests from a store kept in a folder, in two steps. begin parses the target, checks
 * the signature and lets dispatch pick the operation, which gives back an Exchange: a ready
 * answer, or one that still needs the body. The body then goes through receive, and finish makes
 * the response. XML bodies are gathered in memory; object and part bytes go to a pending write
 * that is committed after its length and hashes agree. Whatever the second step needs is copied
 * into closures, because the request is gone by then. handle runs both steps for a body already in
 * memory.
 */
#include "ObjectServer/Server/ObjectService.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <variant>

#include "ObjectServer/Server/PayloadChecksum.h"
#include "TarnuCore/ObjectStore/SigV4.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/JSONText.h"

namespace tarnu {

namespace {

using Status = ObjectFolder::Status;

constexpr std::string_view xmlns = "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
// S3's limit on x-amz-meta-* names and values together.
constexpr std::size_t maxUserMetadataBytes = 2048;

// Uses gmtime_r with a local tm, so concurrent requests share no static buffer. For example, 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT". Day and month names come from the C locale set for the
// process; HTTP expects the English ones.
std::string httpDate(std::int64_t seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// The XML listings want this form instead of the HTTP one. Times are whole seconds here, so the
// milliseconds are a fixed ".000": 0 gives "1970-01-01T00:00:00.000Z".
std::string isoDate(std::int64_t seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char holding a byte above 0x7f can be.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

S3Response notImplemented() {
    return s3Error(501, "NotImplemented",
                   "A header or query you provided implies functionality that is not implemented.");
}

// Callers test for Status::ok first. An ok passed in by mistake leaves the switch and ends as the
// 500 below, as does a value the switch does not list. With no default label, the compiler can
// warn when a new Status is added and not handled.
S3Response statusError(Status status) {
    switch (status) {
        case Status::ok:
            break;
        case Status::noSuchBucket:
            return s3Error(404, "NoSuchBucket", "The specified bucket does not exist.");
        case Status::noSuchKey:
            return s3Error(404, "NoSuchKey", "The specified key does not exist.");
        case Status::noSuchUpload:
            return s3Error(404, "NoSuchUpload", "The specified multipart upload does not exist.");
        case Status::preconditionFailed:
            return s3Error(412, "PreconditionFailed", "At least one of the preconditions you specified did not hold.");
        case Status::invalidPart:
            return s3Error(400, "InvalidPart", "One or more of the specified parts could not be found.");
        case Status::invalidPartOrder:
            return s3Error(400, "InvalidPartOrder", "The list of parts was not in ascending order.");
        case Status::badDigest:
            return s3Error(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
        case Status::entityTooSmall:
            return s3Error(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed size.");
        case Status::metadataTooLarge:
            return s3Error(400, "MetadataTooLarge", "Your metadata headers exceed the maximum allowed metadata size.");
    }
    return s3Error(500, "InternalError", "We encountered an internal error. Please try again.");
}

// Takes the XML without its declaration, which is put in front here. The status stays at
// S3Response's default.
S3Response xmlAnswer(std::string body) {
    S3Response response;
    response.headers.emplace_back("Content-Type", "application/xml");
    response.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body;
    return response;
}

// A header value the store may keep and send back: UTF-8 without control
// characters (a CR or LF would end the header it is sent in).
bool isSafeHeaderValue(std::string_view value) {
    // The limit is in bytes, not characters. Tab is the one control character let through, and
    // 0x7f is refused along with those below 0x20. Bytes of 0x80 and above are left to the UTF-8
    // test.
    return value.size() <= 8192 && JSONText::isValidUTF8(value) && std::none_of(value.begin(), value.end(), [](char c) {
               auto byte = static_cast<unsigned char>(c);
               return (byte < 0x20 && byte != '\t') || byte == 0x7f;
           });
}

// The operations the store offers. Anything else is answered 501 (or 405
// for a method S3 does not have) and does nothing.
enum class Operation {
    listBuckets,
    createBucket,
    headBucket,
    listObjects,
    getObject,
    headObject,
    putObject,
    deleteObject,
    createUpload,
    uploadPart,
    completeUpload,
    abortUpload,
    listParts,
};

// What the request's path names: nothing, a bucket, or a bucket and a key. operationOf works it
// out from the parsed target, and a Shape matches at one level only.
enum class Level { service, bucket, object };

constexpr std::string_view responseOverrides[] = {
    "response-content-type",  "response-content-language",    "response-expires",
    "response-cache-control", "response-content-disposition", "response-content-encoding"};

struct Shape {
    Operation operation;
    std::string_view method;
    Level level;
    std::string_view selector;  // the query item that names the operation; empty for the plain request
    // Further query items the operation understands, besides the selector and the signing items.
    // One that is not listed makes the request unsupported instead of being silently ignored.
    std::vector<std::string_view> allowed;
};

// Matched in order: an operation a sub-resource selects before the plain
// request on the same resource.
const std::vector<Shape>& shapes() {
    // Built once, on first use; C++ makes that initialization thread-safe. The string views point
    // at literals and at the constexpr array above, so they stay valid for the life of the
    // program.
    static const std::vector<Shape> table = [] {
        // GET and HEAD of an object share one list, so a HEAD accepts the same response overrides
        // as the GET it stands for.
        std::vector<std::string_view> reading(std::begin(responseOverrides), std::end(responseOverrides));
        return std::vector<Shape>{
            {Operation::listBuckets, "GET", Level::service, "", {}},
            {Operation::listObjects,
             "GET",
             Level::bucket,
             "list-type",
             {"prefix", "delimiter", "max-keys", "continuation-token", "start-after", "encoding-type", "fetch-owner"}},
            {Operation::createBucket, "PUT", Level::bucket, "", {}},
            {Operation::headBucket, "HEAD", Level::bucket, "", {}},
            {Operation::listParts, "GET", Level::object, "uploadId", {"max-parts", "part-number-marker"}},
            {Operation::getObject, "GET", Level::object, "", reading},
            {Operation::headObject, "HEAD", Level::object, "", reading},
            {Operation::uploadPart, "PUT", Level::object, "uploadId", {"partNumber"}},
            {Operation::putObject, "PUT", Level::object, "", {}},
            {Operation::createUpload, "POST", Level::object, "uploads", {}},
            {Operation::completeUpload, "POST", Level::object, "uploadId", {}},
            {Operation::abortUpload, "DELETE", Level::object, "uploadId", {}},
            {Operation::deleteObject, "DELETE", Level::object, "", {}},
        };
    }();
    return table;
}

// Query items every request may carry: a presigned link's fields, and the
// operation's name some SDKs add.
bool isSigningItem(std::string_view name) {
    return name == "X-Amz-Algorithm" || name == "X-Amz-Credential" || name == "X-Amz-Date" || name == "X-Amz-Expires" ||
           name == "X-Amz-SignedHeaders" || name == "X-Amz-Signature" || name == "x-id";
}

// Finds the first shape with the right method, level and selector whose query items are all known.
// GET on a key with uploadId and max-parts gives listParts; the same with uploadId and prefix
// gives nothing, because the selector has already settled the operation. GET on a bucket without
// list-type matches no shape either.
std::optional<Operation> operationOf(std::string_view method, const S3Target& target) {
    // A key decides first. Without one, an empty bucket name means the request addresses the
    // service itself.
    Level level = target.hasKey ? Level::object : target.bucket.empty() ? Level::service : Level::bucket;
    for (const Shape& shape : shapes()) {
        if (shape.method != method || shape.level != level) continue;
        if (!shape.selector.empty() && !target.has(shape.selector)) continue;
        bool fits = std::all_of(target.query.begin(), target.query.end(), [&](const auto& item) {
            const std::string& name = item.first;
            return isSigningItem(name) || name == shape.selector ||
                   std::find(shape.allowed.begin(), shape.allowed.end(), name) != shape.allowed.end();
        });
        if (fits) return shape.operation;
        // A sub-resource named alongside this one is not something the store offers.
        if (!shape.selector.empty()) return std::nullopt;
    }
    // Empty means the store has no such operation; dispatch turns it into 501 or 405 depending on
    // the method.
    return std::nullopt;
}

// The operations that set an object's metadata. uploadPart and completeUpload are left out because
// the metadata was given when the upload was created. This also decides in dispatch which requests
// must pass the stricter key check.
bool isWrite(Operation operation) { return operation == Operation::putObject || operation == Operation::createUpload; }

// Headers that ask for something the store does not do. `allowed` is the
// one value that asks for nothing more than the store does anyway.
struct Unoffered {
    // Must be written in lower case, since refusesHeaders compares it with the lowered header
    // name.
    std::string_view name;
    bool isPrefix;
    std::string_view allowed;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    bool (*applies)(Operation);
};

// The order of rows does not matter: a header is refused as soon as one row that applies to the
// operation refuses it, and no row can overrule another.
const Unoffered unoffered[] = {
    {"x-amz-tagging", false, "", isWrite},
    {"x-amz-object-lock-", true, "", isWrite},
    {"x-amz-website-redirect-location", false, "", isWrite},
    {"x-amz-server-side-encryption", true, "", [](Operation) { return true; }},
    {"x-amz-grant-", true, "", [](Operation op) { return isWrite(op) || op == Operation::createBucket; }},
    {"x-amz-acl", false, "private", [](Operation op) { return isWrite(op) || op == Operation::createBucket; }},
    {"x-amz-storage-class", false, "STANDARD", isWrite},
    {"x-amz-write-offset-bytes", false, "", isWrite},
    {"x-amz-copy-source", true, "",
     [](Operation op) { return op == Operation::putObject || op == Operation::uploadPart; }},
    {"x-amz-bucket-object-lock-enabled", false, "false", [](Operation op) { return op == Operation::createBucket; }},
    // Whole-object checksums of multipart uploads are not kept.
    {"x-amz-checksum-algorithm", false, "", [](Operation op) { return op == Operation::createUpload; }},
    {"x-amz-checksum-type", false, "", [](Operation op) { return op == Operation::createUpload; }},
    {"x-amz-checksum-", true, "",
     [](Operation op) { return op == Operation::completeUpload || op == Operation::createUpload; }},
    {"x-amz-trailer", false, "", [](Operation) { return true; }},
    {"if-none-match", false, "", [](Operation op) { return op == Operation::deleteObject; }},
    {"x-amz-if-match-", true, "", [](Operation op) { return op == Operation::deleteObject; }},
};

// Header names are compared without regard to case, values exactly. On a PUT,
// "x-amz-storage-class: STANDARD" passes and any other class is refused. A rule with an empty
// `allowed` refuses the header whatever its value, even an empty one. Refusing tells the client
// that its wish was not met, where ignoring the header would hide it.
bool refusesHeaders(Operation operation, const S3Request& request) {
    for (const auto& [name, value] : request.headers) {
        const std::string lowered = lower(name);
        for (const Unoffered& rule : unoffered) {
            if (!rule.applies(operation)) continue;
            bool named = rule.isPrefix ? std::string_view(lowered).starts_with(rule.name) : lowered == rule.name;
            if (named && (rule.allowed.empty() || value != rule.allowed)) return true;
        }
    }
    return false;
}

// The headers a writer gives that the object keeps and sends back.
constexpr std::string_view storedHeaders[] = {"Cache-Control", "Content-Disposition", "Content-Encoding",
                                              "Content-Language", "Expires"};

// What a PUT or a new upload asks the object to keep; an error answer when
// a value cannot be kept.
std::variant<ObjectMeta, S3Response> describedBy(const S3Request& request) {
    ObjectMeta described;
    // Stays in place when the request has no Content-Type or an empty one.
    described.contentType = "binary/octet-stream";
    if (auto type = request.header("Content-Type"); type && !type->empty()) {
        if (type->size() > S3Limits::maxContentTypeBytes || !isSafeHeaderValue(*type))
            return s3Error(400, "InvalidArgument", "The Content-Type is not valid.");
        described.contentType = *type;
    }
    // Each header is stored under the spelling in the table, not the sender's, so answers look the
    // same whatever case the client used. Content-Type is not in the table because ObjectMeta has
    // its own field for it.
    for (std::string_view name : storedHeaders) {
        auto value = request.header(name);
        if (!value) continue;
        if (!isSafeHeaderValue(*value))
            return s3Error(400, "InvalidArgument", fmt::format("The {} header is not valid.", name));
        described.headers.emplace_back(std::string(name), *value);
    }
    std::size_t metadataBytes = 0;
    for (const auto& [name, value] : request.headers) {
        std::string lowered = lower(name);
        if (!lowered.starts_with("x-amz-meta-")) continue;
        // 11 is the length of "x-amz-meta-", so a name of exactly that size has nothing after the
        // prefix and is refused.
        if (lowered.size() == 11 || !isSafeHeaderValue(value))
            return s3Error(400, "InvalidArgument", "A metadata header is not valid.");
        // The prefix does not count towards the limit: "x-amz-meta-color: red" adds 5 + 3 = 8
        // bytes.
        metadataBytes += lowered.size() - 11 + value.size();
        // Names are kept in lower case, so headers that differ only in case are one entry. Their
        // values are joined in the order they came: "a" and then "b" become "a,b".
        auto same = std::find_if(described.headers.begin(), described.headers.end(),
                                 [&](const auto& header) { return header.first == lowered; });
        if (same != described.headers.end())
            same->second += "," + value;
        else
            described.headers.emplace_back(std::move(lowered), value);
    }
    if (metadataBytes > maxUserMetadataBytes) return statusError(Status::metadataTooLarge);
    // With the longest tag and size it can get, it must fit its header.
    ObjectMeta widest = described;
    // The tag, size, time and checksum are not known until the body has arrived, so wide fillers
    // take their place for the test. Without this, an upload could be accepted and then fail at
    // commit because its description no longer fits. The fillers stay in the copy; `described` is
    // returned without them.
    widest.etag = "\"" + std::string(32, '0') + "-10000\"";
    widest.size = ~0ull;
    widest.mtime = 99999999999;
    widest.checksum.emplace("x-amz-checksum-crc64nvme", std::string(44, '0'));
    if (!ObjectFolder::describable(widest)) return statusError(Status::metadataTooLarge);
    return described;
}

// The checksum header a body comes with, if any (and an error answer for
// two, or one of an algorithm the store does not know).
struct ChecksumAsked {
    // Empty when the request carries no checksum value; `value` has a meaning only when this is
    // set.
    std::optional<PayloadChecksum::Algorithm> algorithm;
    std::string value;
};
// Called for the two operations that stream bytes, putObject and uploadPart. The first loop finds
// the header that carries a value, the second checks that headers which merely name an algorithm
// agree with it.
std::variant<ChecksumAsked, S3Response> checksumAsked(const S3Request& request) {
    ChecksumAsked asked;
    for (const auto& [name, value] : request.headers) {
        std::string lowered = lower(name);
        // These headers share the prefix but carry no checksum: the mode belongs to reads, and the
        // other two describe a checksum instead of giving it.
        if (!lowered.starts_with("x-amz-checksum-") || lowered == "x-amz-checksum-mode") continue;
        if (lowered == "x-amz-checksum-algorithm" || lowered == "x-amz-checksum-type") continue;
        auto algorithm = PayloadChecksum::algorithmOf(lowered);
        if (!algorithm) return notImplemented();
        // A second value is refused even if it is of the same algorithm, because only one can be
        // compared and stored.
        if (asked.algorithm) return s3Error(400, "InvalidRequest", "Expecting a single x-amz-checksum- header.");
        asked.algorithm = algorithm;
        asked.value = value;
    }
    // An algorithm may be named only together with its value. Naming one and sending the value of
    // another, or no value at all, is a 400; a name the store does not know is a 501.
    for (std::string_view name : {"x-amz-checksum-algorithm", "x-amz-sdk-checksum-algorithm"}) {
        if (auto named = request.header(name)) {
            auto algorithm = PayloadChecksum::algorithmNamed(*named);
            if (!algorithm) return notImplemented();
            // Named without a value: the value would follow in a trailer.
            if (!asked.algorithm || *asked.algorithm != *algorithm)
                return s3Error(400, "InvalidRequest",
                               fmt::format("{} names a checksum the request does not carry.", name));
        }
    }
    return asked;
}

// The request's conditions on a write; "If-None-Match" other than "*" is not
// a write condition S3 knows.
std::optional<PutCondition> writeConditionOf(const S3Request& request) {
    // There are two kinds of "nothing" here: a PutCondition left as it is asks for no check, while
    // an empty optional means the condition is not supported and the caller answers 501.
    PutCondition condition;
    if (auto match = request.header("If-Match")) condition.ifMatch = *match;
    if (auto noneMatch = request.header("If-None-Match")) {
        // A view into noneMatch, which lives until the end of this block. Trailing spaces are
        // dropped so that "* " counts as "*".
        std::string_view value = *noneMatch;
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        if (value != "*") return std::nullopt;
        condition.ifNoneMatch = true;
    }
    return condition;
}

using Answered = ObjectService::Answered;

// Whether the body comes in aws-chunked frames (with signatures or trailers
// of their own): named by its payload hash, its coding or the length of what
// the frames hold. Any of them alone is enough, so no framed body is ever
// kept as the object's bytes.
bool isChunkedUpload(const S3Request& request) {
    for (const auto& [name, value] : request.headers) {
        const std::string lowered = lower(name);
        if (lowered == "x-amz-decoded-content-length") return true;
        // In this header a framed body has a marker starting with "STREAMING-" in the place of a
        // hex digest, so the prefix is enough to tell them apart.
        if (lowered == "x-amz-content-sha256" && value.starts_with("STREAMING-")) return true;
        if (lowered != "content-encoding") continue;
        // Walks the comma-separated codings. For "gzip, aws-chunked" the first piece is "gzip" and
        // the next starts at 5; with no further comma it runs to the end at 17, and after trimming
        // it matches. The start then moves one past the end, which stops the loop. An empty value
        // gives one empty piece.
        std::size_t start = 0;
        while (start <= value.size()) {
            std::size_t end = value.find(',', start);
            if (end == std::string::npos) end = value.size();
            std::string_view coding = std::string_view(value).substr(start, end - start);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (lower(coding) == "aws-chunked") return true;
            start = end + 1;
        }
    }
    return false;
}

// A body held in memory (XML), at most S3Limits::maxXMLBodyBytes.
class Buffered final : public ObjectService::Exchange {
  public:
    using Then = std::function<S3Response(std::string_view body)>;
    // The callback runs once the whole body has been gathered, inside finish. The view it gets
    // points into body_ and must not be kept after the call.
    explicit Buffered(Then then) : then_(std::move(then)) {}
    void receive(ByteView bytes) override {
        if (tooLarge_) return;
        // Tested before appending, so the buffer stays within the limit whatever Content-Length
        // said. Once over it, the rest of the body is swallowed and finish gives the error.
        if (body_.size() + bytes.size() > S3Limits::maxXMLBodyBytes) {
            tooLarge_ = true;
            body_.clear();
            return;
        }
        body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    S3Response finish() override {
        if (tooLarge_) return s3Error(400, "MaxMessageLengthExceeded", "Your request was too big.");
        return then_(body_);
    }

  private:
    Then then_;
    std::string body_;
    bool tooLarge_ = false;
};

// A body streamed into the folder (an object or a part); checked against the
// signed payload hash, Content-MD5 and a checksum sent before it is committed.
class Streamed final : public ObjectService::Exchange {
  public:
    using Commit = std::function<S3Response(ObjectFolder::Pending&, const std::optional<std::string>& checksum)>;
    // `expected` is the announced Content-Length and `payloadHash` the signed value from the
    // signature check. The pending write belongs to this object and goes away with it if it is not
    // committed.
    Streamed(std::unique_ptr<ObjectFolder::Pending> pending, std::uint64_t expected, std::string payloadHash,
             ChecksumAsked checksum, Commit commit)
        : pending_(std::move(pending)),
          expected_(expected),
          payloadHash_(std::move(payloadHash)),
          checksumAsked_(std::move(checksum)),
          commit_(std::move(commit)) {
        // The running checksum exists only if the request brought a value to compare with; receive
        // and finish test the pointer for that.
        if (checksumAsked_.algorithm) checksum_ = std::make_unique<PayloadChecksum>(*checksumAsked_.algorithm);
    }
    // Bytes may come in pieces of any size. After a failure the rest is ignored, and that test has
    // to come first because pending_ may already be gone.
    void receive(ByteView bytes) override {
        if (failed_) return;
        // Compared before writing, so the folder does not take more bytes than were announced.
        // With 10 expected, 6 bytes and then 5 make 11, and the second piece is not written at
        // all.
        if (pending_->size() + bytes.size() > expected_) {
            failed_ = s3Error(400, "IncompleteBody", "The request body is longer than its Content-Length.");
            return;
        }
        try {
            pending_->write(bytes);
            if (checksum_) checksum_->update(bytes);
        } catch (const ObjectFolderError& error) {
            // Kept for finish instead of thrown on, so a full disk still becomes a proper 507
            // answer. Other exception types pass through to the caller.
            failed_ = ObjectService::failure(error);
            // Its temporary file goes now, not when the rest of the body has come.
            pending_.reset();
        }
    }
    // Call it once, after the last receive: a kept failure is moved out, and the commit uses up
    // the pending write. Each early return leaves the commit uncalled, so the stored object or
    // part is not touched. The failure is looked at first because pending_ may be null then.
    S3Response finish() override {
        if (failed_) return std::move(*failed_);
        // Too many bytes were caught in receive, so a difference here means the body ended early.
        if (pending_->size() != expected_)
            return s3Error(400, "IncompleteBody",
                           "You did not provide the number of bytes specified by the "
                           "Content-Length HTTP header.");
        // Without a computed hash there is nothing to compare. dispatch asks for hashing only when
        // the signed payload hash is something other than the unsigned-payload marker.
        auto sha256 = pending_->finishSHA256();
        if (sha256 && *sha256 != payloadHash_)
            return s3Error(400, "XAmzContentSHA256Mismatch",
                           "The provided 'x-amz-content-sha256' header does not match what was computed.");
        std::optional<std::string> checksum;
        if (checksum_) {
            checksum = checksum_->finish();
            // Compared as text, in the form the header carries it. The computed value is then
            // passed to the commit, which sends it back to the client.
            if (*checksum != checksumAsked_.value)
                return s3Error(400, "BadDigest",
                               fmt::format("The {} you specified did not match the calculated checksum.",
                                           PayloadChecksum::headerName(checksum_->algorithm())));
        }
        // Content-MD5 has not been compared yet: the closure carries it, and the folder compares
        // it as part of the commit.
        return commit_(*pending_, checksum);
    }

  private:
    // Null after a failed write; failed_ is set in that case, and both methods look there before
    // using this.
    std::unique_ptr<ObjectFolder::Pending> pending_;
    std::uint64_t expected_;
    std::string payloadHash_;
    ChecksumAsked checksumAsked_;
    std::unique_ptr<PayloadChecksum> checksum_;
    Commit commit_;
    std::optional<S3Response> failed_;
};

// Turns a Content-MD5 header into lower-case hex, the form handed to the folder's commit. Sixteen
// bytes in base64 are 22 characters and "==", so any other length or ending is refused, as is a
// character outside the alphabet.
std::optional<std::string> base64MD5ToHex(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() != 24 || !text.ends_with("==")) return std::nullopt;
    Bytes out;
    std::uint32_t buffer = 0;
    int bits = 0;
    // Each character adds 6 bits, and a byte is taken off whenever 8 or more are waiting: after
    // one character 6 bits wait, after two 12, which gives a byte and leaves 4. The 22 characters
    // hold 132 bits, so 16 bytes come out and the last 4 bits are dropped.
    for (char c : text.substr(0, 22)) {
        auto at = alphabet.find(c);
        if (at == std::string::npos) return std::nullopt;
        // Old bits may run off the top of the 32-bit buffer without harm, since at most 12 low
        // bits are still in use at any time.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
        }
    }
    if (out.size() != 16) return std::nullopt;
    return hexLower(out);
}

// Wraps a response that needs no body, so dispatch can return the same type for every operation.
std::unique_ptr<ObjectService::Exchange> answer(S3Response response) {
    return std::make_unique<Answered>(std::move(response));
}

std::unique_ptr<ObjectService::Exchange> listBuckets(ObjectFolder& folder) {
    std::string xml = "<ListAllMyBucketsResult " + std::string(xmlns) +
                      "><Owner><ID>tarnu-store</ID><DisplayName>tarnu-store</DisplayName></Owner><Buckets>";
    for (const auto& bucket : folder.buckets())
        xml += "<Bucket><Name>" + escapeXMLText(bucket.name) + "</Name><CreationDate>" + isoDate(bucket.created) +
               "</CreationDate></Bucket>";
    xml += "</Buckets></ListAllMyBucketsResult>";
    return answer(xmlAnswer(std::move(xml)));
}

std::unique_ptr<ObjectService::Exchange> listObjects(ObjectFolder& folder, const std::string& bucket,
                                                     const S3Target& target) {
    // operationOf only asked that list-type be present; its value is tested here, because version
    // 2 is the one listing form offered.
    if (target.value("list-type") != "2") return answer(notImplemented());
    auto encoding = target.value("encoding-type");
    if (encoding && *encoding != "url")
        return answer(s3Error(400, "InvalidArgument", "Invalid Encoding Method specified in Request"));
    if (auto owner = target.value("fetch-owner"); owner && *owner != "false") return answer(notImplemented());
    const bool url = encoding.has_value();
    // URL encoding comes first and XML escaping second, so a key holding characters that XML
    // cannot carry can still be listed when the client asks for encoding-type=url.
    auto encoded = [&](const std::string& text) { return escapeXMLText(url ? SigV4::uriEncode(text, true) : text); };
    std::string prefix = target.value("prefix").value_or("");
    std::string delimiter = target.value("delimiter").value_or("");
    auto startAfter = target.value("start-after");
    // Without a start-after, the prefix fills its place and is simply checked twice.
    for (const std::string* text : {&prefix, &delimiter, startAfter ? &*startAfter : &prefix})
        if (!JSONText::isValidUTF8(*text))
            return answer(s3Error(400, "InvalidArgument", "The prefix, delimiter and start-after must be UTF-8."));
    int maxKeys = S3Limits::maxListKeys;
    if (auto text = target.value("max-keys")) {
        auto value = parseDecimal(*text);
        if (!value) return answer(s3Error(400, "InvalidArgument", "max-keys is not a number."));
        // The minimum is taken in 64 bits, before the cast: 5000000000 becomes the limit instead
        // of wrapping to some other int. The lowered number is also what MaxKeys reports.
        maxKeys = static_cast<int>(std::min<std::uint64_t>(*value, S3Limits::maxListKeys));
    }
    // Where the listing resumes. A continuation token replaces start-after, though both are echoed
    // in the answer when given.
    std::string from = startAfter.value_or("");
    auto token = target.value("continuation-token");
    if (token) {
        // A token is the hex of the last entry of the page before, so the server keeps no state
        // between pages: a page that ended at "a/b" gives "612f62", which decodes back to "a/b".
        // An empty token is refused, as it would quietly start the listing again.
        auto decoded = fromHex(*token);
        if (!decoded || token->empty())
            return answer(s3Error(400, "InvalidArgument", "The continuation token provided is incorrect"));
        from.assign(decoded->begin(), decoded->end());
    }
    ObjectFolder::Listing listing = folder.list(bucket, prefix, from, maxKeys, delimiter);
    std::string xml = "<ListBucketResult " + std::string(xmlns) + "><Name>" + escapeXMLText(bucket) +
                      "</Name><Prefix>" + encoded(prefix) + "</Prefix>";
    if (startAfter) xml += "<StartAfter>" + encoded(*startAfter) + "</StartAfter>";
    if (token) xml += "<ContinuationToken>" + escapeXMLText(*token) + "</ContinuationToken>";
    // Keys and common prefixes count together: 3 objects and 2 prefixes give a KeyCount of 5.
    xml += "<KeyCount>" + std::to_string(listing.objects.size() + listing.commonPrefixes.size()) +
           "</KeyCount><MaxKeys>" + std::to_string(maxKeys) + "</MaxKeys>";
    if (!delimiter.empty()) xml += "<Delimiter>" + encoded(delimiter) + "</Delimiter>";
    if (url) xml += "<EncodingType>url</EncodingType>";
    xml += std::string("<IsTruncated>") + (listing.truncated ? "true" : "false") + "</IsTruncated>";
    if (listing.truncated)
        xml += "<NextContinuationToken>" + hexLower(asBytes(listing.last)) + "</NextContinuationToken>";
    for (const auto& object : listing.objects)
        xml += "<Contents><Key>" + encoded(object.key) + "</Key><LastModified>" + isoDate(object.mtime) +
               "</LastModified><ETag>" + escapeXMLText(object.etag) + "</ETag><Size>" + std::to_string(object.size) +
               "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    for (const auto& common : listing.commonPrefixes)
        xml += "<CommonPrefixes><Prefix>" + encoded(common) + "</Prefix></CommonPrefixes>";
    xml += "</ListBucketResult>";
    return answer(xmlAnswer(std::move(xml)));
}

std::unique_ptr<ObjectService::Exchange> listParts(ObjectFolder& folder, const std::string& bucket,
                                                   const std::string& key, const std::string& uploadId,
                                                   const S3Target& target) {
    // Part numbers start at 1, so a marker of 0 leaves out nothing. max-parts can lower the page
    // size but not raise it.
    std::uint64_t marker = 0, maxParts = static_cast<std::uint64_t>(S3Limits::maxListKeys);
    if (auto text = target.value("part-number-marker")) {
        auto value = parseDecimal(*text);
        if (!value) return answer(s3Error(400, "InvalidArgument", "part-number-marker is not a number."));
        marker = *value;
    }
    if (auto text = target.value("max-parts")) {
        auto value = parseDecimal(*text);
        if (!value) return answer(s3Error(400, "InvalidArgument", "max-parts is not a number."));
        maxParts = std::min<std::uint64_t>(*value, maxParts);
    }
    // An empty optional means there is no such upload for this bucket and key; an upload without
    // parts gives an empty list and a normal answer.
    auto parts = folder.listParts(uploadId, bucket, key);
    if (!parts) return answer(statusError(Status::noSuchUpload));
    std::string body, next;
    bool truncated = false;
    std::uint64_t given = 0;
    for (const auto& part : *parts) {
        // A part's key is its number in decimal. The marker itself is left out: with parts 1, 2, 3
        // and marker 2, the page starts at 3. Paging this way needs the parts in ascending order,
        // because a lower number after the last one given would be missed by the next page.
        if (std::stoull(part.key) <= marker) continue;
        // Tested when a further part turns up, so a page that ends exactly at the last part is not
        // called truncated: 3 parts with a limit of 3 are complete, with a limit of 2 they are
        // truncated and the next marker is 2. A limit of 0 leaves `next` empty, and that element
        // is left out.
        if (given == maxParts) {
            truncated = true;
            break;
        }
        body += "<Part><PartNumber>" + part.key + "</PartNumber><LastModified>" + isoDate(part.mtime) +
                "</LastModified><ETag>" + escapeXMLText(part.etag) + "</ETag><Size>" + std::to_string(part.size) +
                "</Size></Part>";
        next = part.key;
        ++given;
    }
    std::string xml = "<ListPartsResult " + std::string(xmlns) + "><Bucket>" + escapeXMLText(bucket) +
                      "</Bucket><Key>" + escapeXMLText(key) + "</Key><UploadId>" + uploadId +
                      "</UploadId><PartNumberMarker>" + std::to_string(marker) + "</PartNumberMarker>";
    if (!next.empty()) xml += "<NextPartNumberMarker>" + next + "</NextPartNumberMarker>";
    xml += "<MaxParts>" + std::to_string(maxParts) + "</MaxParts><IsTruncated>" + (truncated ? "true" : "false") +
           "</IsTruncated>" + body + "</ListPartsResult>";
    return answer(xmlAnswer(std::move(xml)));
}

// Replaces the first header of that name, whatever its case, and keeps the spelling already there.
// Appending instead would send, say, two Content-Type headers when an override meets a stored
// value.
void setHeader(HTTPHeaders& headers, std::string_view name, std::string value) {
    auto same = std::find_if(headers.begin(), headers.end(),
                             [&](const auto& header) { return lower(header.first) == lower(name); });
    if (same != headers.end())
        same->second = std::move(value);
    else
        headers.emplace_back(std::string(name), std::move(value));
}

// The answer the request's conditions give instead of the object, if any.
// HTTP's order: If-Match, else If-Unmodified-Since, may refuse; then
// If-None-Match, else If-Modified-Since, may answer 304.
std::optional<S3Response> conditionAnswer(const S3Request& request, const ObjectMeta& meta) {
    // A date condition is looked at only when its tag counterpart is absent, even if the tag
    // decides nothing. getObject calls this twice for one request, so the result must depend on
    // nothing but the request and the metadata.
    if (auto ifMatch = request.header("If-Match")) {
        if (!entityTagMatches(*ifMatch, meta.etag)) return statusError(Status::preconditionFailed);
    } else if (auto since = request.header("If-Unmodified-Since")) {
        // A date that cannot be parsed is ignored, as if the header had not been sent. Equal times
        // pass: an object of time 100 is refused for 99 but not for 100.
        if (auto date = parseHTTPDate(*since); date && meta.mtime > *date)
            return statusError(Status::preconditionFailed);
    }
    bool unchanged = false;
    if (auto ifNoneMatch = request.header("If-None-Match")) {
        unchanged = entityTagMatches(*ifNoneMatch, meta.etag);
    } else if (auto since = request.header("If-Modified-Since")) {
        // Here equal times do count as unchanged, so a client that sends back the Last-Modified it
        // was given gets a 304.
        if (auto date = parseHTTPDate(*since); date && meta.mtime <= *date) unchanged = true;
    }
    if (!unchanged) return std::nullopt;
    S3Response notModified;
    notModified.status = 304;
    notModified.headers = {{"ETag", meta.etag}, {"Last-Modified", httpDate(meta.mtime)}};
    return notModified;
}

// Serves GET and HEAD alike. Checks run in a fixed order: overrides, existence, conditions, range.
// After that the body is described as a file with offset and length, or as several spans; no
// object bytes are read here.
std::unique_ptr<ObjectService::Exchange> getObject(ObjectFolder& folder, const S3Request& request,
                                                   const std::string& bucket, const std::string& key,
                                                   const S3Target& target) {
    // Overrides are checked before the object is looked at: a bad one is the
    // request's fault whatever is stored.
    std::vector<std::pair<std::string, std::string>> overrides;
    for (std::string_view name : responseOverrides) {
        auto value = target.value(name);
        if (!value) continue;
        if (!isSafeHeaderValue(*value))
            return answer(s3Error(400, "InvalidArgument", fmt::format("The {} value is not valid.", name)));
        // Drops the 9 characters of "response-". The loop then raises the first letter and each
        // letter after a hyphen, which gives "Content-Type".
        std::string header(name.substr(9));  // "content-type"
        bool upper = true;
        for (char& c : header) {
            if (upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            upper = c == '-';
        }
        overrides.emplace_back(std::move(header), *value);
    }
    // Of an object kept as its parts, only those the answer sends bytes of
    // are opened: none for a HEAD, a refusal or a 304.
    const bool head = request.method == "HEAD";
    // The folder calls this with the object's metadata to learn which bytes will be wanted. It
    // must reach the same decisions as the code after open; if the two drift apart, parts that are
    // needed stay closed, or files are opened for an answer that sends none.
    auto reach = [&](const ObjectMeta& meta) -> ObjectFolder::Stretch {
        if (head || conditionAnswer(request, meta)) return {};
        RangeAnswer range = resolveRange(request.header("Range"), meta.size);
        if (range.kind == RangeAnswer::Kind::unsatisfiable) return {};
        return {range.offset, range.length};
    };
    auto object = folder.open(bucket, key, reach);
    if (!object) return answer(statusError(Status::noSuchKey));
    const ObjectMeta& meta = object->meta;
    S3Response response;
    response.headers = {{"ETag", meta.etag},
                        {"Last-Modified", httpDate(meta.mtime)},
                        {"Content-Type", meta.contentType},
                        {"Accept-Ranges", "bytes"}};
    for (const auto& header : meta.headers) response.headers.push_back(header);
    // Conditions go before the range, so a 304 or 412 wins over a 416.
    if (auto refused = conditionAnswer(request, meta)) return answer(std::move(*refused));

    RangeAnswer range = resolveRange(request.header("Range"), meta.size);
    if (range.kind == RangeAnswer::Kind::unsatisfiable) {
        S3Response refused = s3Error(416, "InvalidRange", "The requested range is not satisfiable");
        refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", meta.size));
        return answer(std::move(refused));
    }
    if (range.kind == RangeAnswer::Kind::partial) {
        response.status = 206;
        // The last position is inclusive, hence the minus one: offset 0 and length 100 of 1000
        // bytes gives "bytes 0-99/1000".
        response.headers.emplace_back(
            "Content-Range", fmt::format("bytes {}-{}/{}", range.offset, range.offset + range.length - 1, meta.size));
    } else if (meta.checksum && lower(request.header("x-amz-checksum-mode").value_or("")) == "enabled") {
        // The stored checksum is over the whole object, so it goes with a full answer only; next
        // to a partial body a client would find it wrong.
        response.headers.emplace_back(meta.checksum->first, meta.checksum->second);
    }
    // Comes after the stored headers so that an override replaces them. Errors and 304 answers
    // have returned by now and do not carry overrides.
    for (auto& [name, value] : overrides) setHeader(response.headers, name, std::move(value));
    // An object in one file; or one kept as parts that sends no bytes (a
    // HEAD, which reads nothing, or no bytes to send), whose length is still
    // the one announced.
    if (object->pieces.empty()) {
        // Stops before a length is announced for bytes that no opened file can supply.
        if (meta.parts && !head && range.length > 0)
            throw ObjectFolderError("the parts of an object were not opened for its read");
        // dataOffset is where the object's own bytes begin in its file, so the range is counted
        // from there.
        response.offset = object->dataOffset + range.offset;
        response.length = range.length;
        response.file = std::move(object->file);
        return answer(std::move(response));
    }
    // The parts the range reaches; one alone is sent as a plain file.
    const std::uint64_t end = range.offset + range.length;
    for (auto& piece : object->pieces) {
        // Cuts each piece to the range. With two pieces of 100 bytes and a range of offset 50 and
        // length 100, `end` is 150: the first gives 50 to 100, the second 100 to 150. The position
        // within a piece is added to where its data begins in its file. Pieces outside the range
        // have from >= to and are skipped.
        const std::uint64_t from = std::max(range.offset, piece.start), to = std::min(end, piece.start + piece.size);
        if (from < to)
            response.spans.push_back({std::move(piece.file), piece.offset + (from - piece.start), to - from});
    }
    // The fields are taken out before spans is cleared, because clearing destroys the span they
    // come from.
    if (response.spans.size() == 1) {
        response.file = std::move(response.spans.front().file);
        response.offset = response.spans.front().offset;
        response.length = response.spans.front().length;
        response.spans.clear();
    } else {
        response.length = range.length;
    }
    return answer(std::move(response));
}

}  // namespace

// The folder is shared with the closures of unfinished exchanges, so it can outlive this object.
// The clock is passed in and gives the time signatures are checked against.
ObjectService::ObjectService(std::shared_ptr<ObjectFolder> folder, AccessKeys keys, Clock clock)
    : folder_(std::move(folder)), keys_(std::move(keys)), clock_(std::move(clock)) {}

// The pointer form of dynamic_cast gives null for any other exception, which then counts as a
// plain internal error. The exception's text goes into `cause` and not into the message sent to
// the client.
S3Response ObjectService::failure(const std::exception& error) {
    auto* folderError = dynamic_cast<const ObjectFolderError*>(&error);
    S3Response response =
        folderError && folderError->diskFull()
            ? s3Error(507, "InsufficientStorage", "The store's disk is full; the request changed nothing.")
            : s3Error(500, "InternalError", "We encountered an internal error. Please try again.");
    response.cause = error.what();
    return response;
}

// Exceptions from all three steps end here as an error answer. A caller that uses begin and the
// exchange directly has to catch them itself, since begin lets them through.
S3Response ObjectService::handle(S3Request request, ByteView body) {
    try {
        auto exchange = begin(std::move(request));
        exchange->receive(body);
        return exchange->finish();
    } catch (const std::exception& error) {
        return failure(error);
    }
}

// The order matters: the folder is not touched until the signature has been accepted. The chunked
// test needs only the headers, so it can come before.
std::unique_ptr<ObjectService::Exchange> ObjectService::begin(S3Request request) {
    auto target = parseTarget(request.target);
    if (!target) return answer(s3Error(400, "InvalidURI", "Couldn't parse the specified URI."));
    // aws-chunked bodies are not decoded here: refused whole rather than
    // stored with their framing.
    if (isChunkedUpload(request)) return answer(notImplemented());
    SignatureCheck check = checkSignature(request, *target, keys_, clock_());
    if (!check.accepted()) return answer(check.refusal());
    auto exchange = dispatch(request, *target, check);
    // Set on each exchange that dispatch returns, its error answers included. The refusals above
    // return without setting it.
    exchange->authenticated = true;
    return exchange;
}

// Goes from general to particular: operation, unsupported headers, bucket, key, upload id, then
// the operation itself. `request` and `parsed` belong to begin and end with it, so an exchange
// that waits for a body must hold copies, not references.
std::unique_ptr<ObjectService::Exchange> ObjectService::dispatch(const S3Request& request, const S3Target& parsed,
                                                                 const SignatureCheck& check) {
    const S3Target* target = &parsed;
    const std::string& method = request.method;
    auto operation = operationOf(method, *target);
    if (!operation) {
        if (method == "GET" || method == "HEAD" || method == "PUT" || method == "POST" || method == "DELETE")
            return answer(notImplemented());
        return answer(s3Error(405, "MethodNotAllowed", "The specified method is not allowed against this resource."));
    }
    if (refusesHeaders(*operation, request)) return answer(notImplemented());
    // A copy of the shared pointer for the closures below to capture, which keeps the folder alive
    // until a slow upload has finished.
    auto folder = folder_;
    // Answered before the bucket checks, because this request names no bucket.
    if (*operation == Operation::listBuckets) return listBuckets(*folder);

    const std::string& bucket = target->bucket;
    if (!isValidBucketName(bucket))
        return answer(s3Error(400, "InvalidBucketName", "The specified bucket is not valid."));
    // Stays empty both when the header is missing and when it is not a number; the two byte writes
    // below answer 411 for either.
    std::optional<std::uint64_t> length;
    if (auto text = request.header("Content-Length")) length = parseDecimal(*text);

    // Bucket requests.
    if (*operation == Operation::createBucket) {
        if (length && *length > S3Limits::maxXMLBodyBytes)
            return answer(s3Error(400, "MaxMessageLengthExceeded", "Your request was too big."));
        // The bucket is made at once, before any body arrives. The body is taken in only to be
        // used up, and its content has no effect.
        folder->createBucket(bucket);
        return std::make_unique<Buffered>([](std::string_view) { return S3Response{}; });
    }
    // One check for all operations below. The bucket can still disappear afterwards, which is why
    // beginObject and createUpload report a missing bucket of their own.
    if (!folder->bucketExists(bucket))
        return answer(s3Error(404, "NoSuchBucket", "The specified bucket does not exist."));
    if (*operation == Operation::headBucket) return answer(S3Response{});
    if (*operation == Operation::listObjects) return listObjects(*folder, bucket, *target);

    const std::string& key = target->key;
    if (key.size() > S3Limits::maxKeyBytes) return answer(s3Error(400, "KeyTooLongError", "Your key is too long."));
    // The stricter rule holds only where a new object is begun, so a key that it refuses but
    // isValidObjectKey accepts can still be read and deleted.
    if (!isValidObjectKey(key) || (isWrite(*operation) && !isWritableObjectKey(key)))
        return answer(s3Error(400, "InvalidArgument", "The object key is not valid."));

    // listParts, uploadPart, completeUpload and abortUpload are selected by this very item, so
    // their cases may dereference it. An id of the wrong form is answered like an unknown one and
    // does not reach the folder.
    auto uploadId = target->value("uploadId");
    if (uploadId && !isValidUploadId(*uploadId))
        return answer(s3Error(404, "NoSuchUpload", "The specified multipart upload does not exist."));

    switch (*operation) {
        case Operation::listParts:
            return listParts(*folder, bucket, key, *uploadId, *target);
        case Operation::getObject:
        case Operation::headObject:
            return getObject(*folder, request, bucket, key, *target);
        case Operation::deleteObject: {
            // If-Match is handed down so that the folder compares it as part of the removal; a
            // check made here would leave a gap in which the object could change. The other delete
            // conditions were refused with the headers.
            Status status = folder->remove(bucket, key, request.header("If-Match"));
            if (status != Status::ok) return answer(statusError(status));
            S3Response done;
            done.status = 204;
            return answer(std::move(done));
        }
        case Operation::abortUpload: {
            Status status = folder->abort(*uploadId, bucket, key);
            if (status != Status::ok) return answer(statusError(status));
            S3Response done;
            done.status = 204;
            return answer(std::move(done));
        }
        case Operation::createUpload: {
            auto described = describedBy(request);
            if (auto* refused = std::get_if<S3Response>(&described)) return answer(std::move(*refused));
            // The metadata is fixed at this point and kept with the upload, as the later part and
            // completion requests do not describe it again.
            auto created = folder->createUpload(bucket, key, std::get<ObjectMeta>(described));
            if (!created) return answer(statusError(Status::noSuchBucket));
            return answer(xmlAnswer("<InitiateMultipartUploadResult " + std::string(xmlns) + "><Bucket>" +
                                    escapeXMLText(bucket) + "</Bucket><Key>" + escapeXMLText(key) + "</Key><UploadId>" +
                                    *created + "</UploadId></InitiateMultipartUploadResult>"));
        }
        case Operation::completeUpload: {
            // The conditions of a multipart write are read here, not when the upload is created,
            // since this is the step that puts the object in place.
            auto condition = writeConditionOf(request);
            if (!condition) return answer(notImplemented());
            if (length && *length > S3Limits::maxXMLBodyBytes)
                return answer(s3Error(400, "MaxMessageLengthExceeded", "Your request was too big."));
            std::string id = *uploadId;
            PutCondition holds = *condition;
            std::string payloadHash = check.payloadHash;
            // Runs in finish, after the whole XML has come. Everything is captured by value,
            // because this function has returned by then.
            return std::make_unique<Buffered>([folder, bucket, key, id, holds, payloadHash](std::string_view body) {
                // The hash is over the raw body, so it is compared before any of the XML is acted
                // on. An unsigned payload has no hash to compare.
                if (payloadHash != SigV4::unsignedPayload && SigV4::sha256Hex(asBytes(body)) != payloadHash)
                    return s3Error(400, "XAmzContentSHA256Mismatch",
                                   "The provided 'x-amz-content-sha256' header does not match what was computed.");
                auto parts = parseCompletionBody(body);
                if (!parts)
                    return s3Error(400, "MalformedXML",
                                   "The XML you provided was not well-formed or did not validate.");
                // Filled in by complete; the new object's tag is taken from it for the answer.
                ObjectMeta meta;
                Status status = folder->complete(id, bucket, key, *parts, holds, &meta);
                if (status != Status::ok) return statusError(status);
                return xmlAnswer("<CompleteMultipartUploadResult " + std::string(xmlns) + "><Bucket>" +
                                 escapeXMLText(bucket) + "</Bucket><Key>" + escapeXMLText(key) + "</Key><ETag>" +
                                 escapeXMLText(meta.etag) + "</ETag></CompleteMultipartUploadResult>");
            });
        }
        case Operation::putObject:
        case Operation::uploadPart:
            break;
        default:
            return answer(notImplemented());
    }

    // The two writes of bytes: every check that needs no body comes first.
    if (!length)
        return answer(s3Error(411, "MissingContentLength", "You must provide the Content-Length HTTP header."));
    // Decoded now so that a malformed header fails before any bytes are taken. The comparison
    // itself waits for the commit.
    std::optional<std::string> contentMD5;
    if (auto md5 = request.header("Content-MD5")) {
        contentMD5 = base64MD5ToHex(*md5);
        if (!contentMD5) return answer(s3Error(400, "InvalidDigest", "The Content-MD5 you specified is not valid."));
    }
    auto asked = checksumAsked(request);
    if (auto* refused = std::get_if<S3Response>(&asked)) return answer(std::move(*refused));
    ChecksumAsked checksum = std::get<ChecksumAsked>(asked);
    // Hashing is skipped for an unsigned payload, as there is no signed value to hold the result
    // against.
    const bool hashPayload = check.payloadHash != SigV4::unsignedPayload;

    if (*operation == Operation::uploadPart) {
        // A missing partNumber becomes an empty string and ends in the same 400. The range test
        // comes before the cast to int below, so the number cannot be cut short there.
        auto number = parseDecimal(target->value("partNumber").value_or(""));
        if (!number || *number < 1 || *number > static_cast<std::uint64_t>(S3Limits::maxParts))
            return answer(s3Error(400, "InvalidArgument", "Part number must be an integer between 1 and 10000."));
        if (*length > S3Limits::maxPartBytes)
            return answer(s3Error(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size."));
        // Begun before the body arrives, so an unknown upload is refused without receiving its
        // bytes.
        auto pending = folder->beginPart(*uploadId, bucket, key, hashPayload, *length);
        if (!pending) return answer(statusError(Status::noSuchUpload));
        std::string id = *uploadId;
        int partNumber = static_cast<int>(*number);
        // The checksum request is copied twice: Streamed compares the value, and the closure needs
        // the algorithm to name the answer's header. `sum` is set only when an algorithm was asked
        // for, so dereferencing it in the closure holds.
        return std::make_unique<Streamed>(
            std::move(pending), *length, check.payloadHash, checksum,
            [folder, id, partNumber, contentMD5, checksum](ObjectFolder::Pending& bytes,
                                                           const std::optional<std::string>& sum) {
                std::string etag;
                Status status = folder->commitPart(bytes, id, partNumber, &etag, contentMD5);
                if (status != Status::ok) return statusError(status);
                S3Response done;
                done.headers.emplace_back("ETag", etag);
                // A part's checksum is sent back but not handed to commitPart, unlike that of a
                // whole object, which is stored.
                if (sum) done.headers.emplace_back(PayloadChecksum::headerName(*checksum.algorithm), *sum);
                return done;
            });
    }

    auto condition = writeConditionOf(request);
    if (!condition) return answer(notImplemented());
    if (*length > S3Limits::maxPutBytes)
        return answer(s3Error(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size."));
    // Done before beginObject, so a request with metadata that cannot be kept leaves no pending
    // write behind.
    auto described = describedBy(request);
    if (auto* refused = std::get_if<S3Response>(&described)) return answer(std::move(*refused));
    auto pending = folder->beginObject(bucket, key, hashPayload, *length);
    if (!pending) return answer(statusError(Status::noSuchBucket));
    PutCondition holds = *condition;
    // The lambda is mutable because it completes its own copy of the description once the checksum
    // is known. It is meant to run once, from finish.
    return std::make_unique<Streamed>(
        std::move(pending), *length, check.payloadHash, checksum,
        [folder, bucket, key, described = std::get<ObjectMeta>(described), holds, contentMD5, checksum](
            ObjectFolder::Pending& bytes, const std::optional<std::string>& sum) mutable {
            // Must come before commitObject: the checksum is stored with the object, and getObject
            // later sends it to readers that ask for it.
            if (sum) described.checksum.emplace(PayloadChecksum::headerName(*checksum.algorithm), *sum);
            ObjectMeta meta;
            // The write conditions go into the commit, after the body has arrived, so they are
            // judged against the object as it is then and not as it was when the upload began.
            Status status = folder->commitObject(bytes, bucket, key, described, holds, &meta, contentMD5);
            if (status != Status::ok) return statusError(status);
            S3Response done;
            done.headers.emplace_back("ETag", meta.etag);
            if (sum) done.headers.emplace_back(PayloadChecksum::headerName(*checksum.algorithm), *sum);
            return done;
        });
}

}  // namespace tarnu
