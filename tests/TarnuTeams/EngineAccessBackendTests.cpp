/*
 * Checks EngineAccessBackend, which turns the drive list's access calls into restricted-drive
 * operations on the team service and turns the answers back into the list's own types. A recording
 * service stands in for the real one: a test sets its answers or failures first, calls the
 * backend, then compares the calls and people that arrived. The fixture tests build the backend
 * directly and run on one thread. The last test lets TeamsModel build it and calls it from a
 * worker thread, so there the main thread has to keep running events until the worker is finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include "Tarnu/Teams/EngineAccessBackend.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/UnaskedTeamService.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using People = DriveAccessService::People;
// The backend's sizes are signed and the service's are unsigned, so this is the cap expected for a
// byte count too big for the signed type.
constexpr auto largest = std::numeric_limits<std::int64_t>::max();
// Marks a drive as restricted in these tests. A drive with neither this nor the restricting mark
// is treated as open to the whole team.
const UUID accessId = *UUID::parse("00000000-0000-4000-8000-00000000aaaa");
const TeamWorkspace team{.id = "team_7", .name = "Design", .role = TeamWorkspace::Role::owner};

// The restricted-drive operations of a team service: answers what the test
// sets, records what it was asked ("restrict Shared", "finish Shared", ...),
// and hands the progress it is given these reports.
class RecordingOperations : public DriveAccessService {
  public:
    // Listing is not recorded in calls. The failure hook runs first, so a hook that throws means
    // no map is returned.
    std::map<UUID, DriveAccess> driveAccess(const TeamWorkspace&, std::stop_token) override {
        if (listingFailure) listingFailure();
        return listed;
    }
    DriveInfo createRestrictedDrive(const std::string& name, const People& people, const TeamWorkspace&,
                                    std::stop_token) override {
        asked("create " + name, people);
        // No parameter is called drive here, so this is the helper from DriveFakes.h. The result
        // carries an access id, as a restricted drive does.
        return drive(9, name, accessId);
    }
    DriveAccess restrict(const DriveInfo& drive, const People& people, const TeamWorkspace&, const Progress& progress,
                         std::stop_token) override {
        asked("restrict " + drive.name, people);
        // Reports go out on the caller's thread before the return, so a test can check them as
        // soon as the backend call is back.
        for (const auto& report : reports) progress(report);
        return {};
    }
    DriveAccess finishRestricting(const DriveInfo& drive, const TeamWorkspace&, const Progress& progress,
                                  std::stop_token) override {
        // Finishing takes no people, so the call is recorded with an empty list.
        asked("finish " + drive.name, {});
        for (const auto& report : reports) progress(report);
        return {};
    }
    DriveAccess addPeople(const People& people, const DriveInfo& drive, const TeamWorkspace&,
                          std::stop_token) override {
        asked("add " + drive.name, people);
        return {};
    }
    DriveAccess setDriveRole(DriveRole role, const std::string& userId, const DriveInfo& drive, const TeamWorkspace&,
                             std::stop_token) override {
        // Recorded as a list of one person, so role changes compare in the same form as the other
        // calls.
        asked("role " + drive.name, {{userId, role}});
        return {};
    }
    std::optional<DriveAccess> removePerson(const std::string& userId, const DriveInfo& drive, const TeamWorkspace&,
                                            std::stop_token) override {
        // Removal is given only a user id; viewer just fills the role field of the record. The
        // call is recorded before the failure is thrown, so a refused removal still appears in
        // calls.
        asked("remove " + drive.name, {{userId, DriveRole::viewer}});
        if (failure) throw *failure;
        return std::nullopt;
    }
    std::optional<std::uint64_t> copySize(const DriveInfo&, const ForkAccess& access, const TeamWorkspace&,
                                          std::stop_token) override {
        std::lock_guard guard(lock);
        // Size questions go to sizedFor and not to calls, because what matters is the access the
        // backend asked about. The access is noted before a failure can be thrown.
        sizedFor.push_back(access);
        if (failure) throw *failure;
        return size;
    }
    DriveInfo fork(const DriveInfo& source, const std::string& name, const ForkAccess&, const TeamWorkspace&,
                   const Progress& progress, std::stop_token) override {
        asked("fork " + source.name, {});
        for (const auto& report : reports) progress(report);
        // Made without an access id, whatever access was asked for; the tests look only at its
        // name.
        return drive(10, name);
    }

    // Takes the lock itself, and std::mutex is not recursive, so an operation must not already
    // hold the lock when it calls this.
    void asked(std::string what, People people) {
        std::lock_guard guard(lock);
        calls.emplace_back(std::move(what), std::move(people));
    }

    // Public so that a test whose calls came from another thread can hold it while reading the
    // records.
    std::mutex lock;
    std::vector<std::pair<std::string, People>> calls;  // guarded by lock
    std::vector<ForkAccess> sizedFor;                   // guarded by lock
    std::map<UUID, DriveAccess> listed;
    // A function and not a stored error, so a test can throw an exception of whatever type it
    // needs.
    std::function<void()> listingFailure;
    std::vector<ReencryptionProgress> reports;
    std::optional<std::uint64_t> size;
    // Thrown by removePerson and copySize only; the other operations ignore it.
    std::optional<DriveAccessError> failure;
};

struct EngineAccessBackendTest : ::testing::Test {
    std::shared_ptr<RecordingOperations> operations = std::make_shared<RecordingOperations>();
    std::optional<std::string> me = "me";
    // Declared after operations because members are initialised in order and the backend is given
    // that pointer. The id is read through the lambda, so a test can change me without building a
    // new backend.
    EngineAccessBackend backend{operations, [this] { return me; }};
    // Holds the two cases the backend has to sort out: my own entry, and one id listed twice with
    // different roles.
    const std::vector<DrivePerson> people{
        {"me", "me@x.co", DriveRole::editor}, {"you", "you@x.co", DriveRole::viewer}, {"you", "", DriveRole::editor}};
    const DriveInfo open = drive(2, "Shared");
};

TEST_F(EngineAccessBackendTest, ListedDrivesBecomeRestrictedStatesAndA404IsNoRestrictedDrives) {
    const DriveInfo closed = drive(3, "Closed", accessId), hidden = drive(4, "Hidden", accessId);
    // The first entry has its last two flags set and a people list, the second has neither, so one
    // listing covers both the filled and the bare state.
    operations->listed = {
        {closed.id,
         DriveAccess{closed.id, accessId, 2, DriveRole::editor, std::vector<DrivePerson>{people[0]}, true, true}},
        {hidden.id, DriveAccess{hidden.id, accessId, 1, std::nullopt, std::nullopt, false, false}},
    };
    auto states = backend.access(team, {});
    ASSERT_EQ(states.size(), 2u);
    DriveAccessState expected;
    expected.people = std::vector<DrivePerson>{people[0]};
    expected.isRestricted = true;
    expected.restricting = RestrictProgress{};  // not running, not elsewhere: the list decides
    expected.accessId = accessId;
    expected.rotationNeeded = true;
    EXPECT_EQ(states[closed.id], expected);
    EXPECT_EQ(states[hidden.id].people, std::nullopt);
    EXPECT_TRUE(states[hidden.id].isRestricted);
    EXPECT_FALSE(states[hidden.id].restricting);

    // A 404 gives an empty map, the same as a team with no restricted drives. The 403 below must
    // still reach the caller, or a refusal would look like an empty list.
    operations->listingFailure = [] { throw TarnuAPI::ServiceError::refused(404, "not_found", "none"); };
    EXPECT_TRUE(backend.access(team, {}).empty());
    operations->listingFailure = [] { throw TarnuAPI::ServiceError::refused(403, "forbidden", "no"); };
    EXPECT_THROW(backend.access(team, {}), TarnuAPI::ServiceError);
}

TEST_F(EngineAccessBackendTest, MakingPrivateStartsOrResumesAndReportsBytesCapped) {
    // The first total is the largest unsigned value and must be shown as the largest signed one; a
    // plain cast would make it -1. The running flag follows the phase: copying gives true, done
    // gives false.
    operations->reports = {
        {ReencryptionProgress::Phase::copying, 1, 4, 10, std::numeric_limits<std::uint64_t>::max()},
        {ReencryptionProgress::Phase::done, 4, 4, 20, 20},
    };
    std::vector<RestrictProgress> shown;
    auto record = [&](const RestrictProgress& progress) { shown.push_back(progress); };

    auto marked = drive(3, "Marked");
    // Has the mark but no access id, which shows that the mark alone is enough to choose finishing
    // over starting.
    marked.restricting = true;
    struct Case {
        DriveInfo drive;
        std::optional<std::string> me;
        std::string call;
        People sent;
    };
    for (const auto& c : std::vector<Case>{
             // The first role of an id listed twice stands; my own entry is left out.
             {open, "me", "restrict Shared", {{"you", DriveRole::viewer}}},
             {open, std::nullopt, "restrict Shared", {{"me", DriveRole::editor}, {"you", DriveRole::viewer}}},
             // Already marked private: its people were fixed when the work began.
             {marked, "me", "finish Marked", {}},
             {drive(4, "Closed", accessId), "me", "finish Closed", {}},
         }) {
        operations->calls.clear();
        // Both records are emptied for each case, since the checks below expect exactly one call
        // and two reports.
        shown.clear();
        me = c.me;
        backend.restrict(c.drive, people, team, record, {});
        ASSERT_EQ(operations->calls.size(), 1u) << c.call;
        EXPECT_EQ(operations->calls[0], (std::pair{c.call, c.sent}));
        EXPECT_EQ(shown, (std::vector<RestrictProgress>{{.done = 10, .total = largest, .running = true},
                                                        {.done = 20, .total = 20, .running = false}}))
            << c.call;
    }
}

TEST_F(EngineAccessBackendTest, PeopleChangesGoToTheServiceByUserId) {
    const auto closed = drive(3, "Closed", accessId);
    backend.createDrive("New", people, team, {});
    backend.addPeople({people[1]}, closed, team, {});
    backend.setRole(DriveRole::editor, people[1], closed, team, {});
    backend.removePerson(people[1], closed, team, {});
    backend.makeNewKey(closed, team, {});  // the service has no key completion yet: nothing is asked
    EXPECT_EQ(backend.fork(closed, "Copy", ForkAccess{ForkAccess::SameAsSource{}}, team, {}).name, "Copy");
    // Compared as a whole, so the order counts and an extra call would fail too. Emails are
    // dropped, and my own entry is missing from the create call.
    EXPECT_EQ(operations->calls, (std::vector<std::pair<std::string, People>>{
                                     {"create New", {{"you", DriveRole::viewer}}},
                                     {"add Closed", {{"you", DriveRole::viewer}}},
                                     {"role Closed", {{"you", DriveRole::editor}}},
                                     {"remove Closed", {{"you", DriveRole::viewer}}},
                                     {"fork Closed", {}},
                                 }));
    // The service's own error type has to come through the backend unchanged.
    operations->failure = DriveAccessError::lastPerson();
    EXPECT_THROW(backend.removePerson(people[1], closed, team, {}), DriveAccessError);
}

TEST_F(EngineAccessBackendTest, CopySizeAsksForACopyUnderOtherKeysAndNeverFails) {
    // Capped like the progress totals: the largest unsigned size becomes the largest signed one.
    // The next size, 4096, passes through as it is.
    operations->size = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(backend.copySize(drive(3, "Closed", accessId), team, {}), largest);
    operations->size = 4096;
    EXPECT_EQ(backend.copySize(open, team, {}), 4096);
    operations->size.reset();
    EXPECT_EQ(backend.copySize(open, team, {}), std::nullopt);
    // Here the service throws, and the backend answers with no size, unlike removePerson, which
    // lets the same kind of error through.
    operations->failure = DriveAccessError::notManager();
    EXPECT_EQ(backend.copySize(open, team, {}), std::nullopt);
    // The access asked about is the opposite of the drive's own: the restricted drive is sized as
    // a copy for everyone, the open one as a copy for named people. The indexes follow the order
    // of the calls above.
    EXPECT_EQ(operations->sizedFor[0], ForkAccess{ForkAccess::Everyone{}});
    EXPECT_EQ(operations->sizedFor[1], ForkAccess{ForkAccess::Only{}});
}

// A team service that also offers the restricted-drive operations.
class OperationsTeamService final : public UnaskedTeamService, public RecordingOperations {};

TEST(EngineAccessBackendModel, TheTeamModelBuildsItOverAServiceWithTheOperationsAndAsksTheIdOnTheMainThread) {
    TemporaryFolder folder;
    for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder.path() / made);
    // Declared before the models made with it, so it is destroyed after them.
    RecordingMounter mounter(folder.path() / "source");
    auto make = [&](std::shared_ptr<TeamService> service) {
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.ownDefaults = folder.path() / "own";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        return std::make_unique<TeamsModel>(mounter, std::move(service), std::move(places));
    };

    // This service lacks the restricted-drive operations, so neither the model nor its drive list
    // has a backend.
    auto plain = make(std::make_shared<UnaskedTeamService>());
    EXPECT_FALSE(plain->accessBackend());
    EXPECT_FALSE(plain->drives(team).accessBackend());

    auto service = std::make_shared<OperationsTeamService>();
    auto model = make(service);
    auto engine = std::dynamic_pointer_cast<EngineAccessBackend>(model->accessBackend());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->service(), std::dynamic_pointer_cast<DriveAccessService>(service));
    EXPECT_EQ(model->drives(team).accessBackend(), model->accessBackend());

    // Asked on a worker, as the drive list runs it: my id comes from the
    // main thread, and I am left out of a new drive's people.
    model->setMe(TeamsModel::Me{"me", "me@x.co"});
    // Atomic because the worker sets it while the main thread polls it.
    std::atomic<bool> made{false};
    std::thread worker([&] {
        engine->createDrive("New", {{"me", "me@x.co", DriveRole::editor}, {"you", "", DriveRole::viewer}}, team, {});
        made = true;
    });
    // Must come before the join: the worker waits for my id from the main thread, so joining first
    // would leave each thread waiting for the other.
    EXPECT_TRUE(runUntil([&] { return made.load(); }));
    worker.join();
    std::lock_guard guard(service->lock);
    ASSERT_EQ(service->calls.size(), 1u);
    EXPECT_EQ(service->calls[0].second, (People{{"you", DriveRole::viewer}}));
}

}  // namespace
}  // namespace tarnu::test
