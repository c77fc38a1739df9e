/*
 * Checks a sweeper that deletes stored objects nothing refers to any more. note() puts candidate
 * ids on a list for their key space; a first sweep drops the ids that a drive's catalogue keeps,
 * and a later one deletes those still free. Starting state goes straight into `memory`, while the
 * sweeper works through `store`, which wraps it and records calls, so deletes() shows the
 * sweeper's own requests. Clock and sync state reach the sweeper through hooks, so a test steers
 * it by changing `now` and `syncing`. Personal sweeps also need synced() first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveLabels.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Uploads/UnreferencedObjects.h"
#include "TarnuCore/ObjectStore/R2Error.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Date = std::chrono::system_clock::time_point;

// Gives the same id for the same number, so tests can compare ids by value. `n` is cut to one
// byte: u(256) would equal u(0), so numbers must stay between 0 and 255. Byte 6 is the version 4
// mark of a UUID.
UUID u(int n) {
    UUID id;
    id.bytes[15] = std::uint8_t(n);
    id.bytes[6] = 0x40;
    return id;
}

// Item ids start above 200 to stay clear of the content and drive ids the tests pick: item 3 gets
// u(203). Past 55 the sum would wrap in u()'s single byte. `scope` is the key space in which the
// item keeps its content.
SyncItem item(int n, const UUID& content, KeyScope scope = KeyScope::team) {
    SyncItem result;
    result.id = u(200 + n);
    result.name = "f" + std::to_string(n);
    result.contentId = content;
    result.keyScope = scope;
    return result;
}

DriveEntry local(const UUID& content, DriveEntry::State state, std::vector<UUID> replaced = {}) {
    auto entry = DriveEntry::newFile(UUID::random(), "file", std::nullopt, Date(1'800'000'000s));
    entry.state = state;
    entry.contentId = content;
    if (!replaced.empty()) entry.replacedContentIds = std::move(replaced);
    return entry;
}

// Member order matters: `store` wraps `memory`, `personal` uses `store` and `vault`, and `sweeper`
// needs the container's path. The sweeper is built before SetUp() runs, so it gets that path
// directly and not through TARNU_CONTAINER.
class UnreferencedObjectsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
        DriveScope::main.makeFolders();
    }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    // The hooks capture `this` and read the members when called, so a change to `now` or `syncing`
    // reaches a sweeper that is already built.
    UnreferencedObjects::Hooks hooks() {
        UnreferencedObjects::Hooks h;
        h.log = [this](const std::string& line) { log.push_back(line); };
        h.anySyncing = [this] { return syncing; };
        h.teamSyncing = [this](const std::string&) { return syncing; };
        h.now = [this] { return now; };
        return h;
    }

    // This computer has completed a sync of its main drive.
    void synced() { writeFileAtomically(*DriveScope::main.syncBaseURL(), SyncManifest{}.encode(), 0600); }
    // Seals with `sealer` rather than the workspace's own key, so that a test can store a
    // catalogue the sweeper fails to open. Of items with equal ids the last wins.
    void putCatalogue(const Workspace& workspace, const DriveInfo& drive, std::vector<SyncItem> items,
                      const Vault& sealer) {
        SyncManifest catalogue;
        for (auto& each : items) catalogue.items[each.id] = each;
        memory->putObject(workspace.manifestKey(drive.id), catalogue.seal(sealer));
    }
    void putList(const Workspace& workspace, std::vector<DriveInfo> drives) {
        drives.insert(drives.begin(), DriveInfo::main("Tarnu"));
        memory->putObject(workspace.listKey(), workspace.sealList(DriveList(drives)));
    }
    void putObjects(const std::string& prefix, std::initializer_list<UUID> ids) {
        for (const auto& id : ids) memory->putObject(prefix + id.lowercased(), Bytes(10, 1));
    }
    bool exists(const std::string& key) const { return memory->contents(key).has_value(); }
    // Lists requests, not successes: a refused delete is in calls() too. Deletes of manifest.enc
    // are left out, since they remove a catalogue and not content. The 7 is the length of "delete
    // ".
    std::vector<std::string> deletes() const {
        std::vector<std::string> found;
        for (const auto& call : store->calls())
            if (call.starts_with("delete ") && !call.ends_with("manifest.enc")) found.push_back(call.substr(7));
        return found;
    }
    DriveInfo drive(int n) const { return DriveInfo(u(n), "d" + std::to_string(n), std::nullopt, now - 86400s); }

    test::TemporaryFolder container;
    std::shared_ptr<test::InMemoryObjectStore> memory = std::make_shared<test::InMemoryObjectStore>();
    std::shared_ptr<test::FaultyObjectStore> store = std::make_shared<test::FaultyObjectStore>(memory);
    Vault vault{SymmetricKey(Bytes(32, 4))};
    Workspace personal{store, vault};
    Date now = Date(1'800'000'000s);
    bool syncing = false;
    std::vector<std::string> log;
    UnreferencedObjects sweeper{container.path(), hooks()};
};

TEST_F(UnreferencedObjectsTest, TheSecondSweepDeletesWhatNothingKeepsOrUses) {
    // orphan: free; kept: in the main drive; forkKept: in another drive;
    // used: a pending local file; gone: content of a local file being
    // deleted (free), whose older content `replaced` is still used;
    // purged: only in a drive deleted 31 days ago.
    const UUID orphan = u(1), kept = u(2), forkKept = u(3), used = u(4), gone = u(5), replaced = u(6), purged = u(7);
    DriveInfo fork = drive(20), expired = drive(21);
    // Old enough for the first sweep to purge the drive. `purged` is left out of note() below, so
    // it can reach the list through that purge alone.
    expired.deleted = now - 31 * 86400s;
    putList(personal, {fork, expired});
    putCatalogue(personal, DriveInfo::main("Tarnu"), {item(1, kept)}, vault);
    putCatalogue(personal, fork, {item(2, forkKept)}, vault);
    putCatalogue(personal, expired, {item(3, purged)}, vault);
    putObjects("v/", {orphan, kept, forkKept, used, gone, replaced, purged});
    DriveCatalog{{local(used, DriveEntry::State::pending), local(gone, DriveEntry::State::deleting, {replaced})}}.save(
        DriveScope::main);
    DriveLabels{{{orphan.lowercased(), {{"cat"}, {}}}, {kept.lowercased(), {{"dog"}, {}}}}}.save();
    sweeper.note({orphan, kept, forkKept, used, gone, replaced}, personal.id, std::nullopt);
    synced();

    // The first sweep may purge and mark, but not delete. Of the six noted ids two are kept by
    // catalogues and drop out, and the purged drive's one joins, which leaves five.
    sweeper.sweepPersonal(store, vault);
    EXPECT_TRUE(deletes().empty());
    EXPECT_EQ(personal.list().drives.size(), 2u) << "the expired drive is purged";
    // Kept ids are forgotten; the purged drive's content joined the list.
    EXPECT_EQ(sweeper.loadPersonal(), (std::set<UUID>{orphan, used, gone, replaced, purged}));

    now += 60s;
    sweeper.sweepPersonal(store, vault);
    // Three of the five are free; local entries still hold `used` and `replaced`. Sorting both
    // sides keeps the order of the deletes out of the check.
    std::vector<std::string> expected{"v/" + orphan.lowercased(), "v/" + gone.lowercased(), "v/" + purged.lowercased()};
    auto found = deletes();
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(log, std::vector<std::string>{"deleted 3 object(s) no drive, version or deleted file keeps"});
    EXPECT_EQ(sweeper.loadPersonal(), (std::set<UUID>{used, replaced}));
    EXPECT_TRUE(exists("v/" + kept.lowercased()));
    EXPECT_TRUE(exists("v/" + used.lowercased()));
    // The deleted content's labels go with it.
    EXPECT_EQ(DriveLabels::load().entries.size(), 1u);
}

TEST_F(UnreferencedObjectsTest, NoSweepBeforeTheMainDriveSyncedNorWhileADriveSyncs) {
    putObjects("v/", {u(1)});
    sweeper.note({u(1)}, personal.id, std::nullopt);
    // Three passes, because two would be enough to delete u(1) if the missing sync base didn't
    // stop them. Even reads of the store must not happen.
    for (int pass = 0; pass < 3; ++pass) sweeper.sweepPersonal(store, vault);
    EXPECT_TRUE(store->calls().empty());

    synced();
    syncing = true;
    for (int pass = 0; pass < 3; ++pass) sweeper.sweepPersonal(store, vault);
    EXPECT_TRUE(store->calls().empty());

    // An empty list costs nothing once the hourly purge is done.
    syncing = false;
    SharedDefaults(container.path()).setValue("unreferencedObjects", nlohmann::json::array());
    sweeper.sweepPersonal(store, vault);
    const auto purgeCalls = store->calls().size();
    EXPECT_GT(purgeCalls, 0u);
    // One second short of an hour after the purge, so with an empty list there is no reason to
    // call the store.
    now += 3599s;
    sweeper.sweepPersonal(store, vault);
    EXPECT_EQ(store->calls().size(), purgeCalls);
}

TEST_F(UnreferencedObjectsTest, ADriveWhoseCatalogueCannotBeOpenedStopsTheSweep) {
    const UUID orphan = u(1);
    DriveInfo other = drive(20);
    putList(personal, {other});
    // Sealed with another key than `vault`, so the sweep can't open it. What the drive keeps is
    // then unknown, and the orphan might be part of it.
    putCatalogue(personal, other, {item(1, u(9))}, Vault(SymmetricKey(Bytes(32, 0x99))));
    putObjects("v/", {orphan});
    sweeper.note({orphan}, personal.id, std::nullopt);
    synced();

    for (int pass = 0; pass < 3; ++pass) {
        now += 60s;
        sweeper.sweepPersonal(store, vault);
    }
    // A failed reading marks nothing as free: these three sweeps don't count towards the two
    // needed, and the id stays listed.
    EXPECT_TRUE(deletes().empty());
    EXPECT_TRUE(exists("v/" + orphan.lowercased()));
    EXPECT_EQ(sweeper.loadPersonal(), std::set<UUID>{orphan});
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(
        log[0].starts_with("couldn't read every drive's file list; not deleting anything yet: Couldn't read "
                           "the file list of the drive d20: "))
        << log[0];

    // Once it opens again, two more sweeps are needed.
    putCatalogue(personal, other, {item(1, u(9))}, vault);
    // The clock stands still between these two sweeps, so it is their number that counts, not the
    // time between them.
    sweeper.sweepPersonal(store, vault);
    EXPECT_TRUE(deletes().empty());
    sweeper.sweepPersonal(store, vault);
    EXPECT_EQ(deletes(), std::vector<std::string>{"v/" + orphan.lowercased()});
}

TEST_F(UnreferencedObjectsTest, RefusedKeysStopTheDeletesUntilTheNextSweep) {
    putObjects("v/", {u(1), u(2)});
    sweeper.note({u(1), u(2)}, personal.id, std::nullopt);
    synced();
    sweeper.sweepPersonal(store, vault);
    bool refuse = true;
    store->beforeCall = [&](int, const std::string& operation) {
        if (operation == "delete" && refuse) throw R2Error::http(403, std::string("AccessDenied"));
    };
    sweeper.sweepPersonal(store, vault);
    // One request for two free ids: after the first 403 the sweep gives up the rest, and both ids
    // stay listed.
    EXPECT_EQ(deletes().size(), 1u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("couldn't delete an object nothing keeps (will retry): ")) << log[0];
    EXPECT_EQ(sweeper.loadPersonal().size(), 2u);

    // Both are still free from the sweep before: deleted at once.
    refuse = false;
    sweeper.sweepPersonal(store, vault);
    EXPECT_EQ(deletes().size(), 3u);
    EXPECT_TRUE(sweeper.loadPersonal().empty());
}

TEST_F(UnreferencedObjectsTest, IdsNotedWhileASweepWaitsOnTheStoreSurviveIt) {
    putObjects("v/", {u(1)});
    sweeper.note({u(1)}, personal.id, std::nullopt);
    synced();
    sweeper.sweepPersonal(store, vault);
    // Notes u(2) in the middle of the second sweep, while u(1) is being deleted. A sweep that
    // saved back the list it had loaded at its start would lose u(2), and its object would stay in
    // the store.
    store->beforeCall = [&](int, const std::string& operation) {
        if (operation == "delete") sweeper.note({u(2)}, personal.id, std::nullopt);
    };
    sweeper.sweepPersonal(store, vault);
    EXPECT_EQ(deletes(), std::vector<std::string>{"v/" + u(1).lowercased()});
    EXPECT_EQ(sweeper.loadPersonal(), std::set<UUID>{u(2)});
}

TEST_F(UnreferencedObjectsTest, TeamSpacesKeepListsOfTheirOwn) {
    const UUID access = u(0xA0);
    const Vault driveVault(SymmetricKey(Bytes(32, 0xA)));
    auto team = Workspace::shared("T", store, {{1, Bytes(32, 1)}}).adding(driveVault.masterKey(), 1, access);
    DriveInfo restricted = drive(30);
    restricted.access = access;
    putList(team, {restricted});
    putCatalogue(team, restricted, {item(1, u(50), KeyScope::restricted)}, driveVault);
    putObjects("workspaces/T/v/", {u(1)});
    putObjects("workspaces/T/d/" + access.lowercased() + "/v/", {u(1), u(50)});

    // Noted in both spaces the drive may use.
    sweeper.note({u(1), u(50)}, team.id, restricted);
    SharedDefaults defaults(container.path());
    const std::string sharedKey = "unreferencedObjects.T", restrictedKey = sharedKey + ".d." + access.lowercased();
    ASSERT_TRUE(defaults.getValue(sharedKey));
    ASSERT_TRUE(defaults.getValue(restrictedKey));

    sweeper.sweepTeam(team, store);
    EXPECT_TRUE(deletes().empty());
    sweeper.sweepTeam(team, store);
    // The shared space is swept before the restricted one. The drive's item keeps u(50) in the
    // restricted space, so in the shared one it is free, and a delete is sent though no object
    // lies there; hence the count of two in the log.
    EXPECT_EQ(deletes(),
              (std::vector<std::string>{"workspaces/T/v/" + u(1).lowercased(), "workspaces/T/v/" + u(50).lowercased(),
                                        "workspaces/T/d/" + access.lowercased() + "/v/" + u(1).lowercased()}));
    EXPECT_TRUE(exists("workspaces/T/d/" + access.lowercased() + "/v/" + u(50).lowercased()));
    EXPECT_EQ(log, (std::vector<std::string>{"team T: deleted 2 object(s) no drive, version or deleted file keeps",
                                             "team T: deleted 1 object(s) no drive, version or deleted file keeps"}));
    // Emptied, the shared space keeps an empty list and the restricted space
    // loses its key (u(50), which its drive keeps, was forgotten at once).
    EXPECT_EQ(defaults.getValue(sharedKey), nlohmann::json::array());
    EXPECT_FALSE(defaults.getValue(restrictedKey));

    sweeper.note({u(2)}, team.id, restricted);
    sweeper.forgetTeam("T");
    EXPECT_FALSE(defaults.getValue(sharedKey));
    EXPECT_FALSE(defaults.getValue(restrictedKey));
}

// The same pass syncs the main drive and a team's drives; their sweeps must
// not skip each other.
TEST_F(UnreferencedObjectsTest, ATeamSweepRunsWhileThePersonalOneWaitsOnTheStore) {
    synced();
    sweeper.note({u(1)}, personal.id, std::nullopt);
    auto team = Workspace::shared("T", store, {{1, Bytes(32, 1)}});
    putObjects("workspaces/T/v/", {u(2)});
    sweeper.note({u(2)}, team.id, std::nullopt);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    store->beforeCall = [&](int call, const std::string&) {
        // Call numbers start at 1, hence the index. drives.enc without a prefix is the personal
        // list, so the team's reads pass through. Waiting on `changed` frees the mutex, which lets
        // the main thread see `entered`.
        if (store->calls()[call - 1] != "get drives.enc") return;
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    std::thread personalSweep([&] { sweeper.sweepPersonal(store, vault); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    sweeper.sweepTeam(team, store);
    sweeper.sweepTeam(team, store);
    // An EXPECT, not an ASSERT: returning here would skip the release and the join, and destroying
    // a joinable std::thread ends the program.
    EXPECT_FALSE(exists("workspaces/T/v/" + u(2).lowercased()));
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    personalSweep.join();
}

// A restricted drive this computer holds no key for: while it is being made
// private its catalogue may still refer to team-readable content, so the
// team's shared sweep deletes nothing; once it is settled its content lies
// under its own key, and the shared sweep goes on without it.
TEST_F(UnreferencedObjectsTest, ARestrictedDriveWithoutItsKeyHereHoldsTheSharedSweepOnlyWhileItIsMadePrivate) {
    for (bool beingMadePrivate : {true, false}) {
        SCOPED_TRACE(beingMadePrivate ? "being made private" : "settled");
        // A fresh store makes deletes() start empty in both cases, and `team` must be built after
        // it to use it. `sweeper` and its list carry over.
        memory = std::make_shared<test::InMemoryObjectStore>();
        store = std::make_shared<test::FaultyObjectStore>(memory);
        auto team = Workspace::shared("T", store, {{1, Bytes(32, 1)}});
        DriveInfo restricted = drive(30);
        restricted.access = u(0xA0);
        if (beingMadePrivate) restricted.restricting = true;
        putList(team, {restricted});
        // The catalogue names u(1), but under a key `team` wasn't given, so the sweep can't see
        // that. In the settled case u(1) is deleted from the shared space all the same.
        putCatalogue(team, restricted, {item(1, u(1))}, Vault(SymmetricKey(Bytes(32, 0xA))));
        putObjects("workspaces/T/v/", {u(1)});
        sweeper.note({u(1)}, team.id, std::nullopt);
        for (int pass = 0; pass < 3; ++pass) sweeper.sweepTeam(team, store);
        if (beingMadePrivate) {
            EXPECT_TRUE(deletes().empty());
            EXPECT_TRUE(exists("workspaces/T/v/" + u(1).lowercased()));
        } else {
            EXPECT_EQ(deletes(), std::vector<std::string>{"workspaces/T/v/" + u(1).lowercased()});
        }
    }
}

}  // namespace
}  // namespace tarnu
