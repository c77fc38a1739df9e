/*
 * Takes a ledger through the life of a re-chunk job, with a test clock in place of real time.
 * start installs a job, advance moves its phase, and finish or abandon ends it, leaving a done
 * entry or, if the abandon counts, a failure record. mayStart weighs the running job, those
 * records and the date. step combines the job's phase and digests with what was observed about the
 * file, its staged copy, the pending result and the listing, and names the next action.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Drive/RechunkLedger.h"
#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Phase = RechunkJob::Phase;
using Step = RechunkLedger::Step;
using Kind = RechunkLedger::Step::Kind;

constexpr std::uint64_t MiB = 1'048'576;
const UUID drive = *UUID::parse("00000000-0000-4000-8000-000000000001");
const UUID newContent = *UUID::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

RechunkFile uploadedFile() {
    return RechunkFile{.fileId = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                       .path = "clip.mov",
                       .size = 40 * MiB,
                       .chunkSize = 4 * MiB,
                       .contentId = *UUID::parse("11111111-2222-4333-8444-555555555555"),
                       .state = RechunkFile::State::uploaded};
}

// GoogleTest builds a new fixture for each test, so every test begins with an empty ledger and its
// own clock.
class RechunkLedgerTest : public ::testing::Test {
  protected:
    TestClock clock;
    RechunkFile file = uploadedFile();
    RechunkLedger ledger;

    // Jumps straight to the wanted phase without passing through the ones between. It does not
    // consult mayStart, so tests can start a job whatever the records say.
    void startJob(Phase phase = Phase::downloading) {
        ledger.start(RechunkJob::make(drive, file, newContent, 1'048'576, clock.date()));
        ledger.advance(phase, clock.date());
    }
    void abandonCounted() {
        startJob();
        ledger.abandon("staged copy missing", true, clock.date());
    }
};

TEST_F(RechunkLedgerTest, OneJobAtATimeAndDoneFilesNeverStartAgain) {
    EXPECT_TRUE(ledger.mayStart(file.fileId, clock.date()));
    startJob();
    EXPECT_FALSE(ledger.mayStart(file.fileId, clock.date()));
    EXPECT_FALSE(ledger.mayStart(UUID::random(), clock.date()));

    // Planted by hand so that finish has an old failure to erase.
    ledger.failures[file.fileId] = {1, clock.date(), "earlier"};
    clock.advance(5s);
    ledger.finish(clock.date());
    EXPECT_FALSE(ledger.job);
    EXPECT_EQ(ledger.done.at(file.fileId), (RechunkLedger::Done{file.contentId, newContent, clock.date()}));
    EXPECT_FALSE(ledger.failures.contains(file.fileId));
    // A done entry does not expire: a year later this file is still refused, while an unknown id
    // is accepted.
    clock.advance(24h * 365);
    EXPECT_FALSE(ledger.mayStart(file.fileId, clock.date()));
    EXPECT_TRUE(ledger.mayStart(UUID::random(), clock.date()));
}

// The wait runs from the latest counted failure and doubles from 3600 s to 7200 s; the third
// failure is final. The limit is inclusive: a start is refused at 3599 s and allowed at exactly
// 3600 s.
TEST_F(RechunkLedgerTest, CountedFailuresBackOffOneHourThenTwoThenNever) {
    abandonCounted();
    EXPECT_EQ(ledger.failures.at(file.fileId).attempts, 1);
    clock.advance(3599s);
    EXPECT_FALSE(ledger.mayStart(file.fileId, clock.date()));
    clock.advance(1s);
    EXPECT_TRUE(ledger.mayStart(file.fileId, clock.date()));

    // Starting again leaves the earlier failure record in place, so this abandon raises attempts
    // from 1 to 2.
    abandonCounted();
    EXPECT_EQ(ledger.failures.at(file.fileId).attempts, 2);
    clock.advance(7199s);
    EXPECT_FALSE(ledger.mayStart(file.fileId, clock.date()));
    clock.advance(1s);
    EXPECT_TRUE(ledger.mayStart(file.fileId, clock.date()));

    abandonCounted();
    EXPECT_EQ(ledger.failures.at(file.fileId).attempts, 3);
    clock.advance(24h * 365 * 10);
    EXPECT_FALSE(ledger.mayStart(file.fileId, clock.date()));
}

TEST_F(RechunkLedgerTest, UncountedAbandonKeepsTheFailureRecord) {
    abandonCounted();
    auto before = ledger.failures.at(file.fileId);
    clock.advance(2h);
    startJob();
    // With false the whole record stays as it was: attempts, time and the earlier reason. A file
    // that merely changed uses up none of its attempts.
    ledger.abandon("the file changed", false, clock.date());
    EXPECT_EQ(ledger.failures.at(file.fileId), before);
    EXPECT_EQ(ledger.failures.at(file.fileId).reason, "staged copy missing");
}

// The last Cleanup field names the new content only if an upload may have created it. While
// downloading it stays empty, yet the staged copy's ids are still returned.
TEST_F(RechunkLedgerTest, AbandonNamesAnOrphanOnlyPastDownloading) {
    // Without a job there is nothing to clean up, and even a counted abandon records no failure.
    EXPECT_EQ(ledger.abandon("x", true, clock.date()), std::nullopt);
    EXPECT_TRUE(ledger.failures.empty());

    startJob(Phase::downloading);
    EXPECT_EQ(ledger.abandon("x", false, clock.date()),
              (RechunkLedger::Cleanup{drive, file.fileId, newContent, std::nullopt}));
    for (auto phase : {Phase::uploading, Phase::uploaded, Phase::handedOver, Phase::swapped}) {
        startJob(phase);
        EXPECT_EQ(ledger.abandon("x", false, clock.date()),
                  (RechunkLedger::Cleanup{drive, file.fileId, newContent, newContent}));
        EXPECT_FALSE(ledger.job);
    }
}

TEST_F(RechunkLedgerTest, AdvanceMovesPhaseAndTime) {
    ledger.advance(Phase::uploading, clock.date());  // no job: nothing
    EXPECT_FALSE(ledger.job);
    startJob();
    clock.advance(90s);
    ledger.advance(Phase::uploading, clock.date());
    EXPECT_EQ(ledger.job->phase, Phase::uploading);
    EXPECT_EQ(ledger.job->phaseSince, clock.date());
    // Advancing resets phaseSince but must leave started at the job's beginning, 90 s earlier.
    EXPECT_EQ(ledger.job->started, clock.date() - 90s);
}

// The file is 40 MiB with 16 MiB segments, so three digests mean a complete download. Up to the
// uploaded phase, a missing or changed file abandons the job before the staged copy matters. From
// handedOver on, the staged copy is no longer needed, and the content id decides: the new id means
// the drive took the copy.
TEST_F(RechunkLedgerTest, StepTable) {
    auto changed = file;
    changed.contentId = UUID::random();
    auto taken = file;
    taken.contentId = newContent;
    auto abandon = [](const char* reason, bool counts) { return Step::abandon(reason, counts); };
    auto of = [](Kind kind) { return Step::of(kind); };
    const std::optional<std::uint64_t> full = 40 * MiB, none;

    struct Case {
        const char* name;
        Phase phase;
        // Each digest vouches for a segment in the staged copy. Two need 32 MiB, so a copy of 32
        // MiB - 1 is abandoned, without counting as a failure.
        std::size_t digests;
        std::optional<RechunkFile> file;
        // Bytes in the staged copy, empty if there is none. In uploading and uploaded anything but
        // the full size is a counted failure, even one byte short.
        std::optional<std::uint64_t> staged;
        // Separates not yet from refused: with the old content still in place, a pending result
        // means wait, none means a counted abandon. If the new content is already there, pending
        // makes no difference.
        bool pending;
        // Content id seen in the listing, empty if unknown. A swapped job finishes only once this
        // is the new id, or once the file is gone.
        std::optional<UUID> listed;
        Step expected;
    } cases[] = {
        {"changed while downloading",
         Phase::downloading,
         0,
         changed,
         full,
         false,
         {},
         abandon("the file changed", false)},
        {"gone while uploading",
         Phase::uploading,
         3,
         std::nullopt,
         full,
         false,
         {},
         abandon("the file changed", false)},
        {"no digests, no copy", Phase::downloading, 0, file, none, false, {}, of(Kind::download)},
        {"part downloaded", Phase::downloading, 1, file, 16 * MiB, false, {}, of(Kind::download)},
        {"copy lost progress",
         Phase::downloading,
         2,
         file,
         32 * MiB - 1,
         false,
         {},
         abandon("staged copy shorter than saved progress", false)},
        {"copy missing with progress",
         Phase::downloading,
         1,
         file,
         none,
         false,
         {},
         abandon("staged copy shorter than saved progress", false)},
        {"every digest", Phase::downloading, 3, file, full, false, {}, of(Kind::verifyAndUpload)},
        {"uploading", Phase::uploading, 3, file, full, false, {}, of(Kind::upload)},
        {"uploading, copy gone", Phase::uploading, 3, file, none, false, {}, abandon("staged copy missing", true)},
        {"uploaded, one byte short",
         Phase::uploaded,
         3,
         file,
         40 * MiB - 1,
         false,
         {},
         abandon("staged copy missing", true)},
        {"uploaded", Phase::uploaded, 3, file, full, false, {}, of(Kind::checkAndHandOver)},
        {"taken, result pending", Phase::handedOver, 3, taken, none, true, {}, of(Kind::swapped)},
        {"taken", Phase::handedOver, 3, taken, none, false, {}, of(Kind::swapped)},
        {"not yet applied", Phase::handedOver, 3, file, none, true, {}, of(Kind::wait)},
        {"refused",
         Phase::handedOver,
         3,
         file,
         none,
         false,
         {},
         abandon("the drive didn't take the new copy (see ranges.log)", true)},
        {"swapped, unknown listing", Phase::swapped, 3, taken, none, false, {}, of(Kind::wait)},
        {"swapped, still old", Phase::swapped, 3, taken, none, false, file.contentId, of(Kind::wait)},
        {"swapped, listed new", Phase::swapped, 3, taken, none, false, newContent, of(Kind::finish)},
        {"swapped, file gone", Phase::swapped, 3, std::nullopt, none, false, {}, of(Kind::finish)},
    };
    for (const auto& c : cases) {
        // A fresh ledger per row keeps one row's job from reaching the next.
        ledger = {};
        startJob(c.phase);
        ledger.job->digests.assign(c.digests, "d");
        EXPECT_EQ(ledger.step(c.file, c.staged, c.pending, c.listed), c.expected) << c.name;
    }
    ledger = {};
    EXPECT_EQ(ledger.step(file, full, true, {}), of(Kind::wait));
}

TEST(RechunkLedgerStep, EqualityComparesReasonOnlyForAbandon) {
    // For a kind other than abandon, the reason and the counting flag are left out of the
    // comparison; for abandon both must match.
    EXPECT_EQ(Step::of(Kind::wait), (Step{Kind::wait, "ignored", true}));
    EXPECT_NE(Step::abandon("a", true), Step::abandon("a", false));
    EXPECT_NE(Step::abandon("a", true), Step::abandon("b", true));
}

}  // namespace
}  // namespace tarnu
