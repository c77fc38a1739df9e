/*
 * Exercises CollabModel's polling, comment marks, notification announcements and wording over a
 * real TeamsModel, mostly with scripted services and a recording desktop. A tick starts a poll,
 * which loads members and comment counts, writes comments.json and refreshes the notifications;
 * many tests call that refresh directly to avoid the polling interval. What gets announced depends
 * on notifiedUpTo, the time up to which notifications have been dealt with, so tests set it
 * together with the fixture's clock. The last part sends notices over a private bus, both with a
 * notification server and without one.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Mounter/Mounter.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCollaboration/CollabFakes.h"
#include "TarnuCore/Demo/PreviewCollaborationService.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/AnchorKeychain.h"
#include "TarnuCrypto/Vault.h"
#include "TarnuMounter/RecordingNotificationServer.h"
#include "support/IdleMounter.h"
#include "support/LogCapture.h"
#include "support/MainThread.h"
#include "support/PrivateBus.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"
#include "support/TestApplication.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = TeamNotification::Kind;

// Only the registration done during static initialisation is wanted, and the pointer itself is not
// read.
[[maybe_unused]] ::testing::Environment* const application =
    addTestApplication<QCoreApplication>("TarnuCollaborationTests");

TeamWorkspace team(std::string id, std::string name) {
    TeamWorkspace made;
    made.id = std::move(id);
    made.name = std::move(name);
    return made;
}

TeamMember person(std::string id, std::string email, std::optional<std::string> name = std::nullopt) {
    TeamMember m;
    m.id = std::move(id);
    m.email = std::move(email);
    m.name = std::move(name);
    return m;
}

// Fixed ids, so the expected maps and sets can be written out. These are the team's drive ids; a
// drive connected on this computer has a separate local id.
const UUID driveOne = *UUID::parse("11111111-1111-4111-8111-111111111111");
const UUID driveTwo = *UUID::parse("22222222-2222-4222-8222-222222222222");
const UUID fileA = *UUID::parse("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
const UUID fileB = *UUID::parse("BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB");
const UUID fileC = *UUID::parse("CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC");
const Date start = Date(std::chrono::seconds(1'736'942'400));

class CollabModelTest : public ::testing::Test {
  protected:
    // Team t2 has neither people nor counts of its own, but its empty counts entry lets its
    // request succeed. Erasing a team's entry is how a test makes that request fail.
    CollabModelTest()
        : container("TARNU_CONTAINER", (folder.path() / "container").string()),
          mounter(folder.path() / "source"),
          mounts(std::make_shared<FolderMounts>(folder.path() / "source")) {
        for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder.path() / made);
        people->teams = {team("t1", "Design"), team("t2", "Ops")};
        people->people["t1"] = {person("u-me", "me@example.com"), person("u-bee", "bee.jones@example.com")};
        service->teamCounts["t1"] = {};
        service->teamCounts["t2"] = {};
    }

    // `people`: t1's people loaded first, as a poll before would have.
    void makeModels(bool flags = false, bool withPeople = true) {
        // The flags parameter reaches only CollabModel, where it keeps settings and marks off the
        // disk. Whether notices are quiet is decided separately by the arguments field, so a test
        // of a complete flagged launch sets both.
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.ownDefaults = folder.path() / "own";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        places.arguments = arguments;
        // A desktop on a private bus takes precedence when the test has set one. The recording
        // desktop then receives nothing, and shown() stays empty.
        places.desktop = busDesktop ? busDesktop : desktop;
        teams = std::make_unique<TeamsModel>(mounter, people, std::move(places));
        teams->setMe(TeamsModel::Me{"u-me", "me@example.com"});
        bool done = false;
        teams->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        if (withPeople) {
            done = false;
            // Preloading the members lets names be worded from the first refresh on. The people
            // are found by team id, so the name given here need not match the one the test gave
            // the team.
            teams->loadPeople(team("t1", "Design"), [&] { done = true; });
            ASSERT_TRUE(runUntil([&] { return done; }));
        }
        CollabModel::Options options;
        options.launchedWithFlags = flags;
        options.commentsURL = folder.path() / "comments.json";
        // Reads the field at each call, so assigning to now moves the model's clock.
        options.now = [this] { return now; };
        collab = std::make_unique<CollabModel>(*teams, options);
        collab->setOverride(CollabService::of(service));
    }

    // Goes straight to the notifications, past the limit on how often ticks poll, so it can run
    // repeatedly without moving the clock. It neither asks for counts nor waits for a tick's poll.
    void refresh() {
        bool done = false;
        collab->refreshNotifications([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    // A tick takes no callback, so the end of its poll is seen through polling(). If the tick
    // started nothing, this returns straight away.
    void settle() {
        ASSERT_TRUE(runUntil([&] { return !collab->polling(); }));
    }

    // Unread, from u-bee and without a drive, file or comment. Tests add those where the wording
    // or the click needs them.
    TeamNotification notification(std::string id, Kind kind, Date created, std::string team = "t1") {
        TeamNotification n;
        n.id = std::move(id);
        n.kind = kind;
        n.workspaceId = std::move(team);
        n.actor = "u-bee";
        n.created = created;
        return n;
    }
    std::vector<KeyedNotification> shown() { return desktop->shown(); }

    // The folder comes first because the initialisers of container, mounter and mounts use its
    // path. Destruction runs the other way, so collab goes before the teams model it was built
    // over, and the folder last.
    TemporaryFolder folder;
    ScopedEnvironment container;
    IdleMounter mounter;
    std::shared_ptr<FolderMounts> mounts;
    std::shared_ptr<PeopleService> people = std::make_shared<PeopleService>();
    std::shared_ptr<ScriptedCollab> service = std::make_shared<ScriptedCollab>();
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    // The desktop's notifications over a test's bus, when the test sets them.
    std::shared_ptr<DesktopNotifications> busDesktop;
    // The command line; a "--" flag makes the team notices quiet.
    std::vector<std::string> arguments{"tarnu"};
    std::unique_ptr<TeamsModel> teams;
    std::unique_ptr<CollabModel> collab;
    Date now = start;
};

// ---- Polling and comment counts ----------------------------------------------------------

TEST_F(CollabModelTest, PollsMoreThanThirtySecondsApartAndNeverTwoAtOnce) {
    // The limit is strict: 30 s after the last poll is not due, 30.001 s is. lastPoll holds the
    // time a poll began, so it reads 30.001 s however long that poll takes.
    makeModels();
    collab->tick(mounts);  // the first tick polls at once
    settle();
    EXPECT_EQ(service->fetchCount(), 1);
    EXPECT_EQ(collab->lastPoll(), start);

    now = start + 30s;
    collab->tick(mounts);
    EXPECT_FALSE(collab->polling());
    now = start + 30'001ms;
    // Holding the answer keeps the second poll open, so that a tick at 120 s, long overdue by the
    // clock, meets one still running. The fetch count of 2 at the end shows that it started
    // nothing.
    service->hold(true);
    collab->tick(mounts);
    EXPECT_TRUE(collab->polling());
    now = start + 120s;
    collab->tick(mounts);  // the poll still runs
    EXPECT_EQ(collab->lastPoll(), start + 30'001ms);
    service->hold(false);
    settle();
    EXPECT_EQ(service->fetchCount(), 2);

    // A due tick without a service must leave lastPoll alone. Otherwise the first tick after a
    // service appears could be put off by up to the whole interval.
    collab->setOverride(std::nullopt);  // no service: a due tick does nothing
    now = start + 1h;
    collab->tick(mounts);
    EXPECT_FALSE(collab->polling());
    EXPECT_EQ(collab->lastPoll(), start + 30'001ms);
}

TEST_F(CollabModelTest, MembersBeforeCountsAndTheFirstCountWins) {
    // Both fakes write to one journal, so the order of calls across the two services can be
    // compared. The members are not preloaded here, because the poll has to be the one asking for
    // them.
    service->journal = people->journal;
    makeModels(false, false);
    service->teamCounts["t1"] = {{driveOne, fileA, 3, 0, 0}, {driveOne, fileA, 9, 9, 9}};
    collab->tick(mounts);
    settle();
    EXPECT_EQ(people->journal->read(),
              (std::vector<std::string>{"members:t1", "counts:t1", "members:t2", "counts:t2"}));
    // People already held are not asked again.
    now += 31s;
    collab->tick(mounts);
    settle();
    // The 4 calls of the first poll plus counts:t1 and counts:t2 make 6. A repeated members
    // request would push it higher.
    EXPECT_EQ(people->journal->read().size(), 6u);
    // Two counts came for the same file, and the first, 3, is kept over the 9. The empty team name
    // shows that the lookup goes by id.
    EXPECT_EQ(collab->count(team("t1", ""), {driveOne, fileA})->total, 3);
    EXPECT_FALSE(collab->count(team("t1", ""), {driveOne, fileB}));
    EXPECT_FALSE(collab->count(team("t9", ""), {driveOne, fileA}));

    // A failed request keeps the team's counts from before.
    service->teamCounts.erase("t1");
    // The failed answer must not clear what is held, or marks would vanish from files each time
    // the connection drops.
    now += 62s;
    collab->tick(mounts);
    settle();
    EXPECT_EQ(collab->count(team("t1", ""), {driveOne, fileA})->total, 3);
}

// Marks are stored per local drive, translated through each drive's record. A file gets one only
// if its total is above zero, and the last number of a count turns it from comments into mention.
// So fileC gets none on driveOne with a total of 0, though its last number is 1, but is marked on
// driveTwo with a total of 2.
TEST_F(CollabModelTest, MarksFollowTotalsPerDriveOfTheTeam) {
    makeModels();
    const UUID local = UUID::random(), other = UUID::random(), personal = UUID::random(), quiet = UUID::random();
    mounts->connect(local, "t1", driveOne);
    mounts->connect(other, "t1", driveTwo);
    mounts->connect(personal, std::nullopt, std::nullopt);
    mounts->connect(quiet, "t2", driveOne);       // a team with no counts
    mounts->connected.push_back(UUID::random());  // no record at all
    service->teamCounts["t1"] = {
        {driveOne, fileA, 3, 0, 0},  // comments
        {driveOne, fileB, 1, 0, 1},  // mention
        {driveOne, fileC, 0, 0, 1},  // no comments: no mark
        {driveTwo, fileC, 2, 2, 0},  // the other drive only
    };
    collab->tick(mounts);
    settle();
    const auto badges = CommentBadges::read(folder.path() / "comments.json");
    ASSERT_TRUE(badges);
    using Mark = CommentBadges::Mark;
    EXPECT_EQ(badges->drives, (std::map<UUID, std::map<UUID, Mark>>{
                                  {local, {{fileA, Mark::comments}, {fileB, Mark::mention}}},
                                  {other, {{fileC, Mark::comments}}},
                              }));
    // Being commentable needs only a record of a team's drive. The drive of t2 has no counts and
    // so no marks, but is still listed; the personal drive and the one without a record are not.
    EXPECT_EQ(badges->commentable, (std::set<UUID>{local, other, quiet}));
}

// An empty team list still leads to a written file, which clears marks left from before. The drive
// of the team "gone" remains commentable on the strength of its record alone, and the
// notifications are still fetched.
TEST_F(CollabModelTest, NoTeamsStillWritesAndAFlaggedLaunchWritesNothing) {
    people->teams.clear();
    makeModels();
    const UUID local = UUID::random();
    mounts->connect(local, "gone", driveOne);
    collab->tick(mounts);
    settle();
    const auto badges = CommentBadges::read(folder.path() / "comments.json");
    ASSERT_TRUE(badges);
    EXPECT_TRUE(badges->drives.empty());
    EXPECT_EQ(badges->commentable, std::set<UUID>{local});
    EXPECT_EQ(service->fetchCount(), 1);

    // The first half has written this file, so it is removed to make its later absence mean that
    // the flagged poll wrote nothing.
    fs::remove(folder.path() / "comments.json");
    makeModels(true);
    collab->tick(mounts);
    settle();
    EXPECT_FALSE(fs::exists(folder.path() / "comments.json"));
}

// A mount's record decides which team and drive a local drive stands for. Without one, the local
// id is compared with the ids derived from the teams' drives, and until a team's list is loaded
// only its main drive can match.
TEST_F(CollabModelTest, CommentItemByRecordByDriveListAndNeverForTheMainDrive) {
    makeModels();
    const UUID local = UUID::random();
    mounts->connect(local, "t2", driveTwo);
    auto byRecord = collab->commentItem({DriveScope{local}, fileA}, *mounts);
    ASSERT_TRUE(byRecord);
    EXPECT_EQ(byRecord->first.id, "t2");
    EXPECT_EQ(byRecord->second, (CommentItem{driveTwo, fileA}));

    // No record: the team's main drive while its list is not loaded.
    const UUID mainOfT1 = TeamRules::driveScopeID("t1", DriveInfo::main("Tarnu").id);
    auto byList = collab->commentItem({DriveScope{mainOfT1}, fileB}, *mounts);
    ASSERT_TRUE(byList);
    EXPECT_EQ(byList->first.id, "t1");
    EXPECT_EQ(byList->second, (CommentItem{DriveInfo::main("Tarnu").id, fileB}));

    // This computer's own main drive is given a team record on purpose: it must yield no comment
    // item even so. An id with neither a record nor a match gives none either.
    mounts->connect(CollabModel::mainDrive, "t1", driveOne);
    EXPECT_FALSE(collab->commentItem({DriveScope{CollabModel::mainDrive}, fileA}, *mounts));
    EXPECT_FALSE(collab->commentItem({DriveScope{UUID::random()}, fileA}, *mounts));
}

// Two entries share the id u-old, and the first one's address is kept. The second call still runs
// its callback but opens no list, since the team's members have not changed in between.
TEST_F(CollabModelTest, FormerMembersLoadOnce) {
    people->formerEntries = {MemberList::Entry::make("u-old", "old.timer@example.com", Bytes(32, 1), std::nullopt, {}),
                             MemberList::Entry::make("u-old", "second@example.com", Bytes(32, 2), std::nullopt, {})};
    makeModels();
    for (int i = 0; i < 2; ++i) {
        bool done = false;
        collab->loadFormer(team("t1", "Design"), [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    EXPECT_EQ(people->openings, 1);
    EXPECT_EQ(collab->former().at("t1"), (std::map<std::string, std::string>{{"u-old", "old.timer@example.com"}}));
}

// The model keeps one collaboration service for as long as the team service object stays the same,
// and makes another when that object is replaced. Comparing the comments pointers tells the two
// cases apart.
TEST_F(CollabModelTest, OneCollaborationServicePerTeamServiceObject) {
    const auto keychain =
        SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
    auto production = [&](const std::string& name) {
        // Nothing listens on the address: the team list's refresh fails at once.
        auto api = std::make_shared<TarnuAPI>("http://127.0.0.1:9", std::make_shared<MemorySessionStore>(), false);
        return std::make_shared<TarnuTeamService>(
            api, std::make_shared<InMemoryObjectStore>(), std::make_shared<const Vault>(SymmetricKey(Bytes(32, 3))),
            SyncDevice{"device-" + name, name, std::nullopt}, folder.path() / (name + "-state"),
            std::make_shared<MemoryAnchorKeychain>(), false, nullptr, nullptr, nullptr);
    };
    TeamsModel::Places places;
    places.defaults = folder.path() / "shared";
    places.keychain = keychain;
    places.arguments = arguments;
    places.desktop = desktop;
    TeamsModel model(mounter, production("first"), std::move(places));
    CollabModel::Options options;
    options.commentsURL = std::nullopt;
    CollabModel made(model, options);
    const auto first = made.service();
    ASSERT_TRUE(first);
    EXPECT_EQ(made.service()->comments, first->comments);

    // A new vault key makes the team model make its service anew.
    ASSERT_EQ(keychain.write(Bytes(32, 4), personalKeyAccount), KeychainStatusCode::success);
    model.setServiceMaker([&] { return production("second"); });
    bool done = false;
    model.refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    const auto second = made.service();
    ASSERT_TRUE(second);
    EXPECT_NE(second->comments, first->comments);
    EXPECT_EQ(made.service()->comments, second->comments);

    // Any other team service gives none.
    makeModels();
    // Removing the override leaves the model with PeopleService, for which it makes no
    // collaboration service.
    collab->setOverride(std::nullopt);
    EXPECT_FALSE(collab->service());
}

// ---- Notifications ----------------------------------------------------------------------

TEST_F(CollabModelTest, FirstRefreshIsSilentAndRecordsTheNewestTime) {
    // The first refresh has no earlier time to compare with, so announcing would bring up
    // everything already waiting. It records the newest time instead. Of the 25, each a minute
    // older than the one before, the first 20 are kept and n0 sets the time to start.
    makeModels();
    for (int i = 0; i < 25; ++i)
        service->list.push_back(notification("n" + std::to_string(i), Kind::mention, start - std::chrono::minutes(i)));
    refresh();
    EXPECT_EQ(collab->notifications().size(), 20u);
    EXPECT_EQ(collab->notifications().front().id, "n0");
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(collab->notifiedUpTo(), start);
    EXPECT_TRUE(collab->hasUnread());

    // Nothing at all: the time becomes now.
    service->list.clear();
    // Clearing the time puts the model back to its first refresh. With an empty list there is no
    // newest time to take, so the clock's start + 5 min is used and whatever arrives later can be
    // announced.
    collab->setNotifiedUpTo(std::nullopt);
    now = start + 5min;
    refresh();
    EXPECT_EQ(collab->notifiedUpTo(), start + 5min);
    EXPECT_FALSE(collab->hasUnread());
}

// One of seven is announced. A notification must be unread, strictly later than notifiedUpTo, from
// a known team whose mentions are on, and of a kind that concerns a comment. "equal" fails on the
// time, "invite" and "added" on the kind, and the others on being read, of an unknown team or
// silenced.
TEST_F(CollabModelTest, WhatIsAnnounced) {
    makeModels();
    collab->setNotifiedUpTo(start);
    auto read = notification("read", Kind::reply, start + 3s);
    read.read = true;
    auto unknownTeam = notification("unknown", Kind::mention, start + 4s, "t9");
    service->list = {
        notification("mention", Kind::mention, start + 1s),
        notification("equal", Kind::mention, start),
        notification("invite", Kind::inviteAccepted, start + 2s),
        notification("added", Kind::added, start + 2s),
        read,
        unknownTeam,
        notification("silenced", Kind::comment, start + 5s, "t2"),
    };
    collab->setMentions(false, team("t2", "Ops"));
    now = start + 1min;
    refresh();
    const auto posted = shown();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].identifier, "comment.mention");
    EXPECT_EQ(posted[0].summary, "Bee Jones in Design");
    // The notification names no comment, so the body is the phrase for its kind instead of an
    // excerpt.
    EXPECT_EQ(posted[0].body, "mentioned you");
    // Every one is listed and worded; the silenced team's time still moves.
    EXPECT_EQ(collab->notifications().size(), 7u);
    EXPECT_EQ(collab->lines().at("unknown").first, "Someone in a team");  // nobody to name it by
    EXPECT_EQ(collab->lines().at("invite").first, "Bee Jones accepted your invite to Design");
    EXPECT_EQ(collab->lines().at("added"),
              (CollabModel::Line{"You're in Design", "Its drives are ready. Open one from Tarnu's menu."}));
    // The silenced notification at 5 s is the newest and moves the time. If it did not, turning
    // t2's mentions back on would announce what had been silenced.
    EXPECT_EQ(collab->notifiedUpTo(), start + 5s);

    // Opening the one without a file and without a known team opens nothing.
    bool openedTeam = false;
    collab->onOpenTeam = [&](const TeamWorkspace&) { openedTeam = true; };
    // With neither a file nor a known team there is nothing to open, but the notification is still
    // marked read. That is why the wait below expects 2, one for each call to open.
    collab->open(unknownTeam);
    EXPECT_FALSE(openedTeam);
    collab->open(notification("x", Kind::added, start, "t2"));
    EXPECT_TRUE(openedTeam);
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard guard(service->lock);
        return service->markedRead.size() == 2;
    }));
}

TEST_F(CollabModelTest, NamesExcerptsAndFiles) {
    // Added before makeModels, which loads the people once. A later addition would leave
    // u-nameless unknown to the model.
    people->people["t1"].push_back(person("u-nameless", "no.name@example.com"));
    makeModels();
    collab->setNotifiedUpTo(start);
    now = start + 1min;
    // The file's name from this computer's catalogue of the drive.
    const DriveScope scope{TeamRules::driveScopeID("t1", driveOne)};
    // File names are taken from the drive's catalogue on this computer, so one is written where
    // the drive's scope keeps it. Without it the lines could not end in "plan.txt".
    fs::create_directories(scope.catalogURL()->parent_path());
    DriveCatalog catalog;
    catalog.entries.push_back(DriveEntry::newFile(fileA, "plan.txt", std::nullopt, {}));
    std::ofstream(*scope.catalogURL()) << nlohmann::json(catalog).dump();

    auto onFile = [&](std::string id, std::string actor, std::optional<std::string> comment) {
        auto n = notification(std::move(id), Kind::comment, start + 1s);
        n.actor = std::move(actor);
        n.driveId = driveOne;
        n.itemId = fileA;
        n.commentId = std::move(comment);
        return n;
    };
    Comment text;
    text.id = "c1";
    text.driveId = driveOne;
    text.itemId = fileA;
    // An excerpt is put on one line and its mentions are replaced by names: the line break becomes
    // a space and @bee.jones becomes @Bee Jones.
    text.text = "look\nhere @bee.jones";
    text.trust = Trust::verified;
    Comment gone = text;
    gone.id = "c2";
    gone.deleted = true;
    Comment sealed = text;
    sealed.id = "c3";
    sealed.trust = Trust::unreadable;
    // Only c1 can be quoted. The deleted c2, the unreadable c3 and c9, which is not in the thread,
    // fall back to the kind's phrase, so a notice carries no text that cannot be shown.
    service->thread = {text, gone, sealed};
    auto stranger = onFile("stranger", "u-x", std::nullopt);
    stranger.actorEmail = "kim.lo@example.com";
    service->list = {onFile("mine", "u-me", "c1"), onFile("nameless", "u-nameless", "c2"),
                     onFile("unreadable", "u-bee", "c3"), onFile("someone", "u-x", "c9"), stranger};
    refresh();
    const auto& lines = collab->lines();
    EXPECT_EQ(lines.at("mine"), (CollabModel::Line{"You in Design", "look here @Bee Jones \u2014 plan.txt"}));
    EXPECT_EQ(lines.at("nameless"), (CollabModel::Line{"No Name in Design", "commented on your file \u2014 plan.txt"}));
    EXPECT_EQ(lines.at("unreadable").second, "commented on your file \u2014 plan.txt");
    EXPECT_EQ(lines.at("someone").first, "Someone in Design");
    EXPECT_EQ(lines.at("stranger").first, "Kim Lo in Design");

    // The announcement carries the file; a click opens its comments.
    const auto posted = shown();
    ASSERT_EQ(posted.size(), 5u);
    EXPECT_EQ(posted[0].userInfo.at("drive"), scope.id.uppercased());
    std::optional<DriveFile> opened;
    teams->notices().setOnOpenComments([&](const DriveFile& file) { opened = file; });
    // The click hands back only what was posted in userInfo, so the drive and file have to survive
    // the trip through it for the right comments to open.
    desktop->click(posted[0].userInfo);
    ASSERT_TRUE(runUntil([&] { return opened.has_value(); }));
    EXPECT_EQ(*opened, (DriveFile{scope, fileA}));
    // Opening it from the menu opens the same file.
    std::optional<DriveFile> fromMenu;
    collab->onOpenComments = [&](const DriveFile& file) { fromMenu = file; };
    collab->open(service->list[0]);
    EXPECT_EQ(fromMenu, opened);

    // A failed comment request keeps the kind's phrase.
    service->commentsFail = true;
    service->list = {onFile("later", "u-bee", "c1")};
    refresh();
    // The file name is still there because it comes from the local catalogue, not from the request
    // that failed.
    EXPECT_EQ(collab->lines().at("later").second, "commented on your file \u2014 plan.txt");
}

// A notification on a drive closed to this person is left out of the list as well as the
// announcements, so its existence is not shown. One dated a year ahead is listed and announced,
// but must not carry notifiedUpTo with it.
TEST_F(CollabModelTest, ClosedDrivesDroppedFutureDatesClampedAndFailuresSilent) {
    makeModels();
    collab->setNotifiedUpTo(start);
    // A drive of t1 on which this person has no role.
    DriveInfo closed = DriveInfo::main("Tarnu");
    closed.id = driveTwo;
    closed.name = "Private";
    closed.access = UUID::random();
    teams->drives(team("t1", "Design")).setList(DriveList({DriveInfo::main("Tarnu"), closed}));
    auto onClosed = notification("closed", Kind::mention, start + 1s);
    onClosed.driveId = driveTwo;
    auto ahead = notification("ahead", Kind::mention, start + 24h * 365);
    service->list = {onClosed, ahead};
    refresh();
    ASSERT_EQ(collab->notifications().size(), 1u);
    EXPECT_EQ(collab->notifications()[0].id, "ahead");
    EXPECT_EQ(shown().size(), 1u);
    // Taking over the date a year ahead would make everything arriving before it look old and go
    // unannounced. The time is capped at the clock, which still reads start here.
    EXPECT_EQ(collab->notifiedUpTo(), start);  // never past now

    // A new one still gets through, and the early one is not announced again.
    now = start + 1min;
    service->list.push_back(notification("next", Kind::reply, start + 30s));
    refresh();
    // "ahead" is later than notifiedUpTo here too, so the date alone would announce it again. The
    // count of 2 shows that it was not, and "next", at 30 s, got through.
    ASSERT_EQ(shown().size(), 2u);
    EXPECT_EQ(shown()[1].identifier, "comment.next");
    // The newest date is still a year away, so the cap applies again and gives the clock's new
    // value.
    EXPECT_EQ(collab->notifiedUpTo(), start + 1min);

    // A failed fetch leaves everything as it was.
    service->notificationsFail = true;
    now = start + 2min;
    refresh();
    EXPECT_EQ(collab->notifications().size(), 2u);
    EXPECT_EQ(collab->notifiedUpTo(), start + 1min);
}

TEST_F(CollabModelTest, AFlaggedLaunchKeepsItsSettingsInMemory) {
    // A flagged launch works with its settings as usual but leaves the stored ones alone. Both the
    // time and the switch read back from the model, while the shared defaults, opened separately,
    // hold neither key.
    makeModels(true);
    collab->setMentions(false, team("t1", "Design"));
    service->list = {notification("n", Kind::mention, start - 1s)};
    refresh();
    EXPECT_EQ(collab->debugNotifiedUpTo(), start - 1s);
    EXPECT_FALSE(collab->mentions(team("t1", "Design")));
    const SharedDefaults defaults(folder.path() / "shared");
    EXPECT_FALSE(defaults.getValue("notifiedUpTo"));
    EXPECT_FALSE(defaults.getValue("mentions.t1"));
}

// The wording kept in memory is bounded. Twelve rounds of 20 make 240 lines; the 20 still listed
// and the latest 200 others stay, which is 220. Round 11 is the listed one, rounds 1 to 10 are the
// 200, and round 0 is dropped.
TEST_F(CollabModelTest, LinesKeepTheListedAndTheLastTwoHundredOthers) {
    makeModels();
    for (int round = 0; round < 12; ++round) {
        service->list.clear();
        for (int i = 0; i < 20; ++i)
            service->list.push_back(notification(fmt::format("r{}-{}", round, i), Kind::added, start - 1s));
        refresh();
    }
    EXPECT_EQ(collab->lines().size(), 220u);
    EXPECT_TRUE(collab->lines().count("r11-0"));
    EXPECT_TRUE(collab->lines().count("r1-0"));
    EXPECT_FALSE(collab->lines().count("r0-19"));
}

// Both launches must word the notification alike, and only the posting differs. The flag goes into
// the arguments as well as the options, because it is the arguments that quiet the notices.
TEST_F(CollabModelTest, TheDemoServiceAsOverrideIsWordedAndAFlaggedLaunchPostsNothing) {
    for (bool flagged : {false, true}) {
        SCOPED_TRACE(flagged);
        arguments = flagged ? std::vector<std::string>{"tarnu", "--render-collab"} : std::vector<std::string>{"tarnu"};
        // A new desktop for each round, so that the notice posted in the first does not count in
        // the second.
        desktop = std::make_shared<RecordingDesktop>();
        makeModels(flagged);
        auto demo = std::make_shared<PreviewCollaborationService>("u-me");
        Comment comment;
        comment.id = "0123456789abcdef0123456789abcdef";
        comment.driveId = driveOne;
        comment.itemId = fileA;
        comment.author = "u-bee";
        comment.text = "Numbers for @me";
        comment.trust = Trust::verified;
        comment.created = start;
        demo->addComments({comment}, team("t1", "Design"));
        auto mention = notification("d1", Kind::mention, start + 1s);
        mention.driveId = driveOne;
        mention.itemId = fileA;
        mention.commentId = comment.id;
        demo->notify(mention);
        collab->setOverride(CollabService::of(demo));
        // Set just before the mention's time of start + 1 s. Left unset, the refresh would count
        // as the first one and stay silent in both rounds.
        collab->setNotifiedUpTo(start);
        now = start + 1min;
        refresh();
        EXPECT_EQ(collab->lines().at("d1"), (CollabModel::Line{"Bee Jones in Design", "Numbers for @Me"}));
        EXPECT_EQ(shown().size(), flagged ? 0u : 1u);
    }
}

// ---- The road of a comment, over a private bus --------------------------------------------

TEST_F(CollabModelTest, AMentionOnAFileIsAnnouncedMarkedAndOpensItsComments) {
    // Follows one mention from the poll to the click through the desktop's real notification
    // interface. The server, the desktop, the team and the people must be in place before
    // makeModels, which hands the desktop over and loads the people.
    test::PrivateBus bus;
    RecordingNotificationServer server(bus.address(), {"body", "actions", "body-markup"});
    busDesktop = makeFreedesktopNotifications(bus.address());
    people->teams = {team("t1", "<i>R&D</i>")};
    people->people["t1"] = {person("u-me", "me@example.com"), person("u-bee", "bee@example.com", "B")};
    makeModels();
    std::optional<DriveFile> opened;
    teams->notices().setOnOpenComments([&](const DriveFile& file) { opened = file; });
    // The local id is derived from team and drive, as the notice does it. The click must lead to
    // this same drive, and the mark must be found under it.
    const UUID local = TeamRules::driveScopeID("t1", driveOne);
    mounts->connect(local, "t1", driveOne);
    collab->tick(mounts);  // the first poll records the time and says nothing
    settle();

    // B comments on A's file, mentioning A.
    Comment comment;
    comment.id = "c1";
    comment.driveId = driveOne;
    comment.itemId = fileA;
    comment.author = "u-bee";
    comment.text = "@me <b>look</b>\nat this";
    comment.trust = Trust::verified;
    {
        // Thread, counts and notification change under one lock, so a request cannot see the
        // notification without the comment it refers to.
        std::lock_guard guard(service->lock);
        service->thread = {comment};
        service->teamCounts["t1"] = {{driveOne, fileA, 1, 1, 1}};
        auto mention = notification("n1", Kind::mention, start + 10s);
        mention.driveId = driveOne;
        mention.itemId = fileA;
        mention.commentId = "c1";
        service->list = {mention};
    }
    // 31 s is past the polling limit, and the mention at 10 s lies between the time recorded by
    // the first poll and now, so this tick both polls and announces.
    now = start + 31s;
    collab->tick(mounts);
    settle();
    ASSERT_TRUE(server.waitFor(1));
    const auto seen = server.notifications();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].summary, "B in <i>R&D</i>");  // a summary is plain text to every server
    // The server takes markup in the body, so the comment's own tags are escaped and appear as
    // typed instead of being rendered. The line break has become a space, and @me is worded as
    // @Me.
    EXPECT_EQ(seen[0].body, "@Me &lt;b&gt;look&lt;/b&gt; at this");
    const auto badges = CommentBadges::read(folder.path() / "comments.json");
    ASSERT_TRUE(badges);
    EXPECT_EQ(badges->drives.at(local).at(fileA), CommentBadges::Mark::mention);

    server.click(seen[0].id);
    ASSERT_TRUE(runUntil([&] { return opened.has_value(); }));
    EXPECT_EQ(*opened, (DriveFile{DriveScope{local}, fileA}));
}

// The private bus has no notification server on it, so the notice cannot be shown and is logged
// instead. The log may name "comment.n1", the prefix and the id, but must not carry the comment's
// text.
TEST(CollabNotices, WithoutAServerACommentNoticeLogsItsIdentifierOnly) {
    test::PrivateBus bus;
    test::LogCapture log;
    TemporaryFolder folder;
    TeamNotices notices(makeFreedesktopNotifications(bus.address()), folder.path(), {"tarnu"});
    notices.postComment("n1", "B in Design", "the secret plan", std::nullopt);
    // Delivery fails asynchronously, so the log is searched until the line appears. The check for
    // the text comes after that, when the failure has been reported.
    ASSERT_TRUE(runUntil([&] {
        auto lines = log.lines();
        return std::find(lines.begin(), lines.end(), "[notifications] not shown: comment.n1") != lines.end();
    }));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace
}  // namespace tarnu::test
