/*
 * Computes a body's checksum piece by piece and returns it as base64, with the algorithm found
 * from a header or value name. CRCs run through lookup tables into crc_, while SHA digests run
 * inside an OpenSSL context held by digest_, whose presence tells finish() which of the two to
 * read. The pieces must reach update() in body order, since each call continues from the state the
 * last one left.
 */
#include "ObjectServer/Server/PayloadChecksum.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>

#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

// Reflected CRC tables, one byte at a time: the three CRCs S3 names differ
// only in their polynomial and width.
template <typename Word>
std::array<Word, 256> reflectedTable(Word polynomial) {
    std::array<Word, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        Word crc = static_cast<Word>(i);
        // Each entry is the CRC of one byte value, run through eight shifts. For i = 128, seven
        // shifts bring the set bit down to 1 and the eighth leaves exactly the polynomial, so
        // table[128] equals it.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<Word>((crc >> 1) ^ polynomial) : crc >> 1;
        table[i] = crc;
    }
    return table;
}

const std::array<std::uint32_t, 256>& crc32Table() {
    static const auto table = reflectedTable<std::uint32_t>(0xEDB88320u);
    return table;
}
const std::array<std::uint32_t, 256>& crc32cTable() {
    static const auto table = reflectedTable<std::uint32_t>(0x82F63B78u);
    return table;
}
const std::array<std::uint64_t, 256>& crc64nvmeTable() {
    static const auto table = reflectedTable<std::uint64_t>(0x9A6C9329AC4BC9B5ull);
    return table;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Owns the OpenSSL context, so destroying the checksum frees it even when finish() was never
// called.
struct PayloadChecksum::Digest {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Digest() { EVP_MD_CTX_free(context); }
};

std::optional<PayloadChecksum::Algorithm> PayloadChecksum::algorithmNamed(std::string_view name) {
    const std::string wanted = lower(name);
    for (Algorithm algorithm :
         {Algorithm::crc32, Algorithm::crc32c, Algorithm::crc64nvme, Algorithm::sha1, Algorithm::sha256})
        if (headerName(algorithm) == "x-amz-checksum-" + wanted) return algorithm;
    return std::nullopt;
}

std::optional<PayloadChecksum::Algorithm> PayloadChecksum::algorithmOf(std::string_view headerName) {
    constexpr std::string_view prefix = "x-amz-checksum-";
    const std::string name = lower(headerName);
    if (!name.starts_with(prefix)) return std::nullopt;
    // A header that shares the prefix without naming an algorithm, such as x-amz-checksum-type,
    // gets past the test above and comes back as nothing from here.
    return algorithmNamed(std::string_view(name).substr(prefix.size()));
}

std::string PayloadChecksum::headerName(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::crc32:
            return "x-amz-checksum-crc32";
        case Algorithm::crc32c:
            return "x-amz-checksum-crc32c";
        case Algorithm::crc64nvme:
            return "x-amz-checksum-crc64nvme";
        case Algorithm::sha1:
            return "x-amz-checksum-sha1";
        case Algorithm::sha256:
            return "x-amz-checksum-sha256";
    }
    return {};
}

PayloadChecksum::PayloadChecksum(Algorithm algorithm) : algorithm_(algorithm) {
    if (algorithm == Algorithm::sha1 || algorithm == Algorithm::sha256) {
        digest_ = std::make_unique<Digest>();
        EVP_DigestInit_ex(digest_->context, algorithm == Algorithm::sha1 ? EVP_sha1() : EVP_sha256(), nullptr);
    } else {
        // A CRC starts with all bits of its width set; the 32-bit ones use just the low half of
        // crc_.
        crc_ = algorithm == Algorithm::crc64nvme ? ~0ull : 0xFFFFFFFFull;
    }
}

// Defined here because unique_ptr can delete a Digest only where the type is complete.
PayloadChecksum::~PayloadChecksum() = default;

void PayloadChecksum::update(ByteView bytes) {
    switch (algorithm_) {
        case Algorithm::crc32:
        case Algorithm::crc32c: {
            const auto& table = algorithm_ == Algorithm::crc32 ? crc32Table() : crc32cTable();
            auto crc = static_cast<std::uint32_t>(crc_);
            for (std::uint8_t byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
            crc_ = crc;
            break;
        }
        case Algorithm::crc64nvme: {
            const auto& table = crc64nvmeTable();
            for (std::uint8_t byte : bytes) crc_ = table[(crc_ ^ byte) & 0xFF] ^ (crc_ >> 8);
            break;
        }
        case Algorithm::sha1:
        case Algorithm::sha256:
            EVP_DigestUpdate(digest_->context, bytes.data(), bytes.size());
            break;
    }
}

std::string PayloadChecksum::finish() {
    Bytes out;
    if (digest_) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(digest_->context, digest, &length);
        out.assign(digest, digest + length);
    } else {
        const int width = algorithm_ == Algorithm::crc64nvme ? 8 : 4;
        // The final inversion: with no bytes received a crc32 still holds 0xFFFFFFFF, so the value
        // is 0 and the answer is four zero bytes, AAAAAA== in base64.
        const std::uint64_t value = algorithm_ == Algorithm::crc64nvme ? ~crc_ : (crc_ ^ 0xFFFFFFFFull);
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return base64Encode(out);
}

}  // namespace tarnu
