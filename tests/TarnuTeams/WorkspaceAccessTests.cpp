#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuCore/Collaboration/ReencryptionIncomplete.h"
#include "TarnuCrypto/Vault.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/ChildProcess.h"
#include "support/InMemoryObjectStore.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

const UUID accessId = *UUID::parse("00000000-0000-4000-8000-00000000aaaa");
const std::vector<DrivePerson> people{{"me", "me@x.co", DriveRole::editor}, {"you", "you@x.co", DriveRole::viewer}};

RestrictProgress progress(std::int64_t done, std::int64_t total, std::optional<std::string> error = std::nullopt) {
    return RestrictProgress{.done = done, .total = total, .error = std::move(error)};
}

DriveAccessState beingMadePrivate(RestrictProgress at) {
    auto state = restrictedTo(people);
    state.restricting = std::move(at);
    return state;
}

struct WorkspaceAccessTest : ::testing::Test {
    TemporaryFolder folder;
    RecordingMounter mounter{folder.path() / "source"};
    TeamWorkspace team{.id = "team_7", .name = "Design", .role = Role::owner};
    std::shared_ptr<FakeAccess> backend = std::make_shared<FakeAccess>();
    const DriveInfo shared = drive(2, "Shared"), closed = drive(3, "Closed"), other = drive(4, "Other");

    // One computer is one container: its own shared defaults.
    std::unique_ptr<WorkspaceDrives> model(Role role, const std::filesystem::path& computer) {
        std::filesystem::create_directories(computer);
        auto of = team;
        of.role = role;
        auto drives =
            std::make_unique<WorkspaceDrives>(mounter, SharedDefaults(computer), of, WorkspaceDrives::Opener{});
        drives->setMyID([] { return std::optional<std::string>("me"); });
        drives->setAccessBackend(backend);
        drives->setList(DriveList({DriveInfo::main("Tarnu"), shared, closed, other}));
        return drives;
    }
    std::unique_ptr<WorkspaceDrives> model(Role role = Role::owner) { return model(role, folder.path() / "here"); }

    void load(WorkspaceDrives& drives) {
        bool done = false;
        drives.loadAccess([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    std::optional<RestrictProgress> shown(WorkspaceDrives& drives, const DriveInfo& drive) {
        auto entry = drives.access().find(drive.id);
        return entry == drives.access().end() ? std::nullopt : entry->second.restricting;
    }
    std::size_t restrictCalls() {
        std::lock_guard guard(backend->lock);
        return backend->restricted.size();
    }
    void releaseBackend() {
        std::lock_guard guard(backend->lock);
        backend->release = true;
        backend->changed.notify_all();
    }
};

TEST_F(WorkspaceAccessTest, ATeamChangeRemountsOnlyWhenReadOnlyFlagsChange) {
    auto drives = model(Role::member);
    for (const auto& d : {shared, closed}) {
        bool done = false;
        drives->mount(d, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    // A new name alone changes nothing that is connected.
    auto renamed = team;
    renamed.role = Role::member;
    renamed.name = "Studio";
    drives->update(renamed);
    drain();
    EXPECT_TRUE(mounter.ejected.empty());
    EXPECT_EQ(drives->team()->name, "Studio");

    // Made a viewer: each connected drive is ejected once and comes back
    // read-only.
    auto viewer = renamed;
    viewer.role = Role::viewer;
    drives->update(viewer);
    ASSERT_TRUE(runUntil([&] { return mounter.connected.size() == 4; }));
    drain();
    EXPECT_EQ(mounter.ejected.size(), 2u);
    EXPECT_EQ(mounter.connected[2].readOnly, true);
    EXPECT_EQ(mounter.connected[3].readOnly, true);

    // Nothing connected: nothing to remount. The personal view ignores teams.
    auto idle = model(Role::member, folder.path() / "idle");
    mounter.state().setDriveMounts({});
    idle->update(viewer);
    std::filesystem::create_directories(folder.path() / "mine");
    auto personal = std::make_unique<WorkspaceDrives>(mounter, SharedDefaults(folder.path() / "mine"), std::nullopt,
                                                      WorkspaceDrives::Opener{});
    personal->update(viewer);
    drain();
    EXPECT_EQ(mounter.ejected.size(), 2u);
    EXPECT_FALSE(personal->team());
}

TEST_F(WorkspaceAccessTest, ReloadMergesWorkOfThisComputerAndResumesOnlyItsOwn) {
    // Shared: made private by another computer. Closed: this computer's,
    // interrupted. Other: this computer's, but the service reports no work.
    backend->states = {{shared.id, beingMadePrivate(progress(1, 9))},
                       {closed.id, beingMadePrivate(progress(3, 9))},
                       {other.id, restrictedTo(people)}};
    backend->release = false;
    auto drives = model();
    drives->setRestrictingHere({closed.id, other.id});
    load(*drives);

    EXPECT_TRUE(shown(*drives, shared)->startedElsewhere);
    EXPECT_FALSE(shown(*drives, closed)->startedElsewhere);
    EXPECT_EQ(drives->restrictingHere(), std::set<UUID>{closed.id});
    ASSERT_TRUE(runUntil([&] { return restrictCalls() == 1; }));
    EXPECT_EQ(backend->restricted[0], std::make_pair(closed.id, people));
    // Resumed from where the service left it, at work here.
    EXPECT_EQ(shown(*drives, closed), (RestrictProgress{.done = 3, .total = 9, .running = true}));

    // The service reports the work as not running; the task here is.
    load(*drives);
    EXPECT_TRUE(shown(*drives, closed)->running);
    EXPECT_EQ(restrictCalls(), 1u);
    {
        std::lock_guard guard(backend->lock);
        backend->states[closed.id] = restrictedTo(people);  // done, as the service will say
    }
    releaseBackend();
    ASSERT_TRUE(runUntil([&] { return drives->restrictingHere().empty(); }));
    drain();
    EXPECT_FALSE(shown(*drives, closed));

    // A failed read keeps what was shown, without a word.
    const auto before = drives->access();
    {
        std::lock_guard guard(backend->lock);
        backend->accessFailure = "offline";
    }
    load(*drives);
    EXPECT_EQ(drives->access(), before);
    EXPECT_FALSE(drives->lastError());
}

TEST_F(WorkspaceAccessTest, OnlyManagersResumeAndOnlyWithoutAnError) {
    backend->states = {{closed.id, beingMadePrivate(progress(3, 9))},
                       {other.id, beingMadePrivate(progress(1, 2, "Couldn't reach the service."))}};
    auto member = model(Role::member);
    member->setRestrictingHere({closed.id, other.id});
    load(*member);
    EXPECT_FALSE(shown(*member, closed)->startedElsewhere);
    auto owner = model(Role::owner);
    load(*owner);
    ASSERT_TRUE(runUntil([&] { return restrictCalls() == 1; }));
    drain();
    EXPECT_EQ(backend->restricted[0].first, closed.id);
}

TEST_F(WorkspaceAccessTest, MakingPrivateReportsProgressAndEndsOnce) {
    backend->release = false;
    backend->reports = {progress(2, 8)};
    auto drives = model();
    drives->setRestrictingHere({closed.id});
    drives->restrict(closed, people);
    drives->restrict(closed, people);  // one task per drive
    EXPECT_TRUE(drives->isRestricted(closed));
    EXPECT_EQ(drives->access().at(closed.id).people, people);
    ASSERT_TRUE(runUntil([&] { return shown(*drives, closed) == progress(2, 8); }));
    EXPECT_EQ(restrictCalls(), 1u);

    const int loads = backend->calls;
    releaseBackend();
    ASSERT_TRUE(runUntil([&] { return backend->calls > loads; }));
    drain();
    EXPECT_FALSE(shown(*drives, closed));
    EXPECT_TRUE(drives->restrictingHere().empty());
    EXPECT_EQ(mounter.logged, std::vector<std::string>{"made Closed private"});
    EXPECT_EQ(restrictCalls(), 1u);
}

// A large drive reports once per file: the main thread gets the newest
// report, never one event per report, and the last one always arrives.
TEST_F(WorkspaceAccessTest, ProgressOfALargeDriveQueuesOneReportAtATime) {
    constexpr std::int64_t files = 100'000;
    backend->release = false;
    for (std::int64_t done = 1; done <= files; ++done) backend->reports.push_back(progress(done, files));
    auto drives = model();
    drives->restrict(closed, people);
    int changes = 0;
    QObject::connect(drives.get(), &WorkspaceDrives::accessChanged, [&] { ++changes; });
    // Every report is made before the main thread looks at its queue.
    for (int i = 0; i < 10'000 && !backend->reportsSent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(backend->reportsSent);
    ASSERT_TRUE(runUntil([&] { return shown(*drives, closed) == progress(files, files); }));
    EXPECT_EQ(changes, 1);
    releaseBackend();
    drain();
}

// A reload that comes before the service reports the work takes the drive out
// of the record; the task still at work here keeps it counted private, so it
// never falls back to open for the whole team.
TEST_F(WorkspaceAccessTest, ADriveWhoseTaskRunsHereStaysRestrictedThroughAnEarlyReload) {
    backend->release = false;
    auto drives = model();
    drives->makePrivate(closed, people);
    load(*drives);
    EXPECT_TRUE(drives->restrictingHere().empty());
    EXPECT_TRUE(drives->isRestricted(closed));
    EXPECT_TRUE(drives->accessState(closed).isRestricted);
    releaseBackend();
    ASSERT_TRUE(runUntil([&] { return !drives->isRestricted(closed); }));
}

TEST_F(WorkspaceAccessTest, FailuresKeepTheDriveAndSayWhatIsLeft) {
    struct Case {
        std::optional<std::string> reportedError;
        std::function<void()> failure;
        std::string shown;
    } cases[] = {
        {std::nullopt, [] { throw ReencryptionIncomplete("Closed", "2 comment batches"); },
         "2 comment batches couldn't be sealed with its key yet."},
        // The sealing sentence says more than an earlier error.
        {"The network dropped.", [] { throw ReencryptionIncomplete("Closed", "1 activity batch"); },
         "1 activity batch couldn't be sealed with its key yet."},
        // Any other failure keeps the error already shown.
        {"The network dropped.", [] { throw std::runtime_error("timeout"); }, "The network dropped."},
        {std::nullopt, [] { throw std::runtime_error("Store refused."); }, "Store refused."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        auto reported = progress(4, 9, c.reportedError);
        reported.running = true;  // as the backend reports while it works
        backend->reports = {reported};
        backend->failure = c.failure;
        // The service still reports the drive as being made private.
        backend->states = {{closed.id, beingMadePrivate(progress(0, 9))}};
        auto drives = model(Role::owner, folder.path() / c.shown);
        drives->setRestrictingHere({closed.id});
        const auto calls = restrictCalls();
        drives->restrict(closed, people);
        ASSERT_TRUE(runUntil([&] { return shown(*drives, closed) && !shown(*drives, closed)->running; }));
        drain();
        EXPECT_EQ(shown(*drives, closed), (RestrictProgress{.done = 4, .total = 9, .error = c.shown}));
        // It stays this computer's, and the reload does not start it again.
        EXPECT_EQ(drives->restrictingHere(), std::set<UUID>{closed.id});
        load(*drives);
        EXPECT_EQ(shown(*drives, closed)->error, c.shown);
        EXPECT_EQ(restrictCalls(), calls + 1);
    }
}

// A restarted application: the child process of the test below, reading
// the container it is given with the service still reporting the work.
constexpr const char* restartedContainer = "TARNU_TEST_RESTARTED_CONTAINER";

TEST_F(WorkspaceAccessTest, RestartedApplication) {
    const char* container = std::getenv(restartedContainer);
    if (!container) GTEST_SKIP() << "runs as the restarted application of the make-private restart test";
    backend->states = {{closed.id, beingMadePrivate(progress(5, 9))}};
    auto drives = model(Role::owner, container);
    load(*drives);
    const bool elsewhere = shown(*drives, closed) && shown(*drives, closed)->startedElsewhere;
    // Resumed work shows as running at once and then ends with the backend.
    const bool resumed = shown(*drives, closed) && shown(*drives, closed)->running;
    if (resumed) ASSERT_TRUE(runUntil([&] { return drives->restrictingHere().empty(); }));
    drain();
    std::fprintf(stderr, "resumed=%zu\nelsewhere=%d\nhere=%zu\ndone\n", restrictCalls(), int(elsewhere),
                 drives->restrictingHere().size());
}

std::string thisProgram() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw std::runtime_error("cannot find this program");
    return std::string(path, std::size_t(length));
}

TEST_F(WorkspaceAccessTest, ARestartResumesHereButNotOnAnotherComputer) {
    backend->release = false;
    const auto here = folder.path() / "here";
    {
        auto drives = model(Role::owner, here);
        drives->setRestrictingHere({closed.id});
        drives->restrict(closed, people);
        ASSERT_TRUE(runUntil([&] { return restrictCalls() == 1; }));
    }  // the application ends while the work runs
    drain();
    const nlohmann::json stored = SharedDefaults(here).getValue("restrictingHere.team_7").value();
    EXPECT_EQ(stored, nlohmann::json::array({closed.id.uppercased()}));

    // Each start is a process of its own, on this computer's container or
    // on another computer's.
    auto start = [&](const std::filesystem::path& computer) {
        std::filesystem::create_directories(computer);
        Child app(thisProgram(), {"--gtest_filter=WorkspaceAccessTest.RestartedApplication"},
                  {{restartedContainer, computer.string()}});
        EXPECT_TRUE(app.waitFor("done")) << app.output();
        EXPECT_EQ(app.exitStatus(), 0) << app.output();
        std::map<std::string, std::string> said;
        std::stringstream lines(app.output());
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos) said[line.substr(0, eq)] = line.substr(eq + 1);
        return said;
    };
    auto elsewhere = start(folder.path() / "another computer");
    EXPECT_EQ(elsewhere["resumed"], "0");
    EXPECT_EQ(elsewhere["elsewhere"], "1");
    auto restarted = start(here);
    EXPECT_EQ(restarted["resumed"], "1");
    EXPECT_EQ(restarted["elsewhere"], "0");
    // Finished there: the drive has left this computer's record.
    EXPECT_EQ(restarted["here"], "0");
    EXPECT_EQ(SharedDefaults(here).getValue("restrictingHere.team_7"), nlohmann::json::array());
}

TEST_F(WorkspaceAccessTest, OpeningsThisComputerSawPrivateAreUnconfirmed) {
    auto drives = model(Role::member);
    int told = 0;
    QObject::connect(drives.get(), &WorkspaceDrives::restrictedSeenChanged, [&] { ++told; });
    auto wasPrivate = closed;
    wasPrivate.access = accessId;
    drives->apply(DriveList({DriveInfo::main("Tarnu"), shared, wasPrivate, other}));
    EXPECT_EQ(told, 1);
    // The first access id seen stays, and a pair that adds nothing is neither written nor told;
    // the personal workspace records nothing.
    auto renewed = wasPrivate;
    renewed.access = drive(9, "x").id;
    drives->apply(DriveList({DriveInfo::main("Tarnu"), shared, renewed, other}));
    drives->recordRestrictedSeen({{closed.id, renewed.access.value()}});
    EXPECT_EQ(told, 1);
    EXPECT_EQ(drives->restrictedSeen(), (std::map<UUID, UUID>{{closed.id, accessId}}));
    EXPECT_EQ(SharedDefaults(folder.path() / "here").getValue("restrictedSeen.team_7"),
              (nlohmann::json{{closed.id.uppercased(), accessId.uppercased()}}));
    std::filesystem::create_directories(folder.path() / "mine");
    auto personal = std::make_unique<WorkspaceDrives>(mounter, SharedDefaults(folder.path() / "mine"), std::nullopt,
                                                      WorkspaceDrives::Opener{});
    personal->apply(DriveList({DriveInfo::main("Tarnu"), wasPrivate}));
    EXPECT_TRUE(personal->restrictedSeen().empty());

    // Listed open again: flagged, as is a drive the access states call private.
    drives->setList(DriveList({DriveInfo::main("Tarnu"), shared, closed, other}));
    drives->setAccess({{other.id, restrictedTo({})}});
    EXPECT_TRUE(drives->openingUnconfirmed(closed));
    EXPECT_TRUE(drives->openingUnconfirmed(other));
    EXPECT_FALSE(drives->openingUnconfirmed(wasPrivate));
    EXPECT_FALSE(drives->openingUnconfirmed(DriveInfo::main("Tarnu")));
}

// Changes of the drive list on a workspace over an in-memory store.
struct DriveListChangesTest : WorkspaceAccessTest {
    std::shared_ptr<InMemoryObjectStore> store = std::make_shared<InMemoryObjectStore>();
    Workspace workspace{store, Vault::generate()};

    std::unique_ptr<WorkspaceDrives> teamModel(bool withBackend) {
        std::filesystem::create_directories(folder.path() / "team");
        auto drives = std::make_unique<WorkspaceDrives>(
            mounter, SharedDefaults(folder.path() / "team"), team,
            [this](std::stop_token) -> std::optional<Workspace> { return workspace; });
        drives->setMyID([] { return std::optional<std::string>("me"); });
        if (withBackend) drives->setAccessBackend(backend);
        return drives;
    }
    void restyle(WorkspaceDrives& drives, const DriveInfo& drive, std::optional<std::string> icon,
                 std::optional<std::string> color) {
        bool done = false;
        drives.restyle(drive, icon, color, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    std::optional<DriveInfo> listed(WorkspaceDrives& drives, const std::string& name) {
        for (const auto& d : drives.drives())
            if (d.name == name) return d;
        return std::nullopt;
    }
};

TEST_F(DriveListChangesTest, ANewLookShowsAtOnceAndFallsBackOnFailure) {
    const auto footage = workspace.create("Footage", DriveInfo::Date(std::chrono::seconds(5000)));
    auto drives = teamModel(false);
    // No list loaded yet: nothing shows in advance; afterwards the stored one.
    restyle(*drives, footage, "film", "teal");
    EXPECT_EQ(listed(*drives, "Footage")->icon, "film");
    EXPECT_FALSE(drives->lastError());

    // A drive the store does not know: the new look shows at once, then the
    // old one comes back with the store's reason.
    auto ghost = drive(8, "Ghost");
    ghost.icon = "star";
    auto shownList = *drives->list();
    shownList.drives.push_back(ghost);
    drives->setList(shownList);
    std::vector<std::optional<std::string>> looks;
    QObject::connect(drives.get(), &WorkspaceDrives::listChanged,
                     [&] { looks.push_back(listed(*drives, "Ghost") ? listed(*drives, "Ghost")->icon : "gone"); });
    restyle(*drives, ghost, std::nullopt, "red");
    EXPECT_EQ(looks, (std::vector<std::optional<std::string>>{std::nullopt, "star"}));
    EXPECT_TRUE(drives->lastError());
}

TEST_F(DriveListChangesTest, ADriveForChosenPeopleGoesThroughTheBackend) {
    for (bool withBackend : {true, false}) {
        SCOPED_TRACE(withBackend);
        auto drives = teamModel(withBackend);
        const int loads = backend->calls;
        bool stored = false;
        drives->create("Board", people, [&](bool ok) { stored = ok; });
        ASSERT_TRUE(runUntil([&] { return stored; }));
        ASSERT_FALSE(mounter.connected.empty());
        EXPECT_EQ(mounter.connected.back().name, "Board (Design)");
        std::lock_guard guard(backend->lock);
        if (withBackend) {
            ASSERT_EQ(backend->created.size(), 1u);
            EXPECT_EQ(backend->created[0], std::make_pair(std::string("Board"), people));
            EXPECT_EQ(backend->calls, loads + 1);  // the new drive's access is read
        } else {
            // Without a backend: an ordinary drive, open to the whole team.
            EXPECT_EQ(backend->created.size(), 1u);
            EXPECT_TRUE(listed(*drives, "Board"));
        }
        mounter.state().setDriveMounts({});
    }
}

TEST_F(DriveListChangesTest, ANewKeyIsDueOnlyForEditorsOfDrivesSomeoneLeft) {
    auto drives = model(Role::member);
    auto listedPrivate = shared;
    listedPrivate.access = accessId;
    auto due = restrictedTo(people);
    due.rotationNeeded = true;
    auto dueWhileMoving = due;
    dueWhileMoving.restricting = progress(1, 2);
    drives->setAccess({{shared.id, due}, {other.id, dueWhileMoving}});
    auto otherPrivate = other;
    otherPrivate.access = accessId;
    EXPECT_TRUE(drives->needsNewKey(listedPrivate));
    EXPECT_FALSE(drives->needsNewKey(otherPrivate));  // still being made private
    EXPECT_FALSE(drives->needsNewKey(closed));
    auto viewer = team;
    viewer.role = Role::viewer;
    drives->setTeam(viewer);
    EXPECT_FALSE(drives->needsNewKey(listedPrivate));
    drives->setAccessBackend(nullptr);
    drives->setTeam(team);
    EXPECT_FALSE(drives->needsNewKey(listedPrivate));
}

}  // namespace
}  // namespace tarnu::test
