/*
 * Exercises the activity feed, the unreported-change flag, the e-mail digest setting and marking a
 * file read, with CollabModel running over a real TeamsModel and scripted services. The fixture
 * builds both models on temporary folders, and the tests steer them by changing the fakes, the
 * synced manifests on disk and the fixture's clock. Requests finish through callbacks, so the
 * helpers run the loop until a flag is set before anything is checked. The fakes are also touched
 * by requests in flight, so state that such a request may be reading is changed under the fake's
 * lock.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fstream>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCollaboration/CollabFakes.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "support/IdleMounter.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestApplication.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ActivityEvent::Kind;

// Only the registration done while this initialises matters. The pointer is not read afterwards,
// hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const application =
    addTestApplication<QCoreApplication>("TarnuCollaborationFeedsTests");

const UUID driveTwo = *UUID::parse("22222222-2222-4222-8222-222222222222");
const UUID driveThree = *UUID::parse("33333333-3333-4333-8333-333333333333");
const UUID fileA = *UUID::parse("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
const UUID fileB = *UUID::parse("BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB");
const Date start = Date(std::chrono::seconds(1'736'942'400));  // 2025-01-15 12:00 UTC

TeamWorkspace team(std::string id, std::string name) {
    TeamWorkspace made;
    made.id = std::move(id);
    made.name = std::move(name);
    return made;
}

TeamMember person(std::string id, std::string email) {
    TeamMember m;
    m.id = std::move(id);
    m.email = std::move(email);
    return m;
}

// Builds a verified entry on a random item, so tests tell entries apart by id alone. The name is
// made from made.id because id has already been moved from: "e1" gives "File e1".
ActivityEntry entry(std::string id, std::string by, std::optional<UUID> drive, Date at, Kind kind = Kind::rename) {
    ActivityEntry made;
    made.id = std::move(id);
    made.event.kind = kind;
    made.event.by = std::move(by);
    made.event.driveId = drive;
    made.event.itemId = UUID::random();
    made.event.name = "File " + made.id;
    made.event.at = at;
    made.trust = Trust::verified;
    return made;
}

class CollabFeedsTest : public ::testing::Test {
  protected:
    // The container variable is set before any model exists. The empty counts for t1 make a counts
    // request succeed with nothing in it, whereas a team without an entry stands for a failed
    // request.
    CollabFeedsTest()
        : container("TARNU_CONTAINER", (folder.path() / "container").string()), mounter(folder.path() / "source") {
        for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder.path() / made);
        people->teams = {design};
        people->people["t1"] = {person("u-me", "me@example.com"), person("u-bee", "bee@example.com")};
        service->teamCounts["t1"] = {};
    }

    // Can be called again within a test to start from models that remember nothing. The old collab
    // goes before the old teams because it was built over that object. The team list is loaded
    // here but the members are not, so the first activity load has to fetch them itself.
    void makeModels() {
        collab.reset();
        teams.reset();
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.ownDefaults = folder.path() / "own";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        places.arguments = {"tarnu"};
        places.desktop = std::make_shared<RecordingDesktop>();
        teams = std::make_unique<TeamsModel>(mounter, people, std::move(places));
        teams->setMe(TeamsModel::Me{"u-me", "me@example.com"});
        bool done = false;
        teams->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        CollabModel::Options options;
        options.commentsURL = folder.path() / "comments.json";
        // The clock reads the fixture's field at each call, so a test moves time by assigning to
        // now. The fixed calendar keeps the feed's day window independent of the time zone and
        // locale of the machine.
        options.now = [this] { return now; };
        options.calendar = {"UTC", "en_GB"};
        collab = std::make_unique<CollabModel>(*teams, options);
        // The override has to be set for the model to have a service at all, since PeopleService
        // is not a production team service. Live sync is answered with yes for each drive, so a
        // test that cares replaces the function.
        collab->setOverride(CollabService::of(service));
        collab->hasLiveSync = [](const DriveScope&) { return true; };
    }
    // Returns once the load's callback has run, which also happens when the minimum interval makes
    // the load skip its request. ASSERT_TRUE needs a void function and leaves only this helper, so
    // a test goes on after a timeout here.
    void load(double minInterval) {
        bool done = false;
        collab->loadActivity(design, minInterval, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    // Counts the feed requests that reached the fake. The lock is needed because a held request
    // can be running on another thread while the test polls this.
    std::size_t asks() {
        std::lock_guard guard(service->lock);
        return service->feedAsks.size();
    }
    // The team drive's last synced catalogue with one item.
    void synced(const UUID& drive, Date modified, std::optional<std::string> by) {
        // The unreported flag is worked out from this file on disk, not from anything the fake
        // service answers. Opening the stream truncates, so a second call for the same drive
        // replaces its single item instead of adding one.
        SyncItem item;
        item.id = UUID::random();
        item.name = "notes.txt";
        item.modified = CatalogClock::fromSys(modified);
        item.by = std::move(by);
        SyncManifest manifest;
        manifest.items[item.id] = item;
        // The path comes from the local scope id derived from team and drive, the same derivation
        // the model must use to find the file.
        const auto url = *DriveScope{TeamRules::driveScopeID("t1", drive)}.syncBaseURL();
        fs::create_directories(url.parent_path());
        const Bytes bytes = manifest.encode();
        std::ofstream(url, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    std::vector<std::string> ids(const std::vector<CollabRules::ActivityLine>& lines) {
        std::vector<std::string> out;
        for (const auto& line : lines) out.push_back(line.id);
        return out;
    }

    // Declaration order matters: container and mounter use folder's path in their initialisers, so
    // folder must come first. Members are destroyed in reverse, so collab goes before the teams it
    // was built over, and the folder goes last.
    TemporaryFolder folder;
    ScopedEnvironment container;
    IdleMounter mounter;
    TeamWorkspace design = team("t1", "Design");
    std::shared_ptr<PeopleService> people = std::make_shared<PeopleService>();
    std::shared_ptr<ScriptedCollab> service = std::make_shared<ScriptedCollab>();
    std::unique_ptr<TeamsModel> teams;
    std::unique_ptr<CollabModel> collab;
    Date now = start;
};

// The interval is measured from when a load began, whether or not it succeeded; otherwise a
// failing service would be asked again on each call. With a minimum of 60, the load at 0 s asks,
// the one at 59 s does not, and the one at 61 s does.
TEST_F(CollabFeedsTest, MinimumIntervalCountsFromTheStartOfAFailedLoadToo) {
    makeModels();
    service->activityFails = true;
    load(60);  // people first, then a failed fetch
    EXPECT_EQ(asks(), 1u);
    EXPECT_EQ(collab->feedRead().at("t1"), start);
    EXPECT_FALSE(collab->feeds().count("t1"));
    EXPECT_TRUE(teams->members().count("t1"));
    EXPECT_TRUE(collab->former().count("t1"));    // the former members still load
    EXPECT_FALSE(collab->unreported().at("t1"));  // and the flag is still worked out
    // The window is 14 calendar days back.
    EXPECT_EQ(service->feedAsks[0], start - 24h * 14);

    // A skipped load must leave feedRead at start. If it moved the time to 59 s, the load at 61 s
    // would count as 2 s later and be skipped as well.
    now = start + 59s;
    load(60);
    EXPECT_EQ(asks(), 1u);
    EXPECT_EQ(collab->feedRead().at("t1"), start);
    now = start + 61s;
    service->activityFails = false;
    service->feed["t1"] = {entry("e1", "u-bee", DriveInfo::mainId, start)};
    load(60);
    EXPECT_EQ(asks(), 2u);
    ASSERT_EQ(collab->feeds().at("t1").size(), 1u);

    // No minimum always loads; a failure keeps the feed loaded before.
    service->activityFails = true;
    // The clock has not moved since the last load, so zero seconds have passed, and a minimum of 0
    // still asks. The answer fails, and e1 from the second load stays.
    load(0);
    EXPECT_EQ(asks(), 3u);
    EXPECT_EQ(collab->feeds().at("t1").size(), 1u);
}

// A member removed after the former members were first read keeps his name
// on what he did before: the former members are read again once the team's
// members change.
TEST_F(CollabFeedsTest, SomeoneRemovedLaterKeepsHisNameOnHisEarlierEntries) {
    makeModels();
    service->feed["t1"] = {entry("e1", "u-bee", DriveInfo::mainId, start)};
    load(0);
    ASSERT_EQ(collab->lines(design, std::nullopt, std::nullopt).size(), 1u);
    EXPECT_EQ(collab->lines(design, std::nullopt, std::nullopt).front().text.rfind("Bee ", 0), 0u)
        << collab->lines(design, std::nullopt, std::nullopt).front().text;
    {
        std::lock_guard guard(people->lock);
        people->people["t1"] = {person("u-me", "me@example.com")};
        people->formerEntries = {
            MemberList::Entry::make("u-bee", "bee@example.com", Bytes(32, 1), std::nullopt, start)};
    }
    bool done = false;
    // Reloading the people is what makes the model see that u-bee has gone: the list shrinks to
    // one. The next activity load then reads the former members again, and u-bee's name comes from
    // there.
    teams->loadPeople(design, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    ASSERT_EQ(teams->members().at("t1").size(), 1u);
    load(0);
    EXPECT_EQ(collab->former().at("t1").count("u-bee"), 1u);
    const auto lines = collab->lines(design, std::nullopt, std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().text.rfind("Bee ", 0), 0u) << lines.front().text;
}

// Two loads overlap and the one started first answers last. The model has to drop that late
// answer, yet still run its callback, or whoever waits on it would hang.
TEST_F(CollabFeedsTest, AnOlderLoadAnsweringLastNeverOverwritesANewerOne) {
    makeModels();
    load(0);  // the people first
    {
        std::lock_guard guard(service->lock);
        service->feed["t1"] = {entry("old", "u-bee", DriveInfo::mainId, start)};
        // Only the next request is held. The newer load below gets through while feedHeld is still
        // true.
        service->holdNextFeed = service->feedHeld = true;
    }
    bool olderDone = false;
    collab->loadActivity(design, 0, [&] { olderDone = true; });
    // The load above made the first request, so a count of 2 means the older request is inside the
    // fake. Changing the feed before that could let the older load go out after the change.
    ASSERT_TRUE(runUntil([&] { return asks() == 2; }));
    {
        std::lock_guard guard(service->lock);
        service->feed["t1"] = {entry("new", "u-bee", DriveInfo::mainId, start)};
    }
    load(0);
    {
        // The flag is cleared under the lock before the notify, so the waiting request cannot
        // check the old value and then miss the wake-up.
        std::lock_guard guard(service->lock);
        service->feedHeld = false;
    }
    service->released.notify_all();
    ASSERT_TRUE(runUntil([&] { return olderDone; }));
    ASSERT_EQ(collab->feeds().at("t1").size(), 1u);
    EXPECT_EQ(collab->feeds().at("t1")[0].id, "new");
}

// With no service each call ends at once and leaves no trace. The time of the read stays unset
// too, so these attempts do not hold back a load made once there is a service.
TEST_F(CollabFeedsTest, WithoutAServiceNothingChanges) {
    makeModels();
    collab->setOverride(std::nullopt);  // the fake team service is not the production one
    load(0);
    EXPECT_TRUE(collab->feedRead().empty());
    EXPECT_TRUE(collab->feeds().empty());
    EXPECT_TRUE(collab->unreported().empty());
    bool done = false;
    collab->loadDigest([&] { done = true; });
    // There is no wait before this check, so the callback has to run inside loadDigest itself.
    EXPECT_TRUE(done);
    EXPECT_FALSE(collab->digest());
    // Starts with one entry so that an empty result proves the callback ran. An initially empty
    // vector would pass even if it had not.
    std::vector<ActivityEntry> history{entry("x", "u", std::nullopt, start)};
    collab->history({DriveInfo::mainId, fileA}, design, [&](std::vector<ActivityEntry> got) { history = got; });
    EXPECT_TRUE(history.empty());
}

// A synced change counts as unreported when it has no author and lies within the last 14 days. So
// 13 days without an author sets the flag, while 15 days, or 13 days with u-bee as author, does
// not.
TEST_F(CollabFeedsTest, UnreportedChangesByAgeAuthorAndDrive) {
    struct Case {
        const char* name;
        std::chrono::hours age;
        std::optional<std::string> by;
        bool unreported;
    };
    for (const Case& c : {Case{"13 days, no author", 24h * 13, std::nullopt, true},
                          Case{"15 days, no author", 24h * 15, std::nullopt, false},
                          Case{"13 days, authored", 24h * 13, std::string("u-bee"), false}}) {
        SCOPED_TRACE(c.name);
        // Fresh models for each case, so a flag worked out for the case before cannot carry over.
        makeModels();
        synced(DriveInfo::mainId, start - c.age, c.by);
        load(0);
        EXPECT_EQ(collab->unreported().at("t1"), c.unreported);
    }

    // Before the drive list loads only the main drive is read; once it is
    // loaded, each live drive with a live sync.
    makeModels();
    // The main drive's item is 20 days old, outside the window, so only driveTwo's hour-old item
    // can set the flag. The answer goes from false to true when the list names driveTwo, and back
    // to false once that drive has no live sync.
    synced(DriveInfo::mainId, start - 24h * 20, std::nullopt);
    synced(driveTwo, start - 1h, std::nullopt);
    const Date since = start - 24h * 14;
    EXPECT_FALSE(collab->hasUnreportedChanges(design, since));
    DriveInfo second(driveTwo, "Shared", std::nullopt, start - 24h * 100);
    teams->drives(design).setList(DriveList({DriveInfo::main("Tarnu"), second}));
    EXPECT_TRUE(collab->hasUnreportedChanges(design, since));
    collab->hasLiveSync = [](const DriveScope& scope) { return scope.id != TeamRules::driveScopeID("t1", driveTwo); };
    EXPECT_FALSE(collab->hasUnreportedChanges(design, since));
}

// Entry c lies on a drive closed to this person and stays hidden even when that drive is asked
// for. Entry d belongs to no drive: it shows without a drive filter and drops out with one. Both
// filters must match, so u-me on the main drive gives nothing, as b is on driveTwo.
TEST_F(CollabFeedsTest, PersonAndDriveFiltersAndClosedDrives) {
    makeModels();
    DriveInfo open(driveTwo, "Shared", std::nullopt, start - 24h * 100);
    DriveInfo closed(driveThree, "Private", std::nullopt, start - 24h * 100);
    closed.access = UUID::random();  // and no role on it for this person
    teams->drives(design).setList(DriveList({DriveInfo::main("Tarnu"), open, closed}));
    service->feed["t1"] = {
        entry("a", "u-bee", DriveInfo::mainId, start - 1min), entry("b", "u-me", driveTwo, start - 2min, Kind::move),
        entry("c", "u-bee", driveThree, start - 3min), entry("d", "u-bee", std::nullopt, start - 4min, Kind::join)};
    load(0);
    using Person = std::optional<std::string>;
    using Drive = std::optional<UUID>;
    struct Case {
        Person person;
        Drive drive;
        std::vector<std::string> shown;
    };
    for (const Case& c : {Case{{}, {}, {"a", "b", "d"}}, Case{"u-bee", {}, {"a", "d"}}, Case{"u-me", {}, {"b"}},
                          Case{{}, driveTwo, {"b"}}, Case{{}, driveThree, {}}, Case{"u-me", DriveInfo::mainId, {}}})
        EXPECT_EQ(ids(collab->lines(design, c.person, c.drive)), c.shown);
    // Drive names come from the list: a move names where it went.
    const auto lines = collab->lines(design, std::nullopt, driveTwo);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("Shared"), std::string::npos) << lines[0].text;
    // The signed-in person's own entries are worded with "You" instead of a name.
    EXPECT_EQ(lines[0].text.rfind("You ", 0), 0u) << lines[0].text;
}

// A new setting shows before the service has answered. When the save is refused the model goes
// back to what the service holds: all is shown at first, then off, the value of the last save that
// worked.
TEST_F(CollabFeedsTest, TheDigestShowsAtOnceAndARefusedSaveShowsWhatTheServiceHolds) {
    makeModels();
    bool done = false;
    collab->loadDigest([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(collab->digest(), EmailDigest::mentions);

    done = false;
    collab->setDigest(EmailDigest::off, [&] { done = true; });
    EXPECT_EQ(collab->digest(), EmailDigest::off);  // before the save finishes
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(service->storedDigest, EmailDigest::off);

    service->refuseDigest = true;
    done = false;
    collab->setDigest(EmailDigest::all, [&] { done = true; });
    EXPECT_EQ(collab->digest(), EmailDigest::all);
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(collab->digest(), EmailDigest::off);
}

// Only unread notifications for the same drive and file are marked. Of the five, n1 and n2
// qualify: n3 is on another file, n4 is already read and n5 has no drive.
TEST_F(CollabFeedsTest, MarkingAFileReadInOrder) {
    service->journal = std::make_shared<Journal>();
    makeModels();
    auto notice = [](std::string id, UUID item, bool read) {
        TeamNotification n;
        n.id = std::move(id);
        n.kind = TeamNotification::Kind::comment;
        n.workspaceId = "t1";
        n.actor = "u-bee";
        n.created = start;
        n.driveId = driveTwo;
        n.itemId = item;
        n.read = read;
        return n;
    };
    TeamNotification noDrive = notice("n5", fileA, false);
    noDrive.driveId.reset();
    service->list = {notice("n1", fileA, false), notice("n2", fileA, false), notice("n3", fileB, false),
                     notice("n4", fileA, true), noDrive};
    bool done = false;
    collab->refreshNotifications([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    // Taken as a baseline, because the refresh above has already fetched once. Marking the file
    // read must add exactly one more fetch.
    const int fetched = service->fetchCount();

    auto mounts = std::make_shared<FolderMounts>(folder.path() / "source");
    const UUID local = TeamRules::driveScopeID("t1", driveTwo);
    // The local drive needs a record linking it to the team's drive, since the marks in
    // comments.json are kept under local drive ids.
    mounts->connect(local, "t1", driveTwo);
    service->teamCounts["t1"] = {{driveTwo, fileB, 2, 0, 0}, {driveTwo, fileB, 9, 9, 9}};
    done = false;
    collab->markRead({driveTwo, fileA}, design, mounts, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    // The file is marked read before the counts are asked for, so the counts reflect it. The two
    // notifications follow in a single request.
    EXPECT_EQ(service->journal->read(),
              (std::vector<std::string>{"commentRead:" + fileA.uppercased(), "counts:t1", "markRead:n1,n2,"}));
    EXPECT_EQ(service->fetchCount(), fetched + 1);
    EXPECT_EQ(collab->count(design, {driveTwo, fileB})->total, 2);  // the first of a file's counts
    // fileB has two comments and was not the file marked, so finding its id shows that the marks
    // were written again from the new counts.
    std::ifstream marks(folder.path() / "comments.json");
    const std::string written((std::istreambuf_iterator<char>(marks)), std::istreambuf_iterator<char>());
    EXPECT_NE(written.find(fileB.uppercased()), std::string::npos) << written;
}

}  // namespace
}  // namespace tarnu::test
