/*
 * Sets 32 threads on one reader with a mix of reads, reads stopped in advance, read-ahead requests
 * and drops. The cache refuses a third of its writes so that chunks have to travel again, and the
 * fetcher watches whether two transfers of a chunk overlap. The threads report through shared
 * atomics. Once they have joined and nothing is in flight, the reader's own statistics are
 * compared with the fetcher's count and the limiter must be empty.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reader/ObjectReader.h"
#include "TarnuCrypto/UUID.h"
#include "tests/TarnuCore/Reader/ObjectReaderTestSupport.h"

namespace tarnu {
namespace {

using test::MemoryChunkCache;

// Serves the stored object and fails the test when two transfers of one
// chunk overlap in time.
class ExclusiveFetcher : public ChunkFetcher {
  public:
    ExclusiveFetcher(Bytes stored, ObjectDescriptor descriptor)
        : stored_(std::move(stored)), descriptor_(std::move(descriptor)) {}

    Bytes fetch(ByteRange range, std::stop_token stop) override {
        std::vector<std::uint64_t> chunks;
        // Works back from the byte range to the chunks it covers, counting only chunks that lie
        // wholly inside it.
        for (std::uint64_t i = 0; i < descriptor_.layout.chunkCount(); ++i) {
            auto stored = descriptor_.storedRange(i);
            if (stored.lower >= range.lower && stored.upper <= range.upper) chunks.push_back(i);
        }
        {
            std::lock_guard guard(lock_);
            for (auto chunk : chunks) {
                // A chunk already listed here belongs to a transfer that has not returned yet. It
                // is still inserted again, so that each transfer later removes its own entry.
                if (running_.contains(chunk)) overlaps_ += 1;
                running_.insert(chunk);
            }
            fetches_ += 1;
        }
        // Yielding with the lock released gives a second transfer of the same chunk a chance to
        // show up.
        std::this_thread::yield();
        Bytes data(stored_.begin() + static_cast<std::ptrdiff_t>(range.lower),
                   stored_.begin() + static_cast<std::ptrdiff_t>(range.upper));
        std::lock_guard guard(lock_);
        // Erasing through an iterator removes a single entry. Erasing by value would drop the
        // entries of other running transfers too and hide a later overlap.
        for (auto chunk : chunks) running_.erase(running_.find(chunk));
        return data;
    }

    int overlaps() const {
        std::lock_guard guard(lock_);
        return overlaps_;
    }
    int fetches() const {
        std::lock_guard guard(lock_);
        return fetches_;
    }

  private:
    const Bytes stored_;
    const ObjectDescriptor descriptor_;
    mutable std::mutex lock_;
    std::multiset<std::uint64_t> running_;
    int overlaps_ = 0;
    int fetches_ = 0;
};

// Forgets chunks now and then, so chunks are fetched more than once.
class ForgetfulCache : public MemoryChunkCache {
  public:
    void put(const ObjectID& object, std::uint64_t chunk, ByteView data, CacheClass cacheClass) override {
        // fetch_add returns the count before this call, so puts 0, 3, 6 and so on are dropped
        // without an error.
        if (puts_.fetch_add(1) % 3 == 0) return;
        MemoryChunkCache::put(object, chunk, data, cacheClass);
    }

  private:
    std::atomic<int> puts_{0};
};

// 32 threads read random ranges of one reader while read-ahead is queued and
// dropped, chunks drop out of the cache and reads give up waiting. Every
// completed read must be exact, and no chunk may travel twice at once. Run it
// alone under ThreadSanitizer: ctest -R Stress.
TEST(ObjectReaderStress, ThirtyTwoThreadsReadOneObject) {
    constexpr std::int64_t chunkSize = 256;
    // 16367 bytes: 63 full chunks and a last one of 239 bytes.
    ChunkLayout layout(64 * chunkSize - 17, chunkSize);
    ChunkCipher cipher(SymmetricKey::generate(), UUID::random(), layout);
    Bytes plaintext(layout.plaintextSize());
    std::mt19937 fill(5);
    for (auto& byte : plaintext) byte = static_cast<std::uint8_t>(fill());
    Bytes stored;
    for (std::uint64_t i = 0; i < layout.chunkCount(); ++i)
        append(stored, cipher.seal(ByteView(plaintext.data() + i * chunkSize, layout.plaintextLength(i)), i));

    ObjectDescriptor descriptor(ObjectID("stress"), "stress.mov", layout, cipher);
    auto fetcher = std::make_shared<ExclusiveFetcher>(stored, descriptor);
    auto cache = std::make_shared<ForgetfulCache>();
    auto lineSpeed = std::make_shared<LineSpeed>(67108864, 8388608, [] { return ContinuousClock::now(); });
    auto config = ReaderConfig::fromBytes(chunkSize, 4 * chunkSize, 8 * chunkSize, chunkSize, 0, chunkSize);
    auto reader = ObjectReader::make(descriptor, fetcher, cache, nullptr, config, lineSpeed,
                                     std::make_shared<ReadActivity>(), [] { return ContinuousClock::now(); });
    ObjectReaderProbe::addStream(*reader, 1);

    std::atomic<int> wrong{0}, completed{0}, stopped{0};
    {
        // The end of this block joins the threads, so the wait for in-flight chunks starts when
        // none of them can issue another request.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 32; ++t) {
            threads.emplace_back([&, t] {
                // Each thread has its own fixed sequence (seed 1 for thread 0, 7920 for thread 1);
                // only the interleaving differs between runs.
                std::mt19937_64 random(static_cast<std::uint64_t>(t) * 7919 + 1);
                for (int op = 0; op < 200; ++op) {
                    // Of 20 equally likely values, 0 drops read-ahead, 1 requests it, 2 reads with
                    // a stopped token and the other 17 read normally.
                    auto choice = random() % 20;
                    if (choice == 0) {
                        reader->dropQueuedReadAhead();
                        ObjectReaderProbe::addStream(*reader, 1);
                        continue;
                    }
                    if (choice == 1) {
                        std::uint64_t first = random() % layout.chunkCount();
                        std::vector<std::uint64_t> plan;
                        // Up to six chunks in a row, cut at the end of the object: starting at 62
                        // the plan is 62 and 63.
                        for (auto c = first; c < std::min(first + 6, layout.chunkCount()); ++c) plan.push_back(c);
                        ObjectReaderProbe::requestReadAhead(*reader, plan, 1, 3);
                        continue;
                    }
                    // Offsets reach up to 99 bytes past the end and lengths start at zero, so
                    // reads that must return nothing are covered too.
                    std::uint64_t offset = random() % (layout.plaintextSize() + 100);
                    auto length = static_cast<std::int64_t>(random() % (3 * chunkSize));
                    std::stop_source stop;
                    // The token is stopped before the read begins. The read may throw or still
                    // complete, but a completed one has to be exact.
                    if (choice == 2) stop.request_stop();
                    try {
                        Bytes got = reader->read(offset, length, stop.get_token());
                        Bytes expected;
                        // At or past the end `expected` stays empty; building iterators from such
                        // an offset could leave the buffer.
                        if (offset < plaintext.size()) {
                            auto end = std::min<std::uint64_t>(offset + length, plaintext.size());
                            expected.assign(plaintext.begin() + static_cast<std::ptrdiff_t>(offset),
                                            plaintext.begin() + static_cast<std::ptrdiff_t>(end));
                        }
                        if (got != expected) wrong += 1;
                        completed += 1;
                    } catch (const CancellationError&) {
                        // Only cancellation is accepted. Another exception would leave the thread
                        // function and terminate the program.
                        stopped += 1;
                    }
                }
            });
        }
    }
    while (ObjectReaderProbe::inFlight(*reader) != 0) std::this_thread::yield();

    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(fetcher->overlaps(), 0) << "a chunk travelled twice at once";
    // Of 6400 operations about 5440 are normal reads, so 5000 leaves room for chance.
    EXPECT_GT(completed, 5000);
    auto stats = reader->stats();
    EXPECT_EQ(stats.fetches, fetcher->fetches());
    EXPECT_GT(stats.joinedInFlight, 0);
    // A slot or queue entry that was not given back would still show here, after the work has
    // ended.
    EXPECT_EQ(ObjectReaderProbe::limiter(*reader).active(), 0);
    EXPECT_EQ(ObjectReaderProbe::limiter(*reader).queued(), 0u);
}

}  // namespace
}  // namespace tarnu
