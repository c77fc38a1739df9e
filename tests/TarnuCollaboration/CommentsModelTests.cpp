/*
 * Drives a comments model through loading, composing, editing, deleting and reacting, over a fake
 * thread service whose calls are recorded and whose answers can be refused, cancelled or held
 * back. Each test prepares the data on disk and in the fakes, loads a model through the fixture
 * and compares what the model shows with what the service was asked. Writes are checked twice:
 * right after the call, for what the model shows before any answer, and again after waiting, for
 * the confirmed or restored state. The order matters throughout: catalogues, sync bases and
 * overrides have to be in place before the model loads, and failures are often switched on only
 * after it. The last tests cover a model whose owner has let go of it while work is still running.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <fstream>
#include <thread>

#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCollaboration/CommentThreadFakes.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Demo/PreviewCollaborationService.h"
#include "support/IdleMounter.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestApplication.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using Failure = ThreadService::Failure;

// The one item everything hangs on: the comments, the activity events and every file the tests
// load carry this id, so an entry with another id counts as something else.
const UUID fileA = *UUID::parse("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
const UUID folderF = *UUID::parse("FFFFFFFF-FFFF-4FFF-8FFF-FFFFFFFFFFFF");
const UUID folderG = *UUID::parse("EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE");
const UUID otherDrive = *UUID::parse("33333333-3333-4333-8333-333333333333");
const UUID version1 = *UUID::parse("44444444-4444-4444-8444-444444444444");
const UUID version2 = *UUID::parse("55555555-5555-4555-8555-555555555555");
// One fixed moment for comments, events and the clocks handed to the models made through the
// fixture, so results don't depend on when the tests run.
const Date start = Date(std::chrono::seconds(1'736'942'400));
// Answers come from workers of their own; a loaded machine may be slow to
// run them, so waits are generous (they end as soon as the answer lands).
constexpr auto patience = std::chrono::seconds(60);
// Has to match, letter for letter, the sentence the model shows when the service refuses a call.
constexpr const char* refusedText = "That's a lot of comments at once. Wait a minute and try again.";

// The role defaults to plain member, which the highlight test relies on: a member is offered no
// entry for the whole team.
TeamWorkspace team(std::string id, std::string name, TeamWorkspace::Role role = TeamWorkspace::Role::member) {
    TeamWorkspace made;
    made.id = std::move(id);
    made.name = std::move(name);
    made.role = role;
    return made;
}

TeamMember person(std::string id, std::string email, std::optional<std::string> name = std::nullopt) {
    TeamMember m;
    m.id = std::move(id);
    m.email = std::move(email);
    m.name = std::move(name);
    return m;
}

// Builds a verified comment on fileA in the main drive; reactions, mentions and reply target keep
// their defaults, and tests that need them set them afterwards.
Comment comment(std::string id, std::string author, std::string text) {
    Comment c;
    c.id = std::move(id);
    c.driveId = DriveInfo::mainId;
    c.itemId = fileA;
    c.author = std::move(author);
    c.created = start;
    c.text = std::move(text);
    c.trust = Trust::verified;
    return c;
}

ActivityEntry event(ActivityEvent::Kind kind, std::string name, std::string path, std::string by) {
    ActivityEntry entry;
    // The id is the name followed by the kind's number, so two events of the same name and kind
    // would share an id; keep the pairs distinct within one history.
    entry.id = name + std::to_string(int(kind));
    entry.event.kind = kind;
    entry.event.itemId = fileA;
    entry.event.driveId = DriveInfo::mainId;
    entry.event.name = std::move(name);
    entry.event.path = std::move(path);
    entry.event.by = std::move(by);
    entry.event.at = start;
    entry.trust = Trust::verified;
    return entry;
}

DriveEntry entry(UUID id, std::string name, std::optional<UUID> parent = std::nullopt, bool folder = false) {
    DriveEntry made = folder ? DriveEntry::newFolder(id, std::move(name), parent, {})
                             : DriveEntry::newFile(id, std::move(name), parent, {});
    // A file counts as uploaded here; a folder keeps the state it was made with.
    if (!folder) made.state = DriveEntry::State::uploaded;
    return made;
}

// Holds the fakes and builds the app late, on the first load or by an explicit makeModels(), so a
// test can first change the people, the thread or the files on disk. A test that runs several
// cases can reset the app to start the next one with fresh models while the same fakes stay in
// use.
class CommentsModelTest : public ::testing::Test {
  protected:
    CommentsModelTest()
        : container("TARNU_CONTAINER", (folder.path() / "container").string()),
          mounter(folder.path() / "source"),
          mounts(std::make_shared<FolderMounts>(folder.path() / "source")) {
        // The mounter and mounts were given the "source" path above, before the folder itself is
        // made here.
        for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder.path() / made);
        people->teams = {team("t1", "Design")};
        // Four members, with "u-me" as the person signed in. Only Bee has a name, and it differs
        // from what her email would give, so the tests can tell which of the two was used.
        people->people["t1"] = {person("u-me", "me@example.com"), person("u-bee", "bee.jones@example.com", "Bee"),
                                person("u-cat", "cat@example.com"), person("u-dan", "dan@example.com")};
        // Many tests count on this order: index 0 is someone else's comment, index 1 is my own.
        service->thread = {comment("c1", "u-bee", "First"), comment("c2", "u-me", "Second")};
    }

    // Replaces any earlier app and points its collaboration model at the fake thread service.
    // Tests that change the service, the former members or the identity of "me" call this
    // themselves and make the change before load(), which leaves an existing app as it is.
    void makeModels() {
        app = std::make_unique<ThreadApp>(folder.path(), folder.path() / "container", mounter, people, mounts,
                                          TeamsModel::Me{"u-me", "me@example.com"}, [] { return start; });
        app->collab->setOverride(CollabService::of(service));
    }

    // Loads the model of `file` (a file of t1's main drive by default).
    std::shared_ptr<CommentsModel> load(std::optional<DriveFile> file = std::nullopt) {
        if (!app) makeModels();
        CommentsModel::Options options;
        options.thumbnailer = nullptr;
        // The same fixed clock as the app's, so the model and its services agree on the time.
        options.now = [] { return start; };
        return app->load(file.value_or(teamFile()), options);
    }
    // The scope id is derived from team and drive together, so it is the same on each call, and a
    // catalogue saved under it is the one the model finds.
    static DriveFile teamFile(UUID drive = DriveInfo::mainId) {
        return {DriveScope{TeamRules::driveScopeID("t1", drive)}, fileA};
    }
    // Waits for the composer's write only; reactions and deletions report through their completion
    // and use settled() instead. It returns void because ASSERT_TRUE can be used only in a
    // function that does.
    static void wait(CommentsModel& model) {
        ASSERT_TRUE(runUntil([&] { return !model.sending(); }, patience));
    }
    // Hands `run` a completion and waits until it was called; false means the time ran out. A
    // completion called before `run` returns counts too, since the flag stays set.
    static bool settled(const std::function<void(std::function<void()>)>& run) {
        bool done = false;
        run([&] { done = true; });
        return runUntil([&] { return done; }, patience);
    }

    // The order of these members matters: the container variable, the mounter and the mounts are
    // built from the folder's path, so the folder comes first. Destruction runs the other way, so
    // the app goes before the fakes and the mounter it was built on.
    TemporaryFolder folder;
    ScopedEnvironment container;
    IdleMounter mounter;
    std::shared_ptr<FolderMounts> mounts;
    std::shared_ptr<PeopleService> people = std::make_shared<PeopleService>();
    std::shared_ptr<ThreadService> service = std::make_shared<ThreadService>();
    std::unique_ptr<ThreadApp> app;
};

// ---- Loading --------------------------------------------------------------------------

TEST_F(CommentsModelTest, LoadsTheThreadAndMarksItReadOnceLoaded) {
    // Saved before loading, because the model takes the file's name from the catalogue.
    DriveCatalog{{entry(fileA, "Plan.txt")}}.save(teamFile().drive);
    auto model = load();
    EXPECT_EQ(model->name(), "Plan.txt");
    EXPECT_EQ(model->place(), "Design \u00B7 Tarnu");
    ASSERT_TRUE(model->ws());
    EXPECT_EQ(model->ws()->id, "t1");
    EXPECT_EQ(model->item(), (CommentItem{DriveInfo::mainId, fileA}));
    EXPECT_EQ(model->me(), "u-me");
    ASSERT_EQ(model->comments().size(), 2u);
    EXPECT_EQ(model->members().size(), 4u);
    EXPECT_FALSE(model->loading());
    EXPECT_FALSE(model->error());
    EXPECT_FALSE(model->refusal());
    // A text file has its icon as its picture.
    EXPECT_TRUE(model->preview());
    // Being last in the list is the point: the thread is marked read after all the other calls of
    // the load.
    const auto calls = service->calls();
    EXPECT_EQ(calls.back(), "markRead:" + fileA.uppercased());
}

// The main scope belongs to no team, so there is nobody to share a thread with. The name is still
// filled in from the local catalogue, so the refusal can be shown with the file it is about.
TEST_F(CommentsModelTest, PersonalDriveFileIsRefusedWithoutAskingTheService) {
    const DriveFile mine{DriveScope::main, fileA};
    DriveCatalog{{entry(fileA, "Taxes.pdf")}}.save(mine.drive);
    auto model = load(mine);
    EXPECT_EQ(model->name(), "Taxes.pdf");
    EXPECT_EQ(model->refusal(), CommentsModel::personalDriveText);
    EXPECT_FALSE(model->loading());
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(CommentsModelTest, NoServicesIsRefusedWithoutAskingAnything) {
    makeModels();
    // Takes the service away again after makeModels() has set it; load() keeps this app and so
    // this state.
    app->collab->setOverride(std::nullopt);
    auto model = load();
    EXPECT_EQ(model->name(), "This file");
    EXPECT_EQ(model->refusal(), CommentsModel::noServiceText);
    EXPECT_FALSE(model->loading());
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(CommentsModelTest, GoneApplicationEndsTheLoadAtOnce) {
    makeModels();
    CommentsModel::Options options;
    options.thumbnailer = nullptr;
    // An empty weak pointer behaves like a host that has already been destroyed.
    auto model = CommentsModel::make(teamFile(), std::weak_ptr<CommentsHost>(), options);
    bool done = false;
    model->load([&] { done = true; });
    // Checked without waiting: the completion has to come from within load() itself. The model
    // otherwise stays as if never loaded, still loading and without a name.
    EXPECT_TRUE(done);
    EXPECT_TRUE(model->loading());
    EXPECT_EQ(model->name(), "");
}

// The place is the team, then the drive's name if known, then the folders. Without a drive name
// the folders follow the team directly, and at the root the words "the drive" fill the gap. A file
// that isn't catalogued has no known folder, so the place ends at the drive, or at the team if the
// drive has no name either.
TEST_F(CommentsModelTest, PlaceOfEveryKindOfFile) {
    struct Case {
        const char* what;
        bool listed;    // the file's drive is in the team's drive list
        bool inFolder;  // the file lies in Plans/2025
        bool catalogued;
        const char* place;
    };
    const Case cases[] = {
        {"root of a named drive", true, false, true, "Design \u00B7 Tarnu"},
        {"folder of a named drive", true, true, true, "Design \u00B7 Tarnu/Plans/2025"},
        {"root of an unnamed drive", false, false, true, "Design \u00B7 the drive"},
        {"folder of an unnamed drive", false, true, true, "Design \u00B7 Plans/2025"},
        {"not catalogued, named drive", true, false, false, "Design \u00B7 Tarnu"},
        {"not catalogued, unnamed drive", false, false, false, "Design"},
    };
    makeModels();
    // A drive the team's list does not know, found by its drive record.
    const UUID local = *UUID::parse("66666666-6666-4666-8666-666666666666");
    // Ties a local drive id to team t1, so the model finds the team although the team's drive list
    // has no name for the drive.
    mounts->connect(local, "t1", otherDrive);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DriveFile file = c.listed ? teamFile() : DriveFile{DriveScope{local}, fileA};
        // "2025" lies inside "Plans", so a file with folderG as its parent has the path
        // Plans/2025, which takes two steps up through the parents.
        std::vector<DriveEntry> entries{entry(folderF, "Plans", std::nullopt, true),
                                        entry(folderG, "2025", folderF, true)};
        if (c.catalogued)
            entries.push_back(entry(fileA, "Plan.txt", c.inFolder ? std::optional(folderG) : std::nullopt));
        // Saving replaces the catalogue the previous case left for the same drive, so one app can
        // serve all the cases.
        DriveCatalog{entries}.save(file.drive);
        auto model = load(file);
        EXPECT_EQ(model->place(), c.place);
        EXPECT_EQ(model->name(), c.catalogued ? "Plan.txt" : "This file");
    }
}

TEST_F(CommentsModelTest, FileMissingFromTheCatalogueIsNamedByItsFirstActivity) {
    // The rename stands first and isn't an "add", so the two uses of the history can be told
    // apart: name and folder come from the first entry, the creator from the last "add". Cat, who
    // renamed the file, and Bee, with the earlier "add" in the list, must both be passed over.
    service->historyEntries = {event(ActivityEvent::Kind::rename, "Budget.xlsx", "Money/Budget.xlsx", "u-cat"),
                               event(ActivityEvent::Kind::add, "Old.xlsx", "Old.xlsx", "u-bee"),
                               event(ActivityEvent::Kind::add, "Older.xlsx", "Older.xlsx", "u-dan")};
    auto model = load();
    EXPECT_EQ(model->name(), "Budget.xlsx");
    // The folder is the event's path without its last part: "Money/Budget.xlsx" gives "Money",
    // placed after the drive's name.
    EXPECT_EQ(model->place(), "Design \u00B7 Tarnu/Money");
    EXPECT_FALSE(model->preview());
    // The author of the last "add" of the history.
    EXPECT_EQ(model->createdBy(), "u-dan");
    EXPECT_LE(model->activity().size(), CommentsModel::activityLimit);
    EXPECT_FALSE(model->activity().empty());
}

// The catalogue says version1 and the sync base says version2, so the expected version shows which
// source was used. In the base the creator is the author of the kept older version, "u-old", and
// not "u-last", who made the current one.
TEST_F(CommentsModelTest, CreatorAndVersionComeFromTheSyncBaseFirst) {
    struct Case {
        const char* what;
        bool synced;
        bool added;  // the history has an "add" by u-bee
        std::optional<std::string> creator;
        std::optional<UUID> version;
    };
    const Case cases[] = {
        {"sync base wins over the history", true, true, "u-old", version2},
        {"the history without a sync base", false, true, "u-bee", version1},
        {"neither", false, false, std::nullopt, version1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.reset();
        DriveEntry file = entry(fileA, "Plan.txt");
        file.contentId = version1;
        DriveCatalog{{file}}.save(teamFile().drive);
        SyncManifest base;
        SyncItem item;
        item.id = fileA;
        item.name = "Plan.txt";
        item.contentId = version2;
        item.by = "u-last";
        SyncVersion kept;
        kept.contentId = version1;
        // The oldest known version names the creator; it shares version1 with the catalogue, while
        // the item's own content is version2.
        kept.by = "u-old";
        item.history = {kept};
        base.items[fileA] = item;
        const Bytes encoded = base.encode();
        // The base is written in every case, also in those without sync. Only the host's set of
        // synced drives differs, so the file's mere presence must not make the model use it.
        fs::create_directories(teamFile().drive.syncBaseURL()->parent_path());
        std::ofstream(*teamFile().drive.syncBaseURL(), std::ios::binary)
            .write(reinterpret_cast<const char*>(encoded.data()), std::streamsize(encoded.size()));
        service->historyEntries.clear();
        if (c.added) service->historyEntries = {event(ActivityEvent::Kind::add, "Plan.txt", "Plan.txt", "u-bee")};
        makeModels();
        // The set belongs to the host of the app just made, so this has to follow makeModels();
        // the new app also keeps the first case's entry out of the later ones.
        if (c.synced) app->host->synced.insert(teamFile().drive.id);
        auto model = load();
        EXPECT_EQ(model->createdBy(), c.creator);
        EXPECT_EQ(model->currentVersion(), c.version);
        // In the second case the creator "u-bee" comes from the history, which is not part of the
        // request for the thread, so the target has no creator although the model shows one in the
        // end.
        ASSERT_FALSE(service->targets.empty());
        // The thread is asked for with what the sync base said.
        EXPECT_EQ(service->targets.back().createdBy, c.synced ? c.creator : std::nullopt);
        EXPECT_EQ(service->targets.back().version, c.version);
    }
}

// Covers the order in which a name is looked for: me first, then members, then former members,
// then "Someone". A name made from an email takes the part before the @, splits it at the dot and
// capitalises it: "ella.fitz" becomes "Ella Fitz". A former member has a name but doesn't count as
// a member.
TEST_F(CommentsModelTest, NamesOfPeople) {
    makeModels();
    app->collab->setFormer({{"u-gone", "ella.fitz@example.com"}}, "t1");
    auto model = load();
    EXPECT_EQ(model->nameOf("u-me"), "You");  // also a member
    EXPECT_EQ(model->nameOf("u-bee"), "Bee");
    EXPECT_EQ(model->nameOf("u-cat"), "Cat");
    EXPECT_EQ(model->nameOf("u-gone"), "Ella Fitz");
    EXPECT_EQ(model->nameOf("u-nobody"), "Someone");
    EXPECT_TRUE(model->isMember("u-cat"));
    EXPECT_FALSE(model->isMember("u-gone"));
}

TEST_F(CommentsModelTest, HighlightWrapsAndFollowsTheDraft) {
    auto model = load();
    EXPECT_EQ(model->suggestions().size(), 0u);
    model->moveHighlight(1);
    // With no suggestions there is nothing to wrap around, so the highlight has to stay at 0.
    EXPECT_EQ(model->highlighted(), 0);
    model->setDraft("Hi @");
    ASSERT_EQ(model->suggestions().size(), 3u);  // never me; no team entry for a member
    // With three suggestions the highlight runs from 0 to 2: one step back from 0 gives 2, and one
    // step on from 2 gives 0.
    model->moveHighlight(-1);
    EXPECT_EQ(model->highlighted(), 2);
    model->moveHighlight(1);
    EXPECT_EQ(model->highlighted(), 0);
    // Moves off the first entry on purpose. The next draft leaves a single suggestion, so a
    // highlight kept at 1 would point past the end.
    model->moveHighlight(1);
    model->setDraft("Hi @c");
    EXPECT_EQ(model->highlighted(), 0);
    ASSERT_EQ(model->suggestions().size(), 1u);
    EXPECT_EQ(model->suggestions()[0].member.id, "u-cat");
}

// A cancelled call is not an error to the user, so it leaves no sentence. In both cases the
// history is still asked for, as a failed thread doesn't stop the rest of the load, but nothing
// may be marked read that was never shown.
TEST_F(CommentsModelTest, FailedThreadCallShowsItsSentenceAndMarksNothingRead) {
    struct Case {
        Failure failure;
        std::optional<std::string> error;
    };
    for (const auto& c : {Case{Failure::refuse, refusedText}, Case{Failure::cancel, std::nullopt}}) {
        SCOPED_TRACE(c.error.value_or("cancelled"));
        service->threadFailure = c.failure;
        // Both cases share the service, so the calls of the first have to be forgotten before the
        // second is checked.
        service->asked.clear();
        auto model = load();
        EXPECT_EQ(model->error(), c.error);
        EXPECT_FALSE(model->loading());
        EXPECT_TRUE(model->comments().empty());
        EXPECT_FALSE(service->called("markRead"));
        EXPECT_TRUE(service->called("history"));
    }
}

TEST_F(CommentsModelTest, ConcurrentLoadsApplyAfterTheThreadInOrder) {
    // The history answers last; the members and former members first.
    service->holdHistory = true;
    service->historyEntries = {event(ActivityEvent::Kind::add, "Plan.txt", "Plan.txt", "u-bee")};
    makeModels();
    CommentsModel::Options options;
    options.thumbnailer = nullptr;
    // Made by hand and loaded with a completion, so the test can look at the model while the load
    // is still under way.
    auto model = CommentsModel::make(teamFile(), app->host, options);
    bool done = false;
    model->load([&] { done = true; });
    // The thread doesn't wait for the history: both comments show while that answer is still held.
    ASSERT_TRUE(runUntil([&] { return model->comments().size() == 2; }, patience));
    // Waits until the teams model has the members, which proves that their answer has arrived and
    // that only the order of applying keeps the rest back.
    ASSERT_TRUE(runUntil([&] { return app->teams->members().count("t1") > 0; }, patience));
    // Members loaded meanwhile wait for the history's step.
    EXPECT_TRUE(model->activity().empty());
    EXPECT_FALSE(service->called("markRead"));
    service->release();
    ASSERT_TRUE(runUntil([&] { return done; }, patience));
    EXPECT_EQ(model->createdBy(), "u-bee");
    EXPECT_EQ(model->members().size(), 4u);
    EXPECT_EQ(model->activity().size(), 1u);
    EXPECT_TRUE(service->called("markRead"));
}

// ---- Sending and editing -----------------------------------------------------------

TEST_F(CommentsModelTest, BlankOrSecondSendChangesNothing) {
    // Nothing to send still has to call the completion, or a caller would wait for good; the blank
    // draft stays exactly as typed.
    auto model = load();
    model->setDraft("  \n\t ");
    EXPECT_TRUE(settled([&](auto done) { model->send(done); }));
    EXPECT_EQ(model->draft(), "  \n\t ");
    EXPECT_FALSE(model->sending());

    model->setDraft("Looks good");
    model->send();
    ASSERT_TRUE(model->sending());
    // Typed while the first comment is on its way. The second send() is ignored and doesn't clear
    // the draft, so the words are still there to be sent later.
    model->setDraft("Another");
    model->send();
    EXPECT_EQ(model->draft(), "Another");
    wait(*model);
    EXPECT_EQ(std::count(service->asked.begin(), service->asked.end(), "post:new"), 1);
}

// A sent comment is shown under a temporary id until the answer comes. Success swaps it, at the
// same index, for the service's comment; refusal or cancelling removes it and restores the reply
// target. The text goes back into the composer only if that is empty, so "new words" typed
// meanwhile win over "Yes, agreed".
TEST_F(CommentsModelTest, ReplyShowsAtOnceAndIsReplacedInPlaceOrRolledBack) {
    struct Case {
        Failure failure;
        std::string typedMeanwhile;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {Failure::none, "", std::nullopt},
        {Failure::refuse, "", refusedText},
        {Failure::refuse, "new words", refusedText},
        {Failure::cancel, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("failure {} typed '{}'", int(c.failure), c.typedMeanwhile));
        service->writeFailure = c.failure;
        // Puts the thread back to two comments, since a sent reply may have changed it in an
        // earlier case.
        service->thread = {comment("c1", "u-bee", "First"), comment("c2", "u-me", "Second")};
        auto model = load();
        const Comment first = model->comments()[0];
        model->reply(first);
        model->setDraft("  Yes, agreed\n");
        model->send();
        // At once: the temporary comment at the end, pending; composer idle.
        ASSERT_EQ(model->comments().size(), 3u);
        const Comment shown = model->comments().back();
        EXPECT_EQ(shown.id.rfind("sending-", 0), 0u);
        // "sending-" has 8 characters and the UUID text after it 36, which makes 44.
        EXPECT_EQ(shown.id.size(), 8u + 36u);
        EXPECT_EQ(shown.author, "u-me");
        EXPECT_EQ(shown.replyTo, "c1");
        // The draft was "  Yes, agreed\n": blanks and line breaks at both ends are cut before the
        // comment is shown, and a failed send gives back the trimmed text as well.
        EXPECT_EQ(shown.text, "Yes, agreed");
        EXPECT_EQ(model->pending(), std::set<std::string>{shown.id});
        EXPECT_EQ(model->draft(), "");
        EXPECT_FALSE(model->replyingTo());
        model->setDraft(c.typedMeanwhile);
        wait(*model);
        EXPECT_TRUE(model->pending().empty());
        EXPECT_EQ(model->error(), c.error);
        if (c.failure == Failure::none) {
            ASSERT_EQ(model->comments().size(), 3u);
            EXPECT_EQ(model->comments()[2].id, fmt::format("{:032x}", 1));
            EXPECT_EQ(model->comments()[2].replyTo, "c1");
            EXPECT_FALSE(model->replyingTo());
        } else {
            EXPECT_EQ(model->comments().size(), 2u);
            EXPECT_EQ(model->replyingTo(), first);
            EXPECT_EQ(model->draft(), c.typedMeanwhile.empty() ? "Yes, agreed" : c.typedMeanwhile);
        }
        app.reset();
    }
}

// An edit keeps the comment's own id while pending, so there is no temporary entry and the index
// doesn't change.
TEST_F(CommentsModelTest, EditShowsAtOnceAndFallsBackToTheOldText) {
    for (Failure failure : {Failure::none, Failure::refuse}) {
        SCOPED_TRACE(int(failure));
        service->writeFailure = failure;
        service->thread = {comment("c1", "u-bee", "First"), comment("c2", "u-me", "Second")};
        auto model = load();
        const Comment mine = model->comments()[1];
        // Starts a reply first to show that editing replaces it: the composer does one or the
        // other, not both.
        model->reply(model->comments()[0]);
        model->edit(mine);
        EXPECT_FALSE(model->replyingTo());
        EXPECT_EQ(model->draft(), "Second");
        model->setDraft("Second, fixed");
        model->send();
        EXPECT_EQ(model->comments()[1].text, "Second, fixed");
        EXPECT_EQ(model->pending(), std::set<std::string>{"c2"});
        EXPECT_FALSE(model->editing());
        wait(*model);
        EXPECT_TRUE(model->pending().empty());
        if (failure == Failure::none) {
            EXPECT_EQ(model->comments()[1].text, "Second, fixed");
            EXPECT_TRUE(model->comments()[1].isEdited());
            EXPECT_FALSE(model->error());
        } else {
            // Compares the whole comment, so the text and the edited mark both have to go back;
            // the new words survive in the draft for another try.
            EXPECT_EQ(model->comments()[1], mine);
            EXPECT_EQ(model->editing(), mine);
            EXPECT_EQ(model->draft(), "Second, fixed");
            EXPECT_EQ(model->error(), refusedText);
        }
        app.reset();
    }
}

// The text of an edit is a copy of a comment that still exists, so dropping it loses nothing
// posted. Words written for a reply exist only in the draft, so cancelling ends the reply but
// keeps them.
TEST_F(CommentsModelTest, CancellingComposeDropsOnlyAnEditedText) {
    auto model = load();
    model->edit(model->comments()[1]);
    model->cancelCompose();
    EXPECT_EQ(model->draft(), "");
    EXPECT_FALSE(model->editing());

    model->reply(model->comments()[0]);
    model->setDraft("Half a thought");
    model->cancelCompose();
    EXPECT_EQ(model->draft(), "Half a thought");
    EXPECT_FALSE(model->replyingTo());
}

// Without knowing who is signed in, the model has no author for a temporary comment, so the list
// stays at two until the service answers. A reaction has no person to add, so it ends without
// asking the service, yet still calls its completion.
TEST_F(CommentsModelTest, UnknownMeShowsNothingUntilTheAnswerAndCannotReact) {
    makeModels();
    app->teams->setMe(std::nullopt);
    auto model = load();
    model->setDraft("Hello");
    model->send();
    EXPECT_EQ(model->comments().size(), 2u);
    EXPECT_TRUE(model->pending().empty());
    wait(*model);
    ASSERT_EQ(model->comments().size(), 3u);
    EXPECT_EQ(model->comments().back().text, "Hello");

    EXPECT_TRUE(settled([&](auto done) { model->react(Reaction::thumbsUp, model->comments()[0], done); }));
    EXPECT_FALSE(service->called("react"));
}

// This computer's record and the drive list disagree on who may see the drive, so writing is held
// back before anything is shown or sent.
TEST_F(CommentsModelTest, UnconfirmedDriveAccessBlocksWithItsSentenceAndRefreshesTheList) {
    makeModels();
    WorkspaceDrives& drives = app->teams->drives(team("t1", "Design"));
    // This computer saw the main drive private; the list shows it open.
    drives.recordRestrictedSeen({{DriveInfo::mainId, otherDrive}});
    drives.setList(DriveList::initial());
    auto model = load();
    int refreshes = 0;
    // Connected after the load, so only the refresh started by the blocked send is counted.
    QObject::connect(&drives, &WorkspaceDrives::loadingChanged, [&] { ++refreshes; });

    model->setDraft("Hello");
    model->send();
    EXPECT_EQ(model->error(), CommentsModel::accessText);
    EXPECT_EQ(model->draft(), "Hello");
    EXPECT_EQ(model->comments().size(), 2u);
    EXPECT_FALSE(model->sending());
    EXPECT_TRUE(runUntil([&] { return refreshes > 0; }, patience));

    // Cleared so that the same sentence below can only come from the reaction.
    model->setError(std::nullopt);
    EXPECT_TRUE(settled([&](auto done) { model->react(Reaction::done, model->comments()[0], done); }));
    EXPECT_EQ(model->error(), CommentsModel::accessText);
    EXPECT_TRUE(model->comments()[0].reactions.empty());
    EXPECT_FALSE(service->called("post"));
    EXPECT_FALSE(service->called("react"));
}

// ---- Deleting and reacting ----------------------------------------------------------

TEST_F(CommentsModelTest, DeletedCommentStaysAsDeletedAndAFailureChangesNothing) {
    auto model = load();
    // A copy, as the model's own list changes while the deletion runs.
    Comment target = model->comments()[1];
    EXPECT_TRUE(settled([&](auto done) { model->deleteComment(target, done); }));
    // The entry keeps its place in the list and loses its text and reactions, so the count stays
    // at two.
    ASSERT_EQ(model->comments().size(), 2u);
    EXPECT_TRUE(model->comments()[1].deleted);
    EXPECT_EQ(model->comments()[1].text, "");
    EXPECT_TRUE(model->comments()[1].reactions.empty());

    service->writeFailure = Failure::refuse;
    // A copy too; the comparison after the refusal needs the list as it was before.
    const auto before = model->comments();
    EXPECT_TRUE(settled([&](auto done) { model->deleteComment(before[0], done); }));
    EXPECT_EQ(model->comments(), before);
    EXPECT_EQ(model->error(), refusedText);
}

TEST_F(CommentsModelTest, ReactionTogglesAtOnceAndARefusedOneIsPutBack) {
    using People = std::vector<std::string>;
    struct Case {
        const char* what;
        std::optional<People> before;
        // No value means that the reaction is absent from the map altogether, which differs from
        // being there with an empty list of people.
        std::optional<People> toggled;
    };
    const Case cases[] = {
        {"only me: the reaction goes", People{"u-me"}, std::nullopt},
        {"me and others: only me goes", People{"u-bee", "u-me"}, People{"u-bee"}},
        {"others only: I join", People{"u-bee"}, People{"u-bee", "u-me"}},
        {"nobody: I am the first", std::nullopt, People{"u-me"}},
    };
    for (Failure failure : {Failure::none, Failure::refuse}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} (failure {})", c.what, int(failure)));
            service->writeFailure = Failure::none;
            Comment first = comment("c1", "u-bee", "First");
            if (c.before) first.reactions[Reaction::love] = *c.before;
            service->thread = {first};
            auto model = load();
            // Set only after the load, so the failure concerns the reaction alone.
            service->writeFailure = failure;
            EXPECT_EQ(model->hasReacted(Reaction::love, first), c.before && c.before->back() == "u-me");
            bool done = false;
            model->react(Reaction::love, first, [&] { done = true; });
            auto shown = [&] {
                const auto& reactions = model->comments()[0].reactions;
                auto found = reactions.find(Reaction::love);
                return found == reactions.end() ? std::optional<People>() : std::optional(found->second);
            };
            // Before waiting, the change shows in both the accepted and the refused cases; only
            // the answer decides whether it stays.
            EXPECT_EQ(shown(), c.toggled);
            ASSERT_TRUE(runUntil([&] { return done; }, patience));
            EXPECT_EQ(shown(), failure == Failure::none ? c.toggled : c.before);
            EXPECT_EQ(model->error(),
                      failure == Failure::none ? std::nullopt : std::optional<std::string>(refusedText));
            app.reset();
        }
    }
}

// Putting back a refused reaction must not undo what was loaded in between. The shown people go
// from Bee to Bee and me, then the reload brings Cat; restoring the old list would bring Bee back
// and lose Cat, so only the error may appear.
TEST_F(CommentsModelTest, RefusedReactionKeepsANewerThread) {
    Comment first = comment("c1", "u-bee", "First");
    first.reactions[Reaction::thumbsUp] = {"u-bee"};
    service->thread = {first};
    auto model = load();
    service->writeFailure = Failure::refuse;
    // Holds the answer to the reaction until release(); reads are not held, so the reload below
    // can finish first.
    service->holdWrites = true;
    bool refused = false;
    model->react(Reaction::thumbsUp, first, [&] { refused = true; });
    // Meanwhile the thread is read again and shows someone else's reaction.
    {
        // The service answers from other threads, so its thread of comments is changed under its
        // lock.
        std::lock_guard guard(service->lock);
        service->thread[0].reactions[Reaction::thumbsUp] = {"u-cat"};
    }
    bool reloaded = false;
    model->load([&] { reloaded = true; });
    ASSERT_TRUE(runUntil([&] { return reloaded; }, patience));
    service->release();
    ASSERT_TRUE(runUntil([&] { return refused; }, patience));
    EXPECT_EQ(model->comments()[0].reactions.at(Reaction::thumbsUp), std::vector<std::string>{"u-cat"});
    EXPECT_EQ(model->error(), refusedText);
}

// ---- Over the demo service, and after the panel closed ---------------------------------

TEST_F(CommentsModelTest, OverTheDemoServiceASentMentionComesBackResolved) {
    makeModels();
    auto demo = std::make_shared<PreviewCollaborationService>("u-me");
    // The demo service needs the team's people to turn "@cat" into "u-cat".
    demo->seed(team("t1", "Design"), people->people["t1"]);
    app->collab->setOverride(CollabService::of(demo));
    auto model = load();
    EXPECT_TRUE(model->comments().empty());
    EXPECT_FALSE(model->error());
    model->setDraft("@cat can you look?");
    model->send();
    ASSERT_EQ(model->comments().size(), 1u);
    EXPECT_EQ(model->comments()[0].id.rfind("sending-", 0), 0u);
    // The temporary comment carries the text alone; mentions are filled in by the service and
    // appear with the comment that replaces it.
    EXPECT_TRUE(model->comments()[0].mentions.empty());
    wait(*model);
    ASSERT_EQ(model->comments().size(), 1u);
    EXPECT_EQ(model->comments()[0].mentions, std::vector<std::string>{"u-cat"});
    EXPECT_NE(model->comments()[0].id.rfind("sending-", 0), 0u);
    EXPECT_TRUE(model->pending().empty());
}

TEST_F(CommentsModelTest, WorkOutlivesThePanelAndLandsInTheModel) {
    auto model = load();
    // A weak reference lets the test watch the model's lifetime without extending it.
    std::weak_ptr<CommentsModel> kept = model;
    bool landed = false;
    model->setDraft("Sent as the panel closed");
    model->send([&] {
        landed = true;
        auto alive = kept.lock();
        ASSERT_TRUE(alive);
        EXPECT_EQ(alive->comments().back().text, "Sent as the panel closed");
    });
    model.reset();
    // The test has given up its own reference, so the running send is what keeps the model alive
    // until its answer has landed.
    EXPECT_FALSE(kept.expired());
    ASSERT_TRUE(runUntil([&] { return landed; }, patience));
    // Released once its last task has ended, on the main thread.
    ASSERT_TRUE(runUntil([&] { return kept.expired(); }, patience));
}

// A Qt object with thread affinity should end on its own thread, so dropping the last reference
// elsewhere has to hand the destruction over to the main thread.
TEST_F(CommentsModelTest, LastReferenceDroppedOnAWorkerIsDestroyedOnTheMainThread) {
    // As when the collaboration model's worker drops its copy of a load's
    // completion after the panel closed.
    auto model = load();
    std::atomic<QThread*> destroyedOn = nullptr;
    // Connected without a context object, so the lambda runs directly on the thread that destroys
    // the model, and that is the thread it records. The variable is atomic because this could be a
    // different thread from the one reading it.
    QObject::connect(model.get(), &QObject::destroyed, [&] { destroyedOn = QThread::currentThread(); });
    // The reference is moved in, so the worker holds the last one, and join() makes sure it is
    // dropped before the wait starts.
    std::thread([held = std::move(model)]() mutable { held.reset(); }).join();
    ASSERT_TRUE(runUntil([&] { return destroyedOn.load() != nullptr; }, patience));
    EXPECT_EQ(destroyedOn.load(), QCoreApplication::instance()->thread());
}

}  // namespace
}  // namespace tarnu::test
