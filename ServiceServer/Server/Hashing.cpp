#include "ServiceServer/Server/Hashing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace tarnu::ServiceHashing {

namespace {

const EVP_MD* algorithm() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) throw std::runtime_error("SHA-256 is not available");
    return md;
}

// One context per thread, reset by each digest's init.
EVP_MD_CTX* context() {
    struct Owned {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Owned() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Owned owned;
    if (!owned.ctx) throw std::runtime_error("SHA-256 failed");
    return owned.ctx;
}

// The digest of the pieces, in order.
SHA256Digest digestOf(std::initializer_list<std::string_view> pieces) {
    EVP_MD_CTX* ctx = context();
    SHA256Digest out{};
    bool ok = EVP_DigestInit_ex2(ctx, algorithm(), nullptr) == 1;
    for (auto piece : pieces) ok = ok && EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1;
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &length) == 1 && length == out.size();
    if (!ok) throw std::runtime_error("SHA-256 failed");
    return out;
}

std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

SHA256Digest sha256(std::string_view data) { return digestOf({data}); }

SHA256Digest hmac(ByteView key, std::string_view data) {
    constexpr std::size_t block = 64;
    std::uint8_t padded[block] = {};
    if (key.size() > block) {
        const auto hashed = digestOf({textOf(key.data(), key.size())});
        std::memcpy(padded, hashed.data(), hashed.size());
    } else if (!key.empty()) {
        std::memcpy(padded, key.data(), key.size());
    }
    std::uint8_t inner[block], outer[block];
    for (std::size_t i = 0; i < block; ++i) {
        inner[i] = padded[i] ^ 0x36;
        outer[i] = padded[i] ^ 0x5c;
    }
    const auto innerDigest = digestOf({textOf(inner, block), data});
    const auto out = digestOf({textOf(outer, block), textOf(innerDigest.data(), innerDigest.size())});
    // The pads are the key in all but name.
    OPENSSL_cleanse(padded, block);
    OPENSSL_cleanse(inner, block);
    OPENSSL_cleanse(outer, block);
    return out;
}

void appendHex(std::string& out, const SHA256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    const std::size_t at = out.size();
    out.resize(at + 2 * digest.size());
    char* text = out.data() + at;
    for (auto byte : digest) {
        *text++ = digits[byte >> 4];
        *text++ = digits[byte & 0x0f];
    }
}

}  // namespace tarnu::ServiceHashing
