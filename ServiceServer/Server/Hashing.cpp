// SHA256_Init and its kin are deprecated in OpenSSL 3 in favour of EVP, whose
// dispatch through providers costs more than the digest of a short text, and
// whose contexts cannot be copied without an allocation. The service digests
// short texts by the hundred per request, so it uses the plain functions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "ServiceServer/Server/Hashing.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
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

// ---- Many digests at once ----------------------------------------------------
//
// A links call finishes three digests a link, each from a state shared by
// the whole batch. One digest at a time leaves the processor's SHA unit
// waiting on each round's result; two independent ones interleaved fill
// those gaps, so with the SHA instructions the lanes go in pairs. Without
// them each goes through OpenSSL's block function.

std::atomic<bool> shaAllowed{true};

// The message's remaining blocks, padded, and the state they continue.
struct Lane {
    std::uint32_t h[8];
    std::size_t offset = 0;  // into the batch's buffer
    std::size_t blocks = 0;
};

void compressPortable(std::uint32_t h[8], const std::uint8_t* data, std::size_t blocks) {
    SHA256_CTX ctx{};
    std::memcpy(ctx.h, h, sizeof ctx.h);
    for (std::size_t i = 0; i < blocks; ++i) SHA256_Transform(&ctx, data + 64 * i);
    std::memcpy(h, ctx.h, sizeof ctx.h);
}

#if defined(__x86_64__)

bool hasSHAInstructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}

alignas(16) constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `lanes` digests side by side, each over `blocks` blocks of its own.
template <std::size_t lanes>
__attribute__((target("sha,sse4.1"))) void compressSHA(std::uint32_t* const (&h)[lanes],
                                                       const std::uint8_t* const (&data)[lanes], std::size_t blocks) {
    const __m128i byteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i abef[lanes], cdgh[lanes];
    for (std::size_t l = 0; l < lanes; ++l) {
        // The instructions keep the state as ABEF and CDGH.
        const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h[l])), 0xB1);
        const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h[l] + 4)), 0x1B);
        abef[l] = _mm_alignr_epi8(dcba, efgh, 8);
        cdgh[l] = _mm_blend_epi16(efgh, dcba, 0xF0);
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        __m128i savedABEF[lanes], savedCDGH[lanes], w[lanes][4];
        for (std::size_t l = 0; l < lanes; ++l) {
            savedABEF[l] = abef[l];
            savedCDGH[l] = cdgh[l];
        }
#pragma GCC unroll 16
        for (std::size_t i = 0; i < 16; ++i) {
            const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * i));
#pragma GCC unroll 4
            for (std::size_t l = 0; l < lanes; ++l) {
                __m128i& x = w[l][i % 4];
                if (i < 4) {
                    x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data[l] + 64 * b + 16 * i)),
                                         byteOrder);
                } else {
                    // W[t-16] + s0(W[t-15]) + W[t-7], then + s1(W[t-2]).
                    const __m128i& last = w[l][(i + 3) % 4];
                    x = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(x, w[l][(i + 1) % 4]),
                                                           _mm_alignr_epi8(last, w[l][(i + 2) % 4], 4)),
                                             last);
                }
                const __m128i message = _mm_add_epi32(x, k);
                cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], message);
                abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(message, 0x0E));
            }
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            abef[l] = _mm_add_epi32(abef[l], savedABEF[l]);
            cdgh[l] = _mm_add_epi32(cdgh[l], savedCDGH[l]);
        }
    }
    for (std::size_t l = 0; l < lanes; ++l) {
        const __m128i feba = _mm_shuffle_epi32(abef[l], 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(cdgh[l], 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h[l]), _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h[l] + 4), _mm_alignr_epi8(dchg, feba, 8));
    }
}

#endif

// Each lane's blocks, run: in pairs for as many blocks as both have, the
// rest alone (three or four at once were no faster: the registers run out).
void compressAll(std::vector<Lane>& lanes, const std::uint8_t* buffer) {
    constexpr std::size_t pair = 2;
#if defined(__x86_64__)
    static const bool sha = hasSHAInstructions();
    if (sha && shaAllowed.load(std::memory_order_relaxed)) {
        std::size_t i = 0;
        for (; i + pair <= lanes.size(); i += pair) {
            std::uint32_t* h[pair];
            const std::uint8_t* data[pair];
            std::size_t both = lanes[i].blocks;
            for (std::size_t l = 0; l < pair; ++l) {
                h[l] = lanes[i + l].h;
                data[l] = buffer + lanes[i + l].offset;
                both = std::min(both, lanes[i + l].blocks);
            }
            compressSHA<pair>(h, data, both);
            for (std::size_t l = 0; l < pair; ++l) {
                Lane& lane = lanes[i + l];
                if (lane.blocks > both)
                    compressSHA<1>({lane.h}, {buffer + lane.offset + 64 * both}, lane.blocks - both);
            }
        }
        for (; i < lanes.size(); ++i) compressSHA<1>({lanes[i].h}, {buffer + lanes[i].offset}, lanes[i].blocks);
        return;
    }
#endif
    for (Lane& lane : lanes) compressPortable(lane.h, buffer + lane.offset, lane.blocks);
}

// For each i, the digest `start` began, continued over the two texts
// `parts(i)` gives, and finished.
template <class Parts>
void finishEach(const SHA256_CTX& start, std::size_t count, const Parts& parts, SHA256Digest* out) {
    thread_local std::vector<std::uint8_t> buffer;
    thread_local std::vector<Lane> lanes;
    const std::uint64_t digested = (std::uint64_t{start.Nh} << 32 | start.Nl) / 8;  // with the bytes held
    const auto* held = reinterpret_cast<const std::uint8_t*>(start.data);
    std::size_t total = 0;
    lanes.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto [first, second] = parts(i);
        Lane& lane = lanes[i];
        lane.offset = total;
        // The bytes `start` holds short of a block, the texts, 0x80, zeros
        // and the length in bits, to a whole number of blocks.
        lane.blocks = (start.num + first.size() + second.size() + 8) / 64 + 1;
        total += 64 * lane.blocks;
    }
    buffer.resize(total);
    for (std::size_t i = 0; i < count; ++i) {
        const auto [first, second] = parts(i);
        Lane& lane = lanes[i];
        std::memcpy(lane.h, start.h, sizeof lane.h);
        std::uint8_t* at = buffer.data() + lane.offset;
        // (memcpy is not to be given the null of an empty view.)
        if (start.num) std::memcpy(at, held, start.num);
        if (!first.empty()) std::memcpy(at + start.num, first.data(), first.size());
        if (!second.empty()) std::memcpy(at + start.num + first.size(), second.data(), second.size());
        const std::size_t used = start.num + first.size() + second.size();
        at[used] = 0x80;
        std::memset(at + used + 1, 0, 64 * lane.blocks - used - 1 - 8);
        const std::uint64_t bits = (digested + first.size() + second.size()) * 8;
        for (std::size_t byte = 0; byte < 8; ++byte)
            at[64 * lane.blocks - 1 - byte] = static_cast<std::uint8_t>(bits >> (8 * byte));
    }
    compressAll(lanes, buffer.data());
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t word = 0; word < 8; ++word)
            for (std::size_t byte = 0; byte < 4; ++byte)
                out[i][4 * word + byte] = static_cast<std::uint8_t>(lanes[i].h[word] >> (24 - 8 * byte));
    // Nothing here to wipe: the texts are the links' own, and each lane's
    // state after them is the digest handed out.
}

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

void HMACKey::signEach(std::span<const std::string_view> texts, SHA256Digest* out) const {
    using Parts = std::pair<std::string_view, std::string_view>;
    finishEach(
        state(inner_), texts.size(), [&](std::size_t i) { return Parts(texts[i], {}); }, out);
    finishEach(
        state(outer_), texts.size(),
        [&](std::size_t i) {
            return Parts(std::string_view(reinterpret_cast<const char*>(out[i].data()), out[i].size()), {});
        },
        out);
}

void allowSHAInstructions(bool allowed) { shaAllowed = allowed; }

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

void PrefixDigest::ofEach(std::span<const std::string_view> middles, std::string_view end, SHA256Digest* out) const {
    finishEach(
        state(state_), middles.size(), [&](std::size_t i) { return std::pair(middles[i], end); }, out);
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
