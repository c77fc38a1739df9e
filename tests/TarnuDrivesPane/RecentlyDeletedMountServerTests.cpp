// Recently deleted as a person meets it, end to end: the mounter connects the
// main drive at ~/Tarnu with the real tarnu-fs, files are written and deleted
// there with ordinary file calls, the upload engine syncs the drive with a
// bucket of its own on the S3 test server, and the sheet's model reads what
// the sync merged. Restore and Delete now go through the drive's pending
// requests to its next live sync, as does a restore from the versions panel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <fstream>
#include <thread>

#include "Tarnu/DrivesPane/RecentlyDeletedModel.h"
#include "Tarnu/DrivesPane/VersionsStorageCard.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/PendingSyncRequests.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/EngineVersions.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "Tarnu/Versions/VersionCopy.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestApplication.h"
#include "support/TestMounts.h"
#include "tests/TarnuMounter/RealMounterSettings.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The card is a widget; it draws nowhere.
[[maybe_unused]] auto* application = test::addTestApplication<QApplication>("TarnuDrivesPaneServerTests", true);

// Given to the engine as its device name; the rows' details are expected to end in it.
constexpr const char* deviceName = "test-computer";

// Tests the condition before the deadline, so one that already holds returns true with no event
// run. Each turn runs the queued Qt events for up to 20 ms, which is how callbacks posted to this
// thread arrive while the test waits.
bool pollUntil(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A file that is missing or can't be opened reads as an empty string, so a comparison with the
// expected text fails on it without a separate check.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole file; the stream closes on return, before the caller starts a sync.
void write(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Loads the catalogue afresh on each call; one that can't be loaded counts as having no entries.
std::vector<DriveEntry> entries() {
    auto catalog = DriveCatalog::load(DriveScope::main);
    return catalog ? catalog->entries : std::vector<DriveEntry>{};
}

// One line per entry, in list order, of file id, content, name and state. Two equal signatures
// mean none of these changed between two passes; sync() relies on that to tell that the drive has
// settled.
std::string signature(const std::vector<DriveEntry>& list) {
    std::string text;
    for (const auto& entry : list)
        text += entry.fileId.lowercased() + entry.contentIdentifier().lowercased() + entry.name +
                std::string(rawValue(entry.state)) + "\n";
    return text;
}

// True for an empty list as well. The three states named are the ones that still have work ahead
// of them.
bool nothingWaiting(const std::vector<DriveEntry>& list) {
    return std::none_of(list.begin(), list.end(), [](const DriveEntry& entry) {
        return entry.state == DriveEntry::State::writing || entry.state == DriveEntry::State::pending ||
               entry.state == DriveEntry::State::deleting;
    });
}

// The volume took every result and remote change the engine left it.
bool volumeCaughtUp() {
    std::error_code error;
    auto folder = DriveScope::main.resultsFolder();
    // A results folder that doesn't exist counts as emptied; one with a file left in it means the
    // volume hasn't taken that result yet.
    if (folder && fs::exists(*folder, error) && !fs::is_empty(*folder, error)) return false;
    return !fs::exists(*DriveScope::main.remoteChangesURL(), error);
}

// Throws rather than returning an empty manifest, so a test that reads it before the first sync
// fails with the reason instead of finding no items.
SyncManifest syncBase() {
    std::error_code error;
    auto data = readFile(*DriveScope::main.syncBaseURL(), error);
    if (!data) throw std::runtime_error("no sync-base.json");
    return SyncManifest::decode(*data);
}

// The first item of that name, deleted ones included, or null. The pointer goes into the manifest,
// so callers that pass a temporary copy the item within the same statement.
const SyncItem* named(const SyncManifest& manifest, const std::string& name) {
    for (const auto& [id, item] : manifest.items)
        if (item.name == name) return &item;
    return nullptr;
}

// What the sheet asks of the shell, answered by the engine and the mount as
// the application's host answers it.
class EngineHost final : public RecentlyDeletedHost {
  public:
    // Keeps a reference to the engine, so it may be asked only while the fixture's engine lives.
    EngineHost(UploadEngine& engine, fs::path container, fs::path mount)
        : engine_(engine), container_(std::move(container)), mount_(std::move(mount)) {}

    std::vector<DriveScope> allSyncs() override {
        std::vector<DriveScope> syncs;
        // The main drive's sync comes first; the loop below skips its id, so it isn't listed
        // twice, and passes over drives that have no sync.
        if (engine_.liveSync()) syncs.push_back(engine_.liveSync()->scope());
        for (const auto& [id, sync] : engine_.driveSyncs())
            if (sync && id != DriveScope::main.id) syncs.push_back(sync->scope());
        return syncs;
    }
    std::vector<DriveInfo> personalDrives() override { return {}; }
    std::optional<fs::path> mountPoint(const DriveScope& drive) override {
        if (drive == DriveScope::main) return mount_;
        return std::nullopt;
    }
    bool hasLiveSync(const UUID& drive) override { return engine_.liveSyncOf(drive) != nullptr; }
    std::optional<DriveKeys> driveKeys(const UUID& drive) override { return engine_.keys(drive); }
    // Marks the drive before the tick, so that this tick already sees it as dirty. The clock
    // doesn't move here, and the tests expect their requests to be still waiting until sync()
    // advances it.
    void syncSoon(const UUID& drive) override {
        engine_.setDriveDirty(drive);
        engine_.tick();
    }
    std::optional<fs::path> container() override { return container_; }

  private:
    UploadEngine& engine_;
    fs::path container_;
    fs::path mount_;
};

class RecentlyDeletedMount : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here leaves the engine and the mounter null. TearDown still runs after it, which
        // is why it checks both.
        if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
        fs::create_directories(home);
        fs::create_directories(container);
        // Both variables are set before anything below starts: the helpers that read
        // DriveScope::main are given no path, so the container reaches them through the
        // environment.
        homeVariable.emplace("HOME", home.string());
        containerVariable.emplace("TARNU_CONTAINER", container.string());

        // The key and the storage credentials go in before the engine is made; a write returns 0
        // when it succeeds. The new bucket keeps the contents of other tests out of this one.
        SharedKeychain keychain(container);
        ASSERT_EQ(keychain.write(Bytes(32, 23), personalKeyAccount), 0);
        const auto credentials = nlohmann::json(test::S3TestServer::get().presignCredentialsInNewBucket()).dump();
        ASSERT_EQ(keychain.write(asBytes(credentials), "r2-credentials"), 0);

        mounter =
            std::make_unique<SystemMounter>(&owner, test::realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home));
        // Finishing says only that the attempt is over, not that it worked, so the mount point is
        // compared separately afterwards.
        bool finished = false;
        mounter->connect([&] { finished = true; });
        ASSERT_TRUE(pollUntil([&] { return finished; })) << mounter->state().lastOutput();
        ASSERT_EQ(mounter->state().mountedAt(), mount) << mounter->state().lastOutput();

        UploadEngine::Environment environment;
        environment.container = container;
        environment.clock = clock;
        // The test itself drives the engine, through tick() and the test clock that sync()
        // advances.
        environment.clocks = false;
        environment.deviceName = deviceName;
        // Keeps a copy of the path, so the callback doesn't depend on the fixture.
        environment.mountOf = [point = mount](const UUID& drive) -> std::optional<fs::path> {
            if (drive == DriveScope::main.id) return point;
            return std::nullopt;
        };
        // Waits in real time although the engine's clock is the test's, and ignores the stop
        // token, so each wait runs its full length.
        environment.syncSleep = [](std::chrono::milliseconds wait, std::stop_token) {
            std::this_thread::sleep_for(wait);
            return true;
        };
        engine = std::make_shared<UploadEngine>(std::move(environment));
        host = std::make_shared<EngineHost>(*engine, container, mount);
    }

    void TearDown() override {
        // The order matters: the workers finish and the engine goes while the drive is still
        // mounted, then the drive is unmounted, and only then the mounter is released. The last
        // call runs events still queued while the owner object exists.
        if (engine) pollUntil([&] { return !engine->busyWorkers(); });
        engine.reset();
        if (mounter) {
            test::unmountAndWait({mount});
            mounter.reset();
        }
        QCoreApplication::processEvents();
    }

    // Runs passes, each one 31 seconds on, so the drive is always due, until
    // the catalogue stays the same over a pass with nothing waiting and the
    // volume took what the engine left it.
    void sync() {
        // No signature equals this: one is either empty or ends in a line break. So the first pass
        // can't count as settled, and even an empty catalogue takes two passes.
        std::string before = "-";
        // At most 40 passes of 31 seconds, which moves the clock by 1240 seconds, about 21
        // minutes, in one call.
        for (int pass = 0; pass < 40; ++pass) {
            clock->advance(31s);
            engine->tick();
            // A failed assertion leaves only this method, so callers wrap sync() in
            // ASSERT_NO_FATAL_FAILURE to stop as well.
            ASSERT_TRUE(pollUntil([&] { return !engine->busyWorkers() && engine->uploadsUnderWay() == 0; }));
            // The result is dropped on purpose of the check below: a volume that needs more than
            // 10 seconds costs another pass, not the test.
            pollUntil(volumeCaughtUp, 10s);
            const auto current = entries();
            const auto now = signature(current);
            // An unchanged signature isn't enough by itself, as an entry that stays pending over
            // two passes has one too.
            if (now == before && nothingWaiting(current) && volumeCaughtUp()) return;
            before = now;
        }
        FAIL() << "the drive did not settle: " << engine->lastError.value_or("no error");
    }

    // The reference belongs to the model, so the tests copy the rows before they load again.
    // EXPECT is used since ASSERT can't return from a method that has a result.
    const std::vector<RecentlyDeletedEntry>& gathered(RecentlyDeletedModel& model) {
        model.load();
        EXPECT_TRUE(pollUntil([&] { return !model.gathering() && model.entries(); }));
        return *model.entries();
    }

    // Read from the container's defaults on each call, so it shows what the model added and what a
    // sync has since taken out.
    SyncRequests requests() { return PendingSyncRequests::read(SharedDefaults(container), DriveScope::main); }

    // Declaration order counts: home, container and mount are built from folder, and members are
    // destroyed in reverse order, so folder outlives what was made from it.
    test::TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    const fs::path container = folder.path() / "container";
    const fs::path mount = home / "Tarnu";
    std::optional<test::ScopedEnvironment> homeVariable;
    std::optional<test::ScopedEnvironment> containerVariable;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(std::chrono::system_clock::now());
    QObject owner;
    std::unique_ptr<SystemMounter> mounter;
    std::shared_ptr<UploadEngine> engine;
    std::shared_ptr<EngineHost> host;
};

TEST_F(RecentlyDeletedMount, DeletedFilesComeBackOrGoForGoodAndAForkKeepsWhatItUses) {
    // The lengths are 5, 11 and 23 bytes, which add up to the 39 bytes the folder's row must show.
    const std::map<std::string, std::string> docs = {
        {"a.txt", "alpha"}, {"b.txt", "bravo bravo"}, {"c.txt", "charlie charlie charlie"}};
    fs::create_directory(mount / "Docs");
    for (const auto& [name, text] : docs) write(mount / "Docs" / name, text);
    write(mount / "note.txt", "a note");
    write(mount / "purge.txt", "kept by the fork");
    ASSERT_NO_FATAL_FAILURE(sync());

    // A fork of the drive as it is now: it refers to purge.txt's content.
    auto keys = engine->keys(DriveScope::main.id);
    ASSERT_TRUE(keys);
    const DriveInfo fork = keys->workspace.fork(keys->drive, "Fork", std::chrono::system_clock::now());
    // Written after the fork was made, so the fork doesn't refer to it. Once purged here, its
    // content has nothing left that uses it, unlike that of purge.txt.
    write(mount / "gone.txt", "only in the drive");
    ASSERT_NO_FATAL_FAILURE(sync());

    // A folder of three files and a file, deleted through the mount.
    fs::remove_all(mount / "Docs");
    fs::remove(mount / "note.txt");
    ASSERT_NO_FATAL_FAILURE(sync());
    ASSERT_FALSE(fs::exists(mount / "Docs"));

    RecentlyDeletedModel model(host);
    auto rows = gathered(model);
    // The folder counts as one row together with its three files, so there are two rows and not
    // four.
    ASSERT_EQ(rows.size(), 2u);
    std::map<std::string, RecentlyDeletedEntry> byName;
    for (const auto& row : rows) byName.emplace(row.item.name, row);
    ASSERT_TRUE(byName.count("Docs") && byName.count("note.txt"));
    // "From Tarnu · 3 files · 39 bytes · Deleted … on test-computer".
    const std::string from = "From " + std::string(Workspace::mainDriveName) + " \u00B7 ";
    const std::string on = std::string(" on ") + deviceName;
    // Only the start and the end are compared; the age between them depends on how many passes the
    // sync took.
    const auto folderDetails = model.details(byName.at("Docs"), clock->date());
    EXPECT_THAT(folderDetails, StartsWith(from + "3 files \u00B7 39 bytes \u00B7 Deleted "));
    EXPECT_THAT(folderDetails, EndsWith(on));
    const auto fileDetails = model.details(byName.at("note.txt"), clock->date());
    EXPECT_THAT(fileDetails, StartsWith(from + "6 bytes \u00B7 Deleted "));
    EXPECT_THAT(fileDetails, EndsWith(on));

    // Restore: the file's content is checked in the store, then asked of the
    // drive's next sync, which brings both back into the mount.
    for (const auto& row : rows) model.restore(row);
    ASSERT_TRUE(pollUntil([&] { return !model.busyWorkers(); }));
    // Runs what is still queued for this thread before the error and the requests are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(model.error(), std::nullopt);
    // One request for each row: the folder's single request must bring back all three of its
    // files.
    EXPECT_EQ(requests().undelete.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(sync());
    for (const auto& [name, text] : docs) EXPECT_EQ(contents(mount / "Docs" / name), text) << name;
    EXPECT_EQ(contents(mount / "note.txt"), "a note");
    EXPECT_TRUE(requests().isEmpty());
    EXPECT_TRUE(gathered(model).empty());
    for (const auto& row : rows) EXPECT_EQ(model.label(row.id()), std::nullopt);

    // Delete now: both contents are released; the one the fork still refers
    // to outlives the sweeps, the other goes.
    const SyncManifest before = syncBase();
    const SyncItem purged = *named(before, "purge.txt");
    const SyncItem gone = *named(before, "gone.txt");
    fs::remove(mount / "purge.txt");
    fs::remove(mount / "gone.txt");
    ASSERT_NO_FATAL_FAILURE(sync());
    rows = gathered(model);
    ASSERT_EQ(rows.size(), 2u);
    // Taken after the deletion but before the purge, so the purge alone has to account for the
    // drop checked below.
    const auto keptBefore = engine->keptBytes();
    VersionsStorageCard card(keptBefore, [&]() -> std::shared_ptr<RecentlyDeletedHost> { return host; });
    const auto titleBefore = card.title();
    for (const auto& row : rows) model.deleteNow(row);
    // There is no wait for workers here, unlike after restore: the requests are expected as soon
    // as deleteNow returns.
    EXPECT_EQ(requests().purge.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(sync());
    EXPECT_TRUE(requests().isEmpty());
    EXPECT_TRUE(gathered(model).empty());
    EXPECT_LT(engine->keptBytes(), keptBefore);
    // The card is handed the new size; the test doesn't count on it to follow the engine.
    card.setKeptBytes(engine->keptBytes());
    EXPECT_TRUE(card.title().startsWith("Versions use "));
    EXPECT_NE(card.title(), titleBefore);

    auto store = keys->workspace.store;
    const auto goneKey = keys->objectKey(*gone.contentId, gone.contentKey());
    const auto purgedKey = keys->objectKey(*purged.contentId, purged.contentKey());
    // A content goes at the second sweep that finds it free; each sync sweeps.
    bool swept = false;
    for (int pass = 0; pass < 10 && !swept; ++pass) {
        // No file changes in this loop, so the drive is marked by hand to give sync() a reason to
        // run.
        engine->setDriveDirty(DriveScope::main.id);
        ASSERT_NO_FATAL_FAILURE(sync());
        ASSERT_TRUE(pollUntil([&] { return !engine->busyWorkers(); }));
        swept = !store->headObject(goneKey).has_value();
    }
    ASSERT_TRUE(swept) << "the sweep never removed a content nothing refers to";
    // Checked once the other content has gone: by then the sweep has shown that it removes, so
    // this one is there because the fork uses it and not because no sweep came.
    EXPECT_TRUE(store->headObject(purgedKey).has_value());

    // And the fork reads it, through its own catalogue and keys.
    auto forkManifest = keys->workspace.manifest(fork);
    ASSERT_TRUE(forkManifest);
    const SyncItem* inFork = named(*forkManifest, "purge.txt");
    ASSERT_TRUE(inFork && inFork->contentId);
    // The fork's current content is described as a version so that it can be opened like one. The
    // values go in by position, and the modified date fills two neighbouring fields.
    SyncVersion version{*inFork->contentId, inFork->size,       inFork->chunkSize,  inFork->modified, inFork->modified,
                        inFork->device,     inFork->deviceName, inFork->keyVersion, inFork->keyScope, std::nullopt};
    VersionCopy::Environment copy;
    // Does nothing, so no program is started for the copy, which goes into the test's own folder.
    copy.openFile = [](const fs::path&) {};
    copy.folder = folder.path() / "copies";
    const auto copied = VersionCopy::open(
        version, "purge.txt", DriveKeys{fork, keys->workspace}, [](double) {}, copy);
    EXPECT_EQ(contents(copied), "kept by the fork");
}

TEST_F(RecentlyDeletedMount, AVersionRestoreFromTheVersionsPanelIsServed) {
    write(mount / "report.txt", "first draft");
    // Syncing between the two writes is what makes the first draft a version; without it the
    // second write would replace it before the engine saw it.
    ASSERT_NO_FATAL_FAILURE(sync());
    write(mount / "report.txt", "second draft, longer");
    ASSERT_NO_FATAL_FAILURE(sync());
    ASSERT_EQ(contents(mount / "report.txt"), "second draft, longer");

    const SyncItem item = *named(syncBase(), "report.txt");
    // The size tells the versions apart: the first draft has 11 bytes, the second 20.
    auto kept = std::find_if(item.history.begin(), item.history.end(), [](const SyncVersion& version) {
        return version.size == std::string("first draft").size();
    });
    ASSERT_NE(kept, item.history.end());
    const SyncVersion first = *kept;

    // What the versions panel does on Restore.
    EngineVersions versions(engine, container);
    ASSERT_TRUE(versions.hasLiveSync(DriveScope::main));
    versions.changeRequests(DriveScope::main,
                            [&](SyncRequests& requests) { requests.restore[item.id] = first.contentId; });
    versions.setDriveDirty(DriveScope::main);
    versions.tick();
    // The tick alone leaves the request waiting; the sync below, which moves the clock, serves it
    // and clears it.
    ASSERT_EQ(requests().restore.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(sync());
    EXPECT_EQ(contents(mount / "report.txt"), "first draft");
    EXPECT_TRUE(requests().isEmpty());
}

}  // namespace
}  // namespace tarnu
