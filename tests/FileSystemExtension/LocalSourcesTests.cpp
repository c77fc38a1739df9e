/*
 * Exercises the sources that hold bytes on this machine, and the loop that copies one source into
 * another. The staged copies are real files in a temporary folder, so holes, sizes and released
 * ranges are checked against an actual disk. Reads that must wait are driven by a test clock: a
 * test lets the read fall asleep, then advances time. The sum of stored bytes belongs to the whole
 * process, so tests compare it with a value taken at their start and end with every copy gone.
 */
#include <fcntl.h>

#include <thread>

#include "tests/FileSystemExtension/VolumeFixture.h"

namespace tarnu::test {
namespace {

constexpr std::uint64_t MiB = TarnuVolume::MiB;

class StagingSourceTest : public ::testing::Test {
  protected:
    // Writes the content to one fixed path, then opens it with the create flag off. A second call
    // in the same test reuses that path, so finish with the first copy before calling again.
    std::shared_ptr<StagingSource> staged(std::string_view content) {
        writeText(folder.path() / "staged", content);
        return StagingSource::open(folder.path() / "staged", false, clock);
    }
    TemporaryFolder folder;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
};

TEST_F(StagingSourceTest, ReadsWritesAndTruncates) {
    EXPECT_TRUE(readNow(*staged(""), 0, 10)->empty());
    auto source = staged(std::string(120, 'x'));
    // A read is cut at the end of the content: 90 to 120 gives 30 of the 100 bytes asked for. One
    // starting exactly at the end succeeds with nothing.
    EXPECT_EQ(readNow(*source, 90, 100)->size(), 30u);
    EXPECT_TRUE(readNow(*source, 120, 1)->empty());

    auto fifty = staged(std::string(50, 'a'));
    // Writing past the end grows the copy to offset plus length, 100 + 10 = 110, and leaves a gap
    // from 50 to 100. The later write at 0 lies inside, so the size stays.
    EXPECT_EQ(*fifty->write(asBytes("0123456789"), 100), 10u);
    EXPECT_EQ(fifty->size(), 110u);
    EXPECT_EQ(*fifty->write(asBytes("z"), 0), 1u);
    EXPECT_EQ(fifty->size(), 110u);
    EXPECT_EQ(text(*readNow(*fifty, 100, 10)), "0123456789");
    // The gap reads as zeros.
    EXPECT_EQ(text(*readNow(*fifty, 50, 2)), std::string(2, '\0'));
    ASSERT_TRUE(fifty->truncate(5));
    EXPECT_EQ(fifty->size(), 5u);
    EXPECT_EQ(text(*readNow(*fifty, 0, 100)), "zaaaa");
}

TEST_F(StagingSourceTest, OpenFailuresCarryTheirErrno) {
    try {
        // The second argument decides whether a missing file is an error or gets created empty.
        StagingSource::open(folder.path() / "missing", false, clock);
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    auto made = StagingSource::open(folder.path() / "made", true, clock);
    EXPECT_EQ(made->size(), 0u);
}

TEST_F(StagingSourceTest, ReleasedRangesWidenAndSurviveTruncation) {
    auto source = staged("");
    ASSERT_TRUE(source->write(Bytes(48 * MiB, 1), 0));
    // An empty range succeeds without being recorded, so no released range exists yet.
    EXPECT_TRUE(source->release(5, 5));
    EXPECT_FALSE(source->released());
    if (!source->release(30 * MiB, 40 * MiB)) GTEST_SKIP() << "this file system cannot punch holes";
    ASSERT_TRUE(source->release(10 * MiB, 20 * MiB));
    // One range is kept, not a list: releasing 30–40 and then 10–20 gives 10–40, with the gap
    // between them counted as released too. Hence 48 - 30 = 18 MiB stored.
    EXPECT_EQ(source->released(), (ByteRange{10 * MiB, 40 * MiB}));
    EXPECT_EQ(source->storedBytes(), 18 * MiB);
    ASSERT_TRUE(source->truncate(0));
    // Truncation takes the stored bytes to zero but must not forget the range, or later reads
    // there would be answered from the staged copy.
    EXPECT_EQ(source->released(), (ByteRange{10 * MiB, 40 * MiB}));
    EXPECT_EQ(source->storedBytes(), 0u);
}

// The process's sum of stored bytes follows every copy's writes, truncations
// and released ranges, and gives a copy's bytes back when it goes: it bounds
// the staged bytes the volume checks writes against.
TEST_F(StagingSourceTest, AllStoredBytesFollowEveryCopy) {
    const auto before = StagingSource::allStoredBytes();
    auto grown = [&] { return StagingSource::allStoredBytes() - before; };
    {
        auto first = staged(std::string(100, 'a'));
        EXPECT_EQ(grown(), 100u);
        // Five of the ten bytes overwrite 95 to 100 and five extend the copy, so the sum rises
        // from 100 to 105.
        ASSERT_TRUE(first->write(asBytes("0123456789"), 95));
        EXPECT_EQ(grown(), 105u) << "only the bytes past the end are new";
        auto second = StagingSource::open(folder.path() / "second", true, clock);
        ASSERT_TRUE(second->write(asBytes(std::string(50, 'b')), 0));
        EXPECT_EQ(grown(), 155u);
        ASSERT_TRUE(first->truncate(40));
        EXPECT_EQ(grown(), 90u);
        ASSERT_TRUE(second->write(Bytes(3 * MiB - 50, 'b'), 50));
        EXPECT_EQ(grown(), 40u + 3 * MiB);
        if (second->release(MiB, 2 * MiB)) EXPECT_EQ(grown(), 40u + 2 * MiB);
        // With 1–2 MiB punched out just before, marking 0–1 MiB leaves the last of the three MiB
        // as stored.
        second->markReleased({0, MiB});
        EXPECT_EQ(grown(), 40u + second->storedBytes());
        EXPECT_EQ(second->storedBytes(), MiB);
        first.reset();
        EXPECT_EQ(grown(), MiB);
    }
    EXPECT_EQ(grown(), 0u);
}

// A copy with holes counts the bytes the disk holds for it, as they change,
// and so does the process's sum; one opened with holes counts them at once.
TEST_F(StagingSourceTest, ACopyWithHolesCountsWhatTheDiskHolds) {
    const auto before = StagingSource::allStoredBytes();
    auto grown = [&] { return StagingSource::allStoredBytes() - before; };
    constexpr std::uint64_t slack = 256 * 1024;  // the file system's allocation unit
    {
        auto source = staged("");
        // Only 4096 bytes are written, yet the size includes the 512 MiB hole before them.
        // Counting by size would charge the copy for space the disk never gave it.
        ASSERT_TRUE(source->write(Bytes(4096, 1), 512 * MiB));
        EXPECT_EQ(source->size(), 512 * MiB + 4096);
        EXPECT_LE(source->storedBytes(), slack);
        ASSERT_TRUE(source->truncate(1024 * MiB));
        EXPECT_LE(source->storedBytes(), slack);
        EXPECT_EQ(grown(), source->storedBytes());
        // Filling a hole counts.
        ASSERT_TRUE(source->write(Bytes(2 * MiB, 2), 0));
        EXPECT_GE(source->storedBytes(), 2 * MiB);
        EXPECT_LE(source->storedBytes(), 2 * MiB + slack);
        EXPECT_EQ(grown(), source->storedBytes());

        // Opened while the first copy is still alive, and it must know its holes from the file
        // itself, since it has made no writes of its own.
        auto reopened = StagingSource::open(folder.path() / "staged", false, clock);
        EXPECT_EQ(reopened->size(), 1024 * MiB);
        EXPECT_EQ(reopened->storedBytes(), source->storedBytes());
    }
    EXPECT_EQ(grown(), 0u);
}

TEST_F(StagingSourceTest, ReadsOfReleasedBytesWaitForTheSuccessor) {
    auto source = staged("");
    ASSERT_TRUE(source->truncate(40 * MiB));
    ASSERT_TRUE(source->write(Bytes{42}, MiB));
    source->markReleased({16 * MiB, 32 * MiB});
    // Outside the released range: at once, from the staged copy.
    EXPECT_EQ(*readNow(*source, MiB, 1), Bytes{42});

    std::promise<ReadResult> waited;
    source->read(20 * MiB, 3, [&](ReadResult r) { waited.set_value(std::move(r)); });
    // The read must be asleep on the clock before time is advanced; otherwise the advance could
    // pass before the sleep begins and the read would not wake.
    clock->waitForSleepers(1);
    source->setSuccessor(std::make_shared<InMemorySource>(Bytes(21 * MiB, 9)));
    clock->advance(StagingSource::successorPoll);
    EXPECT_EQ(*waited.get_future().get(), (Bytes{9, 9, 9}));

    auto lonely = staged("");
    ASSERT_TRUE(lonely->truncate(40 * MiB));
    lonely->markReleased({16 * MiB, 32 * MiB});
    std::promise<ReadResult> failed;
    // The read starts inside the released range and ends 1 MiB beyond it. Touching the range is
    // enough to make it wait, and with no successor by the end of the wait it fails whole with
    // EIO.
    lonely->read(31 * MiB, 2 * MiB, [&](ReadResult r) { failed.set_value(std::move(r)); });
    clock->waitForSleepers(1);
    clock->advance(StagingSource::successorWait);
    EXPECT_EQ(failed.get_future().get().error(), EIO);
}

TEST(LocalSources, UnavailableSourceReportsItsSizeAndRefusesReads) {
    UnavailableSource source(5'000'000);
    EXPECT_EQ(source.size(), 5'000'000u);
    // Even an empty read is refused, so success can't be mistaken for access.
    EXPECT_EQ(readNow(source, 0, 0).error(), EACCES);
    EXPECT_EQ(readNow(source, 10, 10).error(), EACCES);
}

// A source answering in pieces, recording what it was asked.
struct ScriptedSource final : ByteSource {
    std::uint64_t total;
    std::uint64_t delivers;  // bytes it has before it reports the end
    std::vector<std::pair<std::uint64_t, std::int64_t>> asked;
    ScriptedSource(std::uint64_t total, std::uint64_t delivers) : total(total), delivers(delivers) {}
    std::uint64_t size() const override { return total; }
    void read(std::uint64_t offset, std::int64_t length, ReadCompletion done) override {
        asked.emplace_back(offset, length);
        // Clamps to what the source has. With 5 MiB to deliver, a request for 4 MiB at 4 MiB gets
        // 1 MiB, and one at 8 MiB gets an empty answer, which is how the end is reported.
        auto end = std::min<std::uint64_t>(delivers, offset + static_cast<std::uint64_t>(length));
        // Answered from another thread, as the streamed sources do.
        std::thread([=] { done(Bytes(end > offset ? end - offset : 0, 5)); }).join();
    }
};

TEST_F(StagingSourceTest, CopyContentFillsAStagedCopy) {
    ScriptedSource nine(9 * MiB, 9 * MiB);
    auto into = staged("");
    EXPECT_TRUE(TarnuVolume::copyContent(nine, 9 * MiB, *into));
    using Ask = std::pair<std::uint64_t, std::int64_t>;
    // Pieces are 4 MiB and the last request isn't trimmed to the 1 MiB that remains; the source's
    // short answer settles it.
    EXPECT_EQ(nine.asked, (std::vector<Ask>{{0, 4 * MiB}, {4 * MiB, 4 * MiB}, {8 * MiB, 4 * MiB}}));
    EXPECT_EQ(into->size(), 9 * MiB);

    ScriptedSource shortOne(9 * MiB, 5 * MiB);
    // A source that ends at 5 of the promised 9 MiB must count as a failure, not as a shorter
    // copy.
    EXPECT_FALSE(TarnuVolume::copyContent(shortOne, 9 * MiB, *staged("")));
    UnavailableSource unavailable(10);
    EXPECT_FALSE(TarnuVolume::copyContent(unavailable, 10, *staged("")));
}

}  // namespace
}  // namespace tarnu::test
