/*
 * Builds jobs from one made-up file and checks the arithmetic and decisions a job makes from plain
 * values. File size and old chunk size fix the segments, the number of saved digests measures
 * progress through them, and verify compares a staged size and read-back digests with what was
 * saved. spotChecks counts in new 1 MiB chunks instead of segments, while stillApplies compares
 * the job with the file as it stands now.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "TarnuCore/Drive/RechunkJob.h"

namespace tarnu {
namespace {

using Date = std::chrono::system_clock::time_point;
constexpr std::uint64_t MiB = 1'048'576;
const Date now = Date(std::chrono::seconds(1'750'000'000));
// Dereferenced at once, so the literal has to parse; an empty optional here would be undefined
// behaviour.
const UUID drive = *UUID::parse("00000000-0000-4000-8000-000000000001");

RechunkFile uploadedFile(std::uint64_t size, std::int64_t chunkSize) {
    // Designated initialisers must follow the member order of RechunkFile. Members left out, such
    // as folder, keep their defaults, and the tests below rely on that file being eligible.
    return RechunkFile{.fileId = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                       .path = "Shoot/A001.mov",
                       .size = size,
                       .chunkSize = chunkSize,
                       .contentId = *UUID::parse("11111111-2222-4333-8444-555555555555"),
                       .state = RechunkFile::State::uploaded,
                       .version = 3};
}

RechunkJob jobFor(std::uint64_t size, std::int64_t chunkSize = 4 * MiB) {
    return RechunkJob::make(drive, uploadedFile(size, chunkSize), *UUID::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"),
                            1'048'576, now);
}

TEST(RechunkJob, MakeTakesTheFileAndStartsDownloading) {
    auto job = jobFor(40 * MiB);
    EXPECT_EQ(job.scope, drive);
    EXPECT_EQ(job.path, "Shoot/A001.mov");
    EXPECT_EQ(job.version, 3);
    EXPECT_EQ(job.oldContentId, uploadedFile(1, 1).contentId);
    // MiB is unsigned and chunk sizes are signed, so the cast keeps both sides of the comparison
    // the same type.
    EXPECT_EQ(job.oldChunkSize, static_cast<std::int64_t>(4 * MiB));
    EXPECT_EQ(job.phase, RechunkJob::Phase::downloading);
    EXPECT_TRUE(job.digests.empty());
    EXPECT_EQ(job.started, now);
    EXPECT_EQ(job.phaseSince, now);
    EXPECT_FALSE(job.mayHaveNewObject());
}

TEST(RechunkJob, SegmentsProgressAndTheShortLastSegment) {
    auto job = jobFor(40 * MiB);
    EXPECT_EQ(job.segmentBytes(), 16 * MiB);
    EXPECT_EQ(job.segmentCount(), 3);
    // Ranges are half-open: the last one runs from 32 MiB up to, but not including, 40 MiB. The
    // extra parentheses are needed because the preprocessor would otherwise split the macro
    // argument at the comma inside the braces.
    EXPECT_EQ(job.segment(0), (RechunkJob::Range{0, 16 * MiB}));
    EXPECT_EQ(job.segment(2), (RechunkJob::Range{32 * MiB, 40 * MiB}));
    EXPECT_THROW(job.segment(3), std::out_of_range);
    EXPECT_THROW(job.segment(-1), std::out_of_range);
    // Only the number of digests matters for progress, so any text will do: two digests stand for
    // two full 16 MiB segments. The third segment is just 8 MiB, which is why three digests give
    // 40 MiB and not 48.
    job.digests = {"a", "b"};
    EXPECT_EQ(job.downloadedBytes(), 32 * MiB);
    EXPECT_FALSE(job.downloadDone());
    job.digests.push_back("c");
    EXPECT_EQ(job.downloadedBytes(), 40 * MiB);
    EXPECT_TRUE(job.downloadDone());
    // A recorded digest too many never takes the progress past the file.
    job.digests.push_back("d");
    EXPECT_EQ(job.downloadedBytes(), 40 * MiB);

    auto exact = jobFor(48 * MiB);
    EXPECT_EQ(exact.segmentCount(), 3);
    EXPECT_EQ(exact.segment(2), (RechunkJob::Range{32 * MiB, 48 * MiB}));

    EXPECT_EQ(jobFor(40 * MiB, 5 * MiB).segmentBytes(), 15 * MiB);
    EXPECT_EQ(jobFor(40 * MiB, 20 * MiB).segmentBytes(), 20 * MiB);
    EXPECT_EQ(jobFor(40 * MiB, 20 * MiB).segmentCount(), 2);
}

TEST(RechunkJob, EmptyFileHasNothingToDownloadOrCheck) {
    auto job = jobFor(0);
    EXPECT_EQ(job.segmentCount(), 0);
    EXPECT_TRUE(job.downloadDone());
    EXPECT_EQ(job.downloadedBytes(), 0u);
    EXPECT_TRUE(job.spotChecks().empty());
    // Answers every read-back with nothing, which verify treats as a failure. A true result for
    // the empty file therefore shows that no segment was needed.
    auto never = [](std::int64_t) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_TRUE(job.verify(0, never));
    EXPECT_FALSE(job.verify(std::nullopt, never));
    EXPECT_FALSE(job.verify(1, never));
    job.digests = {"x"};
    EXPECT_FALSE(job.verify(0, never));
}

TEST(RechunkJob, VerifyNeedsExactSizeExactDigestsAndEveryReadBack) {
    auto job = jobFor(40 * MiB);
    job.digests = {"d0", "d1", "d2"};
    std::map<std::int64_t, std::optional<std::string>> staged{{0, "d0"}, {1, "d1"}, {2, "d2"}};
    // Records which segments verify reads back and in what order, so the test can also see where
    // it stops.
    std::vector<std::int64_t> asked;
    auto readBack = [&](std::int64_t n) {
        asked.push_back(n);
        return staged[n];
    };
    EXPECT_TRUE(job.verify(40 * MiB, readBack));
    EXPECT_EQ(asked, (std::vector<std::int64_t>{0, 1, 2}));

    EXPECT_FALSE(job.verify(40 * MiB + 1, readBack));
    EXPECT_FALSE(job.verify(std::nullopt, readBack));

    // Works on a copy because job must keep its three matching digests for the checks that follow.
    auto tooMany = job;
    tooMany.digests.push_back("d3");
    EXPECT_FALSE(tooMany.verify(40 * MiB, readBack));

    // The first unreadable or different segment ends the check.
    asked.clear();
    // Segment 0 still matches, so the check reaches segment 1, fails there and never asks for
    // segment 2.
    staged[1] = std::nullopt;
    EXPECT_FALSE(job.verify(40 * MiB, readBack));
    EXPECT_EQ(asked, (std::vector<std::int64_t>{0, 1}));
    staged[1] = "other";
    EXPECT_FALSE(job.verify(40 * MiB, readBack));
}

// Values are indexes of 1 MiB chunks, with a partial last chunk counted. 10 MiB - 1 still makes
// ten chunks, giving 0, 10 / 2 = 5 and 9. With two chunks the middle and last coincide, and the
// index is listed once.
TEST(RechunkJob, SpotChecksAreFirstMiddleAndLast) {
    struct Case {
        std::uint64_t size;
        std::vector<std::uint64_t> chunks;
    } cases[] = {
        {1, {0}}, {MiB, {0}}, {MiB + 1, {0, 1}}, {3 * MiB, {0, 1, 2}}, {10 * MiB, {0, 5, 9}}, {10 * MiB - 1, {0, 5, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(jobFor(c.size).spotChecks(), c.chunks) << c.size;
}

TEST(RechunkJob, StillAppliesOnlyToTheSameStoredCopy) {
    auto file = uploadedFile(40 * MiB, 4 * MiB);
    auto job = RechunkJob::make(drive, file, UUID::random(), 1'048'576, now);
    EXPECT_TRUE(job.stillApplies(file));
    EXPECT_FALSE(job.stillApplies(std::nullopt));
    // Applies each change to a fresh copy of the file, so every expectation tests one difference
    // alone.
    auto changed = [&](auto change) {
        auto copy = file;
        change(copy);
        return job.stillApplies(copy);
    };
    EXPECT_FALSE(changed([](RechunkFile& f) { f.folder = true; }));
    EXPECT_FALSE(changed([](RechunkFile& f) { f.state = RechunkFile::State::other; }));
    EXPECT_FALSE(changed([](RechunkFile& f) { f.chunkSize = 1; }));
    EXPECT_FALSE(changed([](RechunkFile& f) { f.size += 1; }));
    EXPECT_FALSE(changed([](RechunkFile& f) { f.contentId = UUID::random(); }));
    // What the rules do not look at does not matter.
    EXPECT_TRUE(changed([](RechunkFile& f) { f.path = "elsewhere.mov"; }));
}

TEST(RechunkJob, PhaseTexts) {
    // Each phase must survive the trip to text and back; matching is case-sensitive, as the last
    // check shows.
    for (auto phase : {RechunkJob::Phase::downloading, RechunkJob::Phase::uploading, RechunkJob::Phase::uploaded,
                       RechunkJob::Phase::handedOver, RechunkJob::Phase::swapped})
        EXPECT_EQ(parseRechunkPhase(rawValue(phase)), phase);
    EXPECT_EQ(rawValue(RechunkJob::Phase::handedOver), "handedOver");
    EXPECT_EQ(parseRechunkPhase("handedover"), std::nullopt);
}

}  // namespace
}  // namespace tarnu
