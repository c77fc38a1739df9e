/*
 * Seals a generated object, uploads it to the test server and reads it back through ranged GETs,
 * with a disk cache in a temporary folder. Four threads first share one reader, then one read of
 * the whole object touches the chunks they left out. A second reader over the same cache must then
 * return the same bytes without another request. The fetcher's request counter ties the phases
 * together, so both readers share one fetcher and one cache.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCore/Reader/ObjectReader.h"
#include "TarnuCrypto/UUID.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using test::S3TestServer;

// Ranged GETs of one object through a presigned link.
class PresignedRangeFetcher : public ChunkFetcher {
  public:
    explicit PresignedRangeFetcher(std::string url) : url_(std::move(url)) {}

    Bytes fetch(ByteRange range, std::stop_token stop) override {
        requests_ += 1;
        HTTPRequest request;
        request.url = url_;
        // ByteRange leaves out its upper end while the HTTP header includes it: 0 to 262144
        // becomes "bytes=0-262143". The range must not be empty.
        request.headers.emplace_back("Range",
                                     "bytes=" + std::to_string(range.lower) + "-" + std::to_string(range.upper - 1));
        HTTPResponse response = session_.send(std::move(request), stop);
        // A plain 200 would carry the whole object instead of the range, so only 206 counts as an
        // answer.
        if (response.status != 206) throw std::runtime_error("answer " + std::to_string(response.status));
        return std::move(response.body);
    }

    int requests() const { return requests_; }

  private:
    const std::string url_;
    HTTPSession session_;
    std::atomic<int> requests_{0};
};

// An object sealed chunk by chunk and stored on the test server reads back
// byte-identical at random offsets, through the fetcher and the disk cache.
TEST(ObjectReaderServer, ReadsAStoredEncryptedObjectAtRandomOffsets) {
    constexpr std::int64_t chunkSize = 262144;
    // 3158073 bytes make 12 full chunks and a last one of 12345 bytes, 13 in total.
    ChunkLayout layout(3 * 1048576 + 12345, chunkSize);
    ChunkCipher cipher(SymmetricKey::generate(), UUID::random(), layout);
    Bytes plaintext(layout.plaintextSize());
    std::mt19937 fill(11);
    for (auto& byte : plaintext) byte = static_cast<std::uint8_t>(fill());
    Bytes stored;
    // The chunks are stored back to back in index order, and seal takes the index along with the
    // bytes.
    for (std::uint64_t i = 0; i < layout.chunkCount(); ++i)
        append(stored, cipher.seal(ByteView(plaintext.data() + i * chunkSize, layout.plaintextLength(i)), i));

    R2Client store(S3TestServer::get().presignCredentials());
    std::string key = S3TestServer::uniquePrefix() + "object";
    store.putObject(key, stored);
    auto fetcher = std::make_shared<PresignedRangeFetcher>(store.downloadURL(key, 600));

    test::TemporaryFolder folder;
    auto cache = std::make_shared<DiskChunkCache>(folder.path() / "cache", CacheLimits{1 << 30, 1 << 30});
    auto lineSpeed = std::make_shared<LineSpeed>(67108864, 8388608, [] { return ContinuousClock::now(); });
    auto config = ReaderConfig::fromBytes(chunkSize, 1048576, 0, chunkSize, 0, chunkSize);
    ObjectDescriptor descriptor(ObjectID(key), "object.bin", layout, cipher);
    auto makeReader = [&] {
        return ObjectReader::make(descriptor, fetcher, cache, nullptr, config, lineSpeed,
                                  std::make_shared<ReadActivity>(), [] { return ContinuousClock::now(); });
    };

    auto reader = makeReader();
    std::mt19937_64 random(3);
    std::vector<std::jthread> readers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        // The seed is drawn while the lambda is built, on the spawning thread, so `random` is not
        // shared between threads.
        readers.emplace_back([&, seed = random()] {
            std::mt19937_64 mine(seed);
            for (int i = 0; i < 25; ++i) {
                std::uint64_t offset = mine() % layout.plaintextSize();
                auto length = static_cast<std::int64_t>(mine() % 600000 + 1);
                // Reads past the end are cut short: offset 3158000 with length 1000 expects 73
                // bytes.
                auto end = std::min<std::uint64_t>(offset + length, plaintext.size());
                Bytes expected(plaintext.begin() + static_cast<std::ptrdiff_t>(offset),
                               plaintext.begin() + static_cast<std::ptrdiff_t>(end));
                if (reader->read(offset, length) != expected) mismatches += 1;
            }
        });
    }
    // Destroying the jthreads joins them, so the checks below see the final count.
    readers.clear();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(reader->read(0, INT64_MAX), plaintext);
    // Neighbouring chunks may share a request, so 13 is the upper bound and not the expected
    // number.
    EXPECT_LE(fetcher->requests(), static_cast<int>(layout.chunkCount())) << "no chunk travelled twice";

    // A new reader of the same file finds everything in the cache. The cache
    // is written after each run's chunks are handed over, off the reads'
    // path, so it may still be writing: wait for that (a loaded machine took
    // long enough for the new reader to fetch again).
    auto allCached = [&] {
        for (std::uint64_t chunk = 0; chunk < layout.chunkCount(); ++chunk)
            if (!cache->contains(ObjectID(key), chunk)) return false;
        return true;
    };
    // The deadline turns a cache that stays incomplete into a failed assertion instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!allCached() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(allCached());
    int before = fetcher->requests();
    auto again = makeReader();
    EXPECT_EQ(again->read(0, INT64_MAX), plaintext);
    EXPECT_EQ(fetcher->requests(), before);
    // One hit for each of the 13 chunks shows that the cache supplied the data.
    EXPECT_EQ(again->stats().cacheHits, static_cast<std::int64_t>(layout.chunkCount()));
}

}  // namespace
}  // namespace tarnu
