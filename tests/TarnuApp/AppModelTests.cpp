/*
 * Drives the root AppModel through launches, refreshes, sign-outs and settings, with fakes around
 * it that write each call into one journal. A test prepares the session, defaults and mount tables
 * first, because app.start() builds the model and its first refresh already runs inside the
 * constructor. Work queued for the main thread happens only in drain() or runUntil(), so what is
 * checked straight after start() is the synchronous part. Tests then compare the whole journal, or
 * the part after a mark, since the order of the calls matters as much as their presence. Time
 * moves only when a test advances the harness's clock.
 */
#include <gtest/gtest.h>

#include "AppTest.h"
#include "Tarnu/Mounting/MountLog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Reader/CacheBudget.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/ServiceFixture.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

// A root model with the fake service behind its client.
class AppModelTest : public ::testing::Test {
  protected:
    // The client has to be in place before app.start(). Its callback posts the session-ended
    // notice, which is how a refused renewal reaches the model; a test that wants no service
    // clears app.api again.
    void SetUp() override {
        app.api = service.makeClient(true, [] { TarnuService::postSessionEnded(); });
    }

    void signIn(std::int64_t lifetime = 3600) { service.signIn(lifetime); }
    // Without a setupId only the flag is written, as on a computer that was set up but has no
    // record of the account. The model then takes the signed-in account as the set-up one.
    void onboard(std::optional<std::string> setupId = std::nullopt) {
        SharedDefaults defaults(app.container);
        defaults.setBool("onboarded", true);
        if (setupId) defaults.setData("setupAccount", asBytes(json{{"id", *setupId}}.dump()));
    }
    // The vault's state comes from two things: the file says that a vault exists, and the key in
    // the keychain says that it is open. File and key read as unlocked, the file alone as locked,
    // and a key without the file as none.
    void putVault(bool withKey) {
        writeFileAtomically(app.container / "vault.json", asBytes("{}"), 0600);
        if (withKey) SharedKeychain(app.container).write(Bytes(32, 7), personalKeyAccount);
    }

    // Members are destroyed in reverse order, so the harness and its model go first, while the
    // fake service behind the client is still there.
    ServiceFixture service;
    AppHarness app;
};

// With nobody signed in, the team engine is made only when the refresh comes to its tick. In a
// signed-in launch it is made first, because the identity has to be handed to it. The exact list
// also shows that a fresh computer connects nothing.
TEST_F(AppModelTest, FreshComputerStartsSignedOutWithDefaultSettings) {
    app.api = nullptr;
    AppModel& model = app.start();
    drain();
    EXPECT_EQ(app.journal, (Journal{"mounter.reconcile", "launcher.hide", "uploader.refreshTeamDrives",
                                    "teams.made with service", "teams.tick", "collab.tick", "finderRequests.process",
                                    "proxyOffer.start", "log launch: setup not done, connect at login true, FUSE on"}));
    EXPECT_FALSE(model.onboarded());
    EXPECT_TRUE(model.connectAtLogin());
    EXPECT_EQ(model.stagingLimitGB(), 10);
    EXPECT_EQ(model.launcherShortcut(), AppModel::LauncherShortcut::optionSpace);
    EXPECT_EQ(model.appearance(), AppModel::Appearance::system);
    EXPECT_EQ(model.settingsPane(), AppModel::SettingsPane::general);
    EXPECT_TRUE(model.needsSignIn());
    EXPECT_TRUE(app.mounter->state().locked());
}

TEST_F(AppModelTest, SignedInLaunchConnectsAfterTheStartUp) {
    signIn();
    onboard();
    AppModel& model = app.start();
    // The remount of the team drives is the last step of the connection. Waiting for it to be the
    // newest entry keeps the comparison below from seeing a half-finished launch.
    ASSERT_TRUE(
        runUntil([&] { return !app.journal.empty() && app.journal.back() == "teams.remountTeamDrivesAtLogin"; }));
    // "teams.refresh" is expected twice: once because the account is new to the model, and once
    // within the connection, where the lists must be loaded before the team drives are remounted.
    EXPECT_EQ(
        app.journal,
        (Journal{// the first refresh, inside the initialiser
                 "teams.made with service", "teams.setMe user-1 ada@example.com", "agents.tick", "mounter.reconcile",
                 "uploader.refreshTeamDrives", "teams.tick", "collab.tick", "finderRequests.process",
                 "proxyOffer.start", "log launch: setup done, connect at login true, FUSE on",
                 // then, on the main thread: the new account's team refresh and the connection
                 "teams.refresh", "mounter.connect", "mounter.reconcile", "drives.remountAtLogin", "drives.refresh",
                 "teams.refresh", "teams.remountTeamDrivesAtLogin"}));
    EXPECT_FALSE(model.needsSignIn());
    EXPECT_TRUE(model.fskitEnabled());
    // Set up before the record existed: the signed-in account becomes the set-up account.
    ASSERT_TRUE(model.setupAccount());
    EXPECT_EQ(model.setupAccount()->id, "user-1");
    auto stored = SharedDefaults(app.container).getData("setupAccount");
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::parse(stored->begin(), stored->end()), (json{{"id", "user-1"}, {"email", "ada@example.com"}}));
    // Nothing renews a session that lasts beyond the margin.
    EXPECT_TRUE(service.service.requests("POST", "/v1/auth/refresh").empty());
}

// The terminal asks for the connection again as its vault opens, while the
// launch's own is queued: the second pass starts only once the first has
// remounted the team drives, so neither remounts over lists still loading.
TEST_F(AppModelTest, AConnectionAskedWhileOneRunsFollowsIt) {
    signIn();
    onboard();
    AppModel& model = app.start();
    // start() has only queued its own connection, as the main thread's queue has not run yet, so
    // this request arrives while the first is outstanding. It must be neither dropped nor merged,
    // hence two connects below.
    model.connectAtLaunch();
    auto count = [&](const char* what) { return std::count(app.journal.begin(), app.journal.end(), what); };
    ASSERT_TRUE(runUntil([&] { return count("teams.remountTeamDrivesAtLogin") == 2; }));
    drain();
    EXPECT_EQ(count("mounter.connect"), 2);
    const auto firstRemount = std::find(app.journal.begin(), app.journal.end(), "teams.remountTeamDrivesAtLogin");
    // The search resumes one past the first connect to find the second. Both positions point into
    // the same journal, so comparing them compares the order of the calls.
    const auto secondConnect = std::find(std::find(app.journal.begin(), app.journal.end(), "mounter.connect") + 1,
                                         app.journal.end(), "mounter.connect");
    EXPECT_LT(firstRemount, secondConnect) << ::testing::PrintToString(app.journal);
}

TEST_F(AppModelTest, NoConnectionAtLaunchUnlessEverythingAllowsIt) {
    struct Case {
        const char* name;
        bool onboarded;
        bool connectAtLogin;
        ModuleState module;
        std::vector<std::string> flags;
    };
    // In each case exactly one condition forbids the connection and the others allow it, so a pass
    // shows that this condition alone is enough.
    const Case cases[] = {
        {"not set up", false, true, ModuleState::on, {}},
        {"connect at login off", true, false, ModuleState::on, {}},
        {"module off", true, true, ModuleState::off, {}},
        {"developer launch", true, true, ModuleState::on, {"--anything"}},
    };
    for (const auto& c : cases) {
        // Each case gets its own harness, and with it its own container and journal, so that
        // neither defaults nor entries carry over from the case before.
        AppHarness harness;
        ServiceFixture fixture;
        fixture.signIn();
        harness.api = fixture.makeClient(false);
        harness.system->module = c.module;
        SharedDefaults defaults(harness.container);
        defaults.setBool("onboarded", c.onboarded);
        defaults.setBool("connectAtLogin", c.connectAtLogin);
        harness.start(c.flags);
        // A connection would be queued rather than made inside start(), so a count of 0 means
        // something only after the queue has been emptied.
        drain();
        EXPECT_EQ(std::count(harness.journal.begin(), harness.journal.end(), "mounter.connect"), 0) << c.name;
    }
    // The module's state unreadable still connects.
    app.system->module = ModuleState::unknown;
    signIn();
    onboard();
    app.start();
    ASSERT_TRUE(runUntil([&] { return std::count(app.journal.begin(), app.journal.end(), "mounter.connect") == 1; }));
    EXPECT_EQ(std::count(app.journal.begin(), app.journal.end(),
                         "log launch: setup done, connect at login true, FUSE unknown (settings unreadable)"),
              1);
}

TEST_F(AppModelTest, DisabledModuleStopsTheRemountsButNotTheLists) {
    signIn();
    onboard();
    // An unknown state still lets the launch try to connect, which is needed here: with the module
    // known to be off, the mounter would never be asked and could not report the failure.
    app.system->module = ModuleState::unknown;
    app.prepareMounter = [](FakeMounter& mounter) { mounter.connectFailure = "tarnu file system is disabled"; };
    AppModel& model = app.start();
    // Set to true first, so that the false expected below can only come from the failed
    // connection.
    model.setFskitEnabled(true);
    // The first team refresh belongs to the new account and the second to the connection. Once the
    // second is there the failure has been handled, and the drain gives a wrongly queued remount
    // its chance to show.
    ASSERT_TRUE(runUntil([&] { return std::count(app.journal.begin(), app.journal.end(), "teams.refresh") == 2; }));
    drain();
    EXPECT_FALSE(model.fskitEnabled());
    for (const char* skipped : {"drives.remountAtLogin", "teams.remountTeamDrivesAtLogin"})
        EXPECT_EQ(std::count(app.journal.begin(), app.journal.end(), skipped), 0) << skipped;
    EXPECT_EQ(std::count(app.journal.begin(), app.journal.end(), "drives.refresh"), 1);
}

TEST_F(AppModelTest, DeveloperLaunchNeverRenewsNorTicksAgents) {
    signIn(30);  // expires well within the renewal margin
    app.start({"--some-developer-flag"});
    // Three full intervals let the timer's refreshes run too, so the flag has to hold back renewal
    // and agent ticks on each pass and not just at launch.
    for (int i = 0; i < 3; ++i) {
        app.clock.advance(AppModel::refreshInterval);
        drain();
    }
    EXPECT_TRUE(service.service.requests("POST", "/v1/auth/refresh").empty());
    EXPECT_EQ(std::count(app.journal.begin(), app.journal.end(), "agents.tick"), 0);
    EXPECT_EQ(std::count(app.journal.begin(), app.journal.end(), "teams.made without service"), 1);
    EXPECT_EQ(std::count(app.journal.begin(), app.journal.end(), "proxyOffer.start"), 0);

    // A normal launch renews the same session.
    AppHarness normal;
    // Sharing the client shares the session that is about to expire. The single renewal below
    // proves that one was due all along, and that the developer flag had held it back.
    normal.api = app.api;
    normal.start();
    ASSERT_TRUE(runUntil([&] { return service.service.requests("POST", "/v1/auth/refresh").size() == 1; }));
}

TEST_F(AppModelTest, TimerRefreshesEveryTwoSecondsOfItsClock) {
    app.start();
    drain();
    // A refresh reconciles the mounter once, so these entries count refreshes. That works here
    // because nothing connects: a connection adds a reconcile of its own.
    auto refreshes = [&] { return std::count(app.journal.begin(), app.journal.end(), "mounter.reconcile"); };
    EXPECT_EQ(refreshes(), 1);
    app.clock.advance(1.9);
    drain();
    EXPECT_EQ(refreshes(), 1);
    app.clock.advance(0.1);
    drain();
    EXPECT_EQ(refreshes(), 2);
    // The clock moves one interval at a time, for three separate firings: 2 refreshes so far and 3
    // more make 5.
    for (int i = 0; i < 3; ++i) app.clock.advance(AppModel::refreshInterval);
    drain();
    EXPECT_EQ(refreshes(), 5);
    // Gone with the model: nothing fires afterwards.
    app.model.reset();
    app.clock.advance(10);
    drain();
    EXPECT_EQ(refreshes(), 5);
}

TEST_F(AppModelTest, SettingsReadFromTheSharedDefaults) {
    // Megabytes are divided by 1024, rounded down and kept at 1 or more: 2047 gives 1, 512 would
    // give 0 and becomes 1, and -5 becomes 1 too. A missing value or one that is no number gives
    // the default of 10.
    const std::pair<json, int> staging[] = {{nullptr, 10}, {512, 1},    {1023, 1}, {1024, 1},
                                            {2047, 1},     {10240, 10}, {-5, 1},   {"many", 10}};
    AppModel& model = app.start();
    SharedDefaults defaults(app.container);
    for (const auto& [stored, gigabytes] : staging) {
        // null stands for a key that isn't there at all, so it is removed rather than stored as a
        // null.
        if (stored.is_null())
            defaults.remove("stagingLimitMB");
        else
            defaults.setValue("stagingLimitMB", stored);
        EXPECT_EQ(model.stagingLimitGB(), gigabytes) << stored;
    }
    model.setStagingLimitGB(3);
    EXPECT_EQ(defaults.getInteger("stagingLimitMB"), 3072);

    // A value of the wrong type counts as not set: the text "no" leaves the default of true, and
    // only a real boolean turns the setting off.
    defaults.setString("connectAtLogin", "no");
    EXPECT_TRUE(model.connectAtLogin());
    defaults.setBool("connectAtLogin", false);
    EXPECT_FALSE(model.connectAtLogin());
    defaults.setString("launcherShortcut", "hyperSpace");
    EXPECT_EQ(model.launcherShortcut(), AppModel::LauncherShortcut::optionSpace);
    defaults.setString("launcherShortcut", "shiftOptionSpace");
    EXPECT_EQ(model.launcherShortcut(), AppModel::LauncherShortcut::shiftOptionSpace);
    // Stored names are matched with their case. "Dark" is not "dark", so the appearance falls back
    // to system just as an unknown shortcut falls back to optionSpace.
    defaults.setString("appearance", "Dark");
    EXPECT_EQ(model.appearance(), AppModel::Appearance::system);

    int changes = 0;
    QObject::connect(&model, &AppModel::appearanceChanged, [&] { ++changes; });
    // The second call sets the value already in place and must not signal again, so listeners hear
    // of real changes only.
    model.setAppearance(AppModel::Appearance::dark);
    model.setAppearance(AppModel::Appearance::dark);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(defaults.getString("appearance"), "dark");
}

TEST_F(AppModelTest, SignedOutEjectsEverythingOnce) {
    const UUID first = UUID::random(), second = UUID::random();
    app.prepareMounter = [&](FakeMounter& mounter) {
        // The mounts have to be in the table before start(), because the first refresh decides
        // there whether anything needs ejecting.
        mounter.tableMain = "/media/tarnu/Tarnu";
        mounter.tableDrives = {{first, "/media/tarnu/One"}, {second, "/media/tarnu/Two"}};
    };
    AppModel& model = app.start();
    // The pass has begun by the time start() returns, but its ejects are still to come; that is
    // why the mark below catches all of them.
    EXPECT_TRUE(model.ejecting());
    EXPECT_TRUE(app.mounter->state().locked());
    const std::size_t mark = app.journal.size();
    ASSERT_TRUE(runUntil([&] { return !model.ejecting(); }));
    Journal pass = app.since(mark);
    // Reconciles can fall between the ejects and say nothing about the pass, so they are taken out
    // before the entries are checked by position.
    std::erase(pass, "mounter.reconcile");
    ASSERT_EQ(pass.size(), 4u);
    // The two drives may go in either order, hence the sets. The main volume must come after both,
    // and the log line only when everything is off.
    EXPECT_EQ((std::set<std::string>{pass[0], pass[1]}),
              (std::set<std::string>{"mounter.eject " + first.lowercased(), "mounter.eject " + second.lowercased()}));
    EXPECT_EQ(pass[2], "mounter.eject main");
    EXPECT_EQ(pass[3], "log signed out: ejected every drive");

    // Everything is off: later refreshes keep the lock and start no pass.
    const std::size_t after = app.journal.size();
    app.clock.advance(AppModel::refreshInterval);
    drain();
    // rfind with position 0 looks only at the start of the entry, so npos means that it doesn't
    // begin with "mounter.eject".
    for (const auto& entry : app.since(after)) EXPECT_EQ(entry.rfind("mounter.eject", 0), std::string::npos);
    EXPECT_TRUE(app.mounter->state().locked());
}

TEST_F(AppModelTest, OwnKeysOrTheSetUpAccountNeedNoSignIn) {
    // Own keys stand in for an account: with no session at all, the mounted volume stays and the
    // mounter isn't locked.
    app.ownKeys = true;
    app.prepareMounter = [](FakeMounter& mounter) { mounter.tableMain = "/media/tarnu/Tarnu"; };
    AppModel& model = app.start();
    EXPECT_FALSE(model.needsSignIn());
    EXPECT_FALSE(model.ejecting());
    EXPECT_FALSE(app.mounter->state().locked());

    // Set up with user-1: the same id with another e-mail is the same account.
    struct Case {
        const char* setupId;
        std::optional<std::string> email;
        bool other;
    };
    const Case cases[] = {{"user-1", "new@example.com", false}, {"user-2", "ada@example.com", true}};
    for (const auto& c : cases) {
        AppHarness harness;
        ServiceFixture fixture;
        fixture.store->put(sessionFor("user-1", c.email));
        harness.api = fixture.makeClient(false);
        SharedDefaults defaults(harness.container);
        defaults.setBool("onboarded", true);
        defaults.setData("setupAccount", asBytes(json{{"id", c.setupId}}.dump()));
        // The flag makes this a developer launch, which doesn't connect, so the three values below
        // come from the first refresh alone. Only the id decides: user-1 with a new address
        // passes, while user-2 with the familiar address is locked out.
        AppModel& other = harness.start({"--no-connect"});
        EXPECT_EQ(other.isOtherAccount(), c.other) << c.setupId;
        EXPECT_EQ(other.needsSignIn(), c.other) << c.setupId;
        EXPECT_EQ(harness.mounter->state().locked(), c.other) << c.setupId;
    }
}

TEST_F(AppModelTest, OnlyANewIdentityReachesTheTeamModel) {
    service.store->put(sessionFor("user-1", "ada@example.com"));
    AppModel& model = app.start({"--flags"});
    drain();
    auto count = [&](const std::string& entry, std::size_t from) {
        auto tail = app.since(from);
        return std::count(tail.begin(), tail.end(), entry);
    };
    int accountChanges = 0;
    QObject::connect(&model, &AppModel::accountChanged, [&] { ++accountChanges; });

    // The id and address stay the same and only the used space changes. The model has to signal
    // that to its own listeners, while the team model, which cares about who is signed in, hears
    // nothing.
    auto quota = sessionFor("user-1", "ada@example.com");
    quota.user.usedBytes = 500;
    service.store->put(quota);
    std::size_t mark = app.journal.size();
    model.refresh();
    drain();
    EXPECT_EQ(accountChanges, 1);
    EXPECT_EQ(model.account()->usedBytes, 500);
    EXPECT_EQ(count("teams.refresh", mark), 0);
    for (const auto& entry : app.since(mark)) EXPECT_EQ(entry.rfind("teams.setMe", 0), std::string::npos);

    // Signing out is a change of identity, so the team model is told "none" once. No list is
    // fetched afterwards, as there is nobody to fetch it for.
    service.store->put(std::nullopt);
    mark = app.journal.size();
    model.refresh();
    drain();
    EXPECT_FALSE(model.account());
    EXPECT_EQ(count("teams.setMe none", mark), 1);
    EXPECT_EQ(count("teams.refresh", mark), 0);
}

TEST_F(AppModelTest, ConnectedDrivesReachTheUploaderByTheirRecords) {
    // These six ids name mounted folders, while the three below name team drives and an access.
    // The uploader's tables are keyed by the mounted id, so the two kinds must not be mixed up.
    const UUID personal = UUID::random(), unreadable = UUID::random(), team = UUID::random(), teamless = UUID::random(),
               unknownTeam = UUID::random(), held = UUID::random();
    const UUID teamDrive = UUID::random(), heldDrive = UUID::random(), access = UUID::random();
    const auto source = app.container / "volume";
    auto record = [&](const UUID& id, std::optional<std::string> workspace, std::optional<UUID> drive) {
        MountedDrive{id, "Drive", std::move(workspace), drive}.write(source / "Drives" / id.lowercased() /
                                                                     "drive.json");
    };
    record(personal, std::nullopt, std::nullopt);
    // A record that can't be parsed doesn't lose the drive: it is treated as a personal one, like
    // a record without a workspace. The teamless record, with a workspace but no drive, lands in
    // neither table.
    writeFileAtomically(source / "Drives" / unreadable.lowercased() / "drive.json", asBytes("{"), 0644);
    record(team, "team-a", teamDrive);
    record(teamless, "team-a", std::nullopt);
    record(unknownTeam, "team-z", teamDrive);
    record(held, "team-a", heldDrive);
    app.prepareMounter = [&](FakeMounter& mounter) {
        for (const UUID& id : {personal, unreadable, team, teamless, unknownTeam, held})
            mounter.tableDrives[id] = "/media/tarnu/" + id.lowercased().substr(0, 8);
    };
    // Nobody is signed in here, and without own keys the refresh would lock the mounter and eject
    // the drives under test.
    app.ownKeys = true;
    AppModel& model = app.start({"--flags"});
    auto drives = std::make_unique<FakeDrives>(app.journal, "team-a");
    drives->list = {DriveInfo(teamDrive, "Shared", std::nullopt, {}),
                    DriveInfo(heldDrive, "Private", std::nullopt, {})};
    drives->seen = {{heldDrive, access}};
    drives->pending = {heldDrive};
    // The team's drives can be added only now because app.teams comes into being during start().
    // The refresh below is the first to see them.
    app.teams->workspaces["team-a"] = std::move(drives);
    const std::size_t mark = app.journal.size();
    model.refresh();

    EXPECT_EQ(app.uploader->personal, (Uploader::PersonalMounts{{personal, personal.lowercased().substr(0, 8)},
                                                                {unreadable, unreadable.lowercased().substr(0, 8)}}));
    // The unknown team's drive is still listed as a team mount, so it isn't mistaken for a
    // personal one. It has no entry in teamDrives, since no engine for "team-z" can describe it.
    EXPECT_EQ(app.uploader->team,
              (Uploader::TeamMounts{
                  {team, {"team-a", teamDrive}}, {unknownTeam, {"team-z", teamDrive}}, {held, {"team-a", heldDrive}}}));
    ASSERT_EQ(app.uploader->teamDrives.size(), 2u);
    EXPECT_EQ(app.uploader->teamDrives.at(team).id, teamDrive);
    EXPECT_EQ(app.uploader->teamDrives.at(held).access, access);  // the locally known access
    EXPECT_EQ(app.uploader->held, std::set<UUID>{held});
    auto tail = app.since(mark);
    // Several connected drives belong to team-a, yet its list is asked to refresh once per pass
    // and not once per drive.
    EXPECT_EQ(std::count(tail.begin(), tail.end(), "team-a.refreshIfStale"), 1);
}

TEST_F(AppModelTest, EndedSessionRemovesTheVaultKeyAndSignsOut) {
    putVault(true);
    signIn(30);  // within the renewal margin: the first refresh renews
    {
        // The service answers on another thread, so its state is changed under its mutex. The
        // stored session keeps the former token, and the renewal due at launch will be refused.
        std::lock_guard lock(service.model.mutex);
        service.model.refreshToken = "revoked elsewhere";
    }
    app.prepareMounter = [](FakeMounter& mounter) { mounter.tableMain = "/media/tarnu/Tarnu"; };
    AppModel& model = app.start();
    // Still unlocked at this point, because the refusal arrives only once the main thread's queue
    // runs. The key then goes, the flag records that the account is needed to unlock, and the
    // drives are ejected as after any sign-out.
    EXPECT_EQ(model.vaultState(), VaultState::unlocked);
    ASSERT_TRUE(runUntil([&] { return model.vaultState() == VaultState::locked; }));
    EXPECT_EQ(SharedDefaults(app.container).getBool("vaultNeedsAccountUnlock"), true);
    EXPECT_FALSE(SharedKeychain(app.container).read(personalKeyAccount).data);
    EXPECT_TRUE(model.needsSignIn());
    EXPECT_TRUE(app.mounter->state().locked());
    ASSERT_TRUE(runUntil([&] {
        return std::count(app.journal.begin(), app.journal.end(), "log signed out: ejected every drive") == 1;
    }));
}

TEST_F(AppModelTest, EndedSessionWithoutAVaultChangesNothing) {
    signIn();
    AppModel& model = app.start({"--flags"});
    drain();
    SharedKeychain(app.container).write(Bytes(32, 7), personalKeyAccount);  // no vault.json beside it
    const std::size_t mark = app.journal.size();
    // Posted directly, without a failed renewal. With no vault file there is nothing to lock, so
    // the key stays, the flag isn't set, and not even a refresh shows in the journal.
    TarnuService::postSessionEnded();
    drain();
    EXPECT_EQ(model.vaultState(), VaultState::none);
    EXPECT_FALSE(SharedDefaults(app.container).getBool("vaultNeedsAccountUnlock"));
    EXPECT_TRUE(SharedKeychain(app.container).read(personalKeyAccount).data);
    EXPECT_TRUE(app.since(mark).empty());
}

TEST_F(AppModelTest, CacheIsMeasuredOffTheMainThread) {
    // 5 GiB used, no fixed limit and no override, so the limit has to be worked out by CacheBudget
    // from the two sizes.
    app.system->reading = {5ull << 30, 100ull << 30, std::nullopt, false};
    AppModel& model = app.start();
    EXPECT_EQ(model.cacheLimitBytes(), AppModel::initialCacheLimit);  // until the reading is back
    ASSERT_TRUE(runUntil([&] { return !model.measuringCache(); }));
    EXPECT_EQ(model.cacheUsage(), 5ull << 30);
    EXPECT_EQ(model.cacheLimitBytes(), CacheBudget().normalLimit(100ull << 30, 5ull << 30, 0));
    // Without this check the loop below would pass on an empty list, even if no reading had ever
    // been made.
    ASSERT_FALSE(app.system->readers.empty());
    for (auto reader : app.system->readers) EXPECT_NE(reader, std::this_thread::get_id());
}

TEST_F(AppModelTest, CacheLimitIsWrittenIntoTheMountConfiguration) {
    const auto config = app.container / "volume" / "config.json";
    auto read = [&] {
        std::error_code error;
        auto bytes = readFile(config, error);
        return json::parse(bytes->begin(), bytes->end());
    };
    // No file exists yet, so one is created with an empty list of files. The limit is given in
    // gigabytes and stored in megabytes: 3 × 1024 = 3072.
    app.system->writeCacheLimit(3);
    EXPECT_EQ(read(), (json{{"files", json::array()}, {"cacheLimitMB", 3072}, {"cacheLimitOverride", true}}));

    // The file belongs to others as well, so a new limit must leave the listed files and
    // unfamiliar keys such as "other" as they were.
    writeFileAtomically(config, asBytes(R"({"files":[{"a":1}],"other":"kept","cacheLimitOverride":true})"), 0644);
    app.system->writeCacheLimit(4);
    EXPECT_EQ(read(), (json{{"files", {{{"a", 1}}}}, {"other", "kept"}, {"cacheLimitMB", 4096}}));

    // Valid JSON, but an array can't hold the settings, so it is replaced just as if the file were
    // missing.
    writeFileAtomically(config, asBytes("[1,2]"), 0644);
    app.system->writeCacheLimit(1);
    EXPECT_EQ(read(), (json{{"files", json::array()}, {"cacheLimitMB", 1024}, {"cacheLimitOverride", true}}));

    // The real reading takes the fixed limit from the file.
    AppSystem system(app.container, app.container / "volume");
    // Reads back the last write above, 1 GB, which shows that the reader and the writer agree on
    // the file's place, key names and unit.
    auto reading = system.readCache();
    EXPECT_EQ(reading.cacheLimitMB, 1024);
    EXPECT_TRUE(reading.cacheLimitOverride);
}

}  // namespace
}  // namespace tarnu::test
