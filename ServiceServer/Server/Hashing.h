#pragma once

// SHA-256 and HMAC-SHA256 for the service's busiest paths: every request
// digests its token, and a links call signs hundreds of links. The same
// values as TarnuCrypto's sha256 and hmacSHA256, without OpenSSL's lookup of
// the algorithm by name and the context it allocates on every call: the
// algorithm is fetched once and each thread keeps one context.

#include <string>
#include <string_view>

#include "TarnuCrypto/Digest.h"

namespace tarnu::ServiceHashing {

SHA256Digest sha256(std::string_view data);
SHA256Digest hmac(ByteView key, std::string_view data);
// Appends the digest as lower-case hex.
void appendHex(std::string& out, const SHA256Digest& digest);

}  // namespace tarnu::ServiceHashing
