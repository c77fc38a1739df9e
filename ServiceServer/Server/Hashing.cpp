// SHA256_Init and its kin are deprecated in OpenSSL 3 in favour of EVP, whose
// dispatch through providers costs more than the digest of a short text, and
// whose contexts cannot be copied without an allocation. The service digests
// short texts by the hundred per request, so it uses the plain functions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "ServiceServer/Server/Hashing.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnu::ServiceHashing {

namespace {

static_assert(sizeof(SHA256_CTX) <= 112, "HMACKey keeps a SHA256_CTX in 112 bytes");

void update(SHA256_CTX& ctx, const void* data, std::size_t size) {
    if (SHA256_Update(&ctx, data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

SHA256Digest final(SHA256_CTX& ctx) {
    SHA256Digest out{};
    if (SHA256_Final(out.data(), &ctx) != 1) throw std::runtime_error("SHA-256 failed");
    return out;
}

SHA256_CTX started() {
    SHA256_CTX ctx;
    if (SHA256_Init(&ctx) != 1) throw std::runtime_error("SHA-256 failed");
    return ctx;
}

SHA256_CTX state(const std::array<std::uint8_t, 112>& bytes) {
    SHA256_CTX ctx;
    std::memcpy(&ctx, bytes.data(), sizeof ctx);
    return ctx;
}

constexpr std::size_t block = 64;

}  // namespace

SHA256Digest sha256(std::string_view data) {
    SHA256_CTX ctx = started();
    update(ctx, data.data(), data.size());
    return final(ctx);
}

HMACKey::HMACKey(ByteView key) {
    std::uint8_t padded[block] = {};
    if (key.size() > block) {
        SHA256_CTX ctx = started();
        update(ctx, key.data(), key.size());
        const auto hashed = final(ctx);
        std::memcpy(padded, hashed.data(), hashed.size());
    } else if (!key.empty()) {
        std::memcpy(padded, key.data(), key.size());
    }
    std::uint8_t pad[block];
    for (std::size_t i = 0; i < block; ++i) pad[i] = padded[i] ^ 0x36;
    SHA256_CTX inner = started();
    update(inner, pad, block);
    for (std::size_t i = 0; i < block; ++i) pad[i] = padded[i] ^ 0x5c;
    SHA256_CTX outer = started();
    update(outer, pad, block);
    std::memcpy(inner_.data(), &inner, sizeof inner);
    std::memcpy(outer_.data(), &outer, sizeof outer);
    // The pads, and the states after them, are the key in all but name.
    OPENSSL_cleanse(padded, block);
    OPENSSL_cleanse(pad, block);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
}

HMACKey::~HMACKey() {
    OPENSSL_cleanse(inner_.data(), inner_.size());
    OPENSSL_cleanse(outer_.data(), outer_.size());
}

HMACKey::HMACKey(const HMACKey&) = default;
HMACKey& HMACKey::operator=(const HMACKey&) = default;

SHA256Digest HMACKey::sign(std::string_view data) const {
    SHA256_CTX ctx = state(inner_);
    update(ctx, data.data(), data.size());
    const auto innerDigest = final(ctx);
    ctx = state(outer_);
    update(ctx, innerDigest.data(), innerDigest.size());
    auto out = final(ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return out;
}

HMACKey HMACKey::afterPrefix(std::string_view prefix) const {
    HMACKey out(*this);
    SHA256_CTX ctx = state(inner_);
    update(ctx, prefix.data(), prefix.size());
    std::memcpy(out.inner_.data(), &ctx, sizeof ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return out;
}

SHA256Digest hmac(ByteView key, std::string_view data) { return HMACKey(key).sign(data); }

PrefixDigest::PrefixDigest(std::string_view prefix) {
    SHA256_CTX ctx = started();
    update(ctx, prefix.data(), prefix.size());
    std::memcpy(state_.data(), &ctx, sizeof ctx);
}

PrefixDigest::~PrefixDigest() = default;

SHA256Digest PrefixDigest::of(std::string_view middle, std::string_view end) const {
    SHA256_CTX ctx = state(state_);
    update(ctx, middle.data(), middle.size());
    update(ctx, end.data(), end.size());
    return final(ctx);
}

void appendHex(std::string& out, const SHA256Digest& digest) {
    char text[2 * std::tuple_size_v<SHA256Digest>];
    writeHex(text, digest);
    out.append(text, sizeof text);
}

void writeHex(char* text, const SHA256Digest& digest) {
    // A links call writes two hundred digests: sixteen bytes at a time where
    // the processor has SSE2 (every x86-64 one), two digits a byte from one
    // table otherwise.
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9);
    const __m128i zero = _mm_set1_epi8('0'), pastNine = _mm_set1_epi8('a' - '0' - 10);
    auto digits = [&](__m128i nibbles) {
        return _mm_add_epi8(_mm_add_epi8(nibbles, zero), _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), pastNine));
    };
    for (std::size_t half = 0; half < 2; ++half) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest.data() + 16 * half));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low);
        const __m128i lowNibbles = _mm_and_si128(bytes, low);
        // The high digit of each byte first.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 32 * half), digits(_mm_unpacklo_epi8(high, lowNibbles)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 32 * half + 16),
                         digits(_mm_unpackhi_epi8(high, lowNibbles)));
    }
#else
    static constexpr auto pairs = [] {
        constexpr char digits[] = "0123456789abcdef";
        std::array<char, 512> table{};
        for (std::size_t i = 0; i < 256; ++i) {
            table[2 * i] = digits[i >> 4];
            table[2 * i + 1] = digits[i & 0x0f];
        }
        return table;
    }();
    for (std::size_t i = 0; i < digest.size(); ++i) std::memcpy(text + 2 * i, pairs.data() + 2 * digest[i], 2);
#endif
}

}  // namespace tarnu::ServiceHashing
