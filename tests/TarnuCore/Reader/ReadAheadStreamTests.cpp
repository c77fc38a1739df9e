#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "TarnuCore/Reader/ObjectReader.h"
#include "tests/TarnuCore/Reader/ObjectReaderTestSupport.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::chunkSize;
using ::testing::ElementsAre;
using Fetch = ObjectReaderProbe::Fetch;
using Lane = FetchLimiter::Lane;
using Kind = FetchKind::Case;
using Stream = std::array<std::uint64_t, 5>;  // id, start, end, window, epoch

// Streams over the 10-chunk object: windows of 1 to 8 chunks, one chunk of
// slack, a tiny playback threshold so a few chunks make a stream play.
struct ReadAheadStreamTest : test::ObjectReaderTest {
    ReadAheadStreamTest() {
        config = ReaderConfig::fromBytes(chunkSize, 2 * chunkSize, 8 * chunkSize, chunkSize, 0, chunkSize);
        config.readAheadTargetSeconds = 0;
        config.maxConcurrentFetches = 2;
        config.demandReservedSlots = 1;
        config.playheadTakeoverBytes = 2 * chunkSize;
        config.scrubPlayingBytes = 4 * chunkSize;
        config.pacedRequestBytes = chunkSize;
        // A starting player's read-ahead has tests of its own.
        config.playerStartSeconds = 0;
        config.playerRampSeconds = 0;
        config.logStreams = true;
    }
    void cacheChunks(std::initializer_list<std::uint64_t> chunks) {
        for (auto chunk : chunks) cache->put(ObjectID("object-1"), chunk, storedChunk(chunk), CacheClass::normal);
    }
    std::vector<std::string> notes() const {
        std::vector<std::string> answer;
        for (const auto& line : sink->lines())
            if (line.rfind("note ", 0) == 0) answer.push_back(line.substr(5));
        return answer;
    }
};

TEST_F(ReadAheadStreamTest, SequentialReadsStayInOneStreamWhoseWindowDoublesPerNewChunk) {
    auto reader = makeReader();
    auto& r = *reader;
    auto first = ObjectReaderProbe::place(r, 0, 16);
    EXPECT_TRUE(first.isNewStream);
    EXPECT_TRUE(first.isPlayhead);
    EXPECT_FALSE(first.agesDemand);
    auto same = ObjectReaderProbe::place(r, 16, 48);  // same chunk: no growth
    EXPECT_TRUE(same.extended);
    EXPECT_FALSE(same.isNewStream);
    EXPECT_TRUE(same.agesDemand);
    EXPECT_THAT(ObjectReaderProbe::streams(r), ElementsAre(Stream{1, 0, 48, 2, 0}));
    std::vector<std::uint64_t> windows;
    for (std::uint64_t offset = 48; offset < 5 * chunkSize; offset += 32) {
        ObjectReaderProbe::place(r, offset, offset + 32);
        windows.push_back(ObjectReaderProbe::streams(r)[0][3]);
    }
    EXPECT_THAT(windows, ElementsAre(4, 4, 8, 8, 8, 8, 8, 8, 8));
    // A read behind the end continues the stream without moving it.
    auto behind = ObjectReaderProbe::place(r, 4 * chunkSize + 32, 4 * chunkSize + 40);
    EXPECT_FALSE(behind.extended);
    EXPECT_EQ(behind.streamID, 1);
    EXPECT_EQ(reader->stats().seeks, 1);
}

// A cold sequential read over a disk that falls behind the line: the
// read-ahead waits for the cache writes rather than skip them, and every
// chunk the read fetched is in the cache afterwards.
TEST_F(ReadAheadStreamTest, ASequentialReadCachesEveryChunkItFetchedWhenTheDiskFallsBehind) {
    auto backlog = std::make_shared<CacheWriteBacklog>(2 * storedChunk(0).size());
    auto reader = ObjectReader::make(ObjectDescriptor(ObjectID("object-1"), name, layout, cipher), fetcher, cache, sink,
                                     config, lineSpeed, activity, now, {}, nullptr, backlog);
    cache->holdPuts();
    for (std::uint64_t offset = 0; offset < layout.plaintextSize(); offset += chunkSize)
        ASSERT_EQ(reader->read(offset, chunkSize), expected(offset, chunkSize)) << offset;
    EXPECT_GT(backlog->held(), 0u) << "the writes are still waiting for the disk";
    cache->releasePuts();
    settle(*reader);

    EXPECT_EQ(cache->cachedChunks(ObjectID("object-1")), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(backlog->held(), 0u);
    EXPECT_EQ(reader->stats().fetchedChunks, 10) << "each chunk fetched once";
}

TEST_F(ReadAheadStreamTest, SlackDecidesBetweenContinuingAndSeeking) {
    struct Case {
        std::uint64_t offset;
        bool continues;
    };
    // The stream ends at 2 chunks; slack is one chunk either side.
    for (auto [offset, continues] : {Case{3 * chunkSize, true}, Case{3 * chunkSize + 1, false}, Case{chunkSize, true},
                                     Case{chunkSize - 1, false}}) {
        auto reader = makeReader();
        ObjectReaderProbe::place(*reader, 0, 2 * chunkSize);
        auto placement = ObjectReaderProbe::place(*reader, offset, offset + 8);
        EXPECT_EQ(placement.isNewStream, !continues) << offset;
        EXPECT_EQ(reader->stats().seeks, continues ? 1 : 2) << offset;
    }
}

TEST_F(ReadAheadStreamTest, EqualDistanceGoesToTheOlderStreamAndTheLeastRecentlyUsedIsEvicted) {
    config.maxStreams = 2;
    auto reader = makeReader();
    auto& r = *reader;
    ObjectReaderProbe::place(r, 0, 64);     // stream 1 ends at 64
    ObjectReaderProbe::place(r, 192, 256);  // stream 2 ends at 256
    ObjectReaderProbe::place(r, 150, 160);  // stream 3; stream 2 was the latest and is reset
    // Stream 1 was least recently used and is gone.
    EXPECT_THAT(ObjectReaderProbe::streams(r), ElementsAre(Stream{2, 192, 256, 1, 1}, Stream{3, 150, 160, 2, 0}));
    EXPECT_EQ(ObjectReaderProbe::takeNote(r),
              "stream 3 starts at chunk 2 (now the playhead); evicted stream 1 (0 MiB read, ended at chunk 1)");
    // 208 is 48 from both ends: the older stream 2 wins.
    EXPECT_EQ(ObjectReaderProbe::place(r, 208, 216).streamID, 2);

    config.maxStreams = 0;
    auto single = makeReader();
    ObjectReaderProbe::place(*single, 0, 8);
    ObjectReaderProbe::place(*single, 400, 408);
    EXPECT_THAT(ObjectReaderProbe::streams(*single), ElementsAre(Stream{2, 400, 408, 2, 0}));
}

TEST_F(ReadAheadStreamTest, ReadAheadPlanRefillsInBurstsAndStopsAtTheEnd) {
    auto reader = makeReader();
    auto& r = *reader;
    ObjectReaderProbe::place(r, 0, 32);  // window 2
    EXPECT_THAT(ObjectReaderProbe::planReadAhead(r, 1, 0, 0), ElementsAre(1, 2));
    EXPECT_THAT(ObjectReaderProbe::planReadAhead(r, 1, 0, 0), ElementsAre());  // 2 ahead > 2 / 2
    EXPECT_THAT(ObjectReaderProbe::planReadAhead(r, 1, 0, 1), ElementsAre(3));
    EXPECT_THAT(ObjectReaderProbe::planReadAhead(r, 1, 1, 2), ElementsAre());  // another epoch
    EXPECT_THAT(ObjectReaderProbe::planReadAhead(r, 7, 0, 2), ElementsAre());  // no such stream
    EXPECT_THAT(ObjectReaderProbe::planReadAhead(r, 1, 0, 8), ElementsAre(9));
    EXPECT_THAT(ObjectReaderProbe::planReadAhead(r, 1, 0, 9), ElementsAre());  // the last chunk
}

TEST_F(ReadAheadStreamTest, ThePlayheadIsTheGroupMemberFurthestBehindWhileItAdvances) {
    auto reader = makeReader();
    auto& r = *reader;
    ObjectReaderProbe::place(r, 0, 3 * chunkSize);  // stream 1, not yet advanced
    EXPECT_EQ(ObjectReaderProbe::playhead(r), std::nullopt);
    ObjectReaderProbe::place(r, 3 * chunkSize, 4 * chunkSize);
    EXPECT_EQ(ObjectReaderProbe::playhead(r), 1);

    clock->advance(100ms);
    auto seek = ObjectReaderProbe::place(r, 6 * chunkSize, 6 * chunkSize + 8);  // stream 2
    EXPECT_FALSE(seek.isPlayhead);
    EXPECT_EQ(ObjectReaderProbe::takeNote(r), "stream 2 starts at chunk 6 (stream 1 is playing and keeps priority)");
    // Stream 2 has not read enough to take over; it is not prioritised.
    EXPECT_FALSE(ObjectReaderProbe::place(r, 6 * chunkSize + 8, 6 * chunkSize + 16).isPlayhead);
    ObjectReaderProbe::place(r, 6 * chunkSize + 16, 8 * chunkSize + 16);
    // Both advance: the playhead stays the one behind, the one ahead counts
    // with it.
    EXPECT_EQ(ObjectReaderProbe::playhead(r), 1);
    EXPECT_TRUE(ObjectReaderProbe::place(r, 8 * chunkSize + 16, 8 * chunkSize + 24).isPlayhead);
    EXPECT_TRUE(ObjectReaderProbe::place(r, 4 * chunkSize, 4 * chunkSize + 8).isPlayhead);

    // Stream 1 stops: after the recent window stream 2 alone plays.
    clock->advance(1500ms);
    ObjectReaderProbe::place(r, 8 * chunkSize + 24, 8 * chunkSize + 32);
    clock->advance(1000ms);
    EXPECT_EQ(ObjectReaderProbe::playhead(r), 2);
    // And when nothing plays the newest stream is the reference and demand ages.
    clock->advance(3s);
    EXPECT_EQ(ObjectReaderProbe::playhead(r), std::nullopt);
    EXPECT_TRUE(ObjectReaderProbe::place(r, 4 * chunkSize + 8, 4 * chunkSize + 16).agesDemand);
}

TEST_F(ReadAheadStreamTest, ThreeQuickSeeksAreScrubbingUntilTheHoldPasses) {
    auto reader = makeReader();
    auto& r = *reader;
    // Seeks into the head chunk are metadata reads, not scrubbing.
    ObjectReaderProbe::place(r, 0, 8);
    ObjectReaderProbe::place(r, 600, 608);
    ObjectReaderProbe::place(r, 8, 16);
    EXPECT_FALSE(ObjectReaderProbe::isScrubbing(r));
    ObjectReaderProbe::place(r, 300, 308);
    clock->advance(1s);
    ObjectReaderProbe::place(r, 450, 458);
    EXPECT_TRUE(ObjectReaderProbe::isScrubbing(r));
    EXPECT_EQ(ObjectReaderProbe::scrubNoteDue(r), std::make_pair(true, 3));
    clock->advance(1400ms);
    EXPECT_TRUE(ObjectReaderProbe::isScrubbing(r));
    EXPECT_EQ(ObjectReaderProbe::scrubNoteDue(r), std::make_pair(false, 3));
    clock->advance(100ms);  // the newest seek is 1.5 s old
    EXPECT_FALSE(ObjectReaderProbe::isScrubbing(r));
    clock->advance(3500ms);  // exactly 5 s after the last note
    EXPECT_EQ(ObjectReaderProbe::scrubNoteDue(r).first, false);
    clock->advance(1ms);
    EXPECT_EQ(ObjectReaderProbe::scrubNoteDue(r).first, true);
}

// A replayed trace: reads are served from the cache, the fetcher holds every
// transfer, so what each step queues and drops can be seen.
TEST_F(ReadAheadStreamTest, SequentialReadThenSeekThenCloseTrace) {
    cacheChunks({0, 1, 8});
    fetcher->holdRequests();
    auto reader = makeReader();
    auto& r = *reader;
    EXPECT_EQ(reader->read(0, 32), expected(0, 32));
    EXPECT_TRUE(ObjectReaderProbe::fetches(r).empty());
    reader->read(32, 32);  // plans chunks 1-2; 1 is cached
    fetcher->waitForCalls(1);
    EXPECT_THAT(ObjectReaderProbe::fetches(r), ElementsAre(Fetch{2, 2, Kind::readAhead, 1, Lane::playback, false}));
    reader->read(64, 32);  // into chunk 1: window 4, plans 3-5 in runs of 2
    EXPECT_THAT(ObjectReaderProbe::fetches(r), ElementsAre(Fetch{2, 2, Kind::readAhead, 1, Lane::playback, false},
                                                           Fetch{3, 4, Kind::readAhead, 1, Lane::playback, true},
                                                           Fetch{5, 5, Kind::readAhead, 1, Lane::playback, true}));

    // A seek drops the queued read-ahead; the running transfer goes on.
    EXPECT_EQ(reader->read(520, 20), expected(520, 20));
    EXPECT_THAT(ObjectReaderProbe::fetches(r), ElementsAre(Fetch{2, 2, Kind::readAhead, 1, Lane::playback, false}));
    EXPECT_EQ(reader->stats().cancelledReadAheads, 2);
    EXPECT_THAT(ObjectReaderProbe::streams(r), ElementsAre(Stream{1, 0, 96, 1, 1}, Stream{2, 520, 540, 2, 0}));
    reader->read(540, 20);
    EXPECT_THAT(ObjectReaderProbe::fetches(r), ElementsAre(Fetch{2, 2, Kind::readAhead, 1, Lane::playback, false},
                                                           Fetch{9, 9, Kind::readAhead, 2, Lane::playback, true}));

    // Closing the file drops what is queued and forgets the streams.
    reader->dropQueuedReadAhead();
    EXPECT_THAT(ObjectReaderProbe::fetches(r), ElementsAre(Fetch{2, 2, Kind::readAhead, 1, Lane::playback, false}));
    EXPECT_TRUE(ObjectReaderProbe::streams(r).empty());
    fetcher->release();
    waitUntil([&] { return ObjectReaderProbe::inFlight(r) == 0; });
    EXPECT_THAT(fetcher->calls(), ElementsAre(storedRun(2, 2)));
}

// A stream over cached chunks has its window opened ahead in the background:
// each chunk is taken from the cache and opened once, and the reads that
// reach it find it in memory.
TEST_F(ReadAheadStreamTest, CachedChunksAheadOfAStreamAreOpenedOnceBeforeTheReadsReachThem) {
    cacheChunks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    auto reader = makeReader();
    auto eventually = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition())
            if (std::chrono::steady_clock::now() > deadline) return false;
        return true;
    };
    const std::uint64_t size = layout.plaintextSize();
    for (std::uint64_t offset = 0; offset < size; offset += 32) {
        if (offset >= chunkSize) ASSERT_TRUE(eventually([&] { return reader->holdsInMemory(offset, 32); })) << offset;
        EXPECT_EQ(reader->read(offset, 32), expected(offset, 32)) << offset;
    }
    EXPECT_EQ(cache->gets(), 10);
    EXPECT_TRUE(fetcher->calls().empty());
}

TEST_F(ReadAheadStreamTest, TwoStreamsOnOneFileGetTheirOwnLanes) {
    config.playheadGroupBytes = chunkSize;  // far apart: separate groups
    cacheChunks({0, 1, 2, 5, 6});
    fetcher->holdRequests();
    auto reader = makeReader();
    auto& r = *reader;
    reader->read(0, 64);
    reader->read(64, 64);  // stream 1 plays: window 4, chunks 2 and 5 cached, 3-4 fetched
    fetcher->waitForCalls(1);
    clock->advance(100ms);
    reader->read(320, 32);  // stream 2, behind the playing stream 1
    reader->read(352, 32);  // plans 6-7 at read-ahead priority
    EXPECT_THAT(ObjectReaderProbe::fetches(r), ElementsAre(Fetch{3, 4, Kind::readAhead, 1, Lane::playback, false},
                                                           Fetch{7, 7, Kind::readAhead, 2, Lane::readAhead, true}));
    EXPECT_THAT(notes(), ElementsAre("stream 1 starts at chunk 0 (now the playhead)",
                                     "stream 2 starts at chunk 5 (stream 1 is playing and keeps priority)"));
    reader->dropQueuedReadAhead();
    fetcher->release();
    waitUntil([&] { return ObjectReaderProbe::inFlight(r) == 0; });
}

// A seek in a media file is a player waiting for a frame: its first read
// does not queue behind the playing stream's read-ahead. Other files keep
// the demand lane.
TEST_F(ReadAheadStreamTest, AMediaSeeksFirstReadGoesInTheInteractiveLaneWhileAnotherStreamPlays) {
    config.playheadGroupBytes = chunkSize;
    for (auto [file, lane] : {std::pair{"movie.mp4", Lane::interactive}, std::pair{"notes.bin", Lane::demand}}) {
        SCOPED_TRACE(file);
        name = file;
        cache = std::make_shared<test::MemoryChunkCache>();
        cacheChunks({0, 1, 2, 3, 4});
        fetcher = std::make_shared<test::ScriptedFetcher>(stored);
        fetcher->holdRequests();
        auto reader = makeReader();
        reader->read(0, 64);
        reader->read(64, 64);  // stream 1 plays
        ASSERT_EQ(ObjectReaderProbe::playhead(*reader), 1);
        std::jthread seek([&] { EXPECT_EQ(reader->read(7 * chunkSize, 8), expected(7 * chunkSize, 8)); });
        waitUntil([&] {
            auto fetches = ObjectReaderProbe::fetches(*reader);
            return std::any_of(fetches.begin(), fetches.end(), [](const Fetch& f) { return f.first == 7; });
        });
        for (const auto& fetch : ObjectReaderProbe::fetches(*reader)) {
            if (fetch.first == 7) {
                EXPECT_EQ(fetch.lane, lane);
            }
        }
        reader->dropQueuedReadAhead();
        fetcher->release();
        seek.join();
        settle(*reader);
    }
}

// Two players far apart in one media file are two playheads; a third is not,
// and in other files only one stream is.
TEST_F(ReadAheadStreamTest, ASecondPlayerIsAPlayheadOfItsOwnAndAThirdIsNot) {
    config.playheadGroupBytes = chunkSize;
    config.playheadTakeoverBytes = 32;
    for (auto [file, second] : {std::pair{"movie.mp4", true}, std::pair{"notes.bin", false}}) {
        SCOPED_TRACE(file);
        name = file;
        auto reader = makeReader();
        auto& r = *reader;
        for (std::uint64_t start : {0, 200, 400}) {  // streams 1, 2, 3, each playing
            ObjectReaderProbe::place(r, start, start + 16);
            ObjectReaderProbe::place(r, start + 16, start + 48);
            clock->advance(100ms);
        }
        // Stream 3 moved last: it is the playhead, stream 2 the second one,
        // stream 1 neither.
        EXPECT_EQ(ObjectReaderProbe::playhead(r), 3);
        EXPECT_EQ(ObjectReaderProbe::secondPlayhead(r, 3), second ? std::optional<int>(2) : std::nullopt);
        EXPECT_TRUE(ObjectReaderProbe::place(r, 448, 456).isPlayhead);
        EXPECT_EQ(ObjectReaderProbe::place(r, 248, 256).isPlayhead, second);
    }
}

// A media stream that plays slower than the line reads ahead only as far as
// it plays while three chunks cross, one chunk per request and one request at
// a time; one that reads at half the line or more, or any stream of another
// file, keeps the designed read-ahead.
TEST_F(ReadAheadStreamTest, ReadAheadOfAStreamSlowerThanTheLineGoesOneChunkAtATime) {
    // A line of 262 bytes a second.
    lineSpeed->began();
    clock->advance(1000s);
    lineSpeed->ended(256 << 10);
    struct Case {
        const char* file;
        std::chrono::milliseconds took;  // for the stream's first 200 bytes
        std::uint64_t requestBytes;
        std::vector<Fetch> fetches;
    };
    const std::vector<Fetch> designed{Fetch{4, 5, Kind::readAhead, 1, Lane::playback, false},
                                      Fetch{6, 7, Kind::readAhead, 1, Lane::playback, true}};
    const Case cases[] = {
        {"movie.mp4", 2000ms, chunkSize, {Fetch{4, 4, Kind::readAhead, 1, Lane::playback, false}}},  // 100 B/s
        // Chunks smaller than a paced request: one request of two, the
        // window as far ahead as three such requests take.
        {"movie.mp4", 2000ms, 2 * chunkSize, {Fetch{4, 5, Kind::readAhead, 1, Lane::playback, false}}},
        {"movie.mp4", 1000ms, chunkSize, designed},  // 200 B/s
        {"notes.bin", 2000ms, chunkSize, designed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.took.count()) + " " + std::to_string(c.requestBytes));
        name = c.file;
        config.pacedRequestBytes = c.requestBytes;
        cache = std::make_shared<test::MemoryChunkCache>();
        cacheChunks({0, 1, 2, 3});
        fetcher = std::make_shared<test::ScriptedFetcher>(stored);
        fetcher->holdRequests();
        auto reader = makeReader();
        auto& r = *reader;
        reader->read(0, 40);
        clock->advance(c.took);
        reader->read(40, 160);  // into chunk 3: the window is 4
        fetcher->waitForCalls(1);
        EXPECT_EQ(ObjectReaderProbe::fetches(r), c.fetches);
        // Further on in chunk 3: a paced stream waits for the chunk on the line.
        reader->read(200, 8);
        EXPECT_EQ(ObjectReaderProbe::fetches(r), c.fetches);
        reader->dropQueuedReadAhead();
        fetcher->release();
        settle(r);
    }
}

// A player that has just started reads as fast as the line gives: its
// read-ahead goes a chunk at a time, in the interactive lane for its first
// moments and then in the playback lane, and once it is older than a player
// fills its buffer in, it reads ahead as any file does.
TEST_F(ReadAheadStreamTest, APlayerThatStartsReadsAheadInRunsThatGrowFromOneChunk) {
    config.playerStartSeconds = 0.5;
    config.playerRampSeconds = 2.0;
    struct Case {
        const char* file;
        std::chrono::milliseconds age;  // of the stream at its second read
        Fetch fetch;
    };
    const Case cases[] = {
        {"movie.mp4", 0ms, Fetch{1, 1, Kind::readAhead, 1, Lane::interactive, false}},
        {"movie.mp4", 600ms, Fetch{1, 1, Kind::readAhead, 1, Lane::playback, false}},
        {"movie.mp4", 2500ms, Fetch{1, 2, Kind::readAhead, 1, Lane::playback, false}},
        {"notes.bin", 0ms, Fetch{1, 2, Kind::readAhead, 1, Lane::playback, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.age.count()));
        name = c.file;
        cache = std::make_shared<test::MemoryChunkCache>();
        cacheChunks({0});
        fetcher = std::make_shared<test::ScriptedFetcher>(stored);
        fetcher->holdRequests();
        auto reader = makeReader();
        reader->read(0, 40);
        clock->advance(c.age);
        reader->read(40, 20);
        fetcher->waitForCalls(1);
        EXPECT_THAT(ObjectReaderProbe::fetches(*reader), ElementsAre(c.fetch));
        reader->dropQueuedReadAhead();
        fetcher->release();
        settle(*reader);
    }
}

// Beside a second player the runs stay small however old the stream is.
TEST_F(ReadAheadStreamTest, APlayerBesideAnotherKeepsToRunsOfOneRequest) {
    config.playerStartSeconds = 0.5;
    config.playerRampSeconds = 2.0;
    cacheChunks({0, 5, 6});
    fetcher->holdRequests();
    auto reader = makeReader();
    reader->read(0, 40);              // stream 1
    reader->read(5 * chunkSize, 40);  // stream 2, far from it
    clock->advance(2500ms);
    reader->read(5 * chunkSize + 40, 40);  // stream 2 plays on
    reader->read(40, 20);                  // stream 1 reads ahead
    fetcher->waitForCalls(1);
    std::vector<Fetch> first;
    for (auto fetch : ObjectReaderProbe::fetches(*reader))
        if (fetch.stream == 1) {
            fetch.queued = false;  // which stream got the slot is the limiter's business
            first.push_back(fetch);
        }
    EXPECT_THAT(first, ElementsAre(Fetch{1, 1, Kind::readAhead, 1, Lane::playback, false}));
    reader->dropQueuedReadAhead();
    fetcher->release();
    settle(*reader);
}

// A seek in a media file that ends late in its chunk brings the next chunk
// in the same fetch: the player asks for it as soon as this read is in.
TEST_F(ReadAheadStreamTest, AMediaSeekEndingLateInItsChunkFetchesTheNextChunkWithIt) {
    struct Case {
        const char* file;
        std::uint64_t offset, length;
        std::uint64_t last;  // of the read's own fetch
    };
    const Case cases[] = {
        {"movie.mp4", 3 * chunkSize + 10, 50, 4},
        {"movie.mp4", 3 * chunkSize + 2, 8, 3},
        // Late in its chunk, but leaving more than an eighth of a paced
        // request (here a chunk): a large chunk's rest lasts the player.
        {"movie.mp4", 3 * chunkSize + 2, 52, 3},
        {"movie.mp4", 9 * chunkSize + 10, 50, 9},  // the last chunk
        {"notes.bin", 3 * chunkSize + 10, 50, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.offset));
        name = c.file;
        cache = std::make_shared<test::MemoryChunkCache>();
        fetcher = std::make_shared<test::ScriptedFetcher>(stored);
        fetcher->holdRequests();
        auto reader = makeReader();
        std::jthread seek([&] { EXPECT_EQ(reader->read(c.offset, c.length), expected(c.offset, c.length)); });
        fetcher->waitForCalls(1);
        std::vector<Fetch> own;
        for (const auto& fetch : ObjectReaderProbe::fetches(*reader))
            if (fetch.kind == Kind::demand) own.push_back(fetch);
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(own[0].first, c.offset / chunkSize);
        EXPECT_EQ(own[0].last, c.last);
        fetcher->release();
        seek.join();
        reader->dropQueuedReadAhead();
        settle(*reader);
    }
}

// Read-ahead queued while a stream still read as fast as the line reaches
// further than the stream leads once it is paced: what has not gone out yet
// goes, and what is on the line stays.
TEST_F(ReadAheadStreamTest, ReadAheadQueuedBeyondAPacedStreamsLeadGoes) {
    // A line of 262 bytes a second.
    lineSpeed->began();
    clock->advance(1000s);
    lineSpeed->ended(256 << 10);
    cacheChunks({0, 1, 2, 3});
    fetcher->holdRequests();
    auto reader = makeReader();
    auto& r = *reader;
    reader->read(0, 40);
    reader->read(40, 160);  // into chunk 3 at once: four chunks ahead
    fetcher->waitForCalls(1);
    EXPECT_THAT(ObjectReaderProbe::fetches(r), ElementsAre(Fetch{4, 5, Kind::readAhead, 1, Lane::playback, false},
                                                           Fetch{6, 7, Kind::readAhead, 1, Lane::playback, true}));
    clock->advance(2000ms);
    reader->read(200, 8);  // 104 bytes a second: paced, two chunks ahead
    EXPECT_THAT(ObjectReaderProbe::fetches(r), ElementsAre(Fetch{4, 5, Kind::readAhead, 1, Lane::playback, false}));
    fetcher->release();
    settle(r);
    // The plan goes on after what stayed.
    reader->read(256, 8);
    EXPECT_EQ(reader->read(5 * chunkSize, 8), expected(5 * chunkSize, 8));
}

// A fetch the reader calls off is never a read's failure: a read that wants
// its chunk later gets it (fetched anew, or cached if the transfer had
// already ended when it was called off).
TEST_F(ReadAheadStreamTest, AReadOfAChunkWhoseFetchWasCalledOffStillGetsIt) {
    fetcher->holdRequests();
    auto reader = makeReader();
    auto handles = ObjectReaderProbe::requestReadAhead(*reader, {5}, 1, 1);
    fetcher->waitForCalls(1);  // on the line
    ObjectReaderProbe::callOff(*reader, handles);
    EXPECT_EQ(ObjectReaderProbe::inFlight(*reader), 0u);
    fetcher->release();
    EXPECT_EQ(reader->read(5 * chunkSize + 3, 20), expected(5 * chunkSize + 3, 20));
    settle(*reader);
}

TEST_F(ReadAheadStreamTest, ScrubbingHoldsReadAheadOfStreamsThatAreNotPlaying) {
    cacheChunks({3, 4, 6, 7, 8, 9});
    fetcher->holdRequests();
    auto reader = makeReader();
    auto& r = *reader;
    reader->read(200, 8);
    reader->read(400, 8);
    reader->read(500, 8);
    reader->read(508, 8);  // would plan read-ahead, but the user scrubs
    EXPECT_TRUE(ObjectReaderProbe::fetches(r).empty());
    EXPECT_EQ(notes().back(), "read-ahead held: scrubbing (3 seeks in 3 s)");
    clock->advance(2s);
    reader->read(516, 8);                                       // the hold passed
    EXPECT_THAT(ObjectReaderProbe::fetches(r), ElementsAre());  // 8 and 9 are cached
    EXPECT_FALSE(ObjectReaderProbe::isScrubbing(r));
    reader->dropQueuedReadAhead();
    fetcher->release();
}

// Readers that open a file one after another seek as a person scrubbing
// does, but each reads on from where it began: once one of them has, none is
// held back. The person's own seeks in a row still hold read-ahead.
TEST_F(ReadAheadStreamTest, ReadersOpeningAFileOneAfterAnotherAreNotScrubbing) {
    cacheChunks({1, 4, 7});
    fetcher->holdRequests();
    auto reader = makeReader();
    auto& r = *reader;
    for (std::uint64_t chunk : {1, 4, 7}) {
        reader->read(chunk * chunkSize, 8);
        clock->advance(10ms);
    }
    EXPECT_TRUE(ObjectReaderProbe::isScrubbing(r));
    reader->read(7 * chunkSize + 8, 8);  // the newest position read on: still a scrub
    EXPECT_TRUE(ObjectReaderProbe::isScrubbing(r));
    EXPECT_EQ(notes().back(), "read-ahead held: scrubbing (3 seeks in 3 s)");
    clock->advance(10ms);
    reader->read(chunkSize + 8, 8);  // the first reader reads on
    EXPECT_FALSE(ObjectReaderProbe::isScrubbing(r));
    EXPECT_FALSE(ObjectReaderProbe::fetches(r).empty());
    reader->dropQueuedReadAhead();
    fetcher->release();
}

}  // namespace
}  // namespace tarnu
