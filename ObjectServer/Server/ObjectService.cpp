#include "ObjectServer/Server/ObjectService.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "TarnuCore/ObjectStore/SigV4.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

namespace {

using Status = ObjectFolder::Status;

std::string httpDate(std::int64_t seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

std::string isoDate(std::int64_t seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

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
    }
    return s3Error(500, "InternalError", "We encountered an internal error. Please try again.");
}

S3Response xmlAnswer(std::string body) {
    S3Response response;
    response.headers.emplace_back("Content-Type", "application/xml");
    response.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body;
    return response;
}

std::string contentTypeOf(const S3Request& request) {
    auto type = request.header("Content-Type");
    if (!type || type->empty() || type->size() > S3Limits::maxContentTypeBytes ||
        !std::all_of(type->begin(), type->end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
        return "binary/octet-stream";
    return *type;
}

bool unquotedEqual(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view text) {
        if (text.starts_with("W/")) text.remove_prefix(2);
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
        return text;
    };
    return strip(a) == strip(b);
}

// The request's conditions on a write; "If-None-Match" other than "*" is not
// a write condition S3 knows.
std::optional<PutCondition> writeConditionOf(const S3Request& request) {
    PutCondition condition;
    if (auto match = request.header("If-Match")) condition.ifMatch = *match;
    if (auto noneMatch = request.header("If-None-Match")) {
        std::string_view value = *noneMatch;
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        if (value != "*") return std::nullopt;
        condition.ifNoneMatch = true;
    }
    return condition;
}

using Answered = ObjectService::Answered;

// A body held in memory (XML), at most S3Limits::maxXMLBodyBytes.
class Buffered final : public ObjectService::Exchange {
  public:
    using Then = std::function<S3Response(std::string_view body)>;
    explicit Buffered(Then then) : then_(std::move(then)) {}
    void receive(ByteView bytes) override {
        if (tooLarge_) return;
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
// signed payload hash and Content-MD5 before it is committed.
class Streamed final : public ObjectService::Exchange {
  public:
    using Commit = std::function<S3Response(ObjectFolder::Pending&)>;
    Streamed(std::unique_ptr<ObjectFolder::Pending> pending, std::uint64_t expected, std::string payloadHash,
             std::optional<std::string> contentMD5, Commit commit)
        : pending_(std::move(pending)),
          expected_(expected),
          payloadHash_(std::move(payloadHash)),
          contentMD5_(std::move(contentMD5)),
          commit_(std::move(commit)) {}
    void receive(ByteView bytes) override {
        if (failed_) return;
        if (pending_->size() + bytes.size() > expected_) {
            failed_ = s3Error(400, "IncompleteBody", "The request body is longer than its Content-Length.");
            return;
        }
        try {
            pending_->write(bytes);
        } catch (const ObjectFolderError& error) {
            failed_ = s3Error(500, "InternalError", "The object could not be written.");
        }
    }
    S3Response finish() override {
        if (failed_) return std::move(*failed_);
        if (pending_->size() != expected_)
            return s3Error(400, "IncompleteBody",
                           "You did not provide the number of bytes specified by the "
                           "Content-Length HTTP header.");
        auto sha256 = pending_->finishSHA256();
        if (sha256 && *sha256 != payloadHash_)
            return s3Error(400, "XAmzContentSHA256Mismatch",
                           "The provided 'x-amz-content-sha256' header does not match what was computed.");
        return commit_(*pending_);
    }

  private:
    std::unique_ptr<ObjectFolder::Pending> pending_;
    std::uint64_t expected_;
    std::string payloadHash_;
    std::optional<std::string> contentMD5_;
    Commit commit_;
    std::optional<S3Response> failed_;
};

std::optional<std::string> base64MD5ToHex(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() != 24 || !text.ends_with("==")) return std::nullopt;
    Bytes out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text.substr(0, 22)) {
        auto at = alphabet.find(c);
        if (at == std::string::npos) return std::nullopt;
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

}  // namespace

ObjectService::ObjectService(std::shared_ptr<ObjectFolder> folder, AccessKeys keys, Clock clock)
    : folder_(std::move(folder)), keys_(std::move(keys)), clock_(std::move(clock)) {}

S3Response ObjectService::handle(S3Request request, ByteView body) {
    auto exchange = begin(std::move(request));
    exchange->receive(body);
    return exchange->finish();
}

std::unique_ptr<ObjectService::Exchange> ObjectService::begin(S3Request request) {
    auto answer = [](S3Response response) { return std::make_unique<Answered>(std::move(response)); };
    auto target = parseTarget(request.target);
    if (!target) return answer(s3Error(400, "InvalidURI", "Couldn't parse the specified URI."));
    SignatureCheck check = checkSignature(request, keys_, clock_());
    if (!check.accepted()) return answer(check.refusal());

    const std::string& bucket = target->bucket;
    const std::string& method = request.method;
    if (!isValidBucketName(bucket))
        return answer(s3Error(400, "InvalidBucketName", "The specified bucket is not valid."));
    auto folder = folder_;

    // Bucket requests.
    if (!target->hasKey) {
        if (method == "PUT") {
            folder->createBucket(bucket);
            return std::make_unique<Buffered>([](std::string_view) { return S3Response{}; });
        }
        if (!folder->bucketExists(bucket))
            return answer(s3Error(404, "NoSuchBucket", "The specified bucket does not exist."));
        if (method == "HEAD") return answer(S3Response{});
        if (method == "GET" && target->value("list-type") == "2") {
            std::string prefix = target->value("prefix").value_or("");
            int maxKeys = S3Limits::maxListKeys;
            if (auto text = target->value("max-keys")) {
                auto value = parseDecimal(*text);
                if (!value) return answer(s3Error(400, "InvalidArgument", "max-keys is not a number."));
                maxKeys = static_cast<int>(std::min<std::uint64_t>(*value, S3Limits::maxListKeys));
            }
            std::string startAfter = target->value("start-after").value_or("");
            if (auto token = target->value("continuation-token")) {
                auto decoded = fromHex(*token);
                if (!decoded) return answer(s3Error(400, "InvalidArgument", "The continuation token is not valid."));
                startAfter.assign(decoded->begin(), decoded->end());
            }
            bool truncated = false;
            auto objects = folder->list(bucket, prefix, startAfter, maxKeys, &truncated);
            std::string xml = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                              escapeXMLText(bucket) + "</Name><Prefix>" + escapeXMLText(prefix) +
                              "</Prefix><KeyCount>" + std::to_string(objects.size()) + "</KeyCount><MaxKeys>" +
                              std::to_string(maxKeys) + "</MaxKeys><IsTruncated>" + (truncated ? "true" : "false") +
                              "</IsTruncated>";
            if (auto token = target->value("continuation-token"))
                xml += "<ContinuationToken>" + escapeXMLText(*token) + "</ContinuationToken>";
            if (truncated && !objects.empty())
                xml += "<NextContinuationToken>" + hexLower(asBytes(objects.back().key)) + "</NextContinuationToken>";
            for (const auto& object : objects)
                xml += "<Contents><Key>" + escapeXMLText(object.key) + "</Key><LastModified>" + isoDate(object.mtime) +
                       "</LastModified><ETag>" + escapeXMLText(object.etag) + "</ETag><Size>" +
                       std::to_string(object.size) + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
            xml += "</ListBucketResult>";
            return answer(xmlAnswer(std::move(xml)));
        }
        return answer(s3Error(501, "NotImplemented", "This server does not implement that bucket request."));
    }

    const std::string& key = target->key;
    if (key.size() > S3Limits::maxKeyBytes) return answer(s3Error(400, "KeyTooLongError", "Your key is too long."));
    if (!isValidObjectKey(key)) return answer(s3Error(400, "InvalidArgument", "The object key is not valid."));
    if (!folder->bucketExists(bucket))
        return answer(s3Error(404, "NoSuchBucket", "The specified bucket does not exist."));

    auto uploadId = target->value("uploadId");
    if (uploadId && !isValidUploadId(*uploadId))
        return answer(s3Error(404, "NoSuchUpload", "The specified multipart upload does not exist."));

    if (method == "GET" || method == "HEAD") {
        if (uploadId && method == "GET") {
            auto parts = folder->listParts(*uploadId, bucket, key);
            if (!parts) return answer(statusError(Status::noSuchUpload));
            std::string xml = "<ListPartsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>" +
                              escapeXMLText(bucket) + "</Bucket><Key>" + escapeXMLText(key) + "</Key><UploadId>" +
                              *uploadId + "</UploadId><IsTruncated>false</IsTruncated>";
            for (const auto& part : *parts)
                xml += "<Part><PartNumber>" + part.key + "</PartNumber><LastModified>" + isoDate(part.mtime) +
                       "</LastModified><ETag>" + escapeXMLText(part.etag) + "</ETag><Size>" +
                       std::to_string(part.size) + "</Size></Part>";
            xml += "</ListPartsResult>";
            return answer(xmlAnswer(std::move(xml)));
        }
        auto object = folder->open(bucket, key);
        if (!object) return answer(statusError(Status::noSuchKey));
        S3Response response;
        const ObjectMeta& meta = object->meta;
        response.headers = {{"ETag", meta.etag},
                            {"Last-Modified", httpDate(meta.mtime)},
                            {"Content-Type", meta.contentType},
                            {"Accept-Ranges", "bytes"}};
        if (auto ifMatch = request.header("If-Match");
            ifMatch && *ifMatch != "*" && !unquotedEqual(*ifMatch, meta.etag)) {
            S3Response failed = statusError(Status::preconditionFailed);
            return answer(std::move(failed));
        }
        if (auto ifNoneMatch = request.header("If-None-Match");
            ifNoneMatch && (*ifNoneMatch == "*" || unquotedEqual(*ifNoneMatch, meta.etag))) {
            response.status = 304;
            return answer(std::move(response));
        }
        RangeAnswer range = resolveRange(request.header("Range"), meta.size);
        if (range.kind == RangeAnswer::Kind::unsatisfiable) {
            S3Response refused = s3Error(416, "InvalidRange", "The requested range is not satisfiable");
            refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", meta.size));
            return answer(std::move(refused));
        }
        if (range.kind == RangeAnswer::Kind::partial) {
            response.status = 206;
            response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.offset,
                                                                       range.offset + range.length - 1, meta.size));
        }
        response.offset = object->dataOffset + range.offset;
        response.length = range.length;
        response.file = std::move(object->file);
        return answer(std::move(response));
    }

    if (method == "DELETE") {
        if (uploadId) {
            Status status = folder->abort(*uploadId, bucket, key);
            if (status != Status::ok) return answer(statusError(status));
        } else {
            folder->remove(bucket, key);
        }
        S3Response done;
        done.status = 204;
        return answer(std::move(done));
    }

    if (method == "POST" && target->has("uploads")) {
        auto created = folder->createUpload(bucket, key, contentTypeOf(request));
        if (!created) return answer(statusError(Status::noSuchBucket));
        return answer(
            xmlAnswer("<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                      "<Bucket>" +
                      escapeXMLText(bucket) + "</Bucket><Key>" + escapeXMLText(key) + "</Key><UploadId>" + *created +
                      "</UploadId></InitiateMultipartUploadResult>"));
    }

    auto condition = writeConditionOf(request);
    if (method == "POST" && uploadId) {
        if (!condition) return answer(s3Error(501, "NotImplemented", "Only If-None-Match: * is a write condition."));
        std::string id = *uploadId;
        PutCondition holds = *condition;
        std::string payloadHash = check.payloadHash;
        return std::make_unique<Buffered>([folder, bucket, key, id, holds, payloadHash](std::string_view body) {
            if (payloadHash != SigV4::unsignedPayload && SigV4::sha256Hex(asBytes(body)) != payloadHash)
                return s3Error(400, "XAmzContentSHA256Mismatch",
                               "The provided 'x-amz-content-sha256' header does not match what was computed.");
            auto parts = parseCompletionBody(body);
            if (!parts)
                return s3Error(400, "MalformedXML", "The XML you provided was not well-formed or did not validate.");
            ObjectMeta meta;
            Status status = folder->complete(id, bucket, key, *parts, holds, &meta);
            if (status != Status::ok) return statusError(status);
            return xmlAnswer(
                "<CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                "<Bucket>" +
                escapeXMLText(bucket) + "</Bucket><Key>" + escapeXMLText(key) + "</Key><ETag>" +
                escapeXMLText(meta.etag) + "</ETag></CompleteMultipartUploadResult>");
        });
    }

    if (method == "PUT") {
        if (request.header("x-amz-copy-source"))
            return answer(s3Error(501, "NotImplemented", "Copying objects is not implemented."));
        auto lengthText = request.header("Content-Length");
        auto length = lengthText ? parseDecimal(*lengthText) : std::nullopt;
        if (!length)
            return answer(s3Error(411, "MissingContentLength", "You must provide the Content-Length HTTP header."));
        std::optional<std::string> contentMD5;
        if (auto md5 = request.header("Content-MD5")) {
            contentMD5 = base64MD5ToHex(*md5);
            if (!contentMD5)
                return answer(s3Error(400, "InvalidDigest", "The Content-MD5 you specified is not valid."));
        }
        bool hashPayload = check.payloadHash != SigV4::unsignedPayload;
        if (target->has("partNumber") || uploadId) {
            auto number = parseDecimal(target->value("partNumber").value_or(""));
            if (!uploadId || !number || *number < 1 || *number > static_cast<std::uint64_t>(S3Limits::maxParts))
                return answer(s3Error(400, "InvalidArgument", "Part number must be an integer between 1 and 10000."));
            if (*length > S3Limits::maxPartBytes)
                return answer(s3Error(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size."));
            auto pending = folder->beginPart(*uploadId, bucket, key, hashPayload);
            if (!pending) return answer(statusError(Status::noSuchUpload));
            std::string id = *uploadId;
            int partNumber = static_cast<int>(*number);
            return std::make_unique<Streamed>(
                std::move(pending), *length, check.payloadHash, contentMD5,
                [folder, id, partNumber, contentMD5](ObjectFolder::Pending& bytes) {
                    std::string etag;
                    Status status = folder->commitPart(bytes, id, partNumber, &etag, contentMD5);
                    if (status == Status::badDigest)
                        return s3Error(400, "BadDigest",
                                       "The Content-MD5 you specified did not match what we received.");
                    if (status != Status::ok) return statusError(status);
                    S3Response done;
                    done.headers.emplace_back("ETag", etag);
                    return done;
                });
        }
        if (!condition) return answer(s3Error(501, "NotImplemented", "Only If-None-Match: * is a write condition."));
        if (*length > S3Limits::maxPutBytes)
            return answer(s3Error(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size."));
        auto pending = folder->beginObject(bucket, key, hashPayload);
        if (!pending) return answer(statusError(Status::noSuchBucket));
        std::string contentType = contentTypeOf(request);
        PutCondition holds = *condition;
        return std::make_unique<Streamed>(
            std::move(pending), *length, check.payloadHash, contentMD5,
            [folder, bucket, key, contentType, holds, contentMD5](ObjectFolder::Pending& bytes) {
                ObjectMeta meta;
                Status status = folder->commitObject(bytes, bucket, key, contentType, holds, &meta, contentMD5);
                if (status == Status::badDigest)
                    return s3Error(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
                if (status != Status::ok) return statusError(status);
                S3Response done;
                done.headers.emplace_back("ETag", meta.etag);
                return done;
            });
    }
    return answer(s3Error(405, "MethodNotAllowed", "The specified method is not allowed against this resource."));
}

}  // namespace tarnu
