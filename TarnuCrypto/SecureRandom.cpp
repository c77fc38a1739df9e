/*
 * Fills caller-supplied or newly allocated buffers with OpenSSL random bytes, and throws if a
 * slice of the request fails.
 */
#include "TarnuCrypto/SecureRandom.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace tarnu::SecureRandom {

void fill(std::span<std::uint8_t> out) {
    // OpenSSL counts in int: large requests go through in slices.
    constexpr std::size_t slice = 1 << 30;
    // An empty span never enters the loop, so a request for zero bytes succeeds.
    for (std::size_t at = 0; at < out.size(); at += slice) {
        const auto size = std::min(slice, out.size() - at);
        if (RAND_bytes(out.data() + at, static_cast<int>(size)) != 1)
            throw std::runtime_error("the random source failed");
    }
}

Bytes bytes(std::size_t count) {
    Bytes out(count);
    fill(out);
    return out;
}

}  // namespace tarnu::SecureRandom
