/*
 * Tests how an ObjectReader caches a movie nobody is reading at the moment, either by filling the
 * whole file in the background or by warming its head for playback. Both run on another thread and
 * sleep on a test clock, so a test waits until a sleeper is registered, advances the clock, and
 * then looks at what the scripted fetcher was asked for. The activity object links the two sides:
 * noteRead marks the drive as busy, and work has to hold off until it has been quiet long enough.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "TarnuCore/Reader/ObjectReader.h"
#include "tests/TarnuCore/Reader/ObjectReaderTestSupport.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::chunkSize;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The 10-chunk "movie.mp4" with a fill that sleeps and waits for quiet on
// the test clock.
struct BackgroundFillTest : test::ObjectReaderTest {
    // Atomic because the fill calls the gate on its own thread while the test reads the counter.
    std::atomic<bool> allowed{true};
    std::atomic<int> asked{0};
    std::function<bool()> gate = [this] {
        asked += 1;
        return allowed.load();
    };

    BackgroundFillTest() {
        auto testClock = clock;
        auto sleep = [testClock](std::chrono::milliseconds interval, std::stop_token stop) {
            try {
                // A cancelled wait ends here like a finished one, so code waiting through the
                // activity has to check its stop token itself. The sleep given to the reader below
                // lets the cancellation through instead.
                testClock->sleepFor(interval, std::move(stop));
            } catch (const CancellationError&) {
            }
        };
        activity = std::make_shared<ReadActivity>([testClock] { return testClock->now().time_since_epoch(); }, sleep);
        // At most two chunks per request, a first wait of 3 s, and 1.5 s without reads before
        // fetching. The times and run lists expected below follow from these numbers.
        config.fillRunChunks = 2;
        config.fillDelaySeconds = 3;
        config.fillQuietSeconds = 1.5;
    }
    std::shared_ptr<ObjectReader> makeFillingReader(const std::string& name = "movie.mp4") {
        auto testClock = clock;
        return ObjectReader::make(ObjectDescriptor(ObjectID("object-1"), name, layout, cipher), fetcher, cache, sink,
                                  config, lineSpeed, activity, now,
                                  [testClock](std::chrono::milliseconds interval, std::stop_token stop) {
                                      testClock->sleepFor(interval, std::move(stop));
                                  });
    }
    // Tells whether startFill accepted the file. The clock is not advanced, so an accepted fill
    // would still be in its first delay when it is looked at, and nothing is fetched.
    bool fillStarts(const std::shared_ptr<ObjectReader>& reader) {
        reader->startFill(gate);
        bool running = ObjectReaderProbe::fillRunning(*reader);
        reader->stopFill();
        return running;
    }
    void cacheChunks(std::initializer_list<std::uint64_t> chunks) {
        for (auto chunk : chunks) cache->put(ObjectID("object-1"), chunk, storedChunk(chunk), CacheClass::normal);
    }
    // Turns the fetched ciphertext ranges into chunk numbers, in request order: a range from the
    // start of chunk 4 to the end of chunk 5 becomes "4-5". It expects ranges that begin and end
    // on chunk borders.
    std::vector<std::string> runs() const {
        std::vector<std::string> answer;
        for (auto range : fetcher->calls()) {
            std::uint64_t first = 0, last = 0;
            while (layout.ciphertextRange(first).lower < range.lower) ++first;
            while (layout.ciphertextRange(last).upper < range.upper) ++last;
            answer.push_back(std::to_string(first) + "-" + std::to_string(last));
        }
        return answer;
    }
};

TEST_F(BackgroundFillTest, FillsFromThePlayerOnwardsThenWrapsSkippingWhatIsThere) {
    cacheChunks({1, 6});
    auto reader = makeFillingReader();
    ObjectReaderProbe::place(*reader, 256, 264);  // the player is in chunk 4
    reader->startFill(gate);
    reader->startFill(gate);  // one fill at a time
    clock->waitForSleepers(1);
    EXPECT_THAT(fetcher->calls(), IsEmpty());
    // One step is enough for the whole fill: with no reads noted, it does not sleep again between
    // runs.
    clock->advance(3s);
    waitUntil([&] { return !ObjectReaderProbe::fillRunning(*reader); });
    // From chunk 4 the fill takes 4-5, skips 6, takes 7-8 and then 9 alone because the file ends
    // there. After wrapping, 0 stands alone because 1 is cached, and 2-3 closes the circle. That
    // is 8 of 10 chunks in 5 runs, with the gate asked once for each.
    EXPECT_THAT(runs(), ElementsAre("4-5", "7-8", "9-9", "0-0", "2-3"));
    EXPECT_THAT(sink->lines(), ::testing::Contains("note filled 8 chunk(s) in the background while open"));
    EXPECT_EQ(asked.load(), 5);
}

TEST_F(BackgroundFillTest, WaitsWhileNotAllowedAndWhileReadsGoOn) {
    cacheChunks({0, 1, 2, 3, 4, 5, 6, 7});
    auto reader = makeFillingReader();
    // Metered twice, then allowed just as someone reads the drive.
    reader->startFill([&] {
        int n = ++asked;
        if (n == 3) activity->noteRead();
        return n >= 3;
    });
    clock->waitForSleepers(1);
    clock->advance(3s);
    // The counter shows that the fill has woken from its previous sleep, so the sleeper awaited
    // next is a new one. Without this step the clock could be advanced too early.
    waitUntil([&] { return asked.load() == 1; });
    clock->waitForSleepers(1);
    clock->advance(5s);
    waitUntil([&] { return asked.load() == 2; });
    clock->waitForSleepers(1);
    EXPECT_THAT(fetcher->calls(), IsEmpty());
    clock->advance(5s);
    waitUntil([&] { return asked.load() == 3; });
    clock->waitForSleepers(1);
    clock->advance(1s);
    // The gate noted a read at 13 s, which would allow fetching at 14.5 s. This one at 14 s moves
    // that to 15.5 s, so nothing may be fetched at 15 s, and the step to 17 s lets the last two
    // chunks through.
    activity->noteRead();  // reads go on
    clock->advance(1s);
    EXPECT_THAT(fetcher->calls(), IsEmpty());
    clock->waitForSleepers(1);
    clock->advance(2s);
    waitUntil([&] { return !ObjectReaderProbe::fillRunning(*reader); });
    EXPECT_THAT(runs(), ElementsAre("8-9"));
}

TEST_F(BackgroundFillTest, StoppingDuringTheDelayRequestsNothingAndNotesNothing) {
    auto reader = makeFillingReader();
    reader->startFill(gate);
    clock->waitForSleepers(1);
    reader->stopFill();
    EXPECT_FALSE(ObjectReaderProbe::fillRunning(*reader));
    // stopFill ends the fill at once as far as the reader is concerned, but the sleeping thread
    // may leave the clock a little later.
    waitUntil([&] { return clock->sleepers() == 0; });
    EXPECT_EQ(asked.load(), 0);
    EXPECT_THAT(fetcher->calls(), IsEmpty());
    EXPECT_THAT(sink->lines(), IsEmpty());
}

TEST_F(BackgroundFillTest, OnlyMediaWithinTheLimitIsFilled) {
    // The limit is inclusive: one byte less than the file refuses it, exactly its size accepts it.
    // The text file below is refused at the fitting limit, so only its name can be the reason.
    config.fillMaxBytes = layout.plaintextSize() - 1;
    EXPECT_FALSE(fillStarts(makeFillingReader()));
    config.fillMaxBytes = layout.plaintextSize();
    EXPECT_FALSE(fillStarts(makeFillingReader("notes.txt")));
    auto reader = makeFillingReader();
    reader->startFill(gate);
    EXPECT_TRUE(ObjectReaderProbe::fillRunning(*reader));
    reader->stopFill();
}

// ---- playback warming -----------------------------------------------------

// The movie starts with one "free" box over the whole file, so the index
// reads its first header only and finds no movie box.
struct WarmingTest : BackgroundFillTest {
    WarmingTest() {
        const auto size = static_cast<std::uint32_t>(plaintext.size());
        // A box header is a 32-bit big-endian size, counting the header itself, followed by a
        // four-letter type. A size of 640 would be written as 0, 0, 2, 128.
        const std::uint8_t header[8] = {static_cast<std::uint8_t>(size >> 24),
                                        static_cast<std::uint8_t>(size >> 16),
                                        static_cast<std::uint8_t>(size >> 8),
                                        static_cast<std::uint8_t>(size),
                                        'f',
                                        'r',
                                        'e',
                                        'e'};
        std::copy(std::begin(header), std::end(header), plaintext.begin());
        // The changed plaintext has to be sealed again and given to a new fetcher, or readers
        // would still receive the old first chunk. This happens before a test makes its reader.
        stored = test::sealAll(cipher, plaintext);
        fetcher = std::make_shared<test::ScriptedFetcher>(stored);
    }
    std::future<ObjectReader::Warmed> warm(const std::shared_ptr<ObjectReader>& reader, std::uint64_t headBytes,
                                           std::stop_token stop = {}) {
        // Runs on another thread because warming blocks on the test clock, which the test itself
        // must advance. The lambda copies the reader pointer and the stop token, so both outlast
        // the call.
        return std::async(std::launch::async, [=] { return reader->warmForPlayback(headBytes, 50, 1.5, stop); });
    }
};

TEST_F(WarmingTest, SkipsWhatNeedsNoWarming) {
    EXPECT_EQ(makeFillingReader("notes.txt")->warmForPlayback(1000, 50, 0), ObjectReader::Warmed{});
    // With the first and last chunks cached the movie is left alone, although chunks 1 to 8 are
    // missing.
    cacheChunks({0, 9});
    EXPECT_EQ(makeFillingReader()->warmForPlayback(1000, 50, 0), ObjectReader::Warmed{});
    EXPECT_THAT(fetcher->calls(), IsEmpty());
}

TEST_F(WarmingTest, WithoutAMovieBoxCachesTheHeadOfTheFileInQuietPieces) {
    auto reader = makeFillingReader();
    activity->noteRead();
    // One byte beyond two chunks reaches into the third, so the head is rounded up to chunks 0, 1
    // and 2.
    auto warmed = warm(reader, 2 * chunkSize + 1);
    clock->waitForSleepers(1);
    EXPECT_THAT(fetcher->calls(), IsEmpty());
    clock->advance(2s);
    // Each chunk was fetched once, in pieces smaller than a chunk.
    const std::uint64_t stored = 3 * (chunkSize + 28);
    EXPECT_EQ(warmed.get(), (ObjectReader::Warmed{false, stored, false}));
    EXPECT_THAT(cache->cachedChunks(ObjectID("object-1")), ElementsAre(0, 1, 2));
    EXPECT_FALSE(ObjectReaderProbe::mediaIndex(*reader));
}

TEST_F(WarmingTest, StoppingWhileWaitingForQuietFetchesNothing) {
    auto reader = makeFillingReader();
    activity->noteRead();
    std::stop_source stop;
    auto warmed = warm(reader, 4 * chunkSize, stop.get_token());
    clock->waitForSleepers(1);
    stop.request_stop();
    // The clock is never advanced here, so the stop request alone must wake the waiting thread for
    // this call to return.
    EXPECT_EQ(warmed.get(), (ObjectReader::Warmed{false, 0, false}));
    EXPECT_THAT(fetcher->calls(), IsEmpty());
}

}  // namespace
}  // namespace tarnu
