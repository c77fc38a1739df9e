#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Vault.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/InMemoryObjectStore.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "support/UnaskedTeamService.h"
#include "support/UnaskedTrustBackend.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills all 32 bytes with one value, so a stored key shows which one it is: the fake service
// passes the key version as the fill, and key(2) can't be taken for key(1).
Bytes key(std::uint8_t fill) { return Bytes(32, fill); }

// The name is derived from the id, "a" becoming "Team a", and the notice texts and folder names
// the tests expect spell it that way. Fields not set here keep their defaults, such as the member
// count and the hand-over.
TeamWorkspace team(std::string id, std::int64_t keyVersion = 1,
                   TeamWorkspace::Role role = TeamWorkspace::Role::member) {
    TeamWorkspace made;
    made.id = id;
    made.name = "Team " + id;
    made.role = role;
    made.keyVersion = keyVersion;
    return made;
}

// A team service that lists what the test sets and opens each team with
// keys derived from its id and version; counts the openings.
class ListingService final : public UnaskedTeamService {
  public:
    // Counts each call, whichever part of the model made it. Tests therefore compare with a count
    // taken just before the step they check, not with a fixed total.
    std::vector<TeamWorkspace> workspaces() override {
        std::lock_guard guard(lock);
        ++listings;
        return teams;
    }
    // A team without seeded people gets an empty list from the map's operator[] and not an error,
    // so tests that don't care about members need no setup.
    std::vector<TeamMember> members(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        return people[of.id];
    }
    std::vector<TeamInvite> invites(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        return invited[of.id];
    }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { return {}; }
    // Goes by the version the service lists now and not by the one in the caller's copy, which may
    // be older. Asked with version 1 while the list says 2, it returns keys 1 and 2 and reports
    // version 2. A team that is no longer listed falls back on the version asked for.
    Workspace open(const TeamWorkspace& asked) override {
        std::lock_guard guard(lock);
        ++opened[asked.id];
        std::int64_t version = asked.keyVersion;
        for (const auto& current : teams)
            if (current.id == asked.id) version = current.keyVersion;
        std::map<std::int64_t, Bytes> keys;
        // Hands out the whole history from version 1 up and not just the newest key, which lets a
        // test check that the items of older versions are written too. The fill is the version, so
        // version 2 has thirty-two bytes of value 2.
        for (std::int64_t v = 1; v <= version; ++v) keys[v] = key(std::uint8_t(v));
        Workspace workspace = Workspace::shared(asked.id, store, keys);
        workspace.keyVersion = version;
        // The same restricted keys go to whichever team is opened. With driveKeys empty, an
        // opening brings no restricted key at all, which the test of the once-a-minute reopening
        // relies on.
        for (const auto& [family, v] : driveKeys)
            workspace.driveVaults[family].emplace(v, Vault(SymmetricKey(key(0x70))));
        return workspace;
    }
    // Gives 0 for a team that was never opened, as operator[] creates the missing count.
    int openings(const std::string& id) {
        std::lock_guard guard(lock);
        return opened[id];
    }
    void setTeams(std::vector<TeamWorkspace> value) {
        std::lock_guard guard(lock);
        teams = std::move(value);
    }
    // Removes the row, so the next listing looks just as it would after a removal by someone else.
    // The model has to tell the two apart from what it did itself.
    void leave(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        std::erase_if(teams, [&](const TeamWorkspace& each) { return each.id == of.id; });
    }

    // Not recursive: a method that holds it must not call another one that takes it. Tests fill
    // people and invited without it only before the model exists; later changes to them take it
    // first.
    std::mutex lock;
    std::vector<TeamWorkspace> teams;                        // guarded by lock
    std::map<std::string, int> opened;                       // guarded by lock
    std::map<std::string, std::vector<TeamMember>> people;   // guarded by lock
    std::map<std::string, std::vector<TeamInvite>> invited;  // guarded by lock
    int listings = 0;                                        // guarded by lock
    // Maps the id under which a restricted key is kept to the key's version. It is read during an
    // opening, so a test sets it before the model starts one.
    std::map<UUID, std::int64_t> driveKeys;
    // Where the opened workspaces keep their drive list.
    std::shared_ptr<ObjectStore> store = std::make_shared<InMemoryObjectStore>();

    // Not asked here.
};

// A trust backend answering the states the test queues (or a failure) and
// recording what the model asked.
class ScriptedTrust final : public UnaskedTrustBackend {
  public:
    using Answer = std::function<TeamTrustState()>;
    // Takes the next answer under the lock but runs it after the lock is released, so an answer
    // that throws or takes its time doesn't hold up the test's own calls. With the queue empty it
    // gives a default state, in which nothing waits.
    TeamTrustState state(const TeamWorkspace& team, std::stop_token) override {
        Answer next;
        {
            std::lock_guard guard(lock);
            asked.push_back(team.id);
            if (!answers.empty()) {
                next = answers.front();
                answers.pop_front();
            }
        }
        return next ? next() : TeamTrustState();
    }
    // Answers the scripted number whatever the model holds in its queue. That lets a test report
    // more files sent than were waiting.
    std::int64_t sendWaiting(const TeamWorkspace&, std::stop_token) override {
        ++sendCalls;
        return sent;
    }
    void bannerShown(const TrustBanner& banner, const TeamWorkspace&) noexcept override {
        std::lock_guard guard(lock);
        shown.push_back(banner);
    }
    RecordsState recordsState(std::stop_token) override {
        ++recordsCalls;
        return records;
    }
    // Answers belong to the order of the calls and not to a team. A test that queues two before a
    // sweep counts on the sweep asking for team a first and b second.
    void queue(Answer answer) {
        std::lock_guard guard(lock);
        answers.push_back(std::move(answer));
    }
    int askedCount() {
        std::lock_guard guard(lock);
        return int(asked.size());
    }

    std::mutex lock;
    std::deque<Answer> answers;      // guarded by lock
    std::vector<std::string> asked;  // guarded by lock
    std::vector<TrustBanner> shown;  // guarded by lock
    // These are atomic and stand outside the lock, so a test can set or compare them directly
    // between two checks.
    std::atomic<std::int64_t> sent{0};
    std::atomic<int> sendCalls{0};
    std::atomic<int> recordsCalls{0};
    std::atomic<RecordsState> records{RecordsState::ok};
};

// The team as a whole waits in each state made here, and `drives` adds that many waiting drives
// with the ids of drive(1), drive(2) and so on. Going from two drives to one therefore changes the
// count of waiting drives while the team-wide wait stays.
TeamTrustState waitingState(std::int64_t queued = 0, int drives = 0) {
    TeamTrustState state;
    state.waiting = TeamError::waitingForCheck("Team");
    state.queued = queued;
    for (int i = 0; i < drives; ++i) {
        state.drives.push_back({drive(i + 1, "D").id, "D", TeamError::waitingForCheck("Team"), {}, {}});
    }
    return state;
}

// The desktop as the notices use it, answering at once on the caller's thread.
class RecordedDesktop final : public DesktopNotifications {
  public:
    void post(DesktopNotification) override {}
    // Keeps each keyed notice in the order it came. Plain notices are dropped and a withdrawal
    // takes nothing out, so the summaries show what was told over the whole test and a repeated
    // notice would raise their number.
    void postKeyed(KeyedNotification notification) override {
        std::lock_guard guard(lock);
        posted.push_back(std::move(notification));
    }
    void withdraw(std::string) override {}
    void setKeyedClickHandler(std::function<void(const KeyedNotification::UserInfo&)>) override {}
    std::vector<std::string> summaries() {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (const auto& notice : posted) out.push_back(notice.summary + " / " + notice.body);
        return out;
    }

    std::mutex lock;
    std::vector<KeyedNotification> posted;  // guarded by lock
};

// One temporary folder holds everything a model leaves on disk. Models made one after another in
// the same test share it, which is how a restart of the application is played.
class TeamsModelTest : public ::testing::Test {
  protected:
    // The folders have to exist before a model is made over them, so they are created here and not
    // in the single tests.
    TeamsModelTest() : mounter(folder.path() / "source") {
        for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder.path() / made);
    }

    // Accepts a null service, which stands for a computer without one. The mounter and the clock
    // belong to the fixture and are used by the model, so the model must not outlive the fixture.
    std::unique_ptr<TeamsModel> make(std::shared_ptr<TeamService> service) {
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.ownDefaults = folder.path() / "own";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        places.desktop = desktop;
        places.arguments = {"/usr/bin/tarnu"};
        auto model = std::make_unique<TeamsModel>(mounter, std::move(service), std::move(places));
        // The lambda reads the fixture's field at each call, so adding to `now` moves the model's
        // time at once, without setting the clock again.
        model->setClock([this] { return now; });
        return model;
    }
    // A separate object over the same container folder. What it reads has gone to the files there,
    // so a key held merely in the model's memory would not satisfy a test.
    SharedKeychain keychain() const {
        return SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
    }
    // Waits for the completion callback, which comes also when there is no service. A failed
    // assertion here leaves just this helper; the test is marked as failed but its next lines
    // still run.
    void refresh(TeamsModel& model) {
        bool done = false;
        model.refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    // Ticks and waits until every opening and check the tick started ended.
    void tickAndSettle(TeamsModel& model) {
        // The wait covers openings, the poll and the listing. It doesn't cover a team's own drive
        // list, so tests that need that one wait for its loading() themselves.
        model.tick();
        drain();
        ASSERT_TRUE(runUntil([&] { return model.opening().empty() && !model.polling() && !model.loading(); }));
        drain();
    }
    // Marks a drive of the team as connected, as the mounter's record says.
    void connect(const TeamWorkspace& of, const DriveInfo& info, TeamsModel& model) {
        // The record is built from the team's own drive list, so the mounter knows the drive by
        // the id the model looks for. The mounter has to answer before connectDrive returns, as
        // `done` is asserted without running the event loop.
        WorkspaceDrives& list = model.drives(of);
        MountedDrive record = list.mountedDrive(info);
        bool done = false;
        mounter.connectDrive(record, [&](std::optional<std::string>) { done = true; });
        ASSERT_TRUE(done);
    }

    // Declared before the mounter, whose constructor needs its path: members are built in the
    // order of declaration and destroyed in the reverse one.
    TemporaryFolder folder;
    RecordingMounter mounter;
    std::shared_ptr<RecordedDesktop> desktop = std::make_shared<RecordedDesktop>();
    // Moves only when a test adds to it. Limits can thus be tested to the second, 300 s against
    // 301 s, without waiting in real time.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000h;
};

// Each call has to come back quietly with nothing started, and the callbacks must still be called,
// or whoever waits for them would hang.
TEST_F(TeamsModelTest, WithoutAServiceNothingMoves) {
    auto model = make(nullptr);
    refresh(*model);
    model->tick();
    model->open("a");
    drain();
    EXPECT_FALSE(model->service());
    EXPECT_FALSE(model->lastPoll());
    EXPECT_FALSE(model->lastKeyCheck());
    EXPECT_TRUE(model->workspaces().empty());
    EXPECT_TRUE(model->opening().empty());
    EXPECT_FALSE(model->serviceVault());
    // Starts as true so that the answer can be seen arriving. `!left` asks whether the optional is
    // empty, so the wait ends on "no answer possible" and would not end on an answer of false.
    std::optional<bool> left = true;
    model->leave(team("a"), [&](std::optional<bool> result) { left = result; });
    ASSERT_TRUE(runUntil([&] { return !left; }));
    EXPECT_EQ(model->lastError(), TeamsModel::noServiceText);
}

// Two teams are listed and one has a connected drive. Team a is opened and its keys are written;
// for team b both the opening and the key item must be missing, since nothing on this computer
// needs its key yet.
TEST_F(TeamsModelTest, FirstTickOpensOnlyATeamWithAConnectedDriveAndWritesItsKeys) {
    auto service = std::make_shared<ListingService>();
    const UUID family = drive(9, "Private").id;
    service->driveKeys[family] = 0;  // a version below 1 is stored as 1
    service->setTeams({team("a", 2), team("b")});
    auto model = make(service);
    refresh(*model);
    ASSERT_EQ(model->workspaces().size(), 2u);
    // No list loaded yet: the connected drive's record names team a.
    connect(model->workspaces()[0], DriveInfo::main("Tarnu"), *model);
    model->drives(model->workspaces()[0]).setList(std::nullopt);

    tickAndSettle(*model);
    EXPECT_EQ(service->openings("a"), 1);
    EXPECT_EQ(service->openings("b"), 0);
    // The opened version is the one the service returned, 2, and both steps of the history are
    // stored under accounts of their own. Keeping only the newest would leave files under key
    // version 1 without their key.
    EXPECT_EQ(model->openedVersion().at("a"), 2);
    EXPECT_EQ(keychain().read(workspaceKeyAccount("a", 1)).data, key(1));
    EXPECT_EQ(keychain().read(workspaceKeyAccount("a", 2)).data, key(2));
    EXPECT_EQ(keychain().read(restrictedKeyAccount("a", family, 1)).data, key(0x70));
    EXPECT_FALSE(keychain().read(workspaceKeyAccount("b", 1)).data);
    EXPECT_TRUE(model->lastPoll());
    EXPECT_TRUE(model->lastKeyCheck());
}

// The opening falls at 0 s. At 300 s the version is already 2 but the limit is not passed, so the
// count stays 1; at 301 s it becomes 2 and the new key is stored. Team b rises in the same way,
// but without a connected drive it stays at 0.
TEST_F(TeamsModelTest, AKeyVersionRiseReopensAfterMoreThanFiveMinutesOnlyWithAConnectedDrive) {
    auto service = std::make_shared<ListingService>();
    service->setTeams({team("a"), team("b")});
    auto model = make(service);
    refresh(*model);
    connect(model->workspaces()[0], DriveInfo::main("Tarnu"), *model);
    tickAndSettle(*model);
    ASSERT_EQ(service->openings("a"), 1);

    service->setTeams({team("a", 2), team("b", 2)});
    now += 300s;
    tickAndSettle(*model);
    EXPECT_EQ(service->openings("a"), 1) << "exactly 300 s is not more than 300 s";
    now += 1s;
    tickAndSettle(*model);
    // Waits for the count as well as for an empty set of openings, since that set is empty before
    // the reopening starts too.
    ASSERT_TRUE(runUntil([&] { return service->openings("a") == 2 && model->opening().empty(); }));
    EXPECT_EQ(model->openedVersion().at("a"), 2);
    EXPECT_EQ(keychain().read(workspaceKeyAccount("a", 2)).data, key(2));
    EXPECT_EQ(service->openings("b"), 0);
}

// The service has no restricted key to give, so the drive still lacks its key after each opening
// and the model keeps having a reason to try again. What is tested is how far apart those tries
// are kept.
TEST_F(TeamsModelTest, AMountedRestrictedDriveLackingItsKeyReopensAtMostOncePerMinute) {
    auto service = std::make_shared<ListingService>();
    service->setTeams({team("a")});
    auto model = make(service);
    model->setMe(TeamsModel::Me{"me", "me@example.com"});
    refresh(*model);
    const TeamWorkspace& a = model->workspaces()[0];
    const UUID access = drive(7, "Access").id;
    DriveInfo restricted = drive(3, "Private", access);
    WorkspaceDrives& list = model->drives(a);
    list.setList(DriveList({DriveInfo::main("Tarnu"), restricted}));
    // The access names the same person id as setMe above, with a role that may open the drive. The
    // missing key is then the one thing between this person and the drive.
    list.setAccess({{restricted.id, restrictedTo({DrivePerson{"me", "me@example.com", DriveRole::editor}})}});
    connect(a, restricted, *model);

    tickAndSettle(*model);  // the first opening brings no key for the access
    ASSERT_EQ(service->openings("a"), 1);
    // The opening at 0 s doesn't count for the minute, so the try at 1 s goes through and sets the
    // stamp. At 61 s exactly 60 s have passed: no try. At 62 s it is 61 s: the third opening and a
    // new stamp. At 92 s only 30 s have passed, and at 123 s it is 61 s again: the fourth.
    std::vector<int> openings;
    // Measured from the last stamp: exactly 60 s is not more than 60 s.
    for (auto step : {1s, 60s, 1s, 30s, 31s}) {
        now += step;
        tickAndSettle(*model);
        openings.push_back(service->openings("a"));
    }
    EXPECT_EQ(openings, (std::vector<int>{2, 2, 3, 3, 4}));
}

TeamMember person(std::string id, TeamWorkspace::Role role) {
    TeamMember made;
    made.email = id + "@example.com";
    made.id = std::move(id);
    made.role = role;
    return made;
}

// Reads the count under the service's lock, as the field asks of those outside the class.
int listings(ListingService& service) {
    std::lock_guard guard(service.lock);
    return service.listings;
}

// What other people change reaches the shown lists at the next poll, not at
// the next full listing minutes later: Bo joins by the link the owner sent
// (the member rows and the invite follow, and the owner is told once), and
// a poll that finds nothing new reads no more than the service's rows.
TEST_F(TeamsModelTest, AJoinByLinkReachesTheOwnersListsAtThePollAndIsToldOnce) {
    auto service = std::make_shared<ListingService>();
    TeamWorkspace a = team("a", 1, TeamWorkspace::Role::owner);
    a.memberCount = 1;
    a.ownerEmail = "me@example.com";
    service->setTeams({a});
    TeamInvite link;
    link.id = "invite-1";
    link.email = "bo@example.com";
    link.kind = InviteKind::link;
    link.state = TeamInvite::State::sent;
    service->people["a"] = {person("me", TeamWorkspace::Role::owner)};
    service->invited["a"] = {link};
    auto model = make(service);
    model->setMe(TeamsModel::Me{"me", "me@example.com"});
    refresh(*model);
    bool loaded = false;
    // Loads the people once before the change, so that the model holds lists that can fall behind.
    // The tick after it takes this state as known, and since one notice is expected in the whole
    // test, it must announce nothing.
    model->loadPeople(model->workspaces()[0], [&] { loaded = true; });
    ASSERT_TRUE(runUntil([&] { return loaded; }));
    tickAndSettle(*model);

    // The row and the people change together, as they would on the service. The row now counts 2
    // members while the shown list has 1, and that difference is what the poll can see without
    // reading the people.
    a.memberCount = 2;
    service->setTeams({a});
    {
        std::lock_guard guard(service->lock);
        service->people["a"].push_back(person("bo", TeamWorkspace::Role::member));
        service->invited["a"].clear();
    }
    const int before = listings(*service);
    now += 31s;
    tickAndSettle(*model);
    ASSERT_TRUE(runUntil([&] { return model->members().at("a").size() == 2; }));
    EXPECT_EQ(model->members().at("a")[1].id, "bo");
    EXPECT_TRUE(model->invites().at("a").empty());
    EXPECT_EQ(model->workspaces()[0].memberCount, 2);
    EXPECT_EQ(listings(*service), before + 2);  // the rows, then the list they said was behind
    EXPECT_EQ(desktop->summaries(), std::vector<std::string>{"bo@example.com joined Team a / They're in as a member."});

    // With nothing changed, this poll costs one listing, taking the count from 2 above `before` to
    // 3. The join stays told once, as the summaries keep everything posted.
    now += 31s;
    tickAndSettle(*model);
    EXPECT_EQ(listings(*service), before + 3);
    EXPECT_EQ(desktop->summaries().size(), 1u);
}

// An owner offer reaches the admin it is made to at the next poll, told once;
// its acceptance has the offering owner's list read again at the poll that
// sees it, which is where the hand-over is finished.
TEST_F(TeamsModelTest, AnOwnerOfferIsSeenAndToldAtThePollAndItsAcceptanceListsAgain) {
    auto service = std::make_shared<ListingService>();
    TeamWorkspace b = team("b", 1, TeamWorkspace::Role::admin);
    b.ownerEmail = "ada@example.com";
    service->setTeams({b});
    auto model = make(service);
    model->setMe(TeamsModel::Me{"me", "me@example.com"});
    refresh(*model);
    tickAndSettle(*model);
    ASSERT_TRUE(desktop->summaries().empty());

    // The offer goes from "ada" to "me", the id given to setMe, which makes this person the one to
    // be told. Its expiry is used again for the second offer below.
    b.handover =
        TeamHandover{"ada", "me", std::chrono::system_clock::time_point(std::chrono::seconds(2'000'000'000)), false};
    service->setTeams({b});
    // Two polls see the same offer. The second must not tell it again, which the single summary
    // expected below proves.
    for (int poll = 0; poll < 2; ++poll) {
        now += 31s;
        tickAndSettle(*model);
    }
    EXPECT_EQ(model->workspaces()[0].handover, b.handover);
    EXPECT_EQ(desktop->summaries(),
              std::vector<std::string>{
                  "ada@example.com wants to make you the owner of Team b / Open Settings to accept or decline."});

    // Now the offering owner: the admin accepts; the next poll lists again.
    b.role = TeamWorkspace::Role::owner;
    // The new value is built completely before it is assigned, so reading the expiry from the old
    // offer on the right side is sound.
    b.handover = TeamHandover{"me", "bo", b.handover->expiresAt, false};
    service->setTeams({b});
    // This poll takes in the offer while it is still open. The acceptance is then the only change
    // left for the next poll, and the two listings counted there are due to it: the rows and the
    // full list.
    now += 31s;
    tickAndSettle(*model);
    b.handover->accepted = true;
    service->setTeams({b});
    const int before = listings(*service);
    now += 31s;
    tickAndSettle(*model);
    EXPECT_EQ(listings(*service), before + 2);
    EXPECT_TRUE(model->workspaces()[0].handover->accepted);
    // Still the one notice from the admin's side: neither one's own offer nor its acceptance is
    // posted on the desktop.
    EXPECT_EQ(desktop->summaries().size(), 1u);
}

// A drive list a screen has shown follows the team at the poll: a drive
// someone else made appears, and a private drive the person was just added
// to opens for them and is told once.
TEST_F(TeamsModelTest, ThePollBringsANewDriveAndAPrivateDriveOpenedToThePerson) {
    auto service = std::make_shared<ListingService>();
    service->setTeams({team("a")});
    service->people["a"] = {person("me", TeamWorkspace::Role::member)};
    // The other person's view of the team, over the same store and with the same key for version 1
    // that the fake service hands out. Without both in common the model could not read the list
    // written here.
    Workspace shared = Workspace::shared("a", service->store, {{1, key(1)}});
    DriveInfo secret = shared.create("Secret", DriveInfo::Date(std::chrono::seconds(5000)));
    secret.access = drive(7, "Access").id;
    // The access is entered in the stored list in a second step, since create takes just a name
    // and a date. The local `secret` gets the same id, so it can be passed to canOpen later.
    shared.updateList([&](DriveList& drives) {
        for (auto& each : drives.drives)
            if (each.id == secret.id) each.access = secret.access;
    });
    auto access = std::make_shared<FakeAccess>();
    access->states = {{secret.id, restrictedTo({DrivePerson{"ada", "ada@example.com", DriveRole::editor}})}};
    auto model = make(service);
    model->setMe(TeamsModel::Me{"me", "me@example.com"});
    // The override and the person are in place before the access backend is made, so the fake
    // answers who may open which drive.
    model->setAccessOverride(access);
    model->makeAccessBackend();
    refresh(*model);
    const TeamWorkspace a = model->workspaces()[0];
    bool done = false;
    model->loadPeople(a, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    WorkspaceDrives& list = model->drives(a);
    done = false;
    list.refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    // The main drive comes first without having been created here, and Secret is second. Only ada
    // is on its access, so this person can see it listed but not open it.
    ASSERT_EQ(list.drives().size(), 2u);
    ASSERT_FALSE(list.canOpen(list.drives()[1]));
    tickAndSettle(*model);
    ASSERT_TRUE(runUntil([&] { return !list.loading(); }));

    // Two changes happen between polls: a new drive open to the whole team, and this person added
    // to Secret. The first just appears in the list, now of 3; the second is the one that gets a
    // notice.
    shared.create("Plans", DriveInfo::Date(std::chrono::seconds(6000)));
    {
        std::lock_guard guard(access->lock);
        access->states = {{secret.id, restrictedTo({DrivePerson{"ada", "ada@example.com", DriveRole::editor},
                                                    DrivePerson{"me", "me@example.com", DriveRole::editor}})}};
    }
    now += 31s;
    tickAndSettle(*model);
    ASSERT_TRUE(runUntil([&] { return list.drives().size() == 3 && !list.loading(); }));
    EXPECT_TRUE(list.canOpen(secret));
    EXPECT_EQ(
        desktop->summaries(),
        std::vector<std::string>{"You're on Secret / Secret in Team a is open to you now. Open it from Tarnu's menu."});

    now += 31s;
    tickAndSettle(*model);
    ASSERT_TRUE(runUntil([&] { return !list.loading(); }));
    EXPECT_EQ(desktop->summaries().size(), 1u);
}

// ---- Trust checks ---------------------------------------------------------------

class TeamsTrustTest : public TeamsModelTest {
  protected:
    // The trust override is set before the first listing. No team has been checked when a test
    // begins, so the first sweep finds both of them due.
    void SetUp() override {
        service = std::make_shared<ListingService>();
        service->setTeams({team("a"), team("b")});
        model = make(service);
        model->setTrustOverride(trust);
        refresh(*model);
    }
    // Asks through the due rule, so a team whose last check is too recent is passed over. The
    // callback comes even when no team was due.
    void sweep() {
        bool done = false;
        model->checkTrustIfDue([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        drain();
    }
    // Asks for one team directly, whatever the time since its last check. Tests use it to lead a
    // team through states without moving the clock.
    void check(const TeamWorkspace& which) {
        bool done = false;
        model->checkTrust(which, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        drain();
    }

    std::shared_ptr<ListingService> service;
    std::shared_ptr<ScriptedTrust> trust = std::make_shared<ScriptedTrust>();
    std::unique_ptr<TeamsModel> model;
};

TEST_F(TeamsTrustTest, ChecksAreDueStrictlyAfterThirtyOrThreeHundredSeconds) {
    // Team a waits (a status line), team b shows nothing.
    trust->queue([] { return waitingState(); });
    trust->queue([] { return TeamTrustState(); });
    sweep();
    ASSERT_EQ(trust->askedCount(), 2) << "never checked: due at once";
    // Counted from the first sweep: at 30 s nobody is due; at 31 s a is. At 300 s a is due again
    // after 269 s, while b has reached exactly 300 s and is not. At 301 s b is due and a, asked
    // one second before, is not.
    struct Step {
        std::chrono::seconds after;
        int asked;
    };
    // a: again after more than 30 s; b: after more than 300 s.
    for (auto [after, asked] : {Step{30s, 2}, Step{1s, 3}, Step{269s, 4}, Step{1s, 5}}) {
        // One answer is queued in each round, even in the round where nobody asks. Leftovers do no
        // harm, as these answers are all alike.
        trust->queue([] { return waitingState(); });
        now += after;
        sweep();
        EXPECT_EQ(trust->askedCount(), asked) << after.count();
        if (trust->askedCount() == 5) {
            EXPECT_EQ(trust->asked.back(), "b");
        }
    }
}

// The state is read at 0 s with 2 files queued, and the check at 10 s throws. The stamp moves to
// 10 s, the 2 files stay shown and no error is raised. At 40 s a is exactly 30 s past that stamp
// and not due; had the failure not been stamped, it would be asked again here.
TEST_F(TeamsTrustTest, AFailedStateStillStampsAndKeepsTheOldState) {
    const TeamWorkspace a = model->workspaces()[0];
    trust->queue([] { return waitingState(2); });
    check(a);
    trust->queue([]() -> TeamTrustState { throw TeamError::serviceTrouble("Team a"); });
    now += 10s;
    check(a);
    EXPECT_EQ(model->lastTrustCheck().at("a"), now);
    EXPECT_EQ(model->trust().at("a").queued, 2);
    EXPECT_FALSE(model->lastError());
    trust->queue([] { return waitingState(); });
    now += 30s;
    sweep();  // a not due yet (30 s exactly); b never checked
    EXPECT_EQ(trust->asked.back(), "b");
    EXPECT_EQ(trust->askedCount(), 3);
}

// A team opened while some of its drives waited lacks those drives, so it is opened again once
// fewer of them wait. The number of openings of a goes 1, 1, 1, then 2 when the waiting drives
// fall from 2 to 1, and 3 when the wait of the whole team ends.
TEST_F(TeamsTrustTest, ALiftedWaitReopensOnlyATeamOpenedBefore) {
    const TeamWorkspace a = model->workspaces()[0];
    const TeamWorkspace b = model->workspaces()[1];
    model->open("a");
    ASSERT_TRUE(runUntil([&] { return model->openedVersion().count("a") == 1 && model->opening().empty(); }));
    ASSERT_EQ(service->openings("a"), 1);

    // The first state never reopens, even with nothing waiting.
    trust->queue([] { return TeamTrustState(); });
    check(a);
    EXPECT_EQ(service->openings("a"), 1);
    // The same number of waiting drives reopens nothing; fewer does.
    trust->queue([] { return waitingState(0, 2); });
    check(a);
    trust->queue([] { return waitingState(0, 2); });
    check(a);
    EXPECT_EQ(service->openings("a"), 1);
    trust->queue([] { return waitingState(0, 1); });
    check(a);
    ASSERT_TRUE(runUntil([&] { return service->openings("a") == 2 && model->opening().empty(); }));
    // The team-wide wait lifted.
    trust->queue([] { return TeamTrustState(); });
    check(a);
    ASSERT_TRUE(runUntil([&] { return service->openings("a") == 3 && model->opening().empty(); }));

    // b was never opened here: the lifted wait opens nothing.
    trust->queue([] { return waitingState(); });
    check(b);
    trust->queue([] { return TeamTrustState(); });
    check(b);
    drain();
    EXPECT_EQ(service->openings("b"), 0);
}

TEST_F(TeamsTrustTest, HeldUploadsGoOnlyWhileWritingIsAllowedAndQueuedIsLowered) {
    const TeamWorkspace a = model->workspaces()[0];
    // Set before the first check although that check must not send: if it did, the count of calls
    // would show it and the 3 queued files would drop to 0.
    trust->sent = 5;
    trust->queue([] { return waitingState(3); });
    check(a);
    EXPECT_EQ(trust->sendCalls, 0);
    EXPECT_EQ(model->trust().at("a").queued, 3);

    // A state with no wait for the team, so writing is allowed and the held files go out within
    // the check.
    TeamTrustState free;
    free.queued = 3;
    trust->queue([free] { return free; });
    check(a);
    EXPECT_EQ(trust->sendCalls, 1);
    EXPECT_EQ(model->trust().at("a").queued, 0) << "5 sent of 3: never below 0";

    // A partial send: 4 queued less 1 sent leaves 3. The hook then adds the 2 files that the
    // uploads of the team's drives hold, which makes 5 waiting files.
    trust->sent = 1;
    free.queued = 4;
    trust->queue([free] { return free; });
    check(a);
    EXPECT_EQ(model->trust().at("a").queued, 3);
    model->heldUploads = [](const std::string&) { return 2; };
    EXPECT_EQ(model->waitingFiles(a), 5);
}

// For this one error the model asks for the state of the records and doesn't treat the check as
// merely failed. The team gets no trust entry, since no state was ever read for it.
TEST_F(TeamsTrustTest, MissingRecordsReloadTheRecordsInsteadOfTheState) {
    const TeamWorkspace a = model->workspaces()[0];
    // Taken as a starting point, so calls made during setup don't count.
    const int before = trust->recordsCalls;
    trust->records = RecordsState::missing;
    trust->queue([]() -> TeamTrustState { throw TeamError::recordsMissing(); });
    int told = 0;
    QObject::connect(model.get(), &TeamsModel::recordsChanged, [&] { ++told; });
    check(a);
    EXPECT_EQ(trust->recordsCalls, before + 1);
    EXPECT_EQ(model->records(), RecordsState::missing);
    EXPECT_EQ(model->trust().count("a"), 0u);
    // The same answer again tells nobody.
    bool done = false;
    // Reads the records again with the same result. The signal tells of a change and not of a
    // reading, so `told` stays at 1.
    model->loadRecords([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(told, 1);
}

// The two states differ just in the banner's show flag, so the single recorded banner must be due
// to that flag. The one with false comes first; if it were announced, the size below would be 2.
TEST_F(TeamsTrustTest, OnlyABannerToBeShownIsAnnouncedAndRecorded) {
    const TeamWorkspace a = model->workspaces()[0];
    for (bool show : {false, true}) {
        TeamTrustState state;
        state.fork.banner = TrustBanner{TrustBanner::Kind::historiesDiffer, "Histories differ", "s1", show};
        trust->queue([state] { return state; });
        check(a);
    }
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard guard(trust->lock);
        return !trust->shown.empty();
    }));
    // The guard inside the waiting lambda is gone when the lambda returns, so the lock can be
    // taken again here for reading the list.
    std::lock_guard guard(trust->lock);
    ASSERT_EQ(trust->shown.size(), 1u);
    EXPECT_TRUE(trust->shown[0].show);
}

// ---- Smaller rules -----------------------------------------------------------------

TEST_F(TeamsModelTest, TheLocalTracesReadTheSharedDefaults) {
    // `any` says whether the defaults show that some team was used here, `ofA` whether they show
    // team a in particular. "driveList.b" is thus a trace of a team but not of a, and "driveList"
    // without a team id is no trace. A value of the wrong type, such as text for waitingJoins,
    // counts as none.
    struct Case {
        std::string key;
        nlohmann::json value;
        bool any;
        bool ofA;
    };
    const std::vector<Case> cases = {
        {"", nullptr, false, false},
        {"notifiedApprovals", nlohmann::json::array({"x"}), true, false},
        {"driveList.a", "x", true, true},
        {"driveList.b", "x", true, false},
        {"unreferencedObjects.a.d.1234", "x", true, false},
        {"waitingJoins", "not a list", false, false},
        {"waitingJoins", nlohmann::json::array({{{"link", {{"id", "x"}}}}}), true, false},
        {"selectedWorkspace", "a", true, true},
        {"driveList", "x", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets defaults of its own, so a key written for one can't answer for the next.
        const fs::path place = folder.path() / ("traces" + std::to_string(n++));
        fs::create_directories(place);
        SharedDefaults defaults(place);
        if (!c.key.empty()) defaults.setValue(c.key, c.value);
        EXPECT_EQ(TeamsModel::localTeamsTrace(defaults), c.any) << c.key;
        EXPECT_EQ(TeamsModel::localTeamTrace(defaults, "a"), c.ofA) << c.key;
    }
}

TEST_F(TeamsModelTest, MessagesAndTheVaultKeyRule) {
    EXPECT_EQ(TeamsModel::message(TeamError::noKey("Design")),
              "Tarnu couldn't open Design safely: its key isn't one this computer can confirm. Your files aren't "
              "changed. Try again later, and tell the team's owner if it keeps happening.");
    EXPECT_EQ(TeamsModel::message(TeamsModel::TeamsError()), TeamsModel::noServiceText);

    // Only a 32-byte item is a vault key: no service is made from another.
    TeamsModel::ServiceMaterials materials;
    // The store is null, which makes no difference here: no personal key has been written at this
    // point, and without one no service is made.
    materials.makeStore = [] { return std::shared_ptr<ObjectStore>(); };
    materials.keychain = keychain();
    EXPECT_FALSE(TeamsModel::makeService(materials));
    // One byte short: the item exists and can be read, but it is turned down for its length. The
    // write after it replaces the item with one of 32 bytes, and the id must equal that of a vault
    // made from the same bytes.
    keychain().write(Bytes(31, 1), personalKeyAccount);
    EXPECT_FALSE(TeamsModel::storedVaultKeyID(keychain()));
    keychain().write(Bytes(32, 1), personalKeyAccount);
    EXPECT_EQ(TeamsModel::storedVaultKeyID(keychain()), Vault(SymmetricKey(Bytes(32, 1))).keyID());
}

// The launch's remount asks for the list while the first refresh of the
// signed-in person still loads it: it goes on only with the teams loaded.
TEST_F(TeamsModelTest, ARefreshAskedWhileOneLoadsCompletesWithItsList) {
    auto service = std::make_shared<ListingService>();
    service->setTeams({team("a"), team("b")});
    auto model = make(service);
    // The second refresh is asked before the event loop has run, so the first one is still
    // loading. Completing it at once would record 0 teams, giving {0, 2}.
    std::vector<std::size_t> seen;
    model->refresh([&] { seen.push_back(model->workspaces().size()); });
    model->refresh([&] { seen.push_back(model->workspaces().size()); });
    ASSERT_TRUE(runUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::size_t>{2, 2}));
    EXPECT_FALSE(model->loading());
}

// A drive of the team holding a file closed but not uploaded (`draft`, in
// a folder) and one uploaded (`stored`), as the volume leaves them.
UUID writeDriveWithUnstoredFile(TeamsModel& model, const TeamWorkspace& of) {
    // DriveScope gets an id and no folder, so the callers set TARNU_CONTAINER before they come
    // here. The returned id is the one under which the mounter holds the drive.
    WorkspaceDrives& list = model.drives(of);
    const UUID scope = list.scopeID(DriveInfo::main("Tarnu"));
    const DriveScope drive{scope};
    const auto now = std::chrono::system_clock::now();
    auto folder = DriveEntry::newFolder(UUID::random(), "Plans", std::nullopt, now);
    auto draft = DriveEntry::newFile(UUID::random(), "draft.txt", folder.fileId, now);
    // The state decides what is rescued later: `draft` is pending and has its bytes in the staging
    // file, while `stored` is uploaded and gets none. The draft has the folder as its parent, so
    // the copy must end up below "Plans".
    draft.state = DriveEntry::State::pending;
    auto stored = DriveEntry::newFile(UUID::random(), "stored.txt", std::nullopt, now);
    stored.state = DriveEntry::State::uploaded;
    // The folders have to be there before the catalogue and the staging file are written into
    // them.
    drive.makeFolders();
    DriveCatalog{{folder, draft, stored}}.save(drive);
    std::ofstream(*drive.stagingFile(draft.fileId)) << "not sent yet";
    return scope;
}

// A file that can't be opened gives an empty string, so a missing copy shows up as a failed
// comparison with the expected text.
std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service stops listing a team the person had (they were removed): the
// poll learns it, a drive held open keeps it until it lets go, then the
// drive is ejected, its file that never reached the store is copied into
// the person's own drive, and the team is forgotten here.
TEST_F(TeamsModelTest, ARemovalIsLearntAtThePollAndTheFilesNotStoredAreKept) {
    ScopedEnvironment container("TARNU_CONTAINER", (folder.path() / "container").string());
    auto service = std::make_shared<ListingService>();
    service->setTeams({team("a")});
    auto model = make(service);
    model->setMe(TeamsModel::Me{"me", "me@example.com"});
    std::vector<std::string> said;
    model->onDeparted = [&](const std::string& sentence) { said.push_back(sentence); };
    refresh(*model);
    // A copy and not a reference, since the model's list of teams is emptied in the course of the
    // test.
    const TeamWorkspace a = model->workspaces().at(0);
    const UUID scope = writeDriveWithUnstoredFile(*model, a);
    connect(a, DriveInfo::main("Tarnu"), *model);
    fs::create_directories(folder.path() / "own" / "From Team a");  // taken: the copy goes beside it
    // Tells the model where the person's own drive is mounted, which is where the rescued files
    // go.
    mounter.state().setMountedAt(folder.path() / "own");
    tickAndSettle(*model);

    service->setTeams({});
    // Makes the mounter refuse to let this drive go, as it would with a file open on it. The model
    // then has to ask the person, leave the drive mounted and copy nothing yet.
    mounter.held.insert(scope);
    now += 31s;
    tickAndSettle(*model);
    ASSERT_TRUE(runUntil([&] { return !said.empty(); }));
    EXPECT_EQ(said.back(),
              "You're no longer a member of Team a. Close the files open on its drives so that Tarnu can eject them "
              "and keep what wasn't stored in your own drive.");
    EXPECT_TRUE(mounter.isMounted(scope));
    EXPECT_FALSE(fs::exists(folder.path() / "own" / "From Team a 2"));

    // With the drive released, the next poll finishes what the last one could not. One file is
    // counted out of three catalogue entries: the folder is no file and `stored` already reached
    // the store.
    mounter.held.clear();
    now += 31s;
    tickAndSettle(*model);
    ASSERT_TRUE(runUntil([&] { return said.size() == 2; }));
    EXPECT_EQ(said.back(),
              "You're no longer a member of Team a, so Tarnu ejected its drives. 1 file written there and not stored "
              "is kept in your own drive, in the folder \u201cFrom Team a 2\u201d.");
    EXPECT_EQ(model->lastError(), said.back());
    EXPECT_FALSE(mounter.isMounted(scope));
    EXPECT_EQ(readAll(folder.path() / "own" / "From Team a 2" / "Plans" / "draft.txt"), "not sent yet");
    EXPECT_FALSE(fs::exists(folder.path() / "own" / "From Team a 2" / "stored.txt"));
    EXPECT_TRUE(model->workspaces().empty());
    EXPECT_FALSE(model->teamDrives().count("a"));

    // Said once: later polls find nothing more to do.
    now += 31s;
    tickAndSettle(*model);
    drain();
    EXPECT_EQ(said.size(), 2u);
}

// Leaving from this computer ejects the drives first: what was written there
// and not stored is kept all the same, and the leave is not taken for a
// removal afterwards.
TEST_F(TeamsModelTest, LeavingKeepsTheFilesNotStoredAndIsNotTakenForARemoval) {
    ScopedEnvironment container("TARNU_CONTAINER", (folder.path() / "container").string());
    auto service = std::make_shared<ListingService>();
    service->setTeams({team("a")});
    auto model = make(service);
    model->setMe(TeamsModel::Me{"me", "me@example.com"});
    std::vector<std::string> said;
    model->onDeparted = [&](const std::string& sentence) { said.push_back(sentence); };
    refresh(*model);
    const TeamWorkspace a = model->workspaces().at(0);
    writeDriveWithUnstoredFile(*model, a);
    connect(a, DriveInfo::main("Tarnu"), *model);
    fs::create_directories(folder.path() / "own");
    mounter.state().setMountedAt(folder.path() / "own");

    // Two levels: the outer one says whether the callback came, the inner one is its answer, which
    // may itself be empty. With a single optional an empty answer would look like none yet.
    std::optional<std::optional<bool>> left;
    model->leave(a, [&](std::optional<bool> answer) { left = answer; });
    ASSERT_TRUE(runUntil([&] { return left.has_value(); }));
    EXPECT_EQ(*left, true);
    EXPECT_EQ(said, std::vector<std::string>{"You left Team a. 1 file written there and not stored is kept in your "
                                             "own drive, in the folder \u201cFrom Team a\u201d."});
    EXPECT_EQ(readAll(folder.path() / "own" / "From Team a" / "Plans" / "draft.txt"), "not sent yet");
    // The fake's leave took the team off its list, so this poll finds it gone just as after a
    // removal. The count staying at 1 shows that the model had already dropped it.
    now += 31s;
    tickAndSettle(*model);
    EXPECT_EQ(said.size(), 1u);
}

// Learnt at a later start: the list no longer names a team this computer
// remembers for the person; what its drive kept is copied all the same. A
// list read for someone else says nothing of the person's teams.
TEST_F(TeamsModelTest, ARemovalLearntAtAStartKeepsTheFilesOnlyForThePersonWhoHadTheTeam) {
    ScopedEnvironment container("TARNU_CONTAINER", (folder.path() / "container").string());
    auto service = std::make_shared<ListingService>();
    service->setTeams({team("a")});
    {
        // This model ends with the block, so what it knew survives only in the fixture's folders,
        // from which the next models start.
        auto before = make(service);
        before->setMe(TeamsModel::Me{"me", "me@example.com"});
        refresh(*before);
        const TeamWorkspace a = before->workspaces().at(0);
        writeDriveWithUnstoredFile(*before, a);
        connect(a, DriveInfo::main("Tarnu"), *before);
    }
    // Restarted: nothing is mounted any more.
    mounter.state().setDriveMounts({});
    service->setTeams({});
    mounter.state().setMountedAt(folder.path() / "own");
    fs::create_directories(folder.path() / "own");
    std::vector<std::string> said;
    // The other person comes first on purpose of the order: their empty list must neither rescue
    // anything nor use up what is remembered for "me". Both have the same address here, so the id
    // alone tells them apart.
    for (const char* who : {"someone else", "me"}) {
        auto model = make(service);
        model->setMe(TeamsModel::Me{who, "x@example.com"});
        model->onDeparted = [&](const std::string& sentence) { said.push_back(sentence); };
        refresh(*model);
        // For the other person the condition holds at once, and the drain after it gives a wrong
        // announcement the chance to appear. For "me" it waits for the sentence.
        ASSERT_TRUE(runUntil([&] { return std::string(who) != "me" || !said.empty(); }));
        drain();
        if (std::string(who) != "me") EXPECT_TRUE(said.empty());
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(readAll(folder.path() / "own" / "From Team a" / "Plans" / "draft.txt"), "not sent yet");
}

TEST_F(TeamsModelTest, ARefreshWithoutTheSelectedTeamClearsTheSelection) {
    auto service = std::make_shared<ListingService>();
    service->setTeams({team("a")});
    auto model = make(service);
    // Chosen before the first listing, when the model can't yet know whether such a team exists.
    // The refresh brings a list without it, and the selection must not go on naming a team that
    // can't be shown.
    model->setSelectedWorkspace("gone");
    refresh(*model);
    EXPECT_FALSE(model->selectedWorkspace());
    model->setSelectedTeam(model->workspaces()[0]);
    EXPECT_EQ(model->selectedTeam(), model->workspaces()[0]);
}

}  // namespace
}  // namespace tarnu::test
