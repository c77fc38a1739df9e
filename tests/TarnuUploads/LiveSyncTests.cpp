// The live sync of one drive between two computers. Each computer is a
// container folder of its own; the drive folders follow $TARNU_CONTAINER, so
// a test switches it before every step of one computer or the other. The
// stored catalogue lives in one in-memory store both reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Tarnu/Store/PendingSyncRequests.h"
#include "Tarnu/Store/RemoteChanges.h"
#include "Tarnu/Uploads/LiveSync.h"
#include "Tarnu/Uploads/SealedContent.h"
#include "TarnuCore/Catalog/CatalogMerge.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCrypto/Vault.h"
#include "support/FaultStub.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const Vault vault(SymmetricKey(Bytes(32, 7)));

DriveEntry uploadedFile(const std::string& name, std::optional<UUID> parent = std::nullopt) {
    auto entry = DriveEntry::newFile(UUID::random(), name, parent, std::chrono::system_clock::now());
    entry.state = DriveEntry::State::uploaded;
    entry.size = 10;
    entry.chunkSize = 1'048'576;
    entry.contentId = UUID::random();
    return entry;
}

// One computer: its container, its defaults and its live sync of the main drive.
struct Computer {
    fs::path container;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::vector<std::string> lines;
    std::shared_ptr<LiveSync> sync;

    Computer(fs::path folder, const std::string& name) : container(std::move(folder)) {
        fs::create_directories(container);
        enter();
        LiveSync::Environment environment;
        environment.defaults = std::make_shared<SharedDefaults>(container);
        environment.clock = clock;
        environment.deviceName = name;
        environment.log = [this](const std::string& line) { lines.push_back(line); };
        environment.sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
        sync = std::make_shared<LiveSync>(DriveScope::main, "manifest.enc", std::move(environment));
    }
    void enter() const { ::setenv("TARNU_CONTAINER", container.c_str(), 1); }

    void save(const std::vector<DriveEntry>& entries) const {
        enter();
        DriveCatalog{entries}.save(DriveScope::main);
    }
    std::optional<LiveSync::SyncResult> syncNow(const std::shared_ptr<ObjectStore>& store, bool quick = false,
                                                bool mayWrite = true) {
        enter();
        return sync->syncNow(store, Workspace(store, vault), quick, mayWrite);
    }
    // Takes remote-changes.json as the volume would: the changes, file gone.
    std::vector<CatalogChange> takeChanges() const {
        enter();
        auto location = *DriveScope::main.remoteChangesURL();
        std::error_code error;
        auto data = readFile(location, error);
        if (!data) return {};
        fs::remove(location);
        return decodeRemoteChanges(*data);
    }
};

class LiveSyncTest : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    std::shared_ptr<test::InMemoryObjectStore> memory = std::make_shared<test::InMemoryObjectStore>();
    Computer a{folder.path() / "a", "Laptop"};
    Computer b{folder.path() / "b", "Desk"};

    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    SyncManifest stored() const { return SyncManifest::open(*memory->contents("manifest.enc"), vault); }
};

TEST_F(LiveSyncTest, OneComputersFilesReachTheOtherAndTheBaseFollows) {
    const auto file = uploadedFile("notes.txt");
    a.save({file});
    auto first = a.syncNow(memory);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->referenced.count(*file.contentId));
    EXPECT_EQ(stored().items.at(file.fileId).name, "notes.txt");
    EXPECT_EQ(a.sync->lastETag(), test::InMemoryObjectStore::etagOf(*memory->contents("manifest.enc")));

    b.save({});
    ASSERT_TRUE(b.syncNow(memory));
    auto changes = b.takeChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, CatalogChange::Kind::add);
    EXPECT_EQ(changes[0].item.id, file.fileId);
    b.enter();
    auto base = b.sync->loadBase();
    ASSERT_TRUE(base);
    EXPECT_TRUE(base->items.count(file.fileId));
    EXPECT_EQ(b.lines.front(), "sync: 1 change(s) from other computers for the drive");
}

TEST_F(LiveSyncTest, AnUnchangedCatalogueCostsOneConditionalRead) {
    a.save({uploadedFile("a.txt")});
    ASSERT_TRUE(a.syncNow(memory));
    auto counting = std::make_shared<test::FaultyObjectStore>(memory);
    EXPECT_FALSE(a.syncNow(counting, true));
    EXPECT_EQ(counting->calls(), std::vector<std::string>{"get manifest.enc"});

    // Another computer's write makes the same quick sync merge.
    b.save({uploadedFile("b.txt")});
    ASSERT_TRUE(b.syncNow(memory));
    EXPECT_TRUE(a.syncNow(memory, true));
    EXPECT_EQ(a.takeChanges().size(), 1u);
}

TEST_F(LiveSyncTest, AMissingCatalogueBesideABaseWaitsInsteadOfDeletingEverything) {
    const auto file = uploadedFile("keep.txt");
    a.save({file});
    ASSERT_TRUE(a.syncNow(memory));
    a.enter();
    fs::remove(*DriveScope::main.catalogURL());
    const auto before = memory->contents("manifest.enc");

    EXPECT_FALSE(a.syncNow(memory));
    EXPECT_FALSE(a.syncNow(memory));
    EXPECT_EQ(memory->contents("manifest.enc"), before);
    EXPECT_FALSE(stored().items.at(file.fileId).deleted);
    EXPECT_FALSE(a.sync->syncing());
    // Said once, not at every try.
    EXPECT_EQ(std::count_if(a.lines.begin(), a.lines.end(),
                            [](const std::string& line) { return line.find("waiting for the volume") != line.npos; }),
              1);
}

TEST_F(LiveSyncTest, ALostWriteMergesAgainAndKeepsTheOtherComputersChange) {
    const auto theirs = uploadedFile("theirs.txt");
    b.save({theirs});
    a.save({uploadedFile("mine.txt")});
    auto racing = std::make_shared<test::FaultyObjectStore>(memory);
    bool raced = false;
    racing->beforeCall = [&](int, const std::string& operation) {
        // Just before this computer's write, the other one writes first.
        if (raced || operation != "conditionalPut") return;
        raced = true;
        b.syncNow(memory);
        a.enter();
    };
    ASSERT_TRUE(a.syncNow(racing));
    EXPECT_TRUE(raced);
    auto catalogue = stored();
    EXPECT_EQ(catalogue.items.size(), 2u);
    EXPECT_TRUE(catalogue.items.count(theirs.fileId));
    EXPECT_EQ(a.takeChanges().size(), 1u) << "the other computer's file is handed to the volume";
}

TEST_F(LiveSyncTest, EveryAttemptLostFailsWithoutMovingTheBase) {
    a.save({uploadedFile("mine.txt")});
    auto racing = std::make_shared<test::FaultyObjectStore>(memory);
    racing->beforeCall = [&](int, const std::string& operation) {
        if (operation == "conditionalPut") memory->putObject("manifest.enc", SyncManifest{}.seal(vault));
    };
    EXPECT_THROW(a.syncNow(racing), WriteConflict);
    a.enter();
    EXPECT_FALSE(a.sync->loadBase());
    EXPECT_FALSE(a.sync->lastETag());
    EXPECT_FALSE(a.sync->syncing());
}

TEST_F(LiveSyncTest, TheTagIsRecordedOnlyWithItsBase) {
    a.save({});
    b.save({uploadedFile("b.txt")});
    ASSERT_TRUE(b.syncNow(memory));
    // sync-base.json cannot be replaced (a folder stands in its place).
    a.enter();
    fs::create_directories(*DriveScope::main.syncBaseURL() / "blocked");
    a.syncNow(memory);
    EXPECT_FALSE(a.sync->lastETag());
}

TEST_F(LiveSyncTest, WithoutWritePermissionRemoteChangesStillArrive) {
    b.save({uploadedFile("b.txt")});
    ASSERT_TRUE(b.syncNow(memory));
    const auto before = memory->contents("manifest.enc");
    a.save({uploadedFile("a.txt")});
    EXPECT_FALSE(a.syncNow(memory, false, false));
    EXPECT_EQ(memory->contents("manifest.enc"), before);
    EXPECT_EQ(a.takeChanges().size(), 1u);
    a.enter();
    EXPECT_EQ(a.sync->loadBase(), stored()) << "the local change stays pending against the stored catalogue";
}

// A store that takes the catalogue's read (or its write) and never answers:
// stopping the sync (the program quitting) ends it at once, not at the
// transfer's 60 s timeout.
TEST_F(LiveSyncTest, AStopEndsACatalogueCallThatGetsNoAnswer) {
    const test::FaultStub::Answer silent{.delayBeforeHeaders = 120s};
    const struct {
        const char* name;
        std::vector<test::FaultStub::Answer> answers;  // to the read, then to the write
    } cases[] = {
        {"read", {silent}},
        {"write", {test::FaultStub::Answer{.status = 404}, silent}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        test::FaultStub stub;
        stub.script("/b/manifest.enc", row.answers);
        auto client = std::make_shared<R2Client>(
            R2Credentials{"acct", "AKID", "secret", "b", R2Endpoint{"http", "127.0.0.1", stub.port()}});
        a.save({uploadedFile("a.txt")});
        std::stop_source stop;
        std::jthread stopper([&] {
            for (int i = 0; i < 500 && stub.requests().size() < row.answers.size(); ++i)
                std::this_thread::sleep_for(10ms);
            stop.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(a.sync->syncNow(client, Workspace(client, vault), false, true, stop.get_token()),
                     CancellationError);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the stop waited for the store";
        EXPECT_EQ(stub.requests().size(), row.answers.size());
        EXPECT_FALSE(a.sync->syncing());
    }
}

TEST_F(LiveSyncTest, ACatalogueOfAnotherVaultIsNotTouched) {
    memory->putObject("manifest.enc", SyncManifest{}.seal(Vault(SymmetricKey(Bytes(32, 9)))));
    const auto before = memory->contents("manifest.enc");
    a.save({uploadedFile("a.txt")});
    try {
        a.syncNow(memory);
        FAIL() << "no error";
    } catch (const LiveSyncError& error) {
        EXPECT_EQ(error.kind(), LiveSyncError::Case::otherVault);
        EXPECT_STREQ(error.what(), "The file list was made with a different vault; not updating it.");
    }
    EXPECT_EQ(memory->contents("manifest.enc"), before);
}

// A team drive's list sealed under a team key this computer never got (the
// key changed as a member was removed): the sync says that, not that the
// list belongs to another vault.
TEST_F(LiveSyncTest, ATeamListUnderAKeyNotHeldHereIsSaidToBeSo) {
    const Workspace team = Workspace::shared("team-k", memory, {{1, Bytes(32, 7)}});
    const DriveInfo drive = team.create("Plans", std::chrono::system_clock::now());
    memory->putObject(team.manifestKey(drive.id), SyncManifest{}.seal(Vault(SymmetricKey(Bytes(32, 8)))));
    a.enter();
    const DriveScope scope{drive.id};
    LiveSync::Environment environment;
    environment.defaults = std::make_shared<SharedDefaults>(a.container);
    environment.clock = a.clock;
    environment.sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
    LiveSync sync(scope, team.manifestKey(drive.id), std::move(environment));
    sync.setTeamDrive(team.current(drive));
    DriveCatalog{{uploadedFile("late.txt")}}.save(scope);
    try {
        sync.syncNow(memory, team, false, true);
        FAIL() << "no error";
    } catch (const LiveSyncError& error) {
        EXPECT_EQ(error.kind(), LiveSyncError::Case::teamKeyMissing);
        EXPECT_EQ(std::string(error.what()).find("different vault"), std::string::npos) << error.what();
    }
}

TEST_F(LiveSyncTest, ContentSealedUnderAnotherVaultNeverReachesTheFileList) {
    // Uploaded here before this computer took the drive's vault: a new file
    // and an edit of a listed one, beside a file of the drive's own vault.
    const std::string other = Vault(SymmetricKey(Bytes(32, 9))).keyID();
    auto listed = uploadedFile("listed.txt");
    a.save({listed});
    ASSERT_TRUE(a.syncNow(memory));
    const UUID listedContent = *listed.contentId;
    auto fresh = uploadedFile("fresh.txt");
    auto own = uploadedFile("own.txt");
    listed.contentId = UUID::random();
    listed.replacedContentIds = std::vector<UUID>{listedContent};
    a.enter();
    ASSERT_TRUE(SealedContent::record(DriveScope::main, *fresh.contentId, other));
    ASSERT_TRUE(SealedContent::record(DriveScope::main, *listed.contentId, other));
    ASSERT_TRUE(SealedContent::record(DriveScope::main, *own.contentId, vault.keyID()));
    a.save({listed, fresh, own});

    const auto merged = a.syncNow(memory);
    ASSERT_TRUE(merged);
    const auto items = stored().items;
    EXPECT_FALSE(items.count(fresh.fileId));
    EXPECT_EQ(items.at(listed.fileId).contentId, listedContent);
    EXPECT_FALSE(items.at(listed.fileId).deleted);
    EXPECT_EQ(items.at(own.fileId).contentId, own.contentId);
    EXPECT_EQ(a.sync->heldBack(), (std::vector<std::string>{"fresh.txt", "listed.txt"}));
    EXPECT_NE(std::find_if(a.lines.begin(), a.lines.end(),
                           [](const std::string& line) {
                               return line.find(
                                          "sealed with a different vault than the drive's and are not added "
                                          "to its file list: fresh.txt, listed.txt") != std::string::npos;
                           }),
              a.lines.end());
    // The sync leaves the record to the engine's main thread, which drops
    // what the list holds now; the rest stays.
    a.enter();
    EXPECT_EQ(SealedContent::load(DriveScope::main).size(), 3u);
    SealedContent::forget(DriveScope::main, merged->referenced);
    const auto sealed = SealedContent::load(DriveScope::main);
    EXPECT_FALSE(sealed.count(*own.contentId));
    EXPECT_TRUE(sealed.count(*fresh.contentId));
}

TEST_F(LiveSyncTest, ConcurrentEditsKeepBothVersions) {
    auto file = uploadedFile("report.txt");
    a.save({file});
    ASSERT_TRUE(a.syncNow(memory));
    b.save({});
    ASSERT_TRUE(b.syncNow(memory));
    b.takeChanges();
    b.save({file});

    // Both edit and upload a new content before either syncs.
    auto mine = file, theirs = file;
    mine.contentId = UUID::random();
    theirs.contentId = UUID::random();
    theirs.modified += 1s;
    a.save({mine});
    b.save({theirs});
    ASSERT_TRUE(b.syncNow(memory));
    ASSERT_TRUE(a.syncNow(memory));

    std::set<UUID> contents;
    std::set<std::string> names;
    for (const auto& [id, item] : stored().items)
        if (!item.deleted) {
            contents.insert(*item.contentId);
            names.insert(item.name);
        }
    EXPECT_EQ(contents, (std::set<UUID>{*mine.contentId, *theirs.contentId}));
    EXPECT_TRUE(names.count("report.txt"));
    EXPECT_TRUE(names.count("report (Desk).txt") || names.count("report (Laptop).txt"));
}

// Two computers set up with the same name: the one that joined later is
// numbered, so the copy of its version says which computer made it; the
// computer whose sync published the copy tells it once, and so does the one
// whose version the copy holds, when the copy reaches it.
TEST_F(LiveSyncTest, ComputersOfOneNameGiveCopiesOfTheirOwnNameAndTheCopyIsToldOnce) {
    Computer first{folder.path() / "first", "Laptop"};
    Computer second{folder.path() / "second", "Laptop"};
    auto file = uploadedFile("report.txt");
    first.save({file});
    ASSERT_TRUE(first.syncNow(memory));
    second.save({});
    ASSERT_TRUE(second.syncNow(memory));
    second.takeChanges();
    second.save({file});

    auto mine = file, theirs = file;
    mine.contentId = UUID::random();
    theirs.contentId = UUID::random();
    theirs.modified += 1s;
    first.save({mine});
    second.save({theirs});
    ASSERT_TRUE(second.syncNow(memory));
    EXPECT_EQ(stored().items.at(file.fileId).deviceName, "Laptop 2");
    EXPECT_TRUE(second.sync->takeKeptCopies().empty());
    ASSERT_TRUE(first.syncNow(memory));

    std::set<std::string> names;
    for (const auto& [id, item] : stored().items)
        if (!item.deleted) names.insert(item.name);
    EXPECT_EQ(names, (std::set<std::string>{"report.txt", "report (Laptop 2).txt"}));
    EXPECT_EQ(first.sync->takeKeptCopies(), std::vector<std::string>{"report (Laptop 2).txt"});
    EXPECT_TRUE(first.sync->takeKeptCopies().empty());
    // The first computer keeps its name. The second learns that its version
    // now lives in the copy, once.
    EXPECT_EQ(stored().items.at(file.fileId).deviceName, "Laptop");
    ASSERT_TRUE(second.syncNow(memory));
    EXPECT_TRUE(second.sync->takeKeptCopies().empty());
    EXPECT_EQ(second.sync->takeSetAsideCopies(), std::vector<std::string>{"report (Laptop 2).txt"});
    EXPECT_TRUE(second.sync->takeSetAsideCopies().empty());
    EXPECT_TRUE(first.sync->takeSetAsideCopies().empty());
}

TEST_F(LiveSyncTest, RequestsAreKeptPerDriveAndServedOnesDropped) {
    const UUID item = UUID::random(), other = UUID::random();
    const UUID version = UUID::random(), newer = UUID::random();
    a.enter();
    a.sync->setRequests({{item}, {{other, version}}, {}});
    SharedDefaults defaults(a.container);
    EXPECT_TRUE(defaults.getValue("syncRequests"));
    EXPECT_EQ(a.sync->requests().undelete, std::set<UUID>{item});

    // A restore changed to another version meanwhile stays; the rest goes.
    SyncRequests served{{item}, {{other, version}}, {}};
    SyncRequests current{{item}, {{other, newer}}, {}};
    EXPECT_EQ(LiveSync::dropServed(served, current), (SyncRequests{{}, {{other, newer}}, {}}));
    a.sync->setRequests({});
    EXPECT_FALSE(defaults.getValue("syncRequests"));

    const UUID drive = UUID::random();
    LiveSync::Environment environment;
    LiveSync another(DriveScope{drive}, "drives/x/manifest.enc", environment);
    EXPECT_EQ(another.requestsKey(), "syncRequests-" + drive.lowercased());
}

TEST_F(LiveSyncTest, ARequestMadeWhileTheSyncDropsServedOnesSurvives) {
    const UUID served = UUID::random(), asked = UUID::random();
    a.save({uploadedFile("a.txt")});
    a.sync->setRequests({{served}, {}, {}});
    // The person asks again while the merged catalogue is being written.
    auto store = std::make_shared<test::FaultyObjectStore>(memory);
    store->beforeCall = [&](int, const std::string& operation) {
        if (operation != "put" && operation != "conditionalPut") return;
        SharedDefaults defaults(a.container);
        PendingSyncRequests::change(defaults, DriveScope::main, [&](SyncRequests& r) { r.purge.insert(asked); });
    };
    ASSERT_TRUE(a.syncNow(store));
    EXPECT_EQ(a.sync->requests(), (SyncRequests{{}, {}, {asked}}));
}

TEST(LiveSyncLocalSide, EntriesByState) {
    const UUID stored = UUID::random(), edited = UUID::random();
    auto folder = DriveEntry::newFolder(UUID::random(), "Photos", std::nullopt, std::chrono::system_clock::now());
    auto uploaded = uploadedFile("a.jpg", folder.fileId);
    uploaded.keyScope = "nonsense";
    auto fresh = DriveEntry::newFile(UUID::random(), "new.txt", std::nullopt, std::chrono::system_clock::now());
    fresh.state = DriveEntry::State::pending;
    auto editing = uploadedFile("edit.txt");
    editing.state = DriveEntry::State::writing;
    editing.contentId = edited;
    editing.replacedContentIds = std::vector<UUID>{UUID::random(), stored};
    auto deleting = uploadedFile("gone.txt");
    deleting.state = DriveEntry::State::deleting;
    auto clutter = DriveEntry::newFile(UUID::random(), ".DS_Store", std::nullopt, std::chrono::system_clock::now());

    // The base knows the edited file's stored size.
    SyncManifest base;
    SyncItem baseItem;
    baseItem.id = editing.fileId;
    baseItem.contentId = stored;
    baseItem.size = 99;
    base.items[baseItem.id] = baseItem;

    auto side = LiveSync::localManifest({folder, uploaded, fresh, editing, deleting, clutter}, base);
    EXPECT_EQ(side.items.size(), 3u);
    EXPECT_EQ(side.editing, std::set<UUID>{editing.fileId});
    EXPECT_TRUE(side.items.at(folder.fileId).folder);
    EXPECT_FALSE(side.items.at(folder.fileId).contentId);
    EXPECT_EQ(side.items.at(uploaded.fileId).keyScope, KeyScope::restricted);
    EXPECT_EQ(side.items.at(uploaded.fileId).parentId, folder.fileId);
    EXPECT_EQ(side.items.at(editing.fileId).contentId, stored);
    EXPECT_EQ(side.items.at(editing.fileId).size, 99u);
    EXPECT_EQ(side.items.at(editing.fileId).keyScope, KeyScope::team);
}

// An upload that finished after the last sync and was edited again before the
// next one never reached the drive: the drive still holds what the base knows.
TEST(LiveSyncLocalSide, AnEditOfAnUnpublishedUploadStandsForWhatTheDriveHolds) {
    const UUID published = UUID::random(), unpublished = UUID::random();
    auto edited = uploadedFile("notes.txt");
    edited.state = DriveEntry::State::pending;
    edited.size = 2118;
    edited.replacedContentIds = std::vector<UUID>{published, unpublished};
    auto neverSynced = uploadedFile("new.txt");
    neverSynced.state = DriveEntry::State::writing;
    neverSynced.size = 2118;
    neverSynced.replacedContentIds = std::vector<UUID>{neverSynced.fileId};

    SyncManifest base;
    SyncItem baseItem;
    baseItem.id = edited.fileId;
    baseItem.contentId = published;
    baseItem.size = 802;
    baseItem.chunkSize = 4096;
    base.items[baseItem.id] = baseItem;

    auto side = LiveSync::localManifest({edited, neverSynced}, base);
    ASSERT_EQ(side.items.size(), 1u);
    EXPECT_EQ(side.items.at(edited.fileId).contentId, published);
    EXPECT_EQ(side.items.at(edited.fileId).size, 802u);
    EXPECT_EQ(side.items.at(edited.fileId).chunkSize, 4096);
    EXPECT_EQ(side.editing, std::set<UUID>{edited.fileId});
    EXPECT_TRUE(LiveSync::localManifest({edited}, std::nullopt).items.empty());
}

// Another computer's change reached the base while an edit of the older
// content waited here: the drive holds the base's content, and nothing in
// the merge may pair the older content with the edit's size (a kept version
// of 1273 bytes over a content of 1265 could never be opened).
TEST(LiveSyncLocalSide, AnEditOfAFileAnotherComputerChangedStandsForTheBase) {
    const UUID older = UUID::random(), theirs = UUID::random();
    auto edited = uploadedFile("notes.txt");
    edited.state = DriveEntry::State::pending;
    edited.size = 1273;
    edited.replacedContentIds = std::vector<UUID>{older};

    SyncManifest base;
    SyncItem baseItem;
    baseItem.id = edited.fileId;
    baseItem.name = edited.name;
    baseItem.contentId = theirs;
    baseItem.size = 900;
    baseItem.chunkSize = 4096;
    baseItem.modified = CatalogClock::fromSys(edited.modified);
    base.items[baseItem.id] = baseItem;

    auto side = LiveSync::localManifest({edited}, base);
    ASSERT_EQ(side.items.size(), 1u);
    EXPECT_EQ(side.items.at(edited.fileId).contentId, theirs);
    EXPECT_EQ(side.items.at(edited.fileId).size, 900u);
    EXPECT_EQ(side.items.at(edited.fileId).chunkSize, 4096);
    EXPECT_EQ(side.editing, std::set<UUID>{edited.fileId});

    const SyncDevice device{"laptop", "Laptop", std::nullopt};
    auto outcome =
        DriveSync::merge(base, side.items, side.editing, base, device, {}, CatalogClock::fromSys(edited.modified + 1h));
    for (const auto& [id, item] : outcome.manifest.items) {
        if (item.contentId == older) EXPECT_NE(item.size, edited.size) << item.name;
        for (const auto& version : item.history)
            if (version.contentId == older) EXPECT_NE(version.size, edited.size) << item.name;
    }
    EXPECT_EQ(outcome.manifest.items.at(edited.fileId).contentId, theirs);
}

TEST_F(LiveSyncTest, DueByTimeWakeAndOpening) {
    a.save({uploadedFile("a.txt")});
    ASSERT_TRUE(a.syncNow(memory));
    EXPECT_FALSE(a.sync->isDue());
    a.clock->advance(31s);
    EXPECT_TRUE(a.sync->isDue());

    ASSERT_FALSE(a.syncNow(memory, true));
    a.sync->noteWake(a.clock->date());
    EXPECT_FALSE(a.sync->isDue()) << "not at once after a wake";
    a.clock->advance(6s);
    EXPECT_TRUE(a.sync->isDue());

    ASSERT_FALSE(a.syncNow(memory, true));
    EXPECT_FALSE(a.sync->isDue());
    // The volume touches the marker when its top folder is listed.
    a.enter();
    const auto marker = *DriveScope::main.openedURL();
    std::ofstream(marker).put('\n');
    fs::last_write_time(marker, fs::file_time_type::clock::now() + 1h);
    EXPECT_TRUE(a.sync->isDue());
}

// Drive B's catalogue served in drive A's place opens with the same vault;
// merging it would take B's files into A for good. The sync refuses it and
// says why; A's stored object, base and volume are left as they are.
TEST_F(LiveSyncTest, AnotherDrivesCatalogueInThisDrivesPlaceIsRefused) {
    const auto mine = uploadedFile("mine.txt");
    a.save({mine});
    ASSERT_TRUE(a.syncNow(memory));
    a.enter();
    const auto base = a.sync->loadBase();

    SyncItem theirs;
    theirs.id = UUID::random();
    theirs.name = "theirs.txt";
    theirs.contentId = UUID::random();
    theirs.size = 4;
    theirs.chunkSize = 1'048'576;
    theirs.modified = CatalogClock::now();
    theirs.device = "desk-id";
    theirs.deviceName = "Desk";
    const auto otherDrive = SyncManifest{{{theirs.id, theirs}}, std::nullopt}.seal(vault);
    memory->putObject("manifest.enc", otherDrive);

    try {
        a.syncNow(memory);
        ADD_FAILURE() << "merged another drive's catalogue";
    } catch (const CatalogError& error) {
        EXPECT_EQ(error.kind(), CatalogError::Case::otherDrive);
        EXPECT_STREQ(error.what(), "The file list stored for this drive is another drive's; not updating it.");
    }
    EXPECT_EQ(memory->contents("manifest.enc"), otherDrive);
    a.enter();
    EXPECT_EQ(a.sync->loadBase(), base);
    EXPECT_TRUE(a.takeChanges().empty());

    // The drive's own catalogue, changed on another computer meanwhile, merges.
    auto own = *base;
    own.items.emplace(theirs.id, theirs);
    memory->putObject("manifest.enc", own.seal(vault));
    ASSERT_TRUE(a.syncNow(memory));
    EXPECT_EQ(a.takeChanges().size(), 1u);
}

// A computer whose mount sealed a file with the team's key before it learned
// the drive went private merges it into the private drive's catalogue: the
// drive is marked as being made private again, so its content is moved.
TEST_F(LiveSyncTest, MergingTeamSealedContentIntoAPrivateDriveMarksIt) {
    const UUID driveId = UUID::random();
    const Workspace team =
        Workspace::shared("team-l", memory, {{1, Bytes(32, 7)}}).adding(SymmetricKey(Bytes(32, 9)), 1, driveId);
    DriveInfo drive(driveId, "Plans", std::nullopt, std::chrono::system_clock::now(), std::nullopt, std::nullopt,
                    "team-l");
    drive.access = driveId;
    team.updateList([&](DriveList& list) { list.drives.push_back(drive); });
    ASSERT_TRUE(team.current(drive).isFullyRestricted());

    a.enter();
    const DriveScope scope{driveId};
    LiveSync::Environment environment;
    environment.defaults = std::make_shared<SharedDefaults>(a.container);
    environment.clock = a.clock;
    environment.sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
    LiveSync sync(scope, team.manifestKey(driveId), std::move(environment));
    sync.setTeamDrive(team.current(drive));
    // No key scope on the entry: sealed with the team's key.
    DriveCatalog{{uploadedFile("late.txt")}}.save(scope);
    ASSERT_TRUE(sync.syncNow(memory, team, false, true));
    EXPECT_EQ(team.current(drive).restricting, true);
}

}  // namespace
}  // namespace tarnu
