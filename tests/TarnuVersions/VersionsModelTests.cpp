/*
 * Checks what a VersionsModel reports and does for one file: the tests lay catalogues on disk,
 * build a panel from them and read its state back. The catalogues and the uploader are set up
 * before model() is called, because the panel's name, versions and refusal are read straight after
 * construction. A restore or copy that starts sets working() before it returns, and its outcome is
 * awaited with runUntil(). FakeUploader's journal and stored requests show what reached the upload
 * side. The last test covers PendingSyncRequests alone.
 */
#include <cstdlib>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/PendingSyncRequests.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "VersionsTest.h"

namespace tarnu {
namespace {

class VersionsModelTest : public ::testing::Test, public test::PanelFiles {
  protected:
    void lay(std::optional<DriveEntry::State> state, bool merged = true, bool deleted = false) {
        test::layFile(fileId, state, {older, oldest}, merged, deleted);
    }

    // PanelFiles, and `store` with it, is constructed before these members, so they can seal at
    // once. In chunks of 10 bytes, 33 bytes leave a last chunk of 3 and 12 bytes one of 2.
    SyncVersion older = store.add(test::counting(33), 10);
    SyncVersion oldest = store.add(test::counting(12), 10);
};

TEST_F(VersionsModelTest, TheModelOffersVersionsOnlyForAnUploadedFileOfAConnectedDrive) {
    using S = DriveEntry::State;
    // Versions and refusal are checked separately because a refused file can still have versions
    // loaded: the pending row expects 2 versions and a refusal together.
    struct Case {
        const char* what;
        std::optional<S> state;
        bool merged, deleted, connected;
        // The local entry's name wins over the merged one. Without an entry the merged name is
        // expected, but only while the drive is connected; otherwise it is "This file".
        std::string name;
        std::size_t versions;
        std::optional<std::string> refusal;
    };
    const std::string saving = "Still saving. Try again once it's uploaded.";
    const std::string none = "No earlier versions yet.";
    const std::string connect = "Connect this file's drive to see its versions.";
    const Case cases[] = {
        {"uploaded", S::uploaded, true, false, true, "report.pdf", 2, std::nullopt},
        {"no local entry", std::nullopt, true, false, true, "Report (merged).pdf", 2, std::nullopt},
        {"pending, even with versions", S::pending, true, false, true, "report.pdf", 2, saving},
        {"still being written", S::writing, true, false, true, "report.pdf", 2, saving},
        {"being deleted", S::deleting, true, false, true, "report.pdf", 2, none},
        {"deleted in the merged catalogue", S::uploaded, true, true, true, "report.pdf", 0, none},
        {"missing from the merged catalogue", S::uploaded, false, false, true, "report.pdf", 0, none},
        {"drive not connected", S::uploaded, true, false, false, "report.pdf", 0, connect},
        {"not connected, no entry", std::nullopt, true, false, false, "This file", 0, connect},
        {"nothing anywhere", std::nullopt, false, false, true, "This file", 0, none},
    };
    for (const auto& c : cases) {
        lay(c.state, c.merged, c.deleted);
        if (c.connected)
            uploader->syncs.insert(DriveScope::main.id);
        else
            uploader->syncs.clear();
        const auto loaded = model();
        EXPECT_EQ(loaded->name(), c.name) << c.what;
        EXPECT_EQ(loaded->versions().size(), c.versions) << c.what;
        EXPECT_EQ(loaded->refusal(), c.refusal) << c.what;
        EXPECT_EQ(loaded->current().has_value(), c.versions > 0) << c.what;
    }
}

TEST_F(VersionsModelTest, ARestoreFilesOneRequestPerFileAndRunsAPass) {
    lay(DriveEntry::State::uploaded);
    auto first = model();
    first->restore(older);
    // Checked before any event runs: restore() must mark the version before it returns, and unlike
    // a copy it has no progress.
    EXPECT_EQ(first->working(), older.contentId);
    EXPECT_FALSE(first->progress());
    ASSERT_TRUE(test::runUntil([&] { return !first->working(); }));
    EXPECT_EQ(first->restored(), older.contentId);
    EXPECT_FALSE(first->error());
    EXPECT_EQ(uploader->journal, (std::vector<std::string>{"dirty " + DriveScope::main.id.lowercased(), "tick"}));

    // From a new panel, before the drive synced: the later request wins.
    auto second = model();
    second->restore(oldest);
    ASSERT_TRUE(test::runUntil([&] { return !second->working(); }));
    const auto& requests = uploader->stored[DriveScope::main.id];
    // Requests are keyed by file id, so the second restore overwrites the first: {fileId: older}
    // becomes {fileId: oldest}, still one entry.
    EXPECT_EQ(requests.restore, (std::map<UUID, UUID>{{fileId, oldest.contentId}}));
}

TEST_F(VersionsModelTest, AFailedRestoreSaysWhyAndFilesNothing) {
    lay(DriveEntry::State::uploaded);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        SyncVersion version;
        std::string error;
    };
    // The order of the rows matters because their changes add up. The first deletes the object of
    // `older`, so the second restores `oldest`, whose object is still stored, and meets the
    // missing sync instead.
    const Case cases[] = {
        {"object gone", [&] { store.store->deleteObject(store.objectKey(older)); }, older,
         "That version isn't in the cloud anymore."},
        {"drive disconnected since the panel opened", [&] { uploader->syncs.clear(); }, oldest,
         "Connect this file's drive first."},
    };
    for (const auto& c : cases) {
        auto panel = model();
        c.arrange();
        panel->restore(c.version);
        ASSERT_TRUE(test::runUntil([&] { return !panel->working(); })) << c.what;
        EXPECT_EQ(panel->error(), c.error) << c.what;
        EXPECT_FALSE(panel->restored()) << c.what;
        // FakeUploader::changeRequests() creates the drive's entry even when the change does
        // nothing, so an empty map shows that it was not called.
        EXPECT_TRUE(uploader->stored.empty()) << c.what;
        EXPECT_TRUE(uploader->journal.empty()) << c.what;
    }
}

TEST_F(VersionsModelTest, WithoutKeysNeitherActionStarts) {
    lay(DriveEntry::State::uploaded);
    // Replaced before model(), which hands the pointer to the panel. The new uploader has no live
    // syncs, so the main drive is added again; otherwise the file would be refused as not
    // connected.
    uploader = std::make_shared<test::FakeUploader>(std::nullopt);
    uploader->syncs.insert(DriveScope::main.id);
    auto panel = model();
    panel->openCopy(older);
    EXPECT_EQ(panel->error(), "Sign in or connect storage first.");
    EXPECT_FALSE(panel->working());
    EXPECT_FALSE(panel->progress());
    panel->restore(older);
    EXPECT_EQ(panel->error(), "Sign in or connect storage first.");
    EXPECT_FALSE(panel->working());
    EXPECT_TRUE(uploader->stored.empty());
}

TEST_F(VersionsModelTest, ARefusedFileCannotBeRestored) {
    lay(DriveEntry::State::pending);
    auto panel = model();
    panel->restore(older);
    // A pending file still lists its versions, so it is the refusal that stops the restore, before
    // any job starts.
    EXPECT_FALSE(panel->working());
    EXPECT_TRUE(uploader->journal.empty());
}

TEST_F(VersionsModelTest, OpeningACopyWritesItUnderItsNameAndShowsProgress) {
    lay(DriveEntry::State::uploaded);
    auto panel = model();
    std::vector<double> progress;
    QObject::connect(panel.get(), &VersionsModel::progressChanged, [&] {
        if (panel->progress()) progress.push_back(*panel->progress());
    });
    panel->openCopy(older);
    EXPECT_EQ(panel->working(), older.contentId);
    EXPECT_EQ(panel->progress(), 0.0);
    // One job at a time.
    panel->restore(oldest);
    // This call and the restore before it are dropped, not queued: the checks below find one
    // opened file and no stored request.
    panel->openCopy(oldest);
    ASSERT_TRUE(test::runUntil([&] { return !panel->working(); }));
    EXPECT_FALSE(panel->progress());
    EXPECT_FALSE(panel->error());
    EXPECT_EQ(progress, (std::vector<double>{0.0, 1.0}));
    ASSERT_EQ(store.opened.size(), 1u);
    // The name carries the saved time, 15:04 UTC in en_US style, with the colon of 3:04 written as
    // a dot. The copy lies one folder below "Tarnu Versions", hence the two parent steps.
    EXPECT_EQ(store.opened[0].filename(), "report (Mar 4, 2025, 3.04 PM).pdf");
    EXPECT_EQ(store.opened[0].parent_path().parent_path(), container.path() / "Tarnu Versions");
    EXPECT_TRUE(uploader->stored.empty());

    // A failing copy shows its text and leaves the panel idle.
    store.store->deleteObject(store.objectKey(oldest));
    panel->openCopy(oldest);
    ASSERT_TRUE(test::runUntil([&] { return !panel->working(); }));
    EXPECT_EQ(panel->error(), "That version isn't in the cloud anymore.");
}

TEST(PendingSyncRequests, RequestsLiveInTheSharedDefaultsUntilEmpty) {
    test::TemporaryFolder container;
    SharedDefaults defaults(container.path());
    const DriveScope drive{*UUID::parse("20000000-0000-4000-8000-000000000002")};
    // The live sync's own keys: the main drive's has no id, others the lower-case id.
    EXPECT_EQ(PendingSyncRequests::key(DriveScope{*UUID::parse("2000000A-0000-4000-8000-00000000000B")}),
              "syncRequests-2000000a-0000-4000-8000-00000000000b");
    EXPECT_EQ(PendingSyncRequests::key(DriveScope::main), "syncRequests");
    EXPECT_TRUE(PendingSyncRequests::read(defaults, drive).isEmpty());

    SyncRequests requests;
    requests.restore[UUID::random()] = UUID::random();
    requests.undelete.insert(UUID::random());
    PendingSyncRequests::write(defaults, drive, requests);
    // Reads through a second SharedDefaults on the same folder, so the value must have reached the
    // container and not just the first object.
    EXPECT_EQ(PendingSyncRequests::read(SharedDefaults(container.path()), drive), requests);
    EXPECT_TRUE(PendingSyncRequests::read(defaults, DriveScope::main).isEmpty());

    PendingSyncRequests::write(defaults, drive, {});
    EXPECT_FALSE(defaults.getValue(PendingSyncRequests::key(drive)));

    // Text that does not decode counts as no requests.
    defaults.setString(PendingSyncRequests::key(drive), "not requests");
    EXPECT_TRUE(PendingSyncRequests::read(defaults, drive).isEmpty());
}

}  // namespace
}  // namespace tarnu
