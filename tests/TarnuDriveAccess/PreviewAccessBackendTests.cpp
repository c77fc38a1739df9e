/*
 * Runs the in-memory preview backend, which simulates making a drive private by stepping a byte
 * count on a clock. Size, step and failure point are set first, then the restrict call walks
 * through them, reporting progress and writing it to the drive's stored state. Most of these runs
 * use a clock that jumps to each deadline, so they finish within one call and show the spacing of
 * the steps. Stopping needs a wait that really blocks, so that test runs on a second thread with a
 * clock moved by hand. The last test covers creating, forking, people changes and new keys, which
 * work on the same stored states.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Tarnu/DriveAccess/PreviewAccessBackend.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuDriveAccess/RecordingAccessService.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;
const TeamWorkspace team{.id = "team_7", .name = "Design", .role = TeamWorkspace::Role::owner};
const std::vector<DrivePerson> people{{"you", "you@x.co", DriveRole::editor}};

// A clock whose sleeps pass at once, each moving its time to the deadline:
// the simulation runs through in one call, and the times of its reports
// show the steps' spacing.
class InstantClock final : public Clock {
  public:
    Instant now() const override { return now_; }
    Date date() const override { return Date(std::chrono::seconds(1'700'000'000)); }
    // A stop requested beforehand throws before the time moves, so a cancelled sleep leaves the
    // clock as it was.
    void sleepUntil(Instant deadline, std::stop_token stop) override {
        throwIfCancelled(stop);
        // Time doesn't run backwards: a deadline already passed leaves it unchanged.
        if (deadline > now_) now_ = deadline;
    }

  private:
    Instant now_{std::chrono::seconds(100)};
};

// One progress report with the time since `start`. The total is left out here and checked through
// the stored state instead.
struct Report {
    std::int64_t done;
    bool running;
    std::optional<std::string> error;
    std::chrono::milliseconds at;
    bool operator==(const Report&) const = default;
};

// The clock comes before the backend and `start`, which both need it when they are initialised.
struct PreviewAccessBackendTest : ::testing::Test {
    std::shared_ptr<InstantClock> clock = std::make_shared<InstantClock>();
    PreviewAccessBackend preview{clock};
    const DriveInfo drive = numberedDrive(3, "Plans");
    std::vector<Report> reports;
    Instant start = clock->now();

    // Appends to `reports` and measures from `start`, so a test that calls it twice resets both in
    // between.
    void restrict() {
        preview.restrict(
            drive, people, team,
            [this](const RestrictProgress& progress) {
                reports.push_back({progress.done, progress.running, progress.error,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start)});
            },
            {});
    }
};

// Size 100 in steps of 30 gives 0, 30, 60, 90, and then 100 where a full step would be 120. The
// first report comes at once, before any wait.
TEST_F(PreviewAccessBackendTest, MakingPrivateStepsEvery50msToTheSizeAndEndsRestricted) {
    preview.setSize(drive.id, 100);
    preview.setStep(30);
    restrict();
    EXPECT_EQ(reports, (std::vector<Report>{{0, true, std::nullopt, 0ms},
                                            {30, true, std::nullopt, 50ms},
                                            {60, true, std::nullopt, 100ms},
                                            {90, true, std::nullopt, 150ms},
                                            {100, true, std::nullopt, 200ms}}));
    // The last report still says running. That the work has ended shows in the state, where
    // `restricting` is empty and the chosen people are in place.
    DriveAccessState ended;
    ended.people = people;
    ended.isRestricted = true;
    EXPECT_EQ(preview.states().at(drive.id), ended);
}

TEST_F(PreviewAccessBackendTest, AFailureKeepsItsProgressAndASecondCallResumesFromIt) {
    const std::string failure = "The connection to Tarnu's storage dropped.";
    ASSERT_EQ(failure.size(), 42u);
    preview.setSize(drive.id, 100);
    preview.setStep(30);
    // The failure comes at the step that reaches 60, the second one, 100 ms in.
    preview.setFailAt(60);
    try {
        restrict();
        ADD_FAILURE() << "no failure";
    } catch (const PreviewAccessBackend::Failure& error) {
        EXPECT_EQ(error.what(), failure);
    }
    // The failing step is itself reported, with the error and no longer running, before the
    // exception leaves the call.
    EXPECT_EQ(reports, (std::vector<Report>{
                           {0, true, std::nullopt, 0ms}, {30, true, std::nullopt, 50ms}, {60, false, failure, 100ms}}));
    // The progress outlives the exception in the stored state, which is where a second call picks
    // it up.
    const auto failed = preview.states().at(drive.id).restricting;
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, (RestrictProgress{.done = 60, .total = 100, .error = failure, .running = false}));

    reports.clear();
    // The clock kept the time of the first run, so without a new start the second run's reports
    // would begin at 100 ms.
    start = clock->now();
    EXPECT_THROW(restrict(), PreviewAccessBackend::Failure);
    // Resuming reports the kept 60 first, running and without the old error, and doesn't fail
    // there. The next step, 90, is past the failure point and fails.
    EXPECT_EQ(reports, (std::vector<Report>{{60, true, std::nullopt, 0ms}, {90, false, failure, 50ms}}));
}

TEST_F(PreviewAccessBackendTest, WithoutAStepOneReportAndTheDriveStaysBeingMadePrivate) {
    preview.setSize(drive.id, 100);
    // No step is set, so the call returns after the first report without waiting or throwing, and
    // the state stays at 0 of 100.
    restrict();
    EXPECT_EQ(reports, (std::vector<Report>{{0, true, std::nullopt, 0ms}}));
    EXPECT_EQ(preview.states().at(drive.id).restricting, (RestrictProgress{.done = 0, .total = 100, .running = true}));
}

TEST(PreviewAccessBackendWaits, AStopEndsTheWaitWithCancellationKeepingTheLastProgress) {
    // This clock moves when the test advances it, so the worker stays in its wait until then.
    auto clock = std::make_shared<TestClock>();
    PreviewAccessBackend preview(clock);
    const auto drive = numberedDrive(3, "Plans");
    preview.setSize(drive.id, 100);
    preview.setStep(30);
    std::stop_source stop;
    // The call blocks in its waits, hence a thread of its own. The future also carries its
    // exception back to the test.
    auto run = std::async(std::launch::async, [&] { preview.restrict(drive, people, team, {}, stop.get_token()); });
    // The worker must be asleep before the clock moves. Had it not begun its wait, its deadline
    // would be counted from the later time and the advance wouldn't wake it.
    clock->waitForSleepers(1);
    clock->advance(50ms);
    // The first step is written before the next wait begins.
    for (int i = 0; i < 5000 && preview.states().at(drive.id).restricting->done != 30; ++i)
        std::this_thread::sleep_for(1ms);
    // The worker is now in its second wait, so the stop reaches it while asleep and not between
    // two steps.
    clock->waitForSleepers(1);
    stop.request_stop();
    // get() waits for the worker to end and rethrows here what it threw there.
    EXPECT_THROW(run.get(), CancellationError);
    // Nothing was taken back or added by the stop: the one finished step of 30 stands.
    EXPECT_EQ(preview.states().at(drive.id).restricting->done, 30);
}

TEST_F(PreviewAccessBackendTest, DrivesMadeForkedAndChangedInMemory) {
    // People given at creation make a drive private from the start. An empty list leaves it open,
    // which shows as having no state.
    const auto made = preview.createDrive("New", people, team, {});
    const auto open = preview.createDrive("Open", {}, team, {});
    EXPECT_EQ(preview.states().at(made.id).people, people);
    EXPECT_FALSE(preview.states().contains(open.id));

    // A fork keeping the access of a source without a state stays open; its
    // size follows the source's.
    preview.setSize(open.id, 7);
    const auto same = preview.fork(open, "Same", ForkAccess{ForkAccess::SameAsSource{}}, team, {});
    EXPECT_EQ(same.forkedFrom, open.id);
    EXPECT_FALSE(preview.states().contains(same.id));
    EXPECT_EQ(preview.sizes().at(same.id), 7);
    // The choice names just ids and roles, so the id also fills the place of the address.
    const auto only = preview.fork(made, "Only", ForkAccess{ForkAccess::Only{{{"ann", DriveRole::viewer}}}}, team, {});
    EXPECT_EQ(preview.states().at(only.id).people, (std::vector<DrivePerson>{{"ann", "ann", DriveRole::viewer}}));
    // New, Open, Same and Only: forks are counted along with created drives.
    EXPECT_EQ(preview.made().size(), 4u);

    // Adding to a drive without a state stores the open state and adds nobody.
    preview.addPeople({{"ann", "a@x.co", DriveRole::viewer}}, open, team, {});
    EXPECT_EQ(preview.states().at(open.id), DriveAccessState::open);

    // Adding doesn't look for duplicates, so both entries for "ann" are kept after the person
    // already there.
    preview.addPeople({{"ann", "a@x.co", DriveRole::viewer}, {"ann", "a@x.co", DriveRole::viewer}}, made, team, {});
    // The person is found by id, the empty address plays no part, and the first match alone
    // changes: one "ann" becomes editor, the other stays viewer.
    preview.setRole(DriveRole::editor, {"ann", "", DriveRole::viewer}, made, team, {});
    EXPECT_EQ(preview.states().at(made.id).people,
              (std::vector<DrivePerson>{
                  people[0], {"ann", "a@x.co", DriveRole::editor}, {"ann", "a@x.co", DriveRole::viewer}}));
    // Removal takes out both entries with that id, unlike the role change.
    preview.removePerson({"ann", "", DriveRole::viewer}, made, team, {});
    EXPECT_EQ(preview.states().at(made.id).people, people);

    // A changed copy does nothing until setState stores it.
    auto due = preview.states().at(made.id);
    due.rotationNeeded = true;
    preview.setState(made.id, due);
    EXPECT_TRUE(preview.makeNewKey(made, team, {}));
    EXPECT_FALSE(preview.states().at(made.id).rotationNeeded);
    // A drive without a state gets true as well, so the result doesn't tell whether a new key was
    // due.
    EXPECT_TRUE(preview.makeNewKey(numberedDrive(9, "None"), team, {}));
}

}  // namespace
}  // namespace tarnu::test
