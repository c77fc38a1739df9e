// The Recently deleted model over catalogues written into a container of the
// test's own, a shell stand-in and an in-memory store for the existence check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "Tarnu/DrivesPane/RecentlyDeletedModel.h"
#include "Tarnu/Store/PendingSyncRequests.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Vault.h"
#include "support/InMemoryObjectStore.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The host's workspace and the one made in the restore test share this vault. An object key worked
// out in the test is therefore the key the model looks under.
const Vault vault(SymmetricKey(Bytes(32, 9)));
// Item times are given as seconds after this moment.
const CatalogTime base = catalogTime(800'000'000);

SyncItem item(const std::string& name, std::optional<UUID> parent, bool folder, bool deleted, double at,
              std::uint64_t size = 0) {
    SyncItem out;
    out.id = UUID::random();
    out.parentId = parent;
    out.name = name;
    out.folder = folder;
    out.deleted = deleted;
    out.modified = base + CatalogClock::duration(at);
    out.size = size;
    out.device = "d";
    // Only a file has content. Tests clear the ID again to get a deleted file whose content is
    // gone, and such a file gets no row.
    if (!folder) out.contentId = UUID::random();
    return out;
}

// Answers from plain fields that a test may change between two calls, so the model can be shown a
// drive that is renamed, mounted or no longer synced.
struct Host : RecentlyDeletedHost {
    fs::path folder;
    std::vector<DriveScope> syncs{DriveScope::main};
    std::vector<DriveInfo> drives;
    std::map<UUID, fs::path> mounts;
    std::shared_ptr<ObjectStore> store;
    std::vector<UUID> soon;

    std::vector<DriveScope> allSyncs() override { return syncs; }
    std::vector<DriveInfo> personalDrives() override { return drives; }
    std::optional<fs::path> mountPoint(const DriveScope& drive) override {
        auto found = mounts.find(drive.id);
        return found == mounts.end() ? std::nullopt : std::optional(found->second);
    }
    bool hasLiveSync(const UUID& drive) override {
        // Follows syncs, so taking a drive out of that list is how a test disconnects it.
        return std::any_of(syncs.begin(), syncs.end(), [&](const DriveScope& s) { return s.id == drive; });
    }
    std::optional<DriveKeys> driveKeys(const UUID& drive) override {
        // With no store there are no keys and so nothing to check content with. A restore then
        // makes its request at once, as the test of an entry's own drive shows.
        if (!store) return std::nullopt;
        return DriveKeys{DriveInfo::main(std::string(Workspace::mainDriveName)), Workspace(store, vault)};
        (void)drive;
    }
    void syncSoon(const UUID& drive) override { soon.push_back(drive); }
    std::optional<fs::path> container() override { return folder; }
};

class RecentlyDeletedTest : public ::testing::Test {
  protected:
    test::TemporaryFolder container;
    std::shared_ptr<Host> host = std::make_shared<Host>();
    std::shared_ptr<test::InMemoryObjectStore> memory = std::make_shared<test::InMemoryObjectStore>();

    void SetUp() override {
        ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
        // The host and the environment variable name the same folder, so paths taken from a scope
        // and paths taken from the host agree.
        host->folder = container.path();
    }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    static void save(const DriveScope& drive, const std::vector<SyncItem>& items) {
        // Writes a whole catalogue in place of the drive's previous one. Items are keyed by ID, so
        // their order in the vector is lost.
        SyncManifest manifest;
        for (const auto& one : items) manifest.items[one.id] = one;
        fs::create_directories(*drive.folder());
        std::ofstream(*drive.syncBaseURL(), std::ios::binary)
            .write(reinterpret_cast<const char*>(manifest.encode().data()),
                   static_cast<std::streamsize>(manifest.encode().size()));
    }
    static const std::vector<RecentlyDeletedEntry>& loaded(RecentlyDeletedModel& model) {
        model.load();
        EXPECT_TRUE(test::runUntil([&] { return !model.gathering(); }));
        // The entries are set only once a first gathering has ended, hence the wait. The reference
        // points into the model, so a test that loads again keeps a copy of the rows.
        return *model.entries();
    }
    SyncRequests requests(const DriveScope& drive) const {
        // Opens the defaults anew on each call, to read what the model has stored and not
        // something remembered.
        return PendingSyncRequests::read(SharedDefaults(container.path()), drive);
    }
};

TEST_F(RecentlyDeletedTest, OneDriveRowsCountTheirGroupsAndSayWhereFrom) {
    auto documents = item("Documents", std::nullopt, true, false, 0);
    auto work = item("Work", documents.id, true, false, 0);
    auto memo = item("memo.txt", work.id, false, true, 100, 2'000);
    auto top = item("top.txt", std::nullopt, false, true, 50, 10);
    auto photos = item("Photos", std::nullopt, true, true, 1000);
    auto a = item("a.jpg", photos.id, false, true, 1000, 1'000);
    auto b = item("b.jpg", photos.id, false, true, 1100, 1'000);
    auto earlier = item("early.jpg", photos.id, false, true, 600, 7);  // 400 s before: a row of its own
    auto empty = item("Empty", std::nullopt, true, true, 10);
    // The newest deletion of all, yet it gives no row because its content ID is cleared.
    auto purged = item("gone.txt", std::nullopt, false, true, 2000);
    purged.contentId.reset();
    a.deviceName = "Laptop";
    photos.deviceName = "Laptop";
    save(DriveScope::main, {documents, work, memo, top, photos, a, b, earlier, empty, purged});
    host->drives = {DriveInfo::main("Home")};

    RecentlyDeletedModel model(host);
    EXPECT_FALSE(model.entries()) << "nothing before the first gathering";
    const auto& rows = loaded(model);
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.item.name);
    // Newest first: 1000, 600, 100, 50 and 10 seconds. a.jpg and b.jpg were deleted at 1000 and
    // 1100, close enough to belong to Photos, which therefore counts 2 files and 2'000 bytes.
    EXPECT_EQ(names, (std::vector<std::string>{"Photos", "early.jpg", "memo.txt", "top.txt", "Empty"}));
    EXPECT_EQ(rows[0].files, 2);
    EXPECT_EQ(rows[0].bytes, 2'000u);
    EXPECT_FALSE(rows[0].driveName);
    EXPECT_EQ(rows[2].from, "Documents/Work");

    // Two hours after Photos was deleted. For memo.txt, deleted at 100, it is 2 hours and 15
    // minutes, which still reads as 2 hours.
    const auto now = CatalogClock::toSys(base) + 1000s + 2h;
    EXPECT_EQ(model.details(rows[0], now), "From Home · 2 files · 2 KB · Deleted 2 hours ago on Laptop");
    // The folder path takes the place of the drive's name when there is one, and without a device
    // name the line ends at the time.
    EXPECT_EQ(model.details(rows[2], now), "From Documents/Work · 2 KB · Deleted 2 hours ago");
    EXPECT_EQ(model.details(rows[4], now), "From Home · 0 files · 0 bytes · Deleted 2 hours ago");
    host->drives.clear();
    // The drive's name is asked of the host when the line is made, so it changes without a new
    // gathering. With no drive listed it falls back to Tarnu.
    EXPECT_EQ(model.details(rows[3], now), "From Tarnu · 10 bytes · Deleted 2 hours ago");
}

TEST_F(RecentlyDeletedTest, SeveralDrivesNameEachRowsDrive) {
    const DriveScope listed{*UUID::parse("20000000-0000-4000-8000-000000000002")};
    const DriveScope mounted{*UUID::parse("30000000-0000-4000-8000-000000000003")};
    const DriveScope hidden{*UUID::parse("40000000-0000-4000-8000-000000000004")};
    host->syncs = {DriveScope::main, listed, mounted, hidden};
    host->drives = {DriveInfo::main("Home"), DriveInfo(listed.id, "Studio", std::nullopt, {})};
    // This drive is not among the personal ones, so its name comes from the last part of its mount
    // point. The hidden one has neither and is called just "Drive".
    host->mounts[mounted.id] = container.path() / "media" / "Team Music";
    auto folder = item("Mixes", std::nullopt, true, false, 0);
    save(DriveScope::main, {item("main.txt", std::nullopt, false, true, 40)});
    save(listed, {folder, item("take.wav", folder.id, false, true, 30)});
    save(mounted, {item("m.txt", std::nullopt, false, true, 30)});
    save(hidden, {item("h.txt", std::nullopt, false, true, 10)});
    // A folder of a drive that is not synced and has no catalogue. It must add no row.
    fs::create_directories(*DriveScope{UUID::random()}.folder());

    RecentlyDeletedModel model(host);
    const auto& rows = loaded(model);
    ASSERT_EQ(rows.size(), 4u);
    // Equal times keep the drives' order.
    EXPECT_EQ(rows[0].driveName, "Home");
    EXPECT_EQ(rows[1].driveName, "Studio");
    EXPECT_EQ(rows[2].driveName, "Team Music");
    EXPECT_EQ(rows[3].driveName, "Drive");
    EXPECT_TRUE(model.details(rows[1]).starts_with("From Studio/Mixes · 0 bytes · Deleted ")) << model.details(rows[1]);
    EXPECT_TRUE(model.details(rows[2]).starts_with("From Team Music · 0 bytes · ")) << model.details(rows[2]);
}

TEST_F(RecentlyDeletedTest, RestoreChecksTheContentAndTellsAFailedCheckFromAMissingObject) {
    auto file = item("report.pdf", std::nullopt, false, true, 10, 5);
    auto folder = item("Old", std::nullopt, true, true, 5);
    save(DriveScope::main, {file, folder});
    auto faulty = std::make_shared<test::FaultyObjectStore>(memory);
    host->store = faulty;
    RecentlyDeletedModel model(host);
    // A copy, because the model gathers again further down while these rows are still in use.
    auto rows = loaded(model);
    ASSERT_EQ(rows.size(), 2u);
    const auto& entry = rows[0];
    const auto key =
        DriveKeys{DriveInfo::main("Tarnu"), Workspace(memory, vault)}.objectKey(*file.contentId, file.contentKey());

    // The store could not answer: a sentence to try again, no request.
    faulty->failCall(1, std::make_exception_ptr(std::runtime_error("offline")));
    model.restore(entry);
    // The label appears before the store has answered, so the row shows at once that something is
    // under way.
    EXPECT_EQ(model.label(entry.id()), "Restoring…");
    ASSERT_TRUE(test::runUntil([&] { return !model.label(entry.id()); }));
    EXPECT_EQ(model.error(), "Couldn't check “report.pdf” now. Try again.");
    // A request is made only after the content has been found. A failed check must leave nothing
    // for the sync to act on.
    EXPECT_TRUE(requests(DriveScope::main).isEmpty());

    // The store says there is no such object.
    model.restore(entry);
    ASSERT_TRUE(test::runUntil([&] { return !model.label(entry.id()); }));
    EXPECT_EQ(model.error(), "“report.pdf” was deleted on a computer with an older Tarnu and can't be brought back.");
    EXPECT_TRUE(requests(DriveScope::main).isEmpty());

    // It is there: the request goes under the key the live sync reads.
    memory->putObject(key, Bytes{1});
    model.restore(entry);
    // Waits for the sync to be asked for and not for the label to go, since an accepted restore
    // keeps its label until the sync has served it.
    ASSERT_TRUE(test::runUntil([&] { return !host->soon.empty(); }));
    EXPECT_FALSE(model.error());
    EXPECT_EQ(requests(DriveScope::main).undelete, std::set<UUID>{file.id});
    EXPECT_TRUE(SharedDefaults(container.path()).getValue("syncRequests"));
    EXPECT_EQ(model.label(entry.id()), "Restoring…");

    // A folder needs no check; both labels wait for the sync.
    const auto calls = faulty->calls().size();
    model.deleteNow(rows[1]);
    EXPECT_EQ(faulty->calls().size(), calls);
    // The new request joins the earlier one: the file stays under undelete while the folder is
    // added to the purges.
    EXPECT_EQ(requests(DriveScope::main), (SyncRequests{{file.id}, {}, {folder.id}}));
    loaded(model);
    EXPECT_EQ(model.label(rows[1].id()), "Deleting…");
    EXPECT_EQ(model.label(entry.id()), "Restoring…");

    // Served: the labels go with the next gathering.
    PendingSyncRequests::write(*std::make_unique<SharedDefaults>(container.path()), DriveScope::main, {});
    // Labels are checked against the stored requests at each gathering. With the requests cleared,
    // as a sync leaves them, both labels go.
    loaded(model);
    EXPECT_FALSE(model.label(entry.id()));
    EXPECT_FALSE(model.label(rows[1].id()));
}

TEST_F(RecentlyDeletedTest, AnEntrysOwnDriveIsMadeDueAndAnUnsyncedOneRefused) {
    const DriveScope other{*UUID::parse("20000000-0000-4000-8000-00000000000A")};
    host->syncs = {DriveScope::main, other};
    auto file = item("a.txt", std::nullopt, false, true, 10);
    save(other, {file});
    RecentlyDeletedModel model(host);
    auto rows = loaded(model);
    ASSERT_EQ(rows.size(), 1u);

    model.restore(rows[0]);
    EXPECT_EQ(host->soon, std::vector<UUID>{other.id});
    // A drive other than main has its ID in the key, in lower case even though it was parsed from
    // a capital A. Main uses the plain "syncRequests".
    EXPECT_TRUE(SharedDefaults(container.path()).getValue("syncRequests-20000000-0000-4000-8000-00000000000a"));

    // The drive is disconnected after its row was gathered, so the model has to ask again when the
    // button is pressed and cannot rely on the row.
    host->syncs = {DriveScope::main};
    model.deleteNow(rows[0]);
    EXPECT_EQ(model.error(), "Connect Drive first.");
    EXPECT_FALSE(model.label(rows[0].id()));
    EXPECT_TRUE(requests(other).purge.empty());
}

TEST_F(RecentlyDeletedTest, AMissingOrBrokenCatalogueGivesNoRows) {
    fs::create_directories(*DriveScope::main.folder());
    std::ofstream(*DriveScope::main.syncBaseURL()) << "{not a catalogue";
    RecentlyDeletedModel model(host);
    // An unreadable catalogue still ends the gathering, with an empty list and not with no list.
    // The second load, from a container that does not exist, does the same.
    EXPECT_TRUE(loaded(model).empty());
    ::setenv("TARNU_CONTAINER", (container.path() / "none").c_str(), 1);
    EXPECT_TRUE(loaded(model).empty());
}

// The one-pass gathering against the catalogue's own definitions, over
// random trees with deletions at random times.
TEST(RecentlyDeletedGather, MatchesTheCatalogueOnRandomTrees) {
    // The fixed seed gives the same shapes, times and sizes on each run of one build, so a
    // mismatch can be repeated. Only the IDs differ.
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        SyncManifest manifest;
        std::vector<UUID> folders;
        for (int i = 0; i < 60; ++i) {
            std::optional<UUID> parent;
            // Once there is a folder, three items in four get a parent. It is picked from the
            // folders made so far, so the tree cannot contain a loop.
            if (!folders.empty() && random() % 4) parent = folders[random() % folders.size()];
            auto one = item("n" + std::to_string(i), parent, random() % 3 == 0, random() % 2 == 0,
                            static_cast<double>(random() % 4) * 200, random() % 100);
            // About one file in ten loses its content, to cover files that can no longer be
            // restored.
            if (!one.folder && random() % 10 == 0) one.contentId.reset();
            if (one.folder) folders.push_back(one.id);
            manifest.items[one.id] = one;
        }
        auto rows = RecentlyDeletedModel::gather(manifest, DriveScope::main, std::nullopt);
        auto expected = manifest.recentlyDeleted();
        ASSERT_EQ(rows.size(), expected.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Compared by position, so the order has to match as well as the set. A mismatch stops
            // the test, since the counts below would then belong to different items.
            ASSERT_EQ(rows[i].item, expected[i]);
            int files = 0;
            std::uint64_t bytes = 0;
            for (const auto& member : manifest.deletedGroup(expected[i].id))
                if (!member.folder) ++files, bytes += member.size;
            EXPECT_EQ(rows[i].files, files);
            EXPECT_EQ(rows[i].bytes, bytes);
            EXPECT_EQ(rows[i].from, expected[i].parentId ? manifest.path(*expected[i].parentId) : "");
        }
    }
}

}  // namespace
}  // namespace tarnu
