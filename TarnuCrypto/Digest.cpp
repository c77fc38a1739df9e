/*
 * Wraps libcrypto's one-shot SHA-256 and HMAC-SHA256, and adds constant-time comparison and
 * hexadecimal conversion, all as stateless free functions. A libcrypto failure becomes
 * std::runtime_error, while malformed hexadecimal text gives an empty optional.
 */
#include "TarnuCrypto/Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace tarnu {

SHA256Digest sha256(ByteView data) {
    SHA256Digest out{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return out;
}

SHA256Digest hmacSHA256(ByteView key, ByteView data) {
    SHA256Digest out{};
    unsigned int length = 0;
    // HMAC() with a null key pointer misbehaves for empty keys; give it a valid address.
    static const std::uint8_t empty = 0;
    if (HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
             out.data(), &length) == nullptr)
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    // Only the contents are compared in constant time; a length mismatch returns at once. Two
    // empty views are equal without CRYPTO_memcmp seeing their pointers, which may be null.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexLower(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto byte : data) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        // One bad digit discards the whole result, so no partial bytes are ever returned.
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "2F", hi is 2 and lo is 15, so the byte is 2 << 4 | 15 = 47.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace tarnu
