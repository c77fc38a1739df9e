#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "TarnuCore/Reader/ObjectReader.h"
#include "tests/TarnuCore/Reader/ObjectReaderTestSupport.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Fetch = ObjectReaderProbe::Fetch;
using Lane = FetchLimiter::Lane;
using Kind = FetchKind::Case;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One object of any size and name, sealed in 64-byte chunks.
struct PrefetchTest : testing::Test {
    static constexpr std::int64_t chunkSize = 64;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    ObjectReader::Now now = [clock = clock] { return clock->now(); };
    SymmetricKey key = SymmetricKey::generate();
    std::shared_ptr<test::MemoryChunkCache> cache = std::make_shared<test::MemoryChunkCache>();
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<LineSpeed> lineSpeed = std::make_shared<LineSpeed>(67108864, 8388608, now);
    std::shared_ptr<ReadActivity> activity = std::make_shared<ReadActivity>();
    ReaderConfig config = ReaderConfig::fromBytes(chunkSize, 2 * chunkSize, 8 * chunkSize, chunkSize, 0, chunkSize);
    std::shared_ptr<test::ScriptedFetcher> fetcher;
    std::optional<ChunkLayout> layout;
    Bytes stored;
    ObjectID id{"object-1"};

    PrefetchTest() {
        config.readAheadTargetSeconds = 0;
        config.maxConcurrentFetches = 2;
        config.demandReservedSlots = 1;
        // A starting player's read-ahead has tests of its own.
        config.playerStartSeconds = 0;
        config.playerRampSeconds = 0;
    }

    std::shared_ptr<ObjectReader> open(const std::string& name, const Bytes& plaintext, std::int64_t size = chunkSize) {
        layout.emplace(plaintext.size(), size);
        ChunkCipher cipher(key, UUID::random(), *layout);
        stored.clear();
        for (std::uint64_t i = 0; i < layout->chunkCount(); ++i)
            append(stored, cipher.seal(ByteView(plaintext.data() + i * static_cast<std::uint64_t>(size),
                                                layout->plaintextLength(i)),
                                       i));
        fetcher = std::make_shared<test::ScriptedFetcher>(stored);
        return ObjectReader::make(ObjectDescriptor(id, name, *layout, cipher), fetcher, cache, sink, config, lineSpeed,
                                  activity, now);
    }
    // Chunk runs the fetcher was asked for, in order of their first chunk.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> fetchedRuns() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
        for (auto range : fetcher->calls()) {
            std::uint64_t first = 0;
            while (layout->ciphertextRange(first).lower < range.lower) ++first;
            std::uint64_t last = first;
            while (layout->ciphertextRange(last).upper < range.upper) ++last;
            runs.emplace_back(first, last);
        }
        std::sort(runs.begin(), runs.end());
        return runs;
    }
    void cacheStored(std::uint64_t chunk) {
        auto range = layout->ciphertextRange(chunk);
        cache->put(id, chunk,
                   Bytes(stored.begin() + static_cast<std::ptrdiff_t>(range.lower),
                         stored.begin() + static_cast<std::ptrdiff_t>(range.upper)),
                   CacheClass::normal);
    }
    std::vector<std::string> notes() const {
        std::vector<std::string> answer;
        for (const auto& line : sink->lines())
            if (line.rfind("note ", 0) == 0) answer.push_back(line.substr(5));
        return answer;
    }
    static void waitUntil(const std::function<bool()>& condition) {
        while (!condition()) std::this_thread::yield();
    }
    void settle(ObjectReader& reader, std::size_t notesExpected = 0) {
        waitUntil([&] { return notes().size() >= notesExpected; });
        waitUntil([&] { return ObjectReaderProbe::inFlight(reader) == 0; });
    }
};

TEST_F(PrefetchTest, MediaIsDecidedByTheLowerCasedExtensionOfTheLastComponent) {
    for (auto [name, media] : std::vector<std::pair<std::string, bool>>{
             {"clip.MOV", true}, {"clip.mp4", true}, {"README", false}, {"clips.mp4/notes", false}, {".mov", true}}) {
        EXPECT_EQ(ObjectReaderProbe::isMedia(*open(name, Bytes(10))), media) << name;
    }
}

TEST_F(PrefetchTest, ASmallDocumentFetchesItsHeadAsNormalAndBuildsNoIndex) {
    auto reader = open("notes.txt", test::patterned(10, 1));
    reader->prefetchForOpen();
    waitUntil([&] { return cache->contains(id, 0); });
    settle(*reader);
    EXPECT_THAT(fetchedRuns(), ElementsAre(std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(cache->classOf(id, 0), CacheClass::normal);
    EXPECT_THAT(notes(), IsEmpty());
    const Bytes text = test::patterned(10, 1);
    EXPECT_EQ(reader->readIndexed(2, 5), Bytes(text.begin() + 2, text.begin() + 7));
}

TEST_F(PrefetchTest, AMediaFileFetchesHeadAndTailAsIndexThenTriesTheIndexOnce) {
    config.tailIndexChunks = 1;
    auto reader = open("clip.mov", test::patterned(100 * chunkSize, 2));
    reader->prefetchForOpen();
    settle(*reader, 1);
    EXPECT_THAT(fetchedRuns(), ElementsAre(std::pair<std::uint64_t, std::uint64_t>{0, 0},
                                           std::pair<std::uint64_t, std::uint64_t>{99, 99}));
    EXPECT_EQ(cache->classOf(id, 0), CacheClass::index);
    EXPECT_EQ(cache->classOf(id, 99), CacheClass::index);
    // Random bytes are no movie: the failure is only noted.
    EXPECT_THAT(notes(), ElementsAre(StartsWith("no keyframe index: ")));

    // Opened again with head and tail cached: nothing is fetched and the
    // index is not tried a second time.
    const auto calls = fetcher->calls().size();
    reader->prefetchForOpen();
    reader->prefetchForOpen();
    settle(*reader);
    EXPECT_EQ(fetcher->calls().size(), calls);
    EXPECT_EQ(notes().size(), 1u);
}

// The tail is fetched only once the head shows the movie box is not there:
// a head that holds it costs the line one chunk, not two. Of the tail, only
// the chunks from where the media data ends, when the head says.
TEST_F(PrefetchTest, AMediaFileFetchesItsTailOnlyWhenItsHeadLacksTheMovieBox) {
    config.tailIndexChunks = 4;
    // A measured line of 262 bytes a second: the tail is not asked for until
    // the head should be most of the way across.
    lineSpeed->began();
    clock->advance(std::chrono::seconds(1000));
    lineSpeed->ended(256 << 10);
    using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    auto afterFtyp = [](Bytes box) {
        Bytes head = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0};
        head.insert(head.end(), box.begin(), box.end());
        return head;
    };
    struct Case {
        const char* name;
        Bytes head;
        Runs fetched;
    };
    // Media data from byte 16 of `size` bytes; chunk 98 starts at 6272.
    auto mediaData = [&](std::uint32_t size) {
        return afterFtyp({static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 'm', 'd', 'a', 't'});
    };
    const Case cases[] = {
        {"movie box first", afterFtyp({0, 0, 0, 24, 'm', 'o', 'o', 'v'}), Runs{{0, 0}}},
        {"media data to the end of the file", mediaData(0), Runs{{0, 0}, {96, 99}}},
        {"media data ending in chunk 98", mediaData(6272 + 8 - 16), Runs{{0, 0}, {98, 99}}},
        {"media data ending in the last chunk", mediaData(99 * 64 + 8 - 16), Runs{{0, 0}, {99, 99}}},
        // The whole tail as before; the index then looks in chunk 10.
        {"media data ending before the tail", mediaData(64 * 10), Runs{{0, 0}, {10, 10}, {96, 99}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache = std::make_shared<test::MemoryChunkCache>();
        Bytes plaintext = test::patterned(100 * chunkSize, 2);
        std::copy(c.head.begin(), c.head.end(), plaintext.begin());
        auto reader = open("clip.mp4", plaintext);
        const std::size_t noted = notes().size();
        reader->prefetchForOpen();
        settle(*reader, noted + 1);  // the index is tried once the head (and tail) are asked for
        EXPECT_EQ(fetchedRuns(), c.fetched);
        EXPECT_EQ(cache->classOf(id, 0), CacheClass::index);
    }
}

// A player's read-ahead that waited while the open decided on the tail goes
// out once the tail is decided, not only at the player's next read.
TEST_F(PrefetchTest, ReadAheadThatWaitedForTheTailGoesOutOnceItIsDecided) {
    config.tailIndexChunks = 1;
    auto reader = open("clip.mp4", test::patterned(100 * chunkSize, 4));  // no movie box at the head
    cacheStored(40);
    cacheStored(41);
    fetcher->holdRequests();
    reader->prefetchForOpen();
    fetcher->waitForCalls(1);
    const Bytes plaintext = test::patterned(100 * chunkSize, 4);
    EXPECT_EQ(reader->read(40 * chunkSize, 8),
              Bytes(plaintext.begin() + 40 * chunkSize, plaintext.begin() + 40 * chunkSize + 8));
    reader->read(40 * chunkSize + 8, 8);  // would read ahead, but the tail is undecided
    auto startsAt42 = [&] {
        auto runs = fetchedRuns();
        return std::any_of(runs.begin(), runs.end(), [](auto run) { return run.first == 42; });
    };
    EXPECT_FALSE(startsAt42());
    fetcher->release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!startsAt42() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(startsAt42());
    reader->dropQueuedReadAhead();
    settle(*reader);
}

TEST_F(PrefetchTest, AShortMediaFileIsAllTailInOneRequest) {
    config.tailIndexChunks = 4;
    config.keyframesAfterSeek = config.keyframesBeforeSeek = config.jumpPrerollKeyframes = 0;
    auto reader = open("a.m4v", test::patterned(3 * chunkSize - 5, 3));
    reader->prefetchForOpen();
    waitUntil([&] { return cache->contains(id, 2); });
    settle(*reader);
    EXPECT_THAT(fetchedRuns(), ElementsAre(std::pair<std::uint64_t, std::uint64_t>{0, 2}));
    // With every keyframe knob at 0 no index is ever built.
    EXPECT_THAT(notes(), IsEmpty());
}

// Keyframes of a made-up movie over 10 chunks of 64 bytes: keyframe i lies
// in the chunks the comment shows; the movie box is chunk 9.
MediaIndex madeUpIndex() {
    MediaIndex index;
    index.keyframes = {{70, 120}, {130, 200}, {200, 250}, {260, 380}, {400, 450}, {460, 520}};
    //                  chunk 1    chunks 2-3  chunk 3     chunks 4-5  chunks 6-7  chunks 7-8
    index.moovRange = MediaIndex::Range{580, 616};
    return index;
}

TEST_F(PrefetchTest, ASeekAtThePlayheadPrerollsTheFollowingKeyframes) {
    auto reader = open("clip.mp4", test::patterned(616, 5));
    ObjectReaderProbe::setMediaIndex(*reader, madeUpIndex());
    cacheStored(4);
    fetcher->holdRequests();
    reader->read(300, 8);  // keyframe 3; preroll to the end of keyframe 5
    auto fetches = ObjectReaderProbe::fetches(*reader);
    for (auto& fetch : fetches) fetch.queued = false;  // which one got the slot is the limiter's business
    EXPECT_THAT(fetches, ElementsAre(Fetch{5, 6, Kind::readAhead, 1, Lane::playback, false},
                                     Fetch{7, 8, Kind::readAhead, 1, Lane::playback, false}));
    reader->dropQueuedReadAhead();
    fetcher->release();
    settle(*reader);
}

// A seek that follows another within the scrub window is scrubbing: the
// keyframes after it are not prerolled; once the window has passed they are.
TEST_F(PrefetchTest, ASeekSoonAfterAnotherGetsNoJumpPreroll) {
    for (auto [after, prerolled] : {std::pair{1s, false}, std::pair{4s, true}}) {
        SCOPED_TRACE(after.count());
        cache = std::make_shared<test::MemoryChunkCache>();
        auto reader = open("clip.mp4", test::patterned(616, 5));
        ObjectReaderProbe::setMediaIndex(*reader, madeUpIndex());
        for (std::uint64_t chunk : {2, 4, 5, 6, 7, 8}) cacheStored(chunk);
        reader->read(300, 8);  // keyframe 3; its preroll finds chunks 4-8 cached
        settle(*reader);
        clock->advance(after);
        fetcher->holdRequests();
        reader->read(140, 8);  // keyframe 1: its preroll would take chunks 2-7, of which 3 is missing
        const auto fetches = ObjectReaderProbe::fetches(*reader);
        if (prerolled)
            EXPECT_THAT(fetches, ElementsAre(Fetch{3, 3, Kind::readAhead, 2, Lane::playback, false}));
        else
            EXPECT_THAT(fetches, IsEmpty());
        reader->dropQueuedReadAhead();
        fetcher->release();
        settle(*reader);
    }
}

TEST_F(PrefetchTest, KeyframeFanOutTakesNearestKeyframesOnBothSides) {
    config.jumpPrerollKeyframes = 0;  // the fan-out then runs after every seek
    auto reader = open("clip.mp4", test::patterned(616, 6));
    ObjectReaderProbe::setMediaIndex(*reader, madeUpIndex());
    for (std::uint64_t chunk : {0, 4, 9}) cacheStored(chunk);
    fetcher->holdRequests();

    // A header read or a movie-box read starts nothing.
    reader->read(10, 8);
    reader->read(600, 8);
    EXPECT_THAT(ObjectReaderProbe::fetches(*reader), IsEmpty());

    // Keyframe 3: order 4, 2, 5, 1, 0, whose groups are 6-7, 3, 8, 2, 1;
    // without a line estimate three groups go, the after-seek ones at
    // read-ahead priority.
    reader->read(300, 8);
    auto fetches = ObjectReaderProbe::fetches(*reader);
    for (auto& fetch : fetches) fetch.queued = false;
    EXPECT_THAT(fetches, ElementsAre(Fetch{3, 3, Kind::readAhead, 3, Lane::speculative, false},
                                     Fetch{6, 7, Kind::readAhead, 3, Lane::readAhead, false},
                                     Fetch{8, 8, Kind::readAhead, 3, Lane::readAhead, false}));
    reader->dropQueuedReadAhead();
    fetcher->release();
    settle(*reader);
}

// ---- a real clip ------------------------------------------------------------

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) ADD_FAILURE() << command << " failed";
    return out;
}

// A 4-second clip with a keyframe every 10 frames, movie box last.
Bytes generatedClip() {
    const fs::path folder = fs::temp_directory_path() / ("tarnu-prefetch-" + UUID::random().lowercased());
    fs::create_directories(folder);
    const fs::path clip = folder / "clip.mp4";
    run("ffmpeg -v error -y -f lavfi -i testsrc=size=128x128:rate=25:duration=4 -g 10 -c:v libx264 "
        "-pix_fmt yuv420p '" +
        clip.string() + "'");
    std::ifstream in(clip, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    fs::remove_all(folder);
    return bytes;
}

std::optional<MediaIndex> parseWhole(const Bytes& bytes) {
    return MediaIndex::parse(bytes.size(), [&](std::uint64_t offset, std::size_t count) {
        auto end = std::min<std::uint64_t>(bytes.size(), offset + count);
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end));
    });
}

TEST_F(PrefetchTest, AGeneratedClipsKeyframesDriveTheSeekPrefetch) {
    const Bytes bytes = generatedClip();
    ASSERT_GT(bytes.size(), 20000u);

    config.headChunks = 1;
    const int tail = 8;  // the movie box of a 4-second clip
    config.tailIndexChunks = tail;
    config.jumpPrerollKeyframes = 0;
    config.keyframePrefetchSeconds = 0;  // every group
    config.keyframesAfterSeek = 2;
    config.keyframesBeforeSeek = 1;
    config.maxConcurrentFetches = 64;
    config.demandReservedSlots = 0;
    const std::int64_t size = 1024;
    auto reader = open("clip.mp4", bytes, size);
    reader->prefetchForOpen();
    settle(*reader, 1);
    ASSERT_THAT(notes(), ElementsAre(StartsWith("keyframe index: ")));
    auto index = ObjectReaderProbe::mediaIndex(*reader);
    ASSERT_TRUE(index);
    ASSERT_GE(index->keyframes.size(), 8u);
    EXPECT_EQ(index, parseWhole(bytes));

    // A seek into the middle of keyframe 5 fetches keyframes 6, 4 and 7.
    const auto& k = index->keyframes;
    auto chunksOf = [&](std::size_t i) {
        std::set<std::uint64_t> chunks;
        for (auto c = k[i].lower / size; c <= (k[i].upper - 1) / size; ++c) chunks.insert(c);
        return chunks;
    };
    const std::uint64_t seekAt = (k[5].lower + k[5].upper) / 2;
    const auto before = fetcher->calls().size();
    reader->read(seekAt, 1);
    settle(*reader);
    std::set<std::uint64_t> expected;
    for (std::size_t i : {4, 6, 7})
        for (auto c : chunksOf(i)) expected.insert(c);
    expected.insert(seekAt / size);
    std::set<std::uint64_t> fetched;
    auto calls = fetcher->calls();
    for (std::size_t i = before; i < calls.size(); ++i)
        for (std::uint64_t c = 0; c < layout->chunkCount(); ++c)
            if (layout->ciphertextRange(c).lower >= calls[i].lower &&
                layout->ciphertextRange(c).upper <= calls[i].upper)
                fetched.insert(c);
    // Chunks already cached at open (head, tail) are not fetched again.
    std::set<std::uint64_t> uncachedExpected;
    for (auto c : expected)
        if (c != 0 && c + tail < layout->chunkCount()) uncachedExpected.insert(c);
    std::set<std::uint64_t> uncachedFetched;
    for (auto c : fetched)
        if (c != 0 && c + tail < layout->chunkCount()) uncachedFetched.insert(c);
    EXPECT_EQ(uncachedFetched, uncachedExpected);
    EXPECT_FALSE(uncachedExpected.empty());
}

TEST_F(PrefetchTest, WarmingAClipIndexesItAndCachesVideoFromItsFirstKeyframe) {
    const Bytes bytes = generatedClip();
    ASSERT_GT(bytes.size(), 20000u);
    const std::int64_t size = 1024;
    auto reader = open("clip.mp4", bytes, size);
    const std::uint64_t headBytes = 3000;
    auto warmed = reader->warmForPlayback(headBytes, 700, 0);
    EXPECT_FALSE(warmed.skipped);
    EXPECT_TRUE(warmed.indexed);
    const auto index = ObjectReaderProbe::mediaIndex(*reader);
    ASSERT_TRUE(index);
    EXPECT_EQ(index, parseWhole(bytes));

    // The head chunk, the movie box and the first 3000 bytes of video are
    // cached, and each cached chunk was fetched once.
    std::set<std::uint64_t> wanted{0};
    const auto firstKeyframe = index->keyframes.front().lower;
    for (auto c = firstKeyframe / size; c <= (firstKeyframe + headBytes - 1) / size; ++c) wanted.insert(c);
    for (auto c = index->moovRange->lower / size; c <= (index->moovRange->upper - 1) / size; ++c) wanted.insert(c);
    const auto cachedList = cache->cachedChunks(id);
    const std::set<std::uint64_t> cached(cachedList.begin(), cachedList.end());
    EXPECT_TRUE(std::includes(cached.begin(), cached.end(), wanted.begin(), wanted.end()));
    std::uint64_t storedBytes = 0;
    for (auto c : cached) storedBytes += layout->ciphertextRange(c).upper - layout->ciphertextRange(c).lower;
    EXPECT_EQ(warmed.fetchedBytes, storedBytes);
    EXPECT_EQ(reader->stats().fetchedBytes, storedBytes);

    // Warm again: head and tail are there now.
    EXPECT_TRUE(reader->warmForPlayback(headBytes, 700, 0).skipped);
}

// An open prefetch that finds a demand read already fetching the head moves
// that chunk into the index class once the demand fetch has delivered it.
TEST_F(PrefetchTest, AHeadChunkADemandReadWasFetchingJoinsTheIndexClass) {
    config.tailIndexChunks = 1;
    config.keyframesAfterSeek = config.keyframesBeforeSeek = config.jumpPrerollKeyframes = 0;
    auto reader = open("clip.mp4", test::patterned(10 * chunkSize, 4));
    fetcher->holdRequests();
    std::jthread demand([&] { reader->read(0, 8); });
    fetcher->waitForCalls(1);
    const long holders = ObjectReaderProbe::holders(*reader, 0);
    reader->prefetchForOpen();
    // The head is joined (the tail waits for it: random bytes hold no movie box).
    waitUntil([&] { return ObjectReaderProbe::holders(*reader, 0) > holders; });
    EXPECT_EQ(cache->classOf(id, 0), std::nullopt);
    fetcher->release();
    demand.join();
    waitUntil([&] { return cache->classOf(id, 0) == CacheClass::index; });
    settle(*reader);
    EXPECT_EQ(cache->classOf(id, 9), CacheClass::index);
    // The head was transferred once, for the demand read (whose read-ahead
    // may fetch the next chunks meanwhile).
    const auto runs = fetchedRuns();
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](auto run) { return run.first == 0; }), 1);
}

}  // namespace
}  // namespace tarnu
