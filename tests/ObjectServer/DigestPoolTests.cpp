#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <thread>

#include "ObjectServer/Server/DigestPool.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {
namespace {

constexpr std::size_t block = DigestPool::blockBytes;

std::string oneShot(const EVP_MD* algorithm, const Bytes& bytes) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), value, &length, algorithm, nullptr);
    return hexLower(ByteView(value, length));
}

Bytes patterned(std::size_t size, std::uint64_t seed) {
    Bytes bytes(size);
    std::mt19937_64 random(seed);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// Fed in pieces from 1 byte to more than a block, so pieces end inside
// blocks, on their edges and across several.
void feed(DigestPool::Digests& digests, const Bytes& bytes, std::uint64_t seed, std::size_t upTo = SIZE_MAX) {
    std::mt19937_64 random(seed);
    std::size_t at = 0;
    const std::size_t end = std::min(upTo, bytes.size());
    while (at < end) {
        const std::size_t piece = std::min<std::size_t>(end - at, 1 + random() % (block + block / 2));
        digests.add(ByteView(bytes.data() + at, piece));
        at += piece;
    }
}

// More bodies than threads, fed at once: each digest takes its own body's
// bytes in order, whatever the others do; a body's feeder waits for blocks
// while its digests are behind, and one let go while its blocks are still
// queued changes nothing for the rest (and touches nothing it freed: the
// address sanitizer watches).
TEST(DigestPool, BodiesSharingFewThreadsKeepTheirOrderAndOneLetGoHarmsNone) {
    auto pool = std::make_shared<DigestPool>(1);
    const std::vector<std::size_t> sizes{0, 1, block - 1, block, 3 * block, 9 * block + 7};
    std::vector<Bytes> bodies;
    for (std::size_t i = 0; i < sizes.size(); ++i) bodies.push_back(patterned(sizes[i], i));
    const Bytes dropped = patterned(12 * block, 99);

    std::vector<std::pair<std::string, std::string>> values(bodies.size());
    std::vector<std::thread> feeders;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        feeders.emplace_back([&, i] {
            DigestPool::Digests digests(pool, {EVP_md5(), EVP_sha256()});
            feed(digests, bodies[i], i);
            const auto& finished = digests.finish();
            EXPECT_EQ(&digests.finish(), &finished);  // a second call gives the same values
            values[i] = {finished[0], finished[1]};
        });
    feeders.emplace_back([&] {
        DigestPool::Digests digests(pool, {EVP_md5(), EVP_sha256()});
        feed(digests, dropped, 7, 10 * block + 5);
    });
    for (auto& feeder : feeders) feeder.join();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(values[i].first, oneShot(EVP_md5(), bodies[i]));
        EXPECT_EQ(values[i].second, oneShot(EVP_sha256(), bodies[i]));
    }

    // The pool goes on after a body let go, and with one digest alone.
    DigestPool::Digests alone(pool, {EVP_md5()});
    feed(alone, bodies.back(), 3);
    ASSERT_EQ(alone.finish().size(), 1u);
    EXPECT_EQ(alone.finish()[0], oneShot(EVP_md5(), bodies.back()));
}

}  // namespace
}  // namespace tarnu
