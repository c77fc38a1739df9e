/*
 * Checks what the engine backend makes of a drive access service's answers and what it asks of
 * that service, with a recording service in between. Tests load the recorder with listed drives,
 * reports, sizes or a failure, call the backend, then compare the returned value with the recorded
 * calls. The recorder and the current user id are shared with the backend, so a test changes
 * either between calls without building a new one. The last test takes the progress relay alone,
 * with a hand-held queue in place of a main thread.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Tarnu/DriveAccess/EngineAccessBackend.h"
#include "Tarnu/DriveAccess/LatestOnly.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuDriveAccess/RecordingAccessService.h"

namespace tarnu::test {
namespace {

using People = DriveAccessService::People;
// The service counts bytes in unsigned 64 bits and the screens in signed 64, so a larger count is
// cut to this value instead of turning negative.
constexpr auto largest = std::numeric_limits<std::int64_t>::max();
const TeamWorkspace team{.id = "team_7", .name = "Design", .role = TeamWorkspace::Role::owner};

// Members are initialised in this order, so the recorder and the id exist before the backend that
// uses them.
struct EngineAccessBackendTest : ::testing::Test {
    std::shared_ptr<RecordingOperations> operations = std::make_shared<RecordingOperations>();
    std::optional<std::string> me = "me";
    // The id is read through the lambda at call time, so assigning `me` later changes who the
    // backend takes as the current user. No third callable is given, which matters to the new-key
    // test.
    EngineAccessBackend backend{operations, [this] { return me; }};
    // "you" is listed twice with different roles, so tests can tell which entry stands. people[1]
    // is the viewer entry.
    const std::vector<DrivePerson> people{
        {"me", "me@x.co", DriveRole::editor}, {"you", "you@x.co", DriveRole::viewer}, {"you", "", DriveRole::editor}};
    const DriveInfo open = numberedDrive(2, "Shared");
};

TEST_F(EngineAccessBackendTest, ListedDrivesBecomeRestrictedStatesAndOnlyA404IsNoRestrictedDrives) {
    const DriveInfo closed = numberedDrive(3, "Closed", recordedAccessId),
                    hidden = numberedDrive(4, "Hidden", recordedAccessId);
    // The closed drive comes with its people and both trailing flags set, the hidden one with
    // neither role nor people.
    operations->listed = {
        {closed.id, DriveAccess{closed.id, recordedAccessId, 2, DriveRole::editor, std::vector<DrivePerson>{people[0]},
                                true, true}},
        {hidden.id, DriveAccess{hidden.id, recordedAccessId, 1, std::nullopt, std::nullopt, false, false}},
    };
    auto states = backend.access(team, {});
    // The size is checked first because operator[] below would quietly insert a default state for
    // a missing drive.
    ASSERT_EQ(states.size(), 2u);
    DriveAccessState expected;
    expected.people = std::vector<DrivePerson>{people[0]};
    expected.isRestricted = true;
    // Still being made private: 0 of 0, not running, not elsewhere; the
    // drive list decides those.
    expected.restricting = RestrictProgress{};
    expected.accessId = recordedAccessId;
    expected.rotationNeeded = true;
    EXPECT_EQ(states[closed.id], expected);
    // An unknown people list stays nullopt. An empty list would claim that nobody has access.
    EXPECT_EQ(states[hidden.id].people, std::nullopt);
    EXPECT_TRUE(states[hidden.id].isRestricted);
    EXPECT_FALSE(states[hidden.id].restricting);

    // A 404 is read as a team without restricted drives, so the result is empty and nothing is
    // thrown.
    operations->listingFailure = [] { throw TarnuAPI::ServiceError::refused(404, "not_found", "none"); };
    EXPECT_TRUE(backend.access(team, {}).empty());
    // Other refusals must get through. Read as an empty list, a failed listing would show private
    // drives as open.
    for (int status : {403, 500}) {
        operations->listingFailure = [status] { throw TarnuAPI::ServiceError::refused(status, "failed", "no"); };
        EXPECT_THROW(backend.access(team, {}), TarnuAPI::ServiceError) << status;
    }
    // An error of another type than the service's refusals passes through as well.
    operations->listingFailure = [] { throw DriveAccessError::notManager(); };
    EXPECT_THROW(backend.access(team, {}), DriveAccessError);
}

TEST_F(EngineAccessBackendTest, MakingPrivateStartsOrResumesWithoutMeAndReportsBytesCapped) {
    // The last two numbers are the bytes done and the total. The first total is over the signed
    // range, so it has to come out as `largest`, and the done phase is what turns `running` off.
    operations->reports = {
        {ReencryptionProgress::Phase::copying, 1, 4, 10, std::numeric_limits<std::uint64_t>::max()},
        {ReencryptionProgress::Phase::done, 4, 4, 20, 20},
    };
    std::vector<RestrictProgress> shown;
    auto record = [&](const RestrictProgress& progress) { shown.push_back(progress); };

    auto marked = numberedDrive(3, "Marked");
    // This drive has the mark but no access id, and the "Closed" case below has an id but no mark.
    // Either one alone leads to finishing instead of starting.
    marked.restricting = true;
    // `call` and `sent` are what the recorder must hold after the case: the operation with the
    // drive's name, and the people passed on.
    struct Case {
        DriveInfo drive;
        std::optional<std::string> me;
        std::vector<DrivePerson> given;
        std::string call;
        People sent;
    };
    for (const auto& c : std::vector<Case>{
             // The first role of an id listed twice stands; my own entry is left out.
             {open, "me", people, "restrict Shared", {{"you", DriveRole::viewer}}},
             // While my id is unknown, everyone given is sent.
             {open, std::nullopt, people, "restrict Shared", {{"me", DriveRole::editor}, {"you", DriveRole::viewer}}},
             // Already marked private: its people were fixed when the work
             // began, whatever people are given now.
             {marked, "me", people, "finish Marked", {}},
             {marked, "me", {{"other", "o@x.co", DriveRole::editor}}, "finish Marked", {}},
             {numberedDrive(4, "Closed", recordedAccessId), "me", people, "finish Closed", {}},
         }) {
        // Recorder and backend serve the whole loop, so calls and reports of the previous case are
        // cleared first.
        operations->calls.clear();
        shown.clear();
        me = c.me;
        backend.restrict(c.drive, c.given, team, record, {});
        ASSERT_EQ(operations->calls.size(), 1u) << c.call;
        EXPECT_EQ(operations->calls[0], (std::pair{c.call, c.sent}));
        // Starting and resuming report alike: 10 of the capped total while running, then 20 of 20
        // and no longer running.
        EXPECT_EQ(shown, (std::vector<RestrictProgress>{{.done = 10, .total = largest, .running = true},
                                                        {.done = 20, .total = 20, .running = false}}))
            << c.call;
    }
}

// People reach the service as user id and role, without their addresses.
TEST_F(EngineAccessBackendTest, PeopleChangesGoToTheServiceByUserIdAndFailuresPassUnchanged) {
    const auto closed = numberedDrive(3, "Closed", recordedAccessId);
    // Given me and "you" twice, a new drive is sent with "you" as viewer: the same leaving out and
    // first-role rule as when making a drive private.
    backend.createDrive("New", people, team, {});
    backend.addPeople({people[1]}, closed, team, {});
    backend.setRole(DriveRole::editor, people[1], closed, team, {});
    // The recorded role is viewer despite the change to editor just before, as people[1] is passed
    // as it stands and nothing is looked up.
    backend.removePerson(people[1], closed, team, {});
    EXPECT_EQ(backend.fork(closed, "Copy", ForkAccess{ForkAccess::SameAsSource{}}, team, {}).name, "Copy");
    EXPECT_EQ(operations->calls, (std::vector<std::pair<std::string, People>>{
                                     {"create New", {{"you", DriveRole::viewer}}},
                                     {"add Closed", {{"you", DriveRole::viewer}}},
                                     {"role Closed", {{"you", DriveRole::editor}}},
                                     {"remove Closed", {{"you", DriveRole::viewer}}},
                                     {"fork Closed", {}},
                                 }));
    // From here the recorder throws, and the backend must let the same type and text through,
    // since the text is compared word for word below.
    operations->failure = [] { throw DriveAccessError::lastPerson(); };
    try {
        backend.removePerson(people[1], closed, team, {});
        ADD_FAILURE() << "no failure";
    } catch (const DriveAccessError& error) {
        EXPECT_STREQ(error.what(), "That's the last person on this drive. Delete the drive instead.");
    }
}

TEST_F(EngineAccessBackendTest, ANewKeyIsMadeOnlyThroughTheProductionServicesKeyChange) {
    const auto closed = numberedDrive(3, "Closed", recordedAccessId);
    // Over any other service: false, and nothing is asked.
    EXPECT_FALSE(backend.makeNewKey(closed, team, {}));
    EXPECT_TRUE(operations->calls.empty());

    std::vector<std::string> asked;
    // Read by the callback through a reference, so it must be set before makeNewKey is called.
    // Dereferencing it while empty would be undefined.
    std::optional<bool> made;
    // The third callable makes the key change, and its answer is what makeNewKey returns.
    EngineAccessBackend production(
        operations, [] { return std::optional<std::string>("me"); },
        [&](const DriveInfo& drive, const TeamWorkspace& of, std::stop_token) {
            asked.push_back(drive.name + " in " + of.id);
            return *made;
        });
    made = true;
    EXPECT_TRUE(production.makeNewKey(closed, team, {}));
    made = false;  // no key change was due
    EXPECT_FALSE(production.makeNewKey(closed, team, {}));
    // The callback ran in both cases, so the false came from its answer and not from skipping the
    // question.
    EXPECT_EQ(asked, (std::vector<std::string>{"Closed in team_7", "Closed in team_7"}));
}

TEST_F(EngineAccessBackendTest, CopySizeAsksForACopyUnderOtherKeysCappedAndPassesFailuresOn) {
    // The largest unsigned size has to come back as the largest signed one, not as -1.
    operations->size = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(backend.copySize(numberedDrive(3, "Closed", recordedAccessId), team, {}), largest);
    operations->size = 4096;
    EXPECT_EQ(backend.copySize(open, team, {}), 4096);
    // A size the service doesn't know stays nullopt, which differs from a drive of 0 bytes.
    operations->size.reset();
    EXPECT_EQ(backend.copySize(open, team, {}), std::nullopt);
    // A private source is asked about a copy everyone opens, an open one
    // about a private copy.
    ASSERT_EQ(operations->sizedFor.size(), 3u);
    EXPECT_EQ(operations->sizedFor[0], ForkAccess{ForkAccess::Everyone{}});
    // The private copy is asked about with no people named.
    EXPECT_EQ(operations->sizedFor[1], ForkAccess{ForkAccess::Only{}});
    operations->failure = [] { throw TarnuAPI::ServiceError::refused(500, "internal", "broken"); };
    EXPECT_THROW(backend.copySize(open, team, {}), TarnuAPI::ServiceError);
}

// Progress of a large drive: one hand-over waits at a time, holding the
// newest report, and the last one always arrives.
TEST(LatestOnly, KeepsOnePendingHandOverWithTheNewestValue) {
    // Posted hand-overs wait here until the test runs them, so it decides when the receiving side
    // gets its turn.
    std::vector<std::function<void()>> queued;
    std::vector<int> delivered;
    auto relay = LatestOnly<int>::make([&](std::function<void()> run) { queued.push_back(std::move(run)); },
                                       [&](const int& value) { delivered.push_back(value); });
    // Report 1 posts a hand-over, and the other 99,999 just replace the value it will deliver.
    for (int i = 1; i <= 100'000; ++i) relay->report(i);
    ASSERT_EQ(queued.size(), 1u);
    // The value is taken when the hand-over runs, not when it was posted: 100,000 arrives although
    // 1 caused the post.
    queued[0]();
    EXPECT_EQ(delivered, std::vector<int>{100'000});

    // After a hand-over ran, the next report posts again.
    relay->report(7);
    relay->report(8);
    // Two posts in total: the one already run and a new one for 7. The 8 came while that one
    // waited, so it took the place of 7 and 7 is not delivered.
    ASSERT_EQ(queued.size(), 2u);
    queued[1]();
    EXPECT_EQ(delivered, (std::vector<int>{100'000, 8}));
}

}  // namespace
}  // namespace tarnu::test
