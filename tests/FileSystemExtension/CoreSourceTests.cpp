#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "FileSystemExtension/CoreSource.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Reader/HTTPRangeFetcher.h"
#include "support/TemporaryFolder.h"
#include "tests/TarnuCore/Reader/ObjectReaderTestSupport.h"

namespace tarnu {
namespace {

using test::chunkSize;

// One stored object sealed under the right key, and readers over it with
// keys of the test's choosing, all sharing one fetcher and one cache as the
// readers of one entry do.
class CoreSourceTest : public test::ObjectReaderTest {
  protected:
    std::vector<std::uint64_t> noted;
    std::mutex notedLock;
    // Runs on threads of their own when set; the test joins them before it
    // ends, so none outlives what it uses.
    bool detached = false;
    // Collects the tasks instead when set, for the test to run.
    std::vector<std::function<void()>>* deferred = nullptr;
    std::mutex threadsLock;
    std::vector<std::thread> threads;

    void TearDown() override {
        std::lock_guard guard(threadsLock);
        for (auto& thread : threads) thread.join();
    }

    // Not a media file: opening it starts no background fill or index that
    // would outlive the test.
    std::shared_ptr<ObjectReader> readerWith(const SymmetricKey& readerKey) {
        return ObjectReader::make(
            ObjectDescriptor(ObjectID("object-1"), "notes.bin", layout, ChunkCipher(readerKey, fileId, layout)),
            fetcher, cache, sink, config, lineSpeed, activity, now);
    }
    std::shared_ptr<ObjectReader> rightReader() { return readerWith(key); }
    std::shared_ptr<ObjectReader> wrongReader() { return readerWith(SymmetricKey::generate()); }

    std::shared_ptr<CoreSource> source(std::vector<std::shared_ptr<ObjectReader>> readers,
                                       std::shared_ptr<ConnectionPool> pool = nullptr, std::stop_token stop = {}) {
        CoreSource::Environment environment;
        environment.stop = std::move(stop);
        environment.noteWorkingFile = [this](std::uint64_t size) {
            std::lock_guard guard(notedLock);
            noted.push_back(size);
        };
        environment.fillAllowed = [] { return false; };
        environment.run = [this](std::function<void()> task) {
            if (deferred) {
                deferred->push_back(std::move(task));
            } else if (detached) {
                std::lock_guard guard(threadsLock);
                threads.emplace_back(std::move(task));
            } else {
                task();
            }
        };
        environment.clock = clock;
        return std::make_shared<CoreSource>(std::move(readers), layout.plaintextSize(), std::move(pool), environment);
    }

    static std::future<ReadResult> start(CoreSource& source, std::uint64_t offset, std::int64_t length) {
        auto promise = std::make_shared<std::promise<ReadResult>>();
        auto future = promise->get_future();
        source.read(offset, length, [promise](ReadResult result) { promise->set_value(std::move(result)); });
        return future;
    }
    static ReadResult read(CoreSource& source, std::uint64_t offset, std::int64_t length) {
        return start(source, offset, length).get();
    }
};

TEST_F(CoreSourceTest, WrongFirstKeyFallsBackAndTheWorkingKeyStays) {
    auto wrong = wrongReader();
    auto right = rightReader();
    auto file = source({wrong, right});

    auto first = read(*file, 10, 200);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, expected(10, 200));
    EXPECT_EQ(file->readers().index(), 1u);
    EXPECT_TRUE(file->readers().isConfirmed());

    const auto wrongFetches = wrong->stats().fetches;
    auto later = read(*file, 6 * chunkSize, 3 * chunkSize);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, expected(6 * chunkSize, 3 * chunkSize));
    EXPECT_EQ(wrong->stats().fetches, wrongFetches);
}

TEST_F(CoreSourceTest, ASmallReadOfAChunkTheDiskCacheHoldsIsAnsweredWithoutThePool) {
    std::vector<std::function<void()>> queued;
    deferred = &queued;
    cache->put(ObjectID("object-1"), 3, storedChunk(3), CacheClass::normal);
    auto file = source({rightReader()});

    auto cached = start(*file, 3 * chunkSize + 5, 20);
    ASSERT_EQ(cached.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto bytes = cached.get();
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, expected(3 * chunkSize + 5, 20));
    EXPECT_TRUE(queued.empty());

    // A chunk only the store has waits for the pool.
    auto fetched = start(*file, 5 * chunkSize + 5, 20);
    ASSERT_EQ(queued.size(), 1u);
    queued.front()();
    bytes = fetched.get();
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, expected(5 * chunkSize + 5, 20));
}

TEST_F(CoreSourceTest, ReadsOfPlaintextInMemoryAreAnsweredWithoutThePool) {
    std::vector<std::function<void()>> queued;
    deferred = &queued;
    auto file = source({wrongReader(), rightReader()});

    // Nothing in memory yet: the read waits for the pool.
    auto first = start(*file, chunkSize + 4, 10);
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    queued.front()();
    ASSERT_TRUE(first.get());

    // The rest of that chunk is answered at once, under the key that worked.
    auto sameChunk = start(*file, chunkSize + 20, 30);
    ASSERT_EQ(sameChunk.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto bytes = sameChunk.get();
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, expected(chunkSize + 20, 30));
    EXPECT_EQ(queued.size(), 1u);

    // A range reaching into a chunk not yet opened goes to the pool again.
    auto across = start(*file, 2 * chunkSize - 10, 20);
    EXPECT_EQ(queued.size(), 2u);
    queued.back()();
    auto acrossBytes = across.get();
    ASSERT_TRUE(acrossBytes) << acrossBytes.error();
    EXPECT_EQ(*acrossBytes, expected(2 * chunkSize - 10, 20));
}

TEST_F(CoreSourceTest, NoKeyOpensTheFile) {
    // One candidate: the failure is final at once.
    auto single = source({wrongReader()});
    auto result = read(*single, 0, 10);
    EXPECT_EQ(result.error(), EIO);
    EXPECT_EQ(single->readers().index(), 0u);

    // Every candidate tried: the last one stays, and later reads try only it.
    auto last = wrongReader();
    auto exhausted = source({wrongReader(), last});
    EXPECT_EQ(read(*exhausted, 0, 10).error(), EIO);
    EXPECT_EQ(exhausted->readers().index(), 1u);
    EXPECT_FALSE(exhausted->readers().isConfirmed());
    EXPECT_EQ(read(*exhausted, 3 * chunkSize, 10).error(), EIO);
    EXPECT_EQ(exhausted->readers().index(), 1u);
}

TEST_F(CoreSourceTest, ConfirmedKeyIsNotGivenUpOnALaterAuthenticationFailure) {
    auto file = source({rightReader(), rightReader()});
    ASSERT_TRUE(read(*file, 0, 10));
    fetcher->setTamper([&](ByteRange range, Bytes& body) {
        if (range.lower <= layout.ciphertextRange(5).lower && range.upper > layout.ciphertextRange(5).lower) {
            body[layout.ciphertextRange(5).lower - range.lower + 20] ^= 1;
        }
    });
    EXPECT_EQ(read(*file, 5 * chunkSize, 10).error(), EIO);
    EXPECT_EQ(file->readers().index(), 0u);
}

TEST_F(CoreSourceTest, OtherFailuresDoNotMoveToTheNextKey) {
    struct Case {
        std::exception_ptr error;
        int expected;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(HTTPRangeFetcher::FetchError::noURL()), EACCES},
        {std::make_exception_ptr(HTTPRangeFetcher::FetchError::badStatus(403)), EACCES},
        {std::make_exception_ptr(HTTPRangeFetcher::FetchError::badStatus(500)), EIO},
        {std::make_exception_ptr(HTTPRangeFetcher::FetchError::shortBody(100, 50)), EIO},
        {std::make_exception_ptr(HTTPError(HTTPError::Code::timedOut, "slow")), EIO},
    };
    for (const auto& c : cases) {
        fetcher->failWith(c.error);
        auto file = source({rightReader(), rightReader()});
        EXPECT_EQ(read(*file, 0, 10).error(), c.expected) << c.expected;
        EXPECT_EQ(file->readers().index(), 0u);
    }
}

TEST_F(CoreSourceTest, ConcurrentWrongKeyFailuresMoveOnlyOnce) {
    detached = true;
    // Were the index moved twice, the reads would end on the third key, which
    // is wrong too.
    auto file = source({wrongReader(), rightReader(), wrongReader()});
    fetcher->holdRequests();
    auto one = start(*file, 0, 10);
    auto two = start(*file, 7 * chunkSize, 10);
    fetcher->waitForCalls(2);
    fetcher->release();
    auto a = one.get();
    auto b = two.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, expected(0, 10));
    EXPECT_EQ(*b, expected(7 * chunkSize, 10));
    EXPECT_EQ(file->readers().index(), 1u);
}

TEST_F(CoreSourceTest, FirstReadReportsTheFileSizeOnce) {
    auto file = source({rightReader()});
    ASSERT_TRUE(read(*file, 0, 10));
    ASSERT_TRUE(read(*file, 100, 10));
    EXPECT_EQ(noted, std::vector<std::uint64_t>{layout.plaintextSize()});
}

TEST_F(CoreSourceTest, OpenPrefetchesTheHeadAndCloseLeavesTheSourceUsable) {
    auto file = source({wrongReader(), rightReader()});
    ASSERT_TRUE(read(*file, 0, 10));
    file->close();
    file->opened("notes.bin");
    waitUntil([&] { return cache->contains(ObjectID("object-1"), 0); });
    auto again = read(*file, 9 * chunkSize, 40);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, expected(9 * chunkSize, 40));
}

// The warm-up after an open runs on its own thread; once the program is
// leaving it must not start a warming pass that would outlive the exit.
TEST_F(CoreSourceTest, OpenWarmsThePoolUnlessTheProgramIsLeaving) {
    std::atomic<int> asked = 0;
    auto pool = ConnectionPool::make(HTTPSession(), {}, clock, nullptr, [&asked] {
        ++asked;
        return std::optional<std::string>();
    });

    std::stop_source leaving;
    leaving.request_stop();
    source({rightReader()}, pool, leaving.get_token())->opened("notes.bin");
    pool->waitForWarming();
    EXPECT_EQ(asked, 0);

    detached = true;
    source({rightReader()}, pool)->opened("notes.bin");
    clock->waitForSleepers(1);
    clock->advance(CoreSource::warmAfterOpen);
    waitUntil([&] { return asked > 0; });
    pool->waitForWarming();
}

TEST(CoreSourceFill, MeteredNetworkStopsTheBackgroundFill) {
    test::TemporaryFolder container;
    EXPECT_TRUE(CoreSource::fillAllowedIn(std::nullopt));
    EXPECT_TRUE(CoreSource::fillAllowedIn(container.path()));
    SharedDefaults defaults(container.path());
    defaults.setBool("networkMetered", true);
    EXPECT_FALSE(CoreSource::fillAllowedIn(container.path()));
    defaults.setBool("networkMetered", false);
    EXPECT_TRUE(CoreSource::fillAllowedIn(container.path()));
}

TEST(CoreSourceMake, RefusesAnEmptyReaderList) { EXPECT_THROW(CoreSource({}, 10, nullptr), std::invalid_argument); }

}  // namespace
}  // namespace tarnu
