#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// AWS Signature Version 4 ("AWS4-HMAC-SHA256") for S3-compatible stores:
// header signing of requests sent at once, and presigned URLs. A pure value
// without I/O; safe to use from any thread at once. The secret is used only
// as HMAC key material and never appears in any output.
struct SigV4 {
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    std::string accessKeyId;
    std::string secretAccessKey;
    std::string region;
    std::string service;
    Clock clock = [] { return std::chrono::system_clock::now(); };

    static constexpr std::string_view unsignedPayload = "UNSIGNED-PAYLOAD";
    static constexpr std::int64_t maxPresignExpiry = 604800;
    static const std::string& emptyPayloadSHA256();

    // The intermediate texts of one signature, for diagnosis and tests.
    struct Signature {
        std::string canonicalRequest;
        std::string stringToSign;
        std::string signature;
    };

    // Adds "x-amz-date", "x-amz-content-sha256" and "Authorization" to the
    // request (replacing earlier ones) and signs every header it carries plus
    // the host. The request's URL must parse (std::invalid_argument otherwise).
    Signature sign(HTTPRequest& request, std::string_view payloadSHA256) const;

    // A URL anybody may GET (or `method`) until it expires. The lifetime must
    // be 1 to `maxPresignExpiry` seconds (std::invalid_argument otherwise).
    std::string presign(std::string_view url, std::string_view method, std::int64_t expires,
                        Signature* details = nullptr) const;

    static std::string sha256Hex(ByteView data);
    static std::string uriEncode(std::string_view text, bool keepSlash);
};

}  // namespace tarnu
