#pragma once

// The Signature Version 4 check of every request the object server takes.
// The expected signature is computed by the client's own signer (SigV4) over
// the request as it arrived, so the two sides cannot drift apart; this file
// only takes the request apart and decides what the differences mean.

#include <chrono>
#include <string>

#include "ObjectServer/Server/S3Request.h"

namespace tarnu {

// The one key pair the server accepts. The secret is never logged.
struct AccessKeys {
    std::string accessKeyId;
    std::string secretAccessKey;
};

struct SignatureCheck {
    enum class Outcome { accepted, missing, malformed, unknownKey, mismatch, skewed, expired };
    Outcome outcome = Outcome::missing;
    // Header-signed: the x-amz-content-sha256 the request signed (a hex
    // SHA-256 the body must match, or "UNSIGNED-PAYLOAD"); presigned:
    // "UNSIGNED-PAYLOAD".
    std::string payloadHash;

    bool accepted() const { return outcome == Outcome::accepted; }
    // The 403 answer of a refused request.
    S3Response refusal() const;
};

// Header-signed requests may be at most this far from the server's clock.
inline constexpr std::chrono::minutes maxClockSkew{15};

// `target` is the request's target as parsed for acting on it; the parse
// refuses what the signer would cut (a fragment), so the bytes signed and
// the bytes acted on are the same.
SignatureCheck checkSignature(const S3Request& request, const S3Target& target, const AccessKeys& keys,
                              std::chrono::system_clock::time_point now);

// "20130524T000000Z" as a time; nothing for any other text or a year
// outside 1970...2200.
std::optional<std::chrono::system_clock::time_point> parseAmzDate(std::string_view text);

}  // namespace tarnu
