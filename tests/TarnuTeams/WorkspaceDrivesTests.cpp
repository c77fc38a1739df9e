/*
 * Exercises the WorkspaceDrives model from its cached list to a mounted drive, with test doubles
 * for the mounter and the access backend. Models built in one test share that fixture's mounter
 * and defaults, so what one model stores is what the next one finds, as after a restart. Whether a
 * drive opens follows from the team role, the person's id, the drive's access id and the loaded
 * access states, which the tests set before they ask. Refreshes and mounts report their end
 * through a callback, and the tests wait for it before they read results, errors or records.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Vault.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/IdleMounter.h"
#include "support/InMemoryObjectStore.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;
using namespace std::chrono_literals;

// How often a signal was sent.
struct SignalCount {
    // The connected lambda holds this counter's address, so the counter must stay where it was
    // built and be alive whenever the model sends the signal. A copy would stay at the count it
    // was copied with.
    template <typename Signal>
    SignalCount(WorkspaceDrives* model, Signal signal) {
        QObject::connect(model, signal, [this] { ++count; });
    }
    int count = 0;
};

struct WorkspaceDrivesTest : ::testing::Test {
    // Must stay the first member: the mounter and the defaults below take its path while they are
    // being constructed.
    TemporaryFolder folder;
    IdleMounter mounter{folder.path() / "source"};
    SharedDefaults defaults{folder.path()};
    TeamWorkspace team{.id = "team_7", .name = "Design", .role = Role::member};

    // An empty `of` means the personal workspace. The opener may be left out by tests that don't
    // refresh. Each call gives a new model over the same mounter and defaults, so a second call
    // plays the next start of the program.
    std::unique_ptr<WorkspaceDrives> model(std::optional<TeamWorkspace> of, WorkspaceDrives::Opener open = {}) {
        return std::make_unique<WorkspaceDrives>(mounter, defaults, std::move(of), std::move(open));
    }
};

TEST_F(WorkspaceDrivesTest, WithoutAListTheMainDriveAloneOpensForEveryone) {
    for (auto role : {Role::owner, Role::viewer}) {
        auto teamOf = team;
        teamOf.role = role;
        auto drives = model(teamOf);
        // With nothing cached, the model falls back to a list of one main drive instead of an
        // empty one, which is why drives()[0] can be read below without a refresh.
        ASSERT_EQ(drives->drives().size(), 1u);
        EXPECT_EQ(drives->drives()[0].name, "Tarnu");
        // A viewer's drives count as openable too: the role limits writing, not opening.
        EXPECT_EQ(drives->openable(), drives->drives());
        EXPECT_EQ(drives->mountedCount(), 0);
    }
    auto personal = model(std::nullopt);
    EXPECT_FALSE(personal->isTeam());
    EXPECT_FALSE(personal->canManageAccess());
    EXPECT_FALSE(personal->isReadOnly(personal->drives()[0]));
}

TEST_F(WorkspaceDrivesTest, CachedListIsReadPerWorkspaceAndNamesTheMainVolume) {
    DriveList list({DriveInfo::main("Studio"), drive(2, "Footage")});
    // The personal workspace uses the bare key, while a team adds a dot and its id. Both are
    // written before the models are built, since nothing here refreshes them.
    defaults.setValue("driveList", nlohmann::json(list));
    defaults.setValue("driveList.team_7", "not a drive list");
    auto personal = model(std::nullopt);
    ASSERT_TRUE(personal->list());
    EXPECT_EQ(personal->drives().size(), 2u);
    // Taking up the list also hands the main drive's name to the mounter's state, so a renamed
    // main drive is known there without a refresh.
    EXPECT_EQ(mounter.state().mainName(), "Studio");
    // A cache that does not decode is ignored without a word.
    auto teamDrives = model(team);
    EXPECT_FALSE(teamDrives->list());
    EXPECT_FALSE(teamDrives->lastError());

    SignalCount changed(personal.get(), &WorkspaceDrives::listChanged);
    personal->setList(list);
    // Setting a list equal to the current one must stay silent; only the different list set next
    // counts, which brings the count from 0 to 1.
    EXPECT_EQ(changed.count, 0);
    personal->setList(DriveList::initial());
    EXPECT_EQ(changed.count, 1);
}

// A drive with an access id asks two questions: is the person on it, and what does the team role
// allow. The lower answer wins, so a team viewer listed as the drive's editor gets viewer, and a
// team owner who isn't listed gets no role at all.
TEST_F(WorkspaceDrivesTest, EffectiveRoleOnTeamDrives) {
    const auto accessId = *UUID::parse("00000000-0000-4000-8000-00000000aaaa");
    const auto open = drive(2, "Open");
    const auto closed = drive(3, "Closed", accessId);
    struct Case {
        Role teamRole;
        // Without an id the person can't be found among a drive's people, so a restricted drive
        // stays shut even for a member. An unrestricted one still opens by the team role.
        std::optional<std::string> me;
        std::optional<DriveAccessState> closedState;  // none: not loaded yet
        // An empty role means the drive can't be opened. That is different from viewer, which
        // opens it read-only.
        std::optional<DriveRole> onOpen, onClosed;
    } cases[] = {
        {Role::viewer, std::nullopt, DriveAccessState{}, DriveRole::viewer, DriveRole::viewer},
        {Role::member, "me", restrictedTo({{"me", "me@x.co", DriveRole::editor}}), DriveRole::editor,
         DriveRole::editor},
        {Role::viewer, "me", restrictedTo({{"me", "me@x.co", DriveRole::editor}}), DriveRole::viewer,
         DriveRole::viewer},
        {Role::owner, "me", restrictedTo({{"you", "you@x.co", DriveRole::editor}}), DriveRole::editor, std::nullopt},
        {Role::member, std::nullopt, restrictedTo({{"me", "me@x.co", DriveRole::editor}}), DriveRole::editor,
         std::nullopt},
        {Role::admin, "me",
         [] {
             // Restricted with nobody added: being an admin of the team doesn't open the drive by
             // itself.
             DriveAccessState s;
             s.isRestricted = true;
             return s;
         }(),
         DriveRole::editor, std::nullopt},
        // Listed with an access id but its state not loaded: nobody opens it
        // until the state arrives.
        {Role::owner, "me", std::nullopt, DriveRole::editor, std::nullopt},
    };
    for (const auto& c : cases) {
        auto teamOf = team;
        teamOf.role = c.teamRole;
        auto drives = model(teamOf);
        drives->setList(DriveList({DriveInfo::main("Tarnu"), open, closed}));
        drives->setMyID([me = c.me] { return me; });
        // Skipped when the case has no state, so the model keeps the difference between "not
        // loaded" and a loaded state that says unrestricted. The first shuts the closed drive, the
        // second leaves it to the team role.
        if (c.closedState) drives->setAccess({{closed.id, *c.closedState}});
        EXPECT_EQ(drives->myRole(open), c.onOpen);
        EXPECT_EQ(drives->myRole(closed), c.onClosed);
        EXPECT_EQ(drives->canOpen(closed), c.onClosed.has_value());
        // An empty onClosed is not equal to viewer, so a drive that can't be opened at all has to
        // answer false here.
        EXPECT_EQ(drives->isReadOnly(closed), c.onClosed == DriveRole::viewer);
        EXPECT_EQ(drives->lockedDriveIDs().contains(closed.id), !c.onClosed);
        // The main drive must not be locked in any of the cases, whatever happens to the closed
        // one.
        EXPECT_FALSE(drives->lockedDriveIDs().contains(DriveInfo::mainId));
    }
}

// Four drives get the same "restricted to nobody" state from the access side, and none has an
// access id in the list. They differ only in what this computer knows: nothing for the main drive
// and `plain`, a stored record for `seen`, a restriction under way for `here`.
TEST_F(WorkspaceDrivesTest, OnlyTheListOrThisComputerMakesADriveRestricted) {
    const auto plain = drive(2, "Plain"), seen = drive(3, "Seen"), here = drive(4, "Here");
    auto drives = model(team);
    auto backend = std::make_shared<FakeAccess>();
    drives->setAccessBackend(backend);
    drives->setMyID([] { return std::optional<std::string>("me"); });
    drives->setList(DriveList({DriveInfo::main("Tarnu"), plain, seen, here}));
    auto nobody = restrictedTo({});
    drives->setAccess({{plain.id, nobody}, {seen.id, nobody}, {here.id, nobody}, {DriveInfo::mainId, nobody}});
    // The stored map goes from drive id to access id. Upper-case ids are accepted, while a key
    // that is no UUID and a value that is no string are dropped one by one, so a single bad entry
    // doesn't lose the rest. One of the three survives.
    defaults.setValue("restrictedSeen.team_7",
                      nlohmann::json{{seen.id.uppercased(), "00000000-0000-4000-8000-00000000000b"},
                                     {"not-a-uuid", "x"},
                                     {here.id.lowercased(), 12}});
    // The stored entry for `here` was dropped because of its number, so this call alone is what
    // shuts that drive.
    drives->setRestrictingHere({here.id});

    // The loaded state claims a restriction that neither the list nor this computer backs up. The
    // drive is therefore treated as open, and the claim is reported as unconfirmed.
    EXPECT_EQ(drives->accessState(plain), DriveAccessState::open);
    EXPECT_TRUE(drives->restrictionUnconfirmed(plain));
    EXPECT_TRUE(drives->canOpen(plain));
    EXPECT_FALSE(drives->canOpen(seen));
    EXPECT_FALSE(drives->restrictionUnconfirmed(seen));
    EXPECT_FALSE(drives->canOpen(here));
    EXPECT_TRUE(drives->canOpen(DriveInfo::main("Tarnu")));
    EXPECT_EQ(drives->restrictedSeen().size(), 1u);

    // What this computer saw must still stand in the list.
    EXPECT_FALSE(drives->accessConfirmed(seen.id));
    // A drive with nothing recorded on this computer has nothing to contradict, so it counts as
    // confirmed. The same goes for an id that isn't in the list at all.
    EXPECT_TRUE(drives->accessConfirmed(plain.id));
    EXPECT_TRUE(drives->accessConfirmed(drive(9, "Unknown").id));

    // The personal workspace never calls a restriction unconfirmed.
    EXPECT_FALSE(model(std::nullopt)->restrictionUnconfirmed(plain));
}

// A team drive is known to the mounter by an id made from the team and the drive, and by a volume
// name with the team's name after it. Lookups by the bare drive id would mix up workspaces that
// hold the same drive id.
TEST_F(WorkspaceDrivesTest, TeamDrivesMountUnderTheirScopeAndTeamName) {
    const auto footage = drive(2, "Footage");
    auto drives = model(team);
    EXPECT_EQ(drives->scopeID(footage), TeamRules::driveScopeID("team_7", footage.id));
    EXPECT_EQ(drives->volumeName(footage), "Footage (Design)");
    // Even a team's main drive is no main mount; it is mounted under its team scope like its other
    // drives.
    EXPECT_FALSE(drives->isMainMount(DriveInfo::main("Tarnu")));
    EXPECT_EQ(model(std::nullopt)->scopeID(footage), footage.id);

    mounter.state().setDriveMounts({{drives->scopeID(footage), folder.path() / "Footage (Design)"}});
    mounter.state().setBusyDrives({drives->scopeID(footage)});
    EXPECT_TRUE(drives->isMounted(footage));
    EXPECT_TRUE(drives->isBusy(footage));
    // The same drive id in the personal workspace is another drive here.
    EXPECT_FALSE(model(std::nullopt)->isMounted(footage));

    // Preview: every drive counts as restricted, nothing is busy, mounts come
    // from the map.
    drives->setPreview(std::map<UUID, std::filesystem::path>{{DriveInfo::mainId, "/preview/Tarnu"}});
    EXPECT_TRUE(drives->isRestricted(DriveInfo::main("Tarnu")));
    // The mounter's state still has Footage mounted and busy from above. Preview has to ignore
    // both, so the count below is 1, for the one entry of the preview map.
    EXPECT_FALSE(drives->isBusy(footage));
    EXPECT_FALSE(drives->isMounted(footage));
    EXPECT_EQ(drives->mountedCount(), 1);
}

TEST_F(WorkspaceDrivesTest, RefreshReadsTheListCachesItAndLoadsAccess) {
    auto store = std::make_shared<InMemoryObjectStore>();
    Workspace personal(store, Vault::generate());
    personal.create("Footage", DriveInfo::Date(std::chrono::seconds(5000)));
    // Atomic so that the opener may count from a thread other than the one that reads it.
    std::atomic<int> opened = 0;
    auto drives = model(std::nullopt, [&](std::stop_token) -> std::optional<Workspace> {
        ++opened;
        return personal;
    });
    SignalCount loading(drives.get(), &WorkspaceDrives::loadingChanged);
    bool done = false;
    drives->refresh([&] { done = true; });
    drives->refresh();  // one at a time: this one ends at once
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(opened, 1);
    // One change when loading starts and one when it ends. Had the second refresh started as well,
    // it would have sent signals and raised `opened`.
    EXPECT_EQ(loading.count, 2);
    EXPECT_FALSE(drives->loading());
    ASSERT_EQ(drives->drives().size(), 2u);
    EXPECT_EQ(drives->drives()[1].name, "Footage");
    // The next start finds it in the cache.
    EXPECT_EQ(model(std::nullopt)->list(), drives->list());

    // A team loads its access states after the list.
    auto backend = std::make_shared<FakeAccess>();
    backend->states = {{drives->drives()[1].id, restrictedTo({})}};
    auto teamDrives = model(team, [&](std::stop_token) -> std::optional<Workspace> { return personal; });
    teamDrives->setAccessBackend(backend);
    // Has to be reset before the flag is used again, or the wait below would end at once and the
    // access states would be compared too early.
    done = false;
    teamDrives->refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    // The callback waits for the access states too, so they can be compared without another wait.
    EXPECT_EQ(teamDrives->access(), backend->states);
}

// An opener can end a refresh in three ways besides success: returning nothing, which is no error,
// or throwing a team error or a service error, which become a sentence in lastError. Loading has
// to be off again after each of them.
TEST_F(WorkspaceDrivesTest, RefreshFailuresAndQuietEnds) {
    struct Case {
        std::function<std::optional<Workspace>(std::stop_token)> open;
        std::optional<std::string> error;
    } cases[] = {
        {[](std::stop_token) -> std::optional<Workspace> { return std::nullopt; }, std::nullopt},
        {[](std::stop_token) -> std::optional<Workspace> { throw TeamError::noKey("Design"); },
         "Tarnu couldn't open Design safely: its key isn't one this computer can confirm. Your files aren't "
         "changed. Try again later, and tell the team's owner if it keeps happening."},
        {[](std::stop_token) -> std::optional<Workspace> {
             // The person gets a whole sentence for this code; the service's own text, "no", must
             // not show through.
             throw TarnuAPI::ServiceError::refused(400, "bad_key", "no");
         },
         "Tarnu's service doesn't support more drives yet. Try again after the next update."},
    };
    for (const auto& c : cases) {
        auto drives = model(std::nullopt, c.open);
        bool done = false;
        drives->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        EXPECT_FALSE(drives->loading());
        EXPECT_EQ(drives->lastError(), c.error);
    }

    // Preview mode never reads.
    auto drives = model(std::nullopt, [](std::stop_token) -> std::optional<Workspace> { throw TeamError::noKey("x"); });
    // Has to be set before the refresh. The opener throws, so a read would not go by quietly.
    drives->setPreview(std::map<UUID, std::filesystem::path>{});
    SignalCount loading(drives.get(), &WorkspaceDrives::loadingChanged);
    bool done = false;
    drives->refresh([&] { done = true; });
    // Checked without running the loop: in preview the callback is called before refresh returns,
    // and loading isn't touched.
    EXPECT_TRUE(done);
    EXPECT_EQ(loading.count, 0);
}

TEST_F(WorkspaceDrivesTest, RefreshIfStaleStartsOneRefreshPerThirtySeconds) {
    std::atomic<int> opened = 0;
    auto drives = model(std::nullopt, [&](std::stop_token) -> std::optional<Workspace> {
        ++opened;
        return std::nullopt;
    });
    // The model reads this variable through the clock set below, so the test moves time by adding
    // to it and doesn't have to sleep.
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    drives->setClock([&] { return now; });
    auto settle = [&] {
        return runUntil([&] {
            // Lets queued work run first. Otherwise a refresh that was wrongly started could be
            // missed, because loading may still be false when the wait begins.
            drain();
            return !drives->loading();
        });
    };
    drives->refreshIfStale();
    ASSERT_TRUE(runUntil([&] { return opened == 1 && !drives->loading(); }));
    now += 10s;
    drives->refreshIfStale();
    now += 20s;  // exactly 30 seconds after the start
    drives->refreshIfStale();
    ASSERT_TRUE(settle());
    EXPECT_EQ(opened, 1);
    // The limit has to be passed, not just reached: calls at 10 and 30 seconds start nothing, the
    // one at 31 does.
    now += 1s;
    drives->refreshIfStale();
    ASSERT_TRUE(runUntil([&] { return opened == 2 && !drives->loading(); }));
}

}  // namespace
}  // namespace tarnu::test

namespace tarnu::test {
namespace {

struct TeamMountsTest : ::testing::Test {
    TemporaryFolder folder;
    RecordingMounter mounter{folder.path() / "source"};
    SharedDefaults defaults{folder.path()};
    TeamWorkspace team{.id = "team_7", .name = "Design", .role = Role::member};
    // A drive given this id counts as restricted, so its people have to be loaded before it can be
    // mounted.
    const UUID accessId = *UUID::parse("00000000-0000-4000-8000-00000000aaaa");

    // Each model knows the person as "me", the id that the access states in these tests either
    // list or leave out.
    std::unique_ptr<WorkspaceDrives> model(Role role) {
        auto of = team;
        of.role = role;
        auto drives = std::make_unique<WorkspaceDrives>(mounter, defaults, of, WorkspaceDrives::Opener{});
        drives->setMyID([] { return std::optional<std::string>("me"); });
        return drives;
    }
    // The callback comes for refused mounts as well, so callers can read lastError afterwards. It
    // writes to a local flag, so it has to have run before this returns. A failed ASSERT ends just
    // this helper, not the test that called it.
    void mountAndWait(WorkspaceDrives& drives, const DriveInfo& drive) {
        bool done = false;
        drives.mount(drive, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
};

TEST_F(TeamMountsTest, RecordsCarryTheTeamAndReadOnlyForViewers) {
    auto footage = drive(2, "Footage");
    footage.keyId = drive(7, "Key").id;
    auto drives = model(Role::viewer);
    drives->setList(DriveList({DriveInfo::main("Tarnu"), footage}));
    mountAndWait(*drives, footage);
    mountAndWait(*drives, footage);
    ASSERT_EQ(mounter.connected.size(), 2u);
    // A reference into the recorded list, to be read before the next mount, which may move the
    // entries.
    const auto& record = mounter.connected[0];
    EXPECT_EQ(record.id, TeamRules::driveScopeID("team_7", footage.id));
    EXPECT_EQ(record.name, "Footage (Design)");
    EXPECT_EQ(record.workspaceId, "team_7");
    EXPECT_EQ(record.driveId, footage.id);
    EXPECT_EQ(record.keyDriveId, footage.keyId);
    // For a drive that may be written, the field is left empty instead of holding false, as the
    // member cases further down expect.
    EXPECT_EQ(record.readOnly, true);
    // Mounted twice, remembered once.
    EXPECT_EQ(drives->mountedDrives().size(), 1u);

    // The personal main drive: a bare record, never remembered.
    auto personal = std::make_unique<WorkspaceDrives>(mounter, defaults, std::nullopt, WorkspaceDrives::Opener{});
    mountAndWait(*personal, DriveInfo::main("Tarnu"));
    EXPECT_EQ(mounter.connected.back(), (MountedDrive{.id = DriveInfo::mainId, .name = "Tarnu"}));
    EXPECT_TRUE(personal->mountedDrives().empty());
}

// The checks run in the model, and each error starts with the drive's own name and a colon.
// Nothing may reach the mounter, so its record is still empty at the end.
TEST_F(TeamMountsTest, NamesThatCannotMountAreRefusedBeforeTheMounter) {
    auto drives = model(Role::member);
    auto dots = drive(2, "..."), mine = drive(3, "Footage");
    drives->setList(DriveList({DriveInfo::main("Tarnu"), dots, mine}));
    mountAndWait(*drives, dots);
    EXPECT_EQ(drives->lastError(),
              "...: This drive's name leaves nothing to connect it under. Rename it and try again.");
    // Another team's drive already holds the same volume name.
    mounter.state().setDriveMounts({{drive(9, "other").id, "/drives/Footage (Design)"}});
    mountAndWait(*drives, mine);
    EXPECT_EQ(drives->lastError(),
              "Footage: Another drive is already connected as \u201cFootage (Design)\u201d. Eject it and try again.");
    EXPECT_TRUE(mounter.connected.empty());

    // A private drive whose people aren't read yet waits for its key; one
    // the person isn't on is refused with the drive's own name.
    auto closed = drive(4, "Closed", accessId);
    drives->setList(DriveList({DriveInfo::main("Tarnu"), closed}));
    mountAndWait(*drives, closed);
    EXPECT_EQ(drives->lastError(), "Closed: Its key isn't in place on this computer yet. Try again in a moment.");
    // The same drive now fails for another reason: its people are known and "me" is not among
    // them, so waiting for the key would not help.
    drives->setAccess({{closed.id, restrictedTo({{"you", "you@x.co", DriveRole::editor}})}});
    mountAndWait(*drives, closed);
    EXPECT_EQ(drives->lastError(), "Closed: You're not on this drive.");
    EXPECT_TRUE(mounter.connected.empty());
}

TEST_F(TeamMountsTest, AccessChangesRemountOrEjectMountedDrives) {
    auto shared = drive(2, "Shared"), closed = drive(3, "Closed", accessId);
    auto drives = model(Role::viewer);
    drives->setList(DriveList({DriveInfo::main("Tarnu"), shared, closed}));
    // Listed as an editor, but the team role is viewer, so this drive is mounted read-only like
    // the shared one.
    drives->setAccess({{closed.id, restrictedTo({{"me", "me@x.co", DriveRole::editor}})}});
    mountAndWait(*drives, shared);
    mountAndWait(*drives, closed);
    ASSERT_EQ(mounter.connected.size(), 2u);
    EXPECT_EQ(mounter.connected[0].readOnly, true);

    // A viewer made member: both are mounted again, writable.
    auto member = team;
    member.role = Role::member;
    drives->setTeam(member);
    // Compares the mounts with what the new role allows. Two mounts plus two remounts make the
    // four records awaited below.
    drives->remountChangedDrives();
    ASSERT_TRUE(runUntil([&] { return mounter.connected.size() == 4; }));
    EXPECT_EQ(mounter.connected[2].readOnly, std::nullopt);
    EXPECT_EQ(mounter.connected[3].readOnly, std::nullopt);

    // Taken off the restricted drive: ejected, forgotten and not mounted again.
    drives->setAccess({{closed.id, restrictedTo({{"you", "you@x.co", DriveRole::editor}})}});
    drives->remountChangedDrives();
    ASSERT_TRUE(runUntil([&] { return !drives->isMounted(closed); }));
    // Gives a remount that was wrongly queued after the eject the chance to show up as a fifth
    // record.
    drain();
    EXPECT_EQ(mounter.connected.size(), 4u);
    EXPECT_TRUE(drives->isMounted(shared));
    ASSERT_EQ(drives->mountedDrives().size(), 1u);
    EXPECT_EQ(drives->mountedDrives()[0].id, drives->scopeID(shared));
}

TEST_F(TeamMountsTest, LoginRemountDecidesEachTeamDriveAgain) {
    auto open = drive(2, "Open"), closed = drive(3, "Closed", accessId), gone = drive(4, "Gone");
    // Stores records as if the drives had been mounted earlier. Each round reads the stored array
    // back and adds one, so it grows from one record to three.
    auto remember = [&](Role role) {
        auto drives = model(role);
        for (const auto& d : {open, closed, gone}) {
            auto record = drives->mountedDrive(d);
            // Set against the member's role on purpose: the login remount must work out the access
            // again and not repeat the stored value, which is why `open` is later connected with
            // an empty readOnly.
            record.readOnly = true;
            auto records = drives->mountedDrives();
            records.push_back(record);
            nlohmann::json array = nlohmann::json::array();
            for (const auto& r : records) array.push_back(nlohmann::json::parse(r.encode()));
            defaults.setValue("mountedDrives.team_7", array);
        }
    };
    remember(Role::member);
    auto drives = model(Role::member);
    auto backend = std::make_shared<FakeAccess>();
    backend->states = {{closed.id, restrictedTo({{"you", "you@x.co", DriveRole::editor}})}};
    drives->setAccessBackend(backend);
    // The list read lately no longer holds "Gone" (deleted elsewhere).
    drives->setList(DriveList({DriveInfo::main("Tarnu"), open, closed}));
    // Makes the one remount that is tried fail. The failure is logged with the volume name, and
    // the drive stays remembered for the next login.
    mounter.failure = "Already connecting.";
    bool done = false;
    drives->remountAtLogin([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(backend->calls, 1);
    // Only the drive still open to me is tried, as an editor's.
    ASSERT_EQ(mounter.connected.size(), 1u);
    EXPECT_EQ(mounter.connected[0].id, drives->scopeID(open));
    EXPECT_EQ(mounter.connected[0].readOnly, std::nullopt);
    EXPECT_EQ(mounter.logged, (std::vector<std::string>{"login remount of Open (Design): Already connecting."}));
    // The drive I was taken off is forgotten; the gone one is left alone.
    std::set<UUID> left;
    for (const auto& r : drives->mountedDrives()) left.insert(r.id);
    EXPECT_EQ(left, (std::set<UUID>{drives->scopeID(open), drives->scopeID(gone)}));

    // Without any list yet, a remembered drive stands for itself: read-only
    // for a team viewer.
    mounter.failure.reset();
    // Cleared so that the new count covers just this model's mounts: "Open" and "Gone", the two
    // records left after "Closed" was forgotten.
    mounter.connected.clear();
    auto fresh = model(Role::viewer);
    done = false;
    fresh->remountAtLogin([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    ASSERT_EQ(mounter.connected.size(), 2u);
    EXPECT_EQ(mounter.connected[0].readOnly, true);
}

}  // namespace
}  // namespace tarnu::test
