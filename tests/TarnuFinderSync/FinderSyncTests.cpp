#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/TarnuFinderSync/FinderSyncFixture.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using State = DriveEntry::State;
using namespace test;

class FinderSyncRoots : public FinderSyncTest {};

TEST_F(FinderSyncRoots, ACandidateIsARootOnlyWhileADriveIsMountedThere) {
    saveCatalog(DriveScope::main, {fileEntry(1, "a.txt", State::uploaded)});
    start();
    EXPECT_EQ(ask(mainRoot_ / "a.txt"), "cloud");
    // The same name in a folder with no drive mounted is a local file.
    EXPECT_EQ(ask(unmounted_ / "a.txt"), "");
    EXPECT_EQ(ask(mainRoot_), "");
    EXPECT_EQ(ask(mainRoot_ / "missing.txt"), "");

    // Something else mounted there is no drive either.
    setMountTable({{"tmpfs", mainRoot_.string(), "tmpfs", 0}, {"tarnu", unmounted_.string(), "fuse.tarnu", 0}});
    refresh();
    EXPECT_TRUE(waitForChange(mainRoot_ / "a.txt", ""));
    EXPECT_EQ(ask(mainRoot_ / "a.txt"), "");
    EXPECT_EQ(ask(unmounted_ / "a.txt"), "cloud");
}

TEST_F(FinderSyncRoots, TheMountListTouchedDeletedAndCorrupt) {
    const fs::path teamRoot = container() / "media" / "Team";
    saveCatalog(teamDrive, {fileEntry(1, "t.txt", State::pending)});
    saveMounts({{teamDrive.id, "Team", teamRoot.string(), std::nullopt}});
    mountDrive(teamRoot);
    auto& core = start();
    EXPECT_EQ(ask(teamRoot / "t.txt"), "uploading");
    // An absent readOnly is writable.
    EXPECT_EQ(core.menuState({teamRoot / "t.txt"}, patience), (FinderSync::MenuState{true, false, false}));

    // Rewritten with the same content: the roots stay, nothing is re-sent.
    saveMounts({{teamDrive.id, "Team", teamRoot.string(), std::nullopt}});
    refresh();
    EXPECT_EQ(ask(teamRoot / "t.txt"), "uploading");
    EXPECT_TRUE(changes().empty());

    // Deleted: back to the candidates alone; the drive's items lose their badge.
    fs::remove(*DriveMounts::url());
    refresh();
    EXPECT_TRUE(waitForChange(teamRoot / "t.txt", ""));
    EXPECT_EQ(ask(teamRoot / "t.txt"), "");

    // Back, read-only; then corrupt, which reads as no mounts.
    saveMounts({{teamDrive.id, "Team", teamRoot.string(), true}});
    refresh();
    EXPECT_EQ(ask(teamRoot / "t.txt"), "uploading");
    EXPECT_EQ(core.menuState({teamRoot / "t.txt"}, patience), (FinderSync::MenuState{true, true, false}));
    writeText(*DriveMounts::url(), "{\"drives\": [{\"id\": 7}]}");
    refresh();
    EXPECT_TRUE(waitForChange(teamRoot / "t.txt", ""));
    EXPECT_EQ(core.menuState({teamRoot / "t.txt"}, patience), (FinderSync::MenuState{}));
}

TEST_F(FinderSyncRoots, AListedDriveIsARootOnlyWhileTheKernelHasItMounted) {
    const fs::path teamRoot = container() / "media" / "Team";
    saveCatalog(teamDrive, {fileEntry(1, "t.txt", State::pending)});
    // A list left behind: nothing is mounted at the team folder.
    saveMounts({{teamDrive.id, "Team", teamRoot.string(), true}});
    auto& core = start();
    EXPECT_EQ(ask(teamRoot / "t.txt"), "");
    EXPECT_EQ(core.menuState({teamRoot / "t.txt"}, patience), (FinderSync::MenuState{}));
    core.keepOnMac({teamRoot / "t.txt"});
    EXPECT_TRUE(requests().empty());

    // Something else mounted there is no drive either.
    setMountTable({{"tarnu", mainRoot_.string(), "fuse.tarnu", 0}, {"tmpfs", teamRoot.string(), "tmpfs", 0}});
    refresh();
    EXPECT_EQ(ask(teamRoot / "t.txt"), "");

    // Listed anew with a trailing "/", still unmounted; then only the mount
    // table changes: the drive comes, and goes with its mount.
    saveMounts({{teamDrive.id, "Team", teamRoot.string() + "/", true}});
    refresh();
    EXPECT_EQ(ask(teamRoot / "t.txt"), "");
    mountDrive(teamRoot);
    refresh();
    EXPECT_EQ(ask(teamRoot / "t.txt"), "uploading");
    EXPECT_EQ(core.menuState({teamRoot / "t.txt"}, patience), (FinderSync::MenuState{true, true, false}));
    setMountTable({{"tarnu", mainRoot_.string(), "fuse.tarnu", 0}});
    refresh();
    EXPECT_TRUE(waitForChange(teamRoot / "t.txt", ""));
    EXPECT_EQ(core.menuState({teamRoot / "t.txt"}, patience), (FinderSync::MenuState{}));
}

TEST_F(FinderSyncRoots, ACorruptCatalogueIsAnEmptyIndexUntilItChanges) {
    writeText(*DriveScope::main.catalogURL(), "{\"entries\": [");
    start();
    EXPECT_EQ(ask(mainRoot_ / "a.txt"), "");
    saveCatalog(DriveScope::main, {fileEntry(1, "a.txt", State::writing)});
    EXPECT_TRUE(waitForChange(mainRoot_ / "a.txt", "uploading"));
}

TEST_F(FinderSyncRoots, ACatalogueReplacedWithinOneTickOfTheClockIsStillSeen) {
    // Saved twice within the kernel's clock granularity, both copies carry
    // the same date; only the inode tells them apart.
    const timespec tick[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    const auto file = *DriveScope::main.catalogURL();
    saveCatalog(DriveScope::main, {fileEntry(1, "a.txt", State::uploaded)});
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), tick, 0), 0);
    start();
    EXPECT_EQ(ask(mainRoot_ / "a.txt"), "cloud");
    // Dated first and then moved in, so the watcher sees only the final file.
    const auto staged = container() / "catalog.json";
    writeText(staged, DriveCatalog{{fileEntry(1, "a.txt", State::writing)}}.encode());
    ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), tick, 0), 0);
    fs::rename(staged, file);
    refresh();
    EXPECT_TRUE(waitForChange(mainRoot_ / "a.txt", "uploading"));
}

class FinderSyncWatchers : public FinderSyncTest {};

TEST_F(FinderSyncWatchers, AReplacedCatalogueIsSeenAtOnceAlsoAfterItsFolderWasRenamed) {
    const fs::path teamRoot = container() / "media" / "Team";
    const auto item = teamRoot / "docs" / "t.txt";
    saveMounts({{teamDrive.id, "Team", teamRoot.string(), std::nullopt}});
    mountDrive(teamRoot);
    saveCatalog(teamDrive, {folderEntry(1, "docs"), fileEntry(2, "t.txt", State::pending, 1)});
    start();
    EXPECT_EQ(ask(item), "uploading");

    // No refresh of the test's own: only the folder watcher can deliver these.
    saveCatalog(teamDrive, {folderEntry(1, "docs"), fileEntry(2, "t.txt", State::uploaded, 1)});
    EXPECT_TRUE(waitForChange(item, "cloud"));

    const auto folder = *teamDrive.folder();
    fs::rename(folder, container() / "moved-away");
    EXPECT_TRUE(waitForChange(item, ""));
    saveCatalog(teamDrive, {folderEntry(1, "docs"), fileEntry(2, "t.txt", State::writing, 1)});
    EXPECT_TRUE(waitForChange(item, "uploading"));
    // The folder made anew is watched in its turn.
    saveCatalog(teamDrive, {folderEntry(1, "docs")});
    EXPECT_TRUE(waitForChange(item, ""));
}

class FinderSyncBadges : public FinderSyncTest {};

TEST_F(FinderSyncBadges, MarksAndTheChunkCacheAreReEvaluatedAtEachRefresh) {
    auto uploaded = fileEntry(1, "a.txt", State::uploaded);
    saveCatalog(DriveScope::main, {uploaded, fileEntry(2, "b.txt", State::writing)});
    start();
    EXPECT_EQ(ask(mainRoot_ / "a.txt"), "cloud");
    EXPECT_EQ(ask(mainRoot_ / "b.txt"), "uploading");

    auto cache = *chunkFolder(uploaded.cacheName());
    writeText(cache / "0.c", "x");
    writeText(cache / "1.c", "x");
    refresh();
    EXPECT_EQ(ask(mainRoot_ / "a.txt"), "cloud");  // the third chunk is missing
    writeText(cache / "2.c", "x");
    refresh();
    EXPECT_TRUE(waitForChange(mainRoot_ / "a.txt", "local"));

    CommentBadges::save({{DriveScope::main.id,
                          {{fileId(1), CommentBadges::Mark::mention}, {fileId(2), CommentBadges::Mark::comments}}}},
                        {}, CommentBadges::url());
    refresh();
    EXPECT_TRUE(waitForChange(mainRoot_ / "a.txt", "mention"));
    EXPECT_EQ(ask(mainRoot_ / "b.txt"), "uploading");

    // A refresh that changes nothing sends nothing; an item let go is no
    // longer re-evaluated.
    auto before = changes().size();
    refresh();
    EXPECT_EQ(changes().size(), before);
    core_->forget((mainRoot_ / "a.txt").string());
    CommentBadges::save({}, {}, CommentBadges::url());
    refresh();
    EXPECT_EQ(changes().size(), before);
    EXPECT_EQ(ask(mainRoot_ / "a.txt"), "local");
}

}  // namespace
}  // namespace tarnu
