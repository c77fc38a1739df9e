#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "tests/FileSystemExtension/VolumeFixture.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
constexpr std::uint64_t MiB = TarnuVolume::MiB;

const char* mineId = "0A000000-0000-4000-8000-00000000000A";
const char* otherId = "0B000000-0000-4000-8000-00000000000B";

class StagingTest : public VolumeTest {
  protected:
    // A file being written (mine) and another waiting for upload (other),
    // both with staged copies of the given sizes, which take their room on
    // the disk (allocated without being written), or with `sparse` none.
    void prepare(std::uint64_t mineSize, std::uint64_t otherSize, State otherState = State::pending,
                 bool sparse = false) {
        writeCatalog({entry(mineId, "mine.bin", State::writing), entry(otherId, "other.bin", otherState)});
        for (auto [id, size] : {std::pair{mineId, mineSize}, {otherId, otherSize}}) {
            auto file = stagingFile(*UUID::parse(id));
            stage(*UUID::parse(id), "");
            if (sparse || size == 0) {
                std::filesystem::resize_file(file, size);
                continue;
            }
            UniqueFd copy(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
            if (::posix_fallocate(copy.get(), 0, static_cast<off_t>(size)) == 0) continue;
            Bytes piece(MiB, 7);
            for (std::uint64_t done = 0; done < size; done += piece.size())
                ASSERT_GT(::pwrite(copy.get(), piece.data(), std::min<std::uint64_t>(piece.size(), size - done),
                                   static_cast<off_t>(done)),
                          0);
        }
        TarnuVolume::Options options;
        options.diskFree = diskFree;
        volume = load(std::move(options));
        // The load made "mine" pending; it is written here again.
        std::lock_guard guard(volume->lock);
        volume->catalog.find(*UUID::parse(mineId))->state = State::writing;
        mine = volume->item(1001);
        other = volume->item(1002);
    }
    StagingSource& stagedOf(const ItemPtr& item) { return *std::dynamic_pointer_cast<StagingSource>(item->source()); }

    // A write as the file system's adapter makes it; its answer may come
    // from a worker.
    VolumeResult<std::size_t> writeBytes(const ItemPtr& item, std::uint64_t offset, std::size_t length) {
        std::promise<VolumeResult<std::size_t>> done;
        volume->write(Bytes(length, 7), item, static_cast<std::int64_t>(offset),
                      [&](VolumeResult<std::size_t> result) { done.set_value(result); });
        return done.get_future().get();
    }

    // Nothing asks statvfs.
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)> diskFree;
    std::shared_ptr<TarnuVolume> volume;
    ItemPtr mine, other;
};

TEST_F(StagingTest, TheLimitCountsOnlyOtherPendingFiles) {
    defaults()->setInteger("stagingLimitMB", 1);
    // Alone, a file may grow past the limit.
    prepare(5 * MiB, 0);
    EXPECT_TRUE(volume->hasRoom(*mine, 10 * MiB));
    EXPECT_TRUE(volume->waitForRoom(*mine, 10 * MiB));

    prepare(0, MiB / 2);
    EXPECT_TRUE(volume->hasRoom(*mine, MiB / 2));
    EXPECT_FALSE(volume->hasRoom(*mine, MiB / 2 + 1));
    // A file still being written does not count against others.
    prepare(0, 10 * MiB);
    {
        std::lock_guard guard(volume->lock);
        volume->catalog.find(*other->entryID)->state = State::writing;
    }
    EXPECT_TRUE(volume->hasRoom(*mine, 10 * MiB));
}

// A sparse file (a write far past its end, or a copy made so before the
// program started) counts what it holds, not its length: a file a gibibyte
// long holding 4 KiB leaves the rest of the limit to the others.
TEST_F(StagingTest, ASparseFileCountsWhatItHolds) {
    defaults()->setInteger("stagingLimitMB", 10);
    defaults()->setInteger("debugDiskHeadroomMB", 100);
    prepare(0, 1024 * MiB, State::pending, true);
    ASSERT_TRUE(stagedOf(other).write(Bytes(4096, 1), 512 * MiB));
    EXPECT_LT(stagedOf(other).storedBytes(), MiB);
    EXPECT_TRUE(volume->hasRoom(*mine, 8 * MiB));
    EXPECT_GT(volume->stagingRoom().value_or(0), 9 * MiB);

    // Written at 1 GiB, mine now waits for upload beside the other.
    ASSERT_TRUE(stagedOf(mine).write(Bytes(4096, 2), 1024 * MiB));
    {
        std::lock_guard guard(volume->lock);
        volume->catalog.find(*mine->entryID)->state = State::pending;
    }
    EXPECT_TRUE(volume->hasRoom(*other, 8 * MiB));
}

TEST_F(StagingTest, StagingLimitSettingFallsBackWhenNotPositive) {
    struct Case {
        std::int64_t value;
        std::uint64_t limit;
    };
    prepare(0, 0);
    for (auto c : {Case{-5, 10'240 * MiB}, Case{0, 10'240 * MiB}, Case{1, MiB}, Case{2048, 2048 * MiB}}) {
        defaults()->setInteger("stagingLimitMB", c.value);
        EXPECT_EQ(volume->stagingLimit(), c.limit) << c.value;
    }
}

TEST_F(StagingTest, AWriteOverTheLimitWaitsThenFailsWithENOSPC) {
    defaults()->setInteger("stagingLimitMB", 10);
    prepare(0, 9 * MiB);
    std::promise<VolumeResult<>> outcome;
    std::jthread writer([&] { outcome.set_value(volume->waitForRoom(*mine, 2 * MiB)); });
    clock->waitForSleepers(1);
    EXPECT_TRUE(logged("drive: waiting for uploads (9 MB staged, limit 10 MB) before writing mine.bin"));
    // Sixty seconds without the others shrinking: still waiting, with a
    // second line; a moment more and the write is refused.
    auto waitingLines = [&] {
        auto lines = logLines();
        return std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("drive: waiting"); });
    };
    clock->advance(TarnuVolume::stagingLimitPatience);
    while (waitingLines() < 2) std::this_thread::yield();
    clock->waitForSleepers(1);
    auto refused = outcome.get_future();
    EXPECT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock->advance(TarnuVolume::roomPoll);
    EXPECT_EQ(refused.get().error(), ENOSPC);
    EXPECT_TRUE(logged("drive: uploads aren't draining; refusing write to mine.bin"));
    EXPECT_EQ(waitingLines(), 2);
}

TEST_F(StagingTest, AWaitingWriteGoesAheadOnceOthersShrink) {
    defaults()->setInteger("stagingLimitMB", 10);
    prepare(0, 9 * MiB);
    std::promise<VolumeResult<>> outcome;
    std::jthread writer([&] { outcome.set_value(volume->waitForRoom(*mine, 2 * MiB)); });
    clock->waitForSleepers(1);
    ASSERT_TRUE(stagedOf(other).truncate(8 * MiB));
    clock->advance(TarnuVolume::roomPoll);
    EXPECT_TRUE(outcome.get_future().get());
}

TEST_F(StagingTest, StatisticsShowTheRoomAWriteGets) {
    struct Case {
        const char* what;
        std::int64_t diskMB;  // "debugDiskHeadroomMB": the disk's room before anything is staged
        std::uint64_t otherSize;
        State otherState;
        // Nothing: the store's figure.
        std::optional<std::uint64_t> room;
    };
    defaults()->setInteger("stagingLimitMB", 10);
    const std::vector<Case> cases = {
        {"nothing waits for upload: the disk's room", 100, 0, State::pending, 100 * MiB},
        {"a file still written takes disk room but no staging room", 100, 4 * MiB, State::writing, 96 * MiB},
        {"a file waiting for upload leaves the rest of the limit", 100, 4 * MiB, State::pending, 6 * MiB},
        {"the waiting files fill the limit", 100, 12 * MiB, State::pending, 0},
        {"less room on the disk than the limit leaves", 5, 4 * MiB, State::pending, MiB},
        {"a disk roomier than the store", 2'000'000, 0, State::pending, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaults()->setInteger("debugDiskHeadroomMB", c.diskMB);
        prepare(0, c.otherSize);
        {
            // The load takes a file left in writing for one waiting for upload.
            std::lock_guard guard(volume->lock);
            volume->catalog.find(*other->entryID)->state = c.otherState;
        }
        auto statistics = volume->volumeStatistics();
        const TarnuVolume::Statistics store;
        auto blocks = c.room ? *c.room / store.blockSize : store.availableBlocks;
        EXPECT_EQ(statistics.availableBlocks, blocks);
        EXPECT_EQ(statistics.freeBlocks, store.freeBlocks);
        EXPECT_EQ(statistics.totalBlocks, store.totalBlocks);
        if (!c.room) continue;
        // What df shows is what a new file's write gets.
        if (*c.room > 0) {
            EXPECT_TRUE(volume->hasRoom(*mine, *c.room));
        }
        EXPECT_FALSE(volume->hasRoom(*mine, *c.room + store.blockSize));
    }
}

TEST_F(StagingTest, NearlyFullDiskWithoutStreamsRefusesAtOnce) {
    defaults()->setInteger("debugDiskHeadroomMB", 100);
    prepare(0, 60 * MiB);
    EXPECT_FALSE(volume->hasRoom(*mine, 50 * MiB));
    EXPECT_EQ(volume->waitForRoom(*mine, 50 * MiB).error(), ENOSPC);
    EXPECT_TRUE(logged("drive: disk nearly full (2088 MB free); refusing write"));
}

// A disk whose free space falls as "mine" grows and as other programs take
// room; counts how often it is measured.
struct FakeDisk {
    std::atomic<std::int64_t> othersFree;
    std::atomic<int> measured{0};
    std::filesystem::path staged;
    std::optional<std::int64_t> free() {
        ++measured;
        std::error_code error;
        auto size = std::filesystem::file_size(staged, error);
        return othersFree.load() - static_cast<std::int64_t>(error ? 0 : size);
    }
};

TEST_F(StagingTest, ABurstOfSmallWritesStopsAtTheDiskReserve) {
    constexpr std::size_t block = 8192;
    auto disk = std::make_shared<FakeDisk>();
    disk->othersFree = static_cast<std::int64_t>(TarnuVolume::diskHeadroom + MiB + block / 2);
    disk->staged = stagingFile(*UUID::parse(mineId));
    diskFree = [disk](const std::filesystem::path&) { return disk->free(); };
    prepare(0, 0);
    // No time passes: only the bytes let through bound the burst.
    std::uint64_t offset = 0;
    VolumeResult<std::size_t> written = 0;
    while ((written = writeBytes(mine, offset, block)) && offset <= 2 * MiB) offset += *written;
    EXPECT_EQ(offset, MiB);
    EXPECT_EQ(written.error(), ENOSPC);
    EXPECT_TRUE(logged("drive: disk nearly full (2048 MB free); refusing write"));
    // Measured at the first write and when the reserve came near, not once a write.
    EXPECT_LE(disk->measured.load(), 4);
    // A write that still fits goes on.
    auto last = writeBytes(mine, offset, block / 2);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, block / 2);
}

TEST_F(StagingTest, TheDiskIsMeasuredAgainAfterAWhileOrAfterManyBytes) {
    struct Case {
        const char* what;
        bool waits;  // the clock passes the recheck interval
        // Rewrites of the first MiB in place (taking no more room) let
        // through before a write is refused: fewer than this.
        std::uint64_t bound;
    };
    for (auto c : {Case{"time", true, 1}, Case{"bytes", false, TarnuVolume::freeSpaceRecheckBytes}}) {
        SCOPED_TRACE(c.what);
        auto disk = std::make_shared<FakeDisk>();
        disk->othersFree = static_cast<std::int64_t>(TarnuVolume::diskHeadroom + 1024 * MiB);
        disk->staged = stagingFile(*UUID::parse(mineId));
        diskFree = [disk](const std::filesystem::path&) { return disk->free(); };
        prepare(0, 0);
        ASSERT_TRUE(writeBytes(mine, 0, MiB));
        // Another program fills the disk to its reserve.
        disk->othersFree = static_cast<std::int64_t>(TarnuVolume::diskHeadroom + MiB);
        if (c.waits) clock->advance(TarnuVolume::freeSpaceRecheck);
        std::uint64_t rewritten = 0;
        VolumeResult<std::size_t> written = 0;
        while (rewritten < 2 * TarnuVolume::freeSpaceRecheckBytes && (written = writeBytes(mine, 0, MiB)))
            rewritten += MiB;
        EXPECT_LT(rewritten, c.bound);
        EXPECT_EQ(written.error(), ENOSPC);
    }
}

TEST(FreezeMark, FollowsTheWrittenEndInWholeParts) {
    struct Case {
        std::uint64_t written;
        std::int64_t chunk;
        std::uint64_t mark;
    };
    for (auto c :
         {Case{255 * MiB, 1 << 20, 0}, Case{256 * MiB, 1 << 20, 192 * MiB}, Case{1024 * MiB, 1 << 20, 960 * MiB},
          Case{1'000'000 * MiB, 1 << 20, 319'968 * MiB}, Case{256 * MiB, 3 << 20, 180 * MiB},
          Case{256 * MiB, 40 << 20, 160 * MiB}, Case{300 * MiB, 0, 224 * MiB}})
        EXPECT_EQ(TarnuVolume::freezeMark(c.written, c.chunk), c.mark) << c.written / MiB << " " << c.chunk;
}

TEST_F(StagingTest, BigFilesStreamAndChangesBelowTheMarkAreGuarded) {
    prepare(0, 0);
    auto id = *mine->entryID;
    std::lock_guard guard(volume->lock);
    volume->startGrowing(id);
    volume->noteWritten(id, "mine.bin", 0, 200 * MiB);
    EXPECT_FALSE(StagingStream::read(id, DriveScope::main));
    volume->noteWritten(id, "mine.bin", 200 * MiB, 56 * MiB);
    EXPECT_EQ(StagingStream::read(id, DriveScope::main)->frozen, 192 * MiB);
    // Out of order: the written end stops, so does the mark.
    volume->noteWritten(id, "mine.bin", 300 * MiB, 100 * MiB);
    EXPECT_EQ(volume->growing.at(id).stream.frozen, 192 * MiB);
    auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "drive: mine.bin is big; uploading while it's copied in"), 1);

    EXPECT_TRUE(volume->checkFrozen(*mine, 192 * MiB));
    EXPECT_TRUE(volume->checkFrozen(*mine, 0));
    EXPECT_TRUE(StagingStream::read(id, DriveScope::main)->stale);
    EXPECT_TRUE(logged("drive: mine.bin changed inside what was uploaded while copying; it uploads again at close"));
    volume->noteClosed(id);
    EXPECT_EQ(StagingStream::read(id, DriveScope::main),
              (StagingStream{.frozen = 192 * MiB, .stale = true, .closed = true, .released = 0}));

    // Once bytes were released, a change there is refused.
    volume->growing[id].stream =
        StagingStream{.frozen = 192 * MiB, .stale = false, .closed = false, .released = 56 * MiB};
    EXPECT_EQ(volume->checkFrozen(*mine, 0).error(), EIO);

    // A file that never streamed forgets its record at close.
    auto small = *other->entryID;
    volume->startGrowing(small);
    volume->noteWritten(small, "other.bin", 0, 255 * MiB);
    volume->noteClosed(small);
    EXPECT_FALSE(volume->growing.contains(small));
    EXPECT_FALSE(StagingStream::read(small, DriveScope::main));
}

TEST_F(StagingTest, UploadedBytesAreReleasedBeyondTheKeptHead) {
    prepare(0, 0);
    auto id = *mine->entryID;
    ASSERT_TRUE(stagedOf(mine).truncate(300 * MiB));
    std::lock_guard guard(volume->lock);
    volume->growing[id] = {.written = 300 * MiB,
                           .chunkSize = 1 << 20,
                           .stream = {.frozen = 192 * MiB, .stale = false, .closed = false, .released = 0}};
    EXPECT_EQ(volume->streamProgress().liveStreams, 1);
    StagingStream::Sent{.bytes = 56 * MiB}.write(id, DriveScope::main);
    auto freed = volume->freeUploadedBytes();
    if (freed == 0 && !stagedOf(mine).released()) {
        EXPECT_TRUE(logged("drive: couldn't free uploaded bytes of mine.bin (errno 95)"));
        GTEST_SKIP() << "this file system cannot punch holes";
    }
    EXPECT_EQ(freed, 40 * MiB);
    EXPECT_EQ(stagedOf(mine).released(), (ByteRange{16 * MiB, 56 * MiB}));
    EXPECT_EQ(StagingStream::read(id, DriveScope::main)->released, 56 * MiB);
    EXPECT_EQ(volume->streamProgress().sentBytes, 56 * MiB);
    EXPECT_TRUE(logged("drive: freed 40 MB of mine.bin already uploaded (disk nearly full)"));
    // Nothing new sent: nothing more to release.
    EXPECT_EQ(volume->freeUploadedBytes(), 0u);
}

}  // namespace
}  // namespace tarnu::test
