#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCore/Reader/ObjectReader.h"
#include "TarnuCrypto/UUID.h"
#include "tests/TarnuCore/Reader/ObjectReaderTestSupport.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MemoryChunkCache;
using test::RecordingSink;
using test::ScriptedFetcher;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using test::chunkSize;
using test::ObjectReaderTest;
using test::patterned;
using test::sealAll;

TEST(ReaderConfig, ByteSizesRoundUpToCoveringChunkCounts) {
    struct Case {
        std::uint64_t chunk, coalesce, readAhead, head, tail, slack;
        int maxCoalesced, readAheadMax, headChunks, tailChunks, slackChunks;
    };
    const std::uint64_t MiB = 1048576;
    for (auto c : std::vector<Case>{
             {4 * MiB, 16 * MiB, 32 * MiB, 4 * MiB, 4 * MiB, 8 * MiB, 4, 8, 1, 1, 2},
             {MiB, 16 * MiB, 32 * MiB, 4 * MiB, 4 * MiB, 8 * MiB, 16, 32, 4, 4, 8},
             {4 * MiB, 17 * MiB, 0, 0, 0, 0, 5, 0, 1, 0, 1},
             {64 * MiB, 16 * MiB, 32 * MiB, 4 * MiB, 4 * MiB, 8 * MiB, 1, 1, 1, 1, 1},
             {3, UINT64_MAX, UINT64_MAX, 1, 1, 1, INT32_MAX, INT32_MAX, 1, 1, 1},
         }) {
        auto config = ReaderConfig::fromBytes(c.chunk, c.coalesce, c.readAhead, c.head, c.tail, c.slack);
        EXPECT_EQ(config.maxCoalescedChunks, c.maxCoalesced) << c.chunk << " " << c.coalesce;
        EXPECT_EQ(config.readAheadMaxChunks, c.readAheadMax);
        EXPECT_EQ(config.headChunks, c.headChunks);
        EXPECT_EQ(config.tailIndexChunks, c.tailChunks);
        EXPECT_EQ(config.streamSlackChunks, c.slackChunks);
        EXPECT_EQ(config.maxConcurrentFetches, 6);
        EXPECT_EQ(config.mediaExtensions, ReaderConfig::defaultMediaExtensions());
    }
    EXPECT_THROW(ReaderConfig::fromBytes(0, 1, 1, 1, 1, 1), std::invalid_argument);

    ReaderConfig full(2, 3, 1, 8, 1, 4, {"mp4"}, 1, 4, 1, 0.5, 8, 4, 3, 3, 3.0, 1.5, 2097152, 0, 4e6, 1.5);
    EXPECT_EQ(full.maxCoalescedChunks, 3);
    EXPECT_FALSE(full.logStreams);
    EXPECT_EQ(full.demandAgingSeconds, 0.4);
    EXPECT_EQ(full.fillRunChunks, 4);
}

TEST(ReaderConfig, ReadAheadShapeFollowsTheLine) {
    auto config = ReaderConfig::fromBytes(1048576, 8 * 1048576, 0, 1, 0, 1);
    config.maxConcurrentFetches = 6;
    config.demandReservedSlots = 1;
    EXPECT_EQ(ObjectReader::readAheadShape(config, 1048576, std::nullopt), std::make_pair(1, 1));
    EXPECT_EQ(ObjectReader::readAheadShape(config, 1048576, 40'000'000.0), std::make_pair(8, 2));
    EXPECT_EQ(ObjectReader::readAheadShape(config, 1048576, 100.0), std::make_pair(1, 1));
    // Unmeasured, the runs follow the stream's window as it doubles.
    for (auto [window, shape] :
         {std::pair{1, std::pair{1, 1}}, std::pair{2, std::pair{1, 1}}, std::pair{8, std::pair{2, 2}},
          std::pair{16, std::pair{4, 2}}, std::pair{64, std::pair{8, 4}}})
        EXPECT_EQ(ObjectReader::readAheadShape(config, 1048576, std::nullopt, window), shape) << window;
    config.readAheadTargetSeconds = 0;
    EXPECT_EQ(ObjectReader::readAheadShape(config, 1048576, std::nullopt), std::make_pair(8, 5));
    config.demandReservedSlots = 9;
    EXPECT_EQ(ObjectReader::readAheadShape(config, 1048576, std::nullopt), std::make_pair(8, 1));
}

TEST_F(ObjectReaderTest, ReadsExactlyTheBytesAskedUpToTheEnd) {
    auto reader = makeReader();
    EXPECT_EQ(reader->read(0, 0), Bytes());
    EXPECT_EQ(reader->read(5, -3), Bytes());
    EXPECT_EQ(reader->read(layout.plaintextSize(), 10), Bytes());
    EXPECT_EQ(reader->read(UINT64_MAX, INT64_MAX), Bytes());
    EXPECT_TRUE(fetcher->calls().empty());
    EXPECT_TRUE(activity->idleSeconds().has_value()) << "empty reads still count as reads";

    EXPECT_EQ(reader->read(70, 100), expected(70, 100));
    EXPECT_EQ(reader->read(layout.plaintextSize() - 10, INT64_MAX), expected(layout.plaintextSize() - 10, 10));
    EXPECT_EQ(reader->read(0, INT64_MAX), plaintext);
}

// The mount answers FUSE from readShared: a read within one chunk is a slice
// of that chunk's plaintext, which it keeps alive, and the kernel copies it
// once; a read across two chunks is a slice of each.
TEST_F(ObjectReaderTest, AReadWithinOneChunkIsASliceOfItsPlaintextThatOutlivesTheReader) {
    auto reader = makeReader();
    SharedBytes inside = reader->readShared(chunkSize + 10, 30);
    SharedBytes again = reader->readShared(chunkSize + 20, 30);
    EXPECT_EQ(inside, expected(chunkSize + 10, 30));
    EXPECT_EQ(again.data(), inside.data() + 10) << "two slices of the one plaintext";
    SharedBytes across = reader->readShared(chunkSize - 5, 10);
    EXPECT_EQ(across, expected(chunkSize - 5, 10));
    EXPECT_EQ(across.pieces()[0].size(), 5u);
    EXPECT_EQ(across.pieces()[1].data(), inside.data() - 10) << "the second chunk's own plaintext";
    SharedBytes three = reader->readShared(chunkSize - 5, chunkSize + 10);
    EXPECT_EQ(three, expected(chunkSize - 5, chunkSize + 10));
    EXPECT_TRUE(three.pieces()[1].empty()) << "three chunks are joined";
    EXPECT_EQ(reader->read(chunkSize + 10, 30), expected(chunkSize + 10, 30));

    // Nothing else holds the plaintext once the reader and what it kept go.
    reader->dropQueuedReadAhead();
    reader.reset();
    EXPECT_EQ(inside, expected(chunkSize + 10, 30));
    inside.resize(7);
    EXPECT_EQ(std::move(inside).takeBytes(), expected(chunkSize + 10, 7));
    EXPECT_EQ(std::move(across).takeBytes(), expected(chunkSize - 5, 10));
}

TEST_F(ObjectReaderTest, MissingChunksTravelInRunsThatNeverBridgeAGap) {
    for (std::uint64_t chunk : {0, 1, 2, 6})
        cache->put(ObjectID("object-1"), chunk, storedChunk(chunk), CacheClass::normal);
    auto reader = makeReader();
    EXPECT_EQ(reader->read(0, 8 * chunkSize), expected(0, 8 * chunkSize));
    EXPECT_THAT(sortedCalls(), ElementsAre(storedRun(3, 4), storedRun(5, 5), storedRun(7, 7)));
    auto stats = reader->stats();
    EXPECT_EQ(stats.cacheHits, 4);
    EXPECT_EQ(stats.fetches, 3);
    EXPECT_EQ(stats.fetchedChunks, 4);
    EXPECT_EQ(stats.fetchedBytes, 4 * (chunkSize + 28));
    EXPECT_EQ(stats.joinedInFlight, 0);
    // The line of a fetch a read ran itself is written after the read's answer.
    settle(*reader);
    EXPECT_THAT(sink->lines(), UnorderedElementsAre("fetched 3-4 ra=0", "fetched 5-5 ra=0", "fetched 7-7 ra=0"));
    EXPECT_THAT(cache->cachedChunks(ObjectID("object-1")), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));

    // Everything is cached now: no further transfer.
    EXPECT_EQ(reader->read(100, 300), expected(100, 300));
    EXPECT_EQ(fetcher->calls().size(), 3u);
}

// A memory cache whose writes wait while held, and that counts them.
class SlowDiskCache : public MemoryChunkCache {
  public:
    void put(const ObjectID& object, std::uint64_t chunk, ByteView data, CacheClass cacheClass) override {
        {
            std::unique_lock guard(lock_);
            writes_.push_back(chunk);
            changed_.wait(guard, [&] { return !held_; });
        }
        MemoryChunkCache::put(object, chunk, data, cacheClass);
    }
    void hold() {
        std::lock_guard guard(lock_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard guard(lock_);
            held_ = false;
        }
        changed_.notify_all();
    }
    std::vector<std::uint64_t> writes() const {
        std::lock_guard guard(lock_);
        return writes_;
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    std::vector<std::uint64_t> writes_;
};

TEST_F(ObjectReaderTest, AFetchedChunkReachesItsReadBeforeTheCacheWrite) {
    auto slow = std::make_shared<SlowDiskCache>();
    cache = slow;
    auto reader = makeReader();
    slow->hold();
    // The disk is stuck: the read still gets its chunks, and a second read of
    // them neither waits for the disk nor fetches them again.
    EXPECT_EQ(reader->read(10, chunkSize + 20), expected(10, chunkSize + 20));
    EXPECT_EQ(reader->read(chunkSize + 20, 30), expected(chunkSize + 20, 30));
    EXPECT_THAT(fetcher->calls(), ElementsAre(storedRun(0, 1)));
    EXPECT_EQ(ObjectReaderProbe::inFlight(*reader), 2u) << "written chunks count as in flight";

    slow->release();
    settle(*reader);
    EXPECT_THAT(slow->cachedChunks(ObjectID("object-1")), ElementsAre(0, 1));
}

// A read that cannot be stopped runs the fetch of its first run on its own
// thread, the rest on pool threads; one that can be stopped leaves them all
// to the pool, so that it can stop waiting while they go on.
TEST_F(ObjectReaderTest, AReadThatCannotStopRunsItsFirstFetchItself) {
    struct Case {
        const char* name;
        bool stoppable;
        std::vector<bool> onTheReadsThread;  // by run
    };
    const std::vector<Case> cases{
        {"cannot stop", false, {true, false}},
        {"can stop", true, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fetcher = std::make_shared<ScriptedFetcher>(stored);
        cache = std::make_shared<MemoryChunkCache>();
        auto reader = makeReader();
        std::stop_source stop;
        std::thread::id reading;
        // Three chunks in runs of two: two fetches.
        std::jthread read([&] {
            reading = std::this_thread::get_id();
            EXPECT_EQ(reader->read(10, 2 * chunkSize + 20, c.stoppable ? stop.get_token() : std::stop_token()),
                      expected(10, 2 * chunkSize + 20));
        });
        read.join();
        EXPECT_THAT(fetcher->calls(), ::testing::UnorderedElementsAre(storedRun(0, 1), storedRun(2, 2)));
        const auto calls = fetcher->calls();
        const auto threads = fetcher->threads();
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(threads[i] == reading, c.onTheReadsThread[calls[i] == storedRun(0, 1) ? 0 : 1]) << i;
        settle(*reader);
        EXPECT_THAT(cache->cachedChunks(ObjectID("object-1")), ElementsAre(0, 1, 2));
    }
}

TEST_F(ObjectReaderTest, AChunkTheCacheHoldsAlreadyIsNotWrittenAgain) {
    auto slow = std::make_shared<SlowDiskCache>();
    cache = slow;
    auto reader = makeReader();
    fetcher->holdRequests();
    std::jthread read([&] { EXPECT_EQ(reader->read(0, 2 * chunkSize), expected(0, 2 * chunkSize)); });
    fetcher->waitForCalls(1);
    // Another reader of the object cached chunk 1 while this fetch ran.
    slow->put(ObjectID("object-1"), 1, storedChunk(1), CacheClass::normal);
    fetcher->release();
    read.join();
    settle(*reader);
    EXPECT_THAT(slow->writes(), ElementsAre(1, 0));
}

TEST_F(ObjectReaderTest, ConcurrentReadsOfAChunkShareOneTransfer) {
    auto reader = makeReader();
    fetcher->holdRequests();
    Bytes first, second;
    std::jthread a([&] { first = reader->read(130, 10); });
    fetcher->waitForCalls(1);
    std::jthread b([&] { second = reader->read(140, 20); });
    waitUntil([&] { return reader->stats().joinedInFlight == 1; });
    fetcher->release();
    a.join();
    b.join();
    EXPECT_EQ(first, expected(130, 10));
    EXPECT_EQ(second, expected(140, 20));
    EXPECT_THAT(fetcher->calls(), ElementsAre(storedRun(2, 2)));
    EXPECT_EQ(reader->stats().fetches, 1);
}

// A cache write that fails (a full disk) still ends its fetch: the chunks
// are no longer counted in flight, so later reads are not left waiting on a
// fetch that will never finish, and they fetch what was not kept.
TEST_F(ObjectReaderTest, ACacheWriteThatFailsStillEndsItsFetch) {
    cache->failPuts(true);
    auto reader = makeReader();
    EXPECT_EQ(reader->read(2 * chunkSize, 10), expected(2 * chunkSize, 10));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ObjectReaderProbe::inFlight(*reader) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(ObjectReaderProbe::inFlight(*reader), 0);
    EXPECT_TRUE(cache->cachedChunks(ObjectID("object-1")).empty());
    cache->failPuts(false);
    EXPECT_EQ(reader->read(5 * chunkSize, 10), expected(5 * chunkSize, 10));
    settle(*reader);
    EXPECT_THAT(cache->cachedChunks(ObjectID("object-1")), ElementsAre(5));
}

TEST_F(ObjectReaderTest, TheReadsOneChunkServesOpenItOnce) {
    cache->put(ObjectID("object-1"), 1, storedChunk(1), CacheClass::normal);
    auto reader = makeReader();
    // A cached chunk read in quarters: taken from the cache once.
    for (std::uint64_t offset = chunkSize; offset < 2 * chunkSize; offset += chunkSize / 4)
        EXPECT_EQ(reader->read(offset, chunkSize / 4), expected(offset, chunkSize / 4));
    EXPECT_EQ(cache->gets(), 1);
    EXPECT_EQ(reader->stats().cacheHits, 4);
    // Once every byte went out the chunk is let go: a read coming back asks the cache again.
    EXPECT_EQ(reader->read(chunkSize + 3, 5), expected(chunkSize + 3, 5));
    EXPECT_EQ(cache->gets(), 2);

    // A fetched chunk serves the reads after the fetch without the cache.
    EXPECT_EQ(reader->read(4 * chunkSize, 10), expected(4 * chunkSize, 10));
    // Its fetch ends after the read's answer, once the cache is written; a
    // fetch that ends while a read asks the cache makes that read ask again.
    settle(*reader);
    const int gets = cache->gets();
    EXPECT_EQ(reader->read(4 * chunkSize + 10, 20), expected(4 * chunkSize + 10, 20));
    EXPECT_EQ(reader->read(4 * chunkSize + 5, 50), expected(4 * chunkSize + 5, 50));
    EXPECT_EQ(cache->gets(), gets);
    EXPECT_THAT(fetcher->calls(), ElementsAre(storedRun(4, 4)));

    // Closing the file lets go of what is kept.
    EXPECT_EQ(reader->read(6 * chunkSize, 10), expected(6 * chunkSize, 10));
    settle(*reader);
    reader->dropQueuedReadAhead();
    EXPECT_EQ(reader->read(6 * chunkSize + 10, 10), expected(6 * chunkSize + 10, 10));
    EXPECT_EQ(cache->gets(), gets + 2);
    EXPECT_THAT(fetcher->calls(), ElementsAre(storedRun(4, 4), storedRun(6, 6)));
}

// A seek that reads a little of a cached chunk decrypts only that, but only
// once the whole chunk authenticates: a copy altered far from the read is
// never served, it is reported, dropped and fetched again.
TEST_F(ObjectReaderTest, ASmallSeekIntoACachedChunkServesItsPartOnlyWhenTheWholeChunkHolds) {
    constexpr std::int64_t size = 4096;
    useLayout(4 * size + 300, size, 11);
    name = "table.bin";
    const fs::path root = fs::temp_directory_path() / ("tarnu-reader-part-" + UUID::random().lowercased());
    // Copied whole into the reader's buffer (memory), and mapped (disk).
    for (bool onDisk : {false, true}) {
        SCOPED_TRACE(onDisk ? "disk" : "memory");
        std::shared_ptr<ChunkCache> chunks = cache;
        std::shared_ptr<DiskChunkCache> disk;
        if (onDisk) chunks = disk = std::make_shared<DiskChunkCache>(root, CacheLimits{64 << 20, 64 << 20});
        for (std::uint64_t chunk = 0; chunk < layout.chunkCount(); ++chunk)
            chunks->put(ObjectID("object-1"), chunk, storedChunk(chunk), CacheClass::normal);
        Bytes damaged = storedChunk(2);
        damaged[40] ^= 0x04;  // far from the read below
        chunks->put(ObjectID("object-1"), 2, damaged, CacheClass::normal);
        sink = std::make_shared<RecordingSink>();
        fetcher = std::make_shared<ScriptedFetcher>(stored);
        auto reader = ObjectReader::make(ObjectDescriptor(ObjectID("object-1"), name, layout, cipher), fetcher, chunks,
                                         sink, config, lineSpeed, activity, now);

        // Seeks here and there, block-aligned or not, to the short last
        // chunk's end, keep nothing in memory; a read that goes on from one
        // opens its chunk whole and keeps it for the reads after it.
        struct Case {
            std::uint64_t offset, length;
            bool seek;
        };
        for (auto c : {Case{3 * size + 17, 100, true}, Case{size, 512, true}, Case{5, 16, true},
                       Case{4 * size + 290, 10, true}, Case{size + 600, 333, false}}) {
            const auto length = static_cast<std::int64_t>(c.length);
            EXPECT_EQ(reader->read(c.offset, length), expected(c.offset, c.length)) << c.offset;
            EXPECT_EQ(reader->holdsInMemory(c.offset, length), !c.seek) << c.offset;
        }
        EXPECT_TRUE(fetcher->calls().empty());
        EXPECT_TRUE(sink->lines().empty());

        EXPECT_EQ(reader->read(2 * size + 3000, 64), expected(2 * size + 3000, 64));
        settle(*reader);
        EXPECT_THAT(sink->lines(), ElementsAre("failed 2-2: chunk 2 failed authentication (tampered or wrong key)",
                                               "fetched 2-2 ra=0"));
        EXPECT_THAT(fetcher->calls(), ElementsAre(storedRun(2, 2)));
        settle(*reader);
        EXPECT_EQ(chunks->get(ObjectID("object-1"), 2), storedChunk(2));
        if (disk) disk->close();
    }
    EXPECT_EQ(cache->removals(), 1);
    fs::remove_all(root);
}

// A seek that reads a little of a chunk it must fetch waits only for the
// chunk's tag, checked as the bytes come, and its own part; the chunk is
// decrypted whole after the answer, kept, cached, and handed to a read that
// joined the fetch meanwhile. A chunk altered in transit far from the part
// is never served, in part or whole, nor cached.
TEST_F(ObjectReaderTest, ASmallSeekIntoAFetchedChunkIsAnsweredOnceTheWholeChunkHolds) {
    constexpr std::int64_t size = 4096;
    useLayout(4 * size + 300, size, 13);
    name = "table.bin";
    for (std::size_t piece : {std::size_t{0}, std::size_t{1000}}) {
        SCOPED_TRACE(piece);
        cache = std::make_shared<MemoryChunkCache>();
        fetcher = std::make_shared<ScriptedFetcher>(stored);
        fetcher->setProgressPiece(piece);
        auto reader = makeReader();
        // Block-aligned or not, to the short last chunk's end.
        struct Case {
            std::uint64_t offset, length, chunk;
        };
        for (auto c : {Case{3 * size + 17, 100, 3}, Case{size, 512, 1}, Case{5, 16, 0}, Case{4 * size + 290, 10, 4}}) {
            EXPECT_EQ(reader->read(c.offset, static_cast<std::int64_t>(c.length)), expected(c.offset, c.length))
                << c.offset;
            settle(*reader);
            const auto start = c.chunk * static_cast<std::uint64_t>(size);
            EXPECT_TRUE(reader->holdsInMemory(start, static_cast<std::int64_t>(layout.plaintextLength(c.chunk))));
            EXPECT_EQ(cache->get(ObjectID("object-1"), c.chunk), storedChunk(c.chunk));
        }
        EXPECT_EQ(reader->read(size + 512, 1000), expected(size + 512, 1000));
        EXPECT_EQ(fetcher->calls().size(), 4u);

        // A read of the same chunk while its part's fetch is out joins it.
        fetcher->holdRequests();
        Bytes part, whole;
        std::thread seek([&] { part = reader->read(2 * size + 100, 50); });
        fetcher->waitForCalls(5);
        std::thread join([&] { whole = reader->read(2 * size, size); });
        while (reader->stats().joinedInFlight == 0) std::this_thread::yield();
        fetcher->release();
        seek.join();
        join.join();
        EXPECT_EQ(part, expected(2 * size + 100, 50));
        EXPECT_EQ(whole, expected(2 * size, size));
        EXPECT_EQ(fetcher->calls().size(), 5u);
        settle(*reader);

        reader->dropQueuedReadAhead();
        cache = std::make_shared<MemoryChunkCache>();
        fetcher->setTamper([&](ByteRange range, Bytes& data) {
            if (range == storedRun(2, 2)) data[40] ^= 0x04;
        });
        reader = makeReader();
        EXPECT_THROW(reader->read(2 * size + 3000, 64), TarnuCryptoError);
        settle(*reader);
        EXPECT_FALSE(cache->contains(ObjectID("object-1"), 2));
        EXPECT_FALSE(reader->holdsInMemory(2 * size, size));
    }
}

// The same for a chunk file altered in place on the disk after it was cached
// (the cache maps it, and the tag check faults its pages in): a 4 KiB seek
// far from a byte flipped anywhere in a chunk of many tag-check strides
// (the nonce, the text's edges and middle, the partial last block, the tag)
// is never served from it.
TEST_F(ObjectReaderTest, AByteFlippedAnywhereInACachedChunkFileFailsASeekElsewhereInIt) {
    constexpr std::int64_t size = 65536 + 40;
    useLayout(2 * size, size, 5);
    name = "table.bin";
    const fs::path root = fs::temp_directory_path() / ("tarnu-reader-flip-" + UUID::random().lowercased());
    const std::uint64_t sealed = static_cast<std::uint64_t>(size + ChunkLayout::overhead);
    for (std::uint64_t at :
         {std::uint64_t{0}, std::uint64_t{12}, std::uint64_t{12 + 30000}, sealed - 17, sealed - 16, sealed - 1}) {
        SCOPED_TRACE(at);
        auto disk = std::make_shared<DiskChunkCache>(root, CacheLimits{64 << 20, 64 << 20});
        disk->put(ObjectID("object-1"), 1, storedChunk(1), CacheClass::normal);
        {
            std::fstream file(root / DiskChunkCache::folderName(ObjectID("object-1")) / "1.normal",
                              std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(static_cast<std::streamoff>(at));
            const char byte = static_cast<char>(file.get() ^ 0x20);
            file.seekp(static_cast<std::streamoff>(at));
            file.put(byte);
            ASSERT_TRUE(file.flush());
        }
        sink = std::make_shared<RecordingSink>();
        fetcher = std::make_shared<ScriptedFetcher>(stored);
        auto reader = ObjectReader::make(ObjectDescriptor(ObjectID("object-1"), name, layout, cipher), fetcher, disk,
                                         sink, config, lineSpeed, activity, now);
        const std::uint64_t offset = static_cast<std::uint64_t>(size) + 50000;
        EXPECT_EQ(reader->read(offset, 4096), expected(offset, 4096));
        settle(*reader);
        EXPECT_THAT(sink->lines(), ElementsAre("failed 1-1: chunk 1 failed authentication (tampered or wrong key)",
                                               "fetched 1-1 ra=0"));
        settle(*reader);
        disk->close();
        fs::remove_all(root);
    }
}

TEST_F(ObjectReaderTest, ACachedChunkThatDoesNotOpenIsReportedEvictedAndFetchedAgain) {
    Bytes damaged = storedChunk(1);
    damaged.back() ^= 0x01;  // the tag
    cache->put(ObjectID("object-1"), 1, damaged, CacheClass::normal);
    auto reader = makeReader();
    EXPECT_EQ(reader->read(64, 64), expected(64, 64));
    settle(*reader);
    EXPECT_THAT(sink->lines(),
                ElementsAre("failed 1-1: chunk 1 failed authentication (tampered or wrong key)", "fetched 1-1 ra=0"));
    EXPECT_EQ(cache->removals(), 1);
    settle(*reader);
    EXPECT_EQ(cache->get(ObjectID("object-1"), 1), storedChunk(1));
    EXPECT_EQ(reader->stats().cacheHits, 0);
}

TEST_F(ObjectReaderTest, APlainObjectsCachedChunkOfTheWrongLengthIsFetchedAgain) {
    layout = ChunkLayout(3 * 4096 + 100, 4096);
    plaintext = patterned(layout.plaintextSize(), 3);
    fetcher = std::make_shared<ScriptedFetcher>(plaintext);
    cache->put(ObjectID("object-1"), 2, Bytes(10, 0), CacheClass::normal);
    auto reader = makeReader(std::nullopt);
    EXPECT_EQ(reader->read(8200, 5000), expected(8200, 5000));
    settle(*reader);
    EXPECT_THAT(sink->lines(), UnorderedElementsAre("failed 2-2: chunk 2 has 10 bytes, expected 4096",
                                                    "fetched 2-2 ra=0", "fetched 3-3 ra=0"));
    // The short last chunk is accepted: it is the file's remaining length.
    EXPECT_THAT(sortedCalls(), ElementsAre(ByteRange{8192, 12288}, ByteRange{12288, 3 * 4096 + 100}));
    settle(*reader);
    EXPECT_EQ(cache->get(ObjectID("object-1"), 2), expected(8192, 4096));
}

TEST_F(ObjectReaderTest, AWrongKeyFailsWithoutCachingAndTheNextCandidateKeyReads) {
    ChunkCipher wrong(SymmetricKey::generate(), fileId, layout);
    std::vector<std::shared_ptr<ObjectReader>> candidates{makeReader(wrong), makeReader(cipher)};
    auto readWithCandidates = [&](std::uint64_t offset, std::int64_t length) {
        for (auto& reader : candidates) {
            try {
                return reader->read(offset, length);
            } catch (const TarnuCryptoError& error) {
                EXPECT_EQ(error, TarnuCryptoError::authenticationFailed(offset / chunkSize));
            }
        }
        throw std::runtime_error("no candidate key opened the file");
    };
    EXPECT_EQ(readWithCandidates(200, 10), expected(200, 10));
    for (auto& reader : candidates) settle(*reader);
    EXPECT_THAT(cache->cachedChunks(ObjectID("object-1")), ElementsAre(3)) << "only the good copy is kept";

    // The wrong key's reader evicts what it cannot open, and fails again.
    EXPECT_THROW(candidates[0]->read(200, 10), TarnuCryptoError);
    EXPECT_TRUE(cache->cachedChunks(ObjectID("object-1")).empty());
    EXPECT_EQ(fetcher->calls().size(), 3u);
}

TEST_F(ObjectReaderTest, FetchFailuresReachTheReaderAndTheSink) {
    auto reader = makeReader();
    config.maxCoalescedChunks = 4;
    reader = makeReader();

    // One byte short for a run of three: one failure for the run, nothing cached.
    fetcher->setTamper([](ByteRange, Bytes& data) { data.pop_back(); });
    try {
        reader->read(0, 3 * chunkSize);
        ADD_FAILURE() << "a short answer was accepted";
    } catch (const ObjectReaderError& error) {
        EXPECT_EQ(error, ObjectReaderError::unexpectedResponseLength(3 * (chunkSize + 28), 3 * (chunkSize + 28) - 1));
        EXPECT_STREQ(error.what(), "fetch returned 275 bytes, expected 276");
    }
    EXPECT_TRUE(cache->cachedChunks(ObjectID("object-1")).empty());

    // The second chunk of a run of four altered: its neighbours are delivered and cached.
    fetcher->setTamper([&](ByteRange range, Bytes& data) {
        if (range.lower == 0) data[layout.ciphertextRange(1).lower + 20] ^= 0xff;
    });
    EXPECT_THROW(reader->read(0, 4 * chunkSize), TarnuCryptoError);
    EXPECT_THAT(cache->cachedChunks(ObjectID("object-1")), ElementsAre(0, 2, 3));

    // A transport error arrives unchanged.
    fetcher->setTamper(nullptr);
    fetcher->failWith(std::make_exception_ptr(std::runtime_error("line down")));
    EXPECT_THROW(
        try { reader->read(9 * chunkSize, 1); } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "line down");
            throw;
        },
        std::runtime_error);
    EXPECT_THAT(sink->lines(), ElementsAre("failed 0-2: fetch returned 275 bytes, expected 276",
                                           "failed 1-1: chunk 1 failed authentication (tampered or wrong key)",
                                           "fetched 0-3 ra=0", "failed 9-9: line down"));
    EXPECT_EQ(reader->stats().fetches, 3);
    EXPECT_EQ(reader->stats().fetchedChunks, 4);
    EXPECT_EQ(ObjectReaderProbe::completions(*reader), 3u);
}

TEST_F(ObjectReaderTest, ChunksDecryptedWhileTheirRunArrivesAreHandedOverOnlyWhenTheWholeAnswerHolds) {
    config.maxCoalescedChunks = 4;
    const std::uint64_t sealed = chunkSize + 28;
    // Told of the answer byte by byte, inside the nonce, at chunk edges, across
    // several chunks at once, all at once, or not at all.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{sealed},
                              std::size_t{sealed + 1}, std::size_t{3 * sealed - 5}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        cache = std::make_shared<MemoryChunkCache>();
        sink = std::make_shared<RecordingSink>();
        fetcher = std::make_shared<ScriptedFetcher>(stored);
        fetcher->setProgressPiece(piece);
        auto reader = makeReader();

        // One byte short: whatever was decrypted meanwhile is neither handed
        // over nor cached.
        fetcher->setTamper([](ByteRange, Bytes& data) { data.pop_back(); });
        EXPECT_THROW(reader->read(0, 3 * chunkSize), ObjectReaderError);
        settle(*reader);
        EXPECT_TRUE(cache->cachedChunks(ObjectID("object-1")).empty());

        // The second chunk of a run of four altered: only it fails.
        fetcher->setTamper([&](ByteRange range, Bytes& data) {
            if (range.lower == 0) data[layout.ciphertextRange(1).lower + 20] ^= 0xff;
        });
        EXPECT_THROW(reader->read(0, 4 * chunkSize), TarnuCryptoError);
        EXPECT_EQ(reader->read(2 * chunkSize, 2 * chunkSize), expected(2 * chunkSize, 2 * chunkSize));
        settle(*reader);
        EXPECT_THAT(cache->cachedChunks(ObjectID("object-1")), ElementsAre(0, 2, 3));
        EXPECT_THAT(sink->lines(), ElementsAre("failed 0-2: fetch returned 275 bytes, expected 276",
                                               "failed 1-1: chunk 1 failed authentication (tampered or wrong key)",
                                               "fetched 0-3 ra=0"));

        // Untouched, the whole object reads back, the short last chunk too.
        fetcher->setTamper(nullptr);
        EXPECT_EQ(reader->read(0, INT64_MAX), plaintext);
        settle(*reader);
        EXPECT_EQ(cache->cachedChunks(ObjectID("object-1")).size(), layout.chunkCount());
    }
}

TEST_F(ObjectReaderTest, LargeChunksOpenAlikeWhetherAReadWaitsForThemOrNot) {
    // Chunks of many decryption pieces, none of whole blocks, told of in
    // steps that end inside blocks, or not told of before the whole answer
    // is in: a run fetched ahead of need opens in one pass, a run a read
    // waits for in pieces beside its tag check. Either way each chunk reads
    // back, and an altered byte in the middle of a chunk fails that chunk
    // alone.
    const std::int64_t large = 300008;
    useLayout(2 * large + 77777, large, 9);
    for (bool altered : {false, true}) {
        for (std::size_t piece : {std::size_t{100003}, std::size_t{65543}, std::size_t{0}}) {
            SCOPED_TRACE(testing::Message() << "altered " << altered << " piece " << piece);
            cache = std::make_shared<MemoryChunkCache>();
            fetcher = std::make_shared<ScriptedFetcher>(stored);
            fetcher->setProgressPiece(piece);
            if (altered) {
                fetcher->setTamper([&](ByteRange range, Bytes& data) {
                    for (std::uint64_t chunk : {1, 2}) {
                        const auto at = layout.ciphertextRange(chunk).lower + 12 + 70001;
                        if (at >= range.lower && at < range.upper) data[at - range.lower] ^= 0x04;
                    }
                });
            }
            auto reader = makeReader();
            auto ahead = ObjectReaderProbe::requestReadAhead(*reader, {2}, 11, 2);
            ASSERT_EQ(ahead.size(), 1u);
            waitUntil([&] { return ahead[0]->task->isDone(); });
            if (altered) {
                EXPECT_THROW(reader->read(0, 2 * large), TarnuCryptoError);
                EXPECT_EQ(reader->read(0, large), expected(0, large));
                EXPECT_THROW(reader->read(2 * large, 10), TarnuCryptoError);
            } else {
                EXPECT_EQ(reader->read(0, 2 * large), expected(0, 2 * large));
                EXPECT_EQ(reader->read(2 * large, 77777), expected(2 * large, 77777));
            }
            settle(*reader);
            EXPECT_THAT(fetcher->calls(), ::testing::Contains(storedRun(0, 1)));
            EXPECT_EQ(fetcher->urgent().front(), false);
            EXPECT_EQ(cache->cachedChunks(ObjectID("object-1")).size(), altered ? 1u : 3u);
        }
    }
}

// As a line leaves it: the answer's last steps are not told of, so a large
// part of the chunk in progress is still to open when its last byte comes.
// Whether a read waits for it or it was fetched ahead of need, the chunk is
// handed over and cached only when its tag holds, wherever a byte was altered.
TEST_F(ObjectReaderTest, AChunkStillOpeningWhenItsLastByteComesIsHandedOverOnlyWhenItsTagHolds) {
    const std::int64_t large = 300008;
    useLayout(2 * large, large, 11);
    struct Told {
        std::size_t piece;
        std::size_t upTo;
    };
    // In the nonce, early in the text, in the part left, in the tag.
    const std::vector<std::optional<std::uint64_t>> alterations{std::nullopt, 5, 12 + 40000, 12 + 250000,
                                                                static_cast<std::uint64_t>(large) + 27};
    for (bool waits : {true, false}) {
        for (Told told : {Told{100003, 100003}, Told{65543, 3 * 65543}, Told{7, 7}}) {
            for (const auto& altered : alterations) {
                SCOPED_TRACE(testing::Message()
                             << "waits " << waits << " piece " << told.piece << " altered " << altered.value_or(0));
                cache = std::make_shared<MemoryChunkCache>();
                fetcher = std::make_shared<ScriptedFetcher>(stored);
                fetcher->setProgressPiece(told.piece, told.upTo);
                if (altered) fetcher->setTamper([&](ByteRange, Bytes& data) { data[*altered] ^= 0x10; });
                auto reader = makeReader();
                if (!waits) {
                    auto ahead = ObjectReaderProbe::requestReadAhead(*reader, {0}, 11, 1);
                    ASSERT_EQ(ahead.size(), 1u);
                    waitUntil([&] { return ahead[0]->task->isDone(); });
                }
                if (altered)
                    EXPECT_THROW(reader->read(0, large), TarnuCryptoError);
                else
                    EXPECT_EQ(reader->read(0, large), expected(0, large));
                settle(*reader);
                EXPECT_EQ(fetcher->urgent().front(), waits);
                EXPECT_EQ(cache->cachedChunks(ObjectID("object-1")).size(), altered ? 0u : 1u);
            }
        }
    }
}

TEST_F(ObjectReaderTest, ReadsOfOneCachedChunkAtOnceTakeAndOpenItOnce) {
    auto reader = makeReader();
    cache->put(ObjectID("object-1"), 0, storedChunk(0), CacheClass::normal);
    cache->holdGets();
    std::jthread first([&] { EXPECT_EQ(reader->read(0, 10), expected(0, 10)); });
    cache->waitForGets(1);
    // The later reads wait for the first; a reader that let each take the
    // chunk would have them at the cache too.
    std::stop_source stop;
    std::jthread stopped([&] { EXPECT_THROW(reader->read(20, 5, stop.get_token()), CancellationError); });
    std::jthread second([&] { EXPECT_EQ(reader->read(30, 10), expected(30, 10)); });
    waitUntil([&] { return ObjectReaderProbe::gatheringWaiters(*reader) == 2 || cache->gets() > 1; });
    const bool waiting = cache->gets() == 1;
    EXPECT_TRUE(waiting);
    if (!waiting) cache->releaseGets();
    // A waiting read can stop; the others go on.
    stop.request_stop();
    stopped.join();
    cache->releaseGets();
    first.join();
    second.join();
    EXPECT_EQ(cache->gets(), 1);
    EXPECT_TRUE(fetcher->calls().empty());
}

TEST_F(ObjectReaderTest, AReadThatStopsWaitingLeavesItsFetchToFillTheCache) {
    auto reader = makeReader();
    fetcher->holdRequests();
    std::stop_source stop;
    std::jthread read([&] { EXPECT_THROW(reader->read(0, 10, stop.get_token()), CancellationError); });
    fetcher->waitForCalls(1);
    stop.request_stop();
    read.join();
    fetcher->release();
    waitUntil([&] { return ObjectReaderProbe::completions(*reader) == 1; });
    EXPECT_EQ(reader->read(0, 10), expected(0, 10));
    EXPECT_EQ(reader->stats().cacheHits, 1);
    EXPECT_EQ(fetcher->calls().size(), 1u);
}

TEST_F(ObjectReaderTest, DroppingQueuedReadAheadSparesDemandAndRunningFetches) {
    config.maxConcurrentFetches = 1;
    auto reader = makeReader();
    auto& limiter = ObjectReaderProbe::limiter(*reader);
    fetcher->holdRequests();
    std::jthread demand([&] { EXPECT_EQ(reader->read(0, 10), expected(0, 10)); });
    fetcher->waitForCalls(1);  // the one slot is taken

    // Streams the reader's own reads never number.
    auto dropped = ObjectReaderProbe::requestReadAhead(*reader, {4, 5}, 11, 2);
    auto joinedByDemand = ObjectReaderProbe::requestReadAhead(*reader, {7}, 11, 2);
    auto otherStream = ObjectReaderProbe::requestReadAhead(*reader, {8}, 12, 2);
    ASSERT_EQ(dropped.size(), 1u);
    std::jthread joiner([&] { EXPECT_EQ(reader->read(7 * chunkSize, 5), expected(7 * chunkSize, 5)); });
    waitUntil([&] { return reader->stats().joinedInFlight == 1; });
    // The read is a seek while nothing plays: it starts the playhead.
    EXPECT_EQ(limiter.lane(joinedByDemand[0]->ticket), FetchLimiter::Lane::interactive) << "promoted by the read";

    ObjectReaderProbe::addStream(*reader, 11);
    reader->dropQueuedReadAhead();
    EXPECT_TRUE(dropped[0]->cancelled);
    EXPECT_FALSE(joinedByDemand[0]->cancelled);
    EXPECT_FALSE(otherStream[0]->cancelled) << "stream 12 is not a stream of this reader";
    EXPECT_EQ(reader->stats().cancelledReadAheads, 1);
    EXPECT_THROW(dropped[0]->task->value(), CancellationError);

    fetcher->release();
    demand.join();
    joiner.join();
    waitUntil([&] { return ObjectReaderProbe::inFlight(*reader) == 0; });
    EXPECT_THAT(fetcher->calls(), ElementsAre(storedRun(0, 0), storedRun(7, 7), storedRun(8, 8)));
    EXPECT_THAT(fetcher->urgent(), ElementsAre(true, true, false)) << "a joined read-ahead fetch is urgent";
    for (const auto& line : sink->lines()) EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("failed")));
    EXPECT_EQ(ObjectReaderProbe::completions(*reader), 4u);
}

TEST_F(ObjectReaderTest, AWaiterOnADroppedFetchAsksForTheChunkAgain) {
    config.maxConcurrentFetches = 1;
    auto reader = makeReader();
    fetcher->holdRequests();
    std::jthread demand([&] { reader->read(0, 10); });
    fetcher->waitForCalls(1);
    auto handles = ObjectReaderProbe::requestReadAhead(*reader, {4}, 1, 1);
    ASSERT_EQ(ObjectReaderProbe::cancelQueuedReadAhead(*reader, 1, ChunkIndexRange{0, 2}).size(), 1u);

    PlaintextRef chunk;
    std::jthread waiter([&] { chunk = ObjectReaderProbe::awaitChunk(*reader, 4, handles[0]); });
    fetcher->release();
    waiter.join();
    EXPECT_EQ(Bytes(chunk->begin(), chunk->end()), expected(4 * chunkSize, chunkSize));
    EXPECT_THAT(fetcher->calls(), ElementsAre(storedRun(0, 0), storedRun(4, 4)));
}

TEST_F(ObjectReaderTest, FetchesKeepTheReaderAliveAfterItIsDropped) {
    auto reader = makeReader();
    std::weak_ptr<ObjectReader> watch = reader;
    fetcher->holdRequests();
    std::stop_source stop;
    std::jthread read(
        [reader, token = stop.get_token()] { EXPECT_THROW(reader->read(0, 200, token), CancellationError); });
    fetcher->waitForCalls(1);  // one demand fetch at a time until the line is measured
    stop.request_stop();
    read.join();
    reader.reset();  // the file is closed and its reader dropped
    EXPECT_FALSE(watch.expired()) << "running fetches own the reader";
    fetcher->release();
    waitUntil([&] { return watch.expired(); });
    EXPECT_THAT(cache->cachedChunks(ObjectID("object-1")), ElementsAre(0, 1, 2, 3));
}

// Chunks of several read pieces, from the disk cache: a read is answered from
// the file when the whole chunk authenticates, and otherwise from a fetch,
// with the bad copy reported and replaced; a short file or one that is gone
// is fetched again too. Bytes altered early, late, in the nonce and in the
// tag, so that a piece already decrypted never reaches the read.
TEST_F(ObjectReaderTest, ChunksFromTheDiskCacheAreHandedOverOnlyWhenTheirFileAuthenticatesWhole) {
    const std::int64_t bigChunk = (300 << 10) + 5;  // three read pieces, not block-aligned
    useLayout(2 * static_cast<std::uint64_t>(bigChunk) + 1000, bigChunk, 9);
    // Runs of one chunk.
    config = ReaderConfig::fromBytes(static_cast<std::uint64_t>(bigChunk), static_cast<std::uint64_t>(bigChunk), 0,
                                     static_cast<std::uint64_t>(bigChunk), 0, static_cast<std::uint64_t>(bigChunk));
    const std::uint64_t sealedSize = layout.ciphertextRange(1).count();
    const std::string tampered = "failed 1-1: chunk 1 failed authentication (tampered or wrong key)";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::vector<std::string> lines;  // with the sealed size for "{}"
    };
    auto flip = [](std::uint64_t at) {
        return [at](const fs::path& file) {
            std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
            stream.seekg(static_cast<std::streamoff>(at));
            char byte = 0;
            stream.read(&byte, 1);
            byte ^= 0x10;
            stream.seekp(static_cast<std::streamoff>(at));
            stream.write(&byte, 1);
        };
    };
    const std::vector<Case> cases{
        {"intact", nullptr, {}},
        {"early", flip(100), {tampered, "fetched 1-1 ra=0"}},
        {"late", flip(sealedSize - 20), {tampered, "fetched 1-1 ra=0"}},
        {"nonce", flip(3), {tampered, "fetched 1-1 ra=0"}},
        {"tag", flip(sealedSize - 1), {tampered, "fetched 1-1 ra=0"}},
        {"short",
         [&](const fs::path& file) { fs::resize_file(file, sealedSize - 1); },
         {"failed 1-1: chunk 1 has " + std::to_string(sealedSize - 1) + " bytes, expected " +
              std::to_string(sealedSize),
          "fetched 1-1 ra=0"}},
        {"gone", [](const fs::path& file) { fs::remove(file); }, {"fetched 1-1 ra=0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = fs::temp_directory_path() / ("tarnu-reader-cache-" + UUID::random().lowercased());
        {
            auto disk = std::make_shared<DiskChunkCache>(root, CacheLimits{64 << 20, 64 << 20});
            for (std::uint64_t chunk = 0; chunk < layout.chunkCount(); ++chunk)
                disk->put(ObjectID("object-1"), chunk, storedChunk(chunk), CacheClass::normal);
            if (c.damage) c.damage(root / DiskChunkCache::folderName(ObjectID("object-1")) / "1.normal");
            sink = std::make_shared<RecordingSink>();
            fetcher = std::make_shared<ScriptedFetcher>(stored);
            auto reader = ObjectReader::make(ObjectDescriptor(ObjectID("object-1"), name, layout, cipher), fetcher,
                                             disk, sink, config, lineSpeed, activity, now);
            // Across the first two chunks, then the short last one.
            const std::uint64_t across = static_cast<std::uint64_t>(bigChunk) - 7000;
            EXPECT_EQ(reader->read(across, 9000), expected(across, 9000));
            EXPECT_EQ(reader->read(layout.plaintextSize() - 900, 900), expected(layout.plaintextSize() - 900, 900));
            settle(*reader);
            EXPECT_EQ(sink->lines(), c.lines);
            if (c.damage)
                EXPECT_THAT(fetcher->calls(), ElementsAre(storedRun(1, 1)));
            else
                EXPECT_TRUE(fetcher->calls().empty());
            settle(*reader);
            EXPECT_EQ(disk->get(ObjectID("object-1"), 1), storedChunk(1));
            EXPECT_EQ(reader->stats().cacheHits, c.damage ? 2 : 3);
        }
        fs::remove_all(root);
    }
}

// A small read of a chunk that a fetch left in the disk cache checks and
// decrypts only the segments it touches, against the record the fetch kept
// beside the copy: damage in another segment of the copy does not stop it
// (what it hands over is checked), while damage in a touched segment, a
// changed or missing record, or another chunk's copy with its record in the
// chunk's place, falls back to the whole chunk's check: answered from the
// copy when that holds, fetched anew when it does not.
TEST_F(ObjectReaderTest, ASmallReadOfACachedChunkChecksOnlyTheSegmentsItTouches) {
    constexpr std::int64_t segmented = 4 * 16384;  // sixteen 4 KiB segments a chunk
    useLayout(3 * static_cast<std::uint64_t>(segmented) + 1000, segmented, 11);
    name = "data.bin";  // a media file's seeks keep their own rules
    const std::uint64_t at = static_cast<std::uint64_t>(segmented) + 16384 + 300;  // chunk 1, segments 4 and 5
    const std::uint64_t touched = ChunkLayout::nonceSize + 16384 + 300 + 100;      // in its file
    auto flip = [](std::uint64_t offset) {
        return [offset](const fs::path& file) {
            std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
            stream.seekg(static_cast<std::streamoff>(offset));
            char byte = 0;
            stream.read(&byte, 1);
            byte ^= 0x10;
            stream.seekp(static_cast<std::streamoff>(offset));
            stream.write(&byte, 1);
        };
    };
    auto changeRecord = [](const fs::path& file) {
        Bytes record(DiskChunkCache::recordMost);
        const auto size = ::getxattr(file.c_str(), DiskChunkCache::recordAttribute, record.data(), record.size());
        ASSERT_GT(size, 20);
        record[static_cast<std::size_t>(size) - 20] ^= 0x01;  // an authenticator of the last segments
        record[5] ^= 0x01;                                    // the nonce
        ASSERT_EQ(
            ::setxattr(file.c_str(), DiskChunkCache::recordAttribute, record.data(), static_cast<std::size_t>(size), 0),
            0);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        bool fetched;
    };
    const std::vector<Case> cases{
        {"intact", nullptr, false},
        {"another segment damaged", flip(ChunkLayout::nonceSize + 3 * 16384 + 5), false},
        {"the touched segment damaged", flip(touched), true},
        {"the record changed", changeRecord, false},
        {"the record gone", [](const fs::path& file) { ::removexattr(file.c_str(), DiskChunkCache::recordAttribute); },
         false},
        {"chunk 0's copy in its place", [](const fs::path& file) { fs::rename(file.parent_path() / "0.normal", file); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = fs::temp_directory_path() / ("tarnu-reader-segments-" + UUID::random().lowercased());
        {
            auto disk = std::make_shared<DiskChunkCache>(root, CacheLimits{64 << 20, 64 << 20});
            fetcher = std::make_shared<ScriptedFetcher>(stored);
            auto filler = ObjectReader::make(ObjectDescriptor(ObjectID("object-1"), name, layout, cipher), fetcher,
                                             disk, sink, config, lineSpeed, activity, now);
            EXPECT_EQ(filler->read(0, 2 * segmented), expected(0, 2 * segmented));
            settle(*filler);
            const fs::path file = root / DiskChunkCache::folderName(ObjectID("object-1")) / "1.normal";
            std::uint8_t probe[1];
            if (::getxattr(file.c_str(), DiskChunkCache::recordAttribute, probe, 0) <= 0 && errno == ENOTSUP) {
                fs::remove_all(root);
                GTEST_SKIP() << "this file system keeps no extended attributes";
            }
            ASSERT_GT(::getxattr(file.c_str(), DiskChunkCache::recordAttribute, probe, 0), 0)
                << "a fetched chunk is cached with its record";
            if (c.damage) c.damage(file);

            sink = std::make_shared<RecordingSink>();
            fetcher = std::make_shared<ScriptedFetcher>(stored);
            auto reader = ObjectReader::make(ObjectDescriptor(ObjectID("object-1"), name, layout, cipher), fetcher,
                                             disk, sink, config, lineSpeed, activity, now);
            EXPECT_EQ(reader->read(at, 4096), expected(at, 4096));
            settle(*reader);
            if (c.fetched)
                EXPECT_THAT(fetcher->calls(), ElementsAre(storedRun(1, 1)));
            else
                EXPECT_TRUE(fetcher->calls().empty());
            EXPECT_EQ(reader->stats().cacheHits, c.fetched ? 0 : 1);
        }
        fs::remove_all(root);
    }
}

// A chunk cached without a record (read ahead, or kept by an older version)
// is checked whole at its first small read, which then gives its copy the
// record of the bytes it checked: a later small read checks only its
// segments (damage elsewhere in the copy no longer stops it).
TEST_F(ObjectReaderTest, AChunkCachedWithoutARecordGainsOneAtItsFirstSmallRead) {
    constexpr std::int64_t segmented = 4 * 16384;
    useLayout(3 * static_cast<std::uint64_t>(segmented) + 1000, segmented, 12);
    name = "data.bin";
    const fs::path root = fs::temp_directory_path() / ("tarnu-reader-segments-" + UUID::random().lowercased());
    {
        auto disk = std::make_shared<DiskChunkCache>(root, CacheLimits{64 << 20, 64 << 20});
        disk->put(ObjectID("object-1"), 1, storedChunk(1), CacheClass::normal);
        const fs::path file = root / DiskChunkCache::folderName(ObjectID("object-1")) / "1.normal";
        auto makeReader = [&] {
            return ObjectReader::make(ObjectDescriptor(ObjectID("object-1"), name, layout, cipher), fetcher, disk, sink,
                                      config, lineSpeed, activity, now);
        };
        const std::uint64_t at = static_cast<std::uint64_t>(segmented) + 100;  // segment 0
        EXPECT_EQ(makeReader()->read(at, 4096), expected(at, 4096));
        std::uint8_t probe[1];
        const auto size = ::getxattr(file.c_str(), DiskChunkCache::recordAttribute, probe, 0);
        if (size < 0 && errno == ENOTSUP) {
            disk.reset();
            fs::remove_all(root);
            GTEST_SKIP() << "this file system keeps no extended attributes";
        }
        EXPECT_GT(size, 0);
        // Damage in the last segment, read from a new cache over the folder
        // (the record from the file, not from memory).
        {
            const auto offset = static_cast<std::streamoff>(ChunkLayout::nonceSize + 3 * 16384 + 7);
            std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
            stream.seekg(offset);
            const char byte = static_cast<char>(stream.get() ^ 0x10);
            stream.seekp(offset);
            stream.put(byte);
        }
        disk = std::make_shared<DiskChunkCache>(root, CacheLimits{64 << 20, 64 << 20});
        auto reader = makeReader();
        EXPECT_EQ(reader->read(at + 8192, 4096), expected(at + 8192, 4096));
        settle(*reader);
        EXPECT_TRUE(fetcher->calls().empty());
        EXPECT_EQ(reader->stats().cacheHits, 1);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace tarnu
