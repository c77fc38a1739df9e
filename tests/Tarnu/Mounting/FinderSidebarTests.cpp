/*
 * Checks how a bookmarks file, one URI with an optional label per line, is edited to show the
 * drive at its current mount point. The fixture tests that edit a list write it whole into a
 * temporary folder, call add or remove, and compare the complete text afterwards, so order, labels
 * and blank lines count as much as the entry itself. The mount-point rule and the line parser
 * beneath it are checked directly, without a list.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "Tarnu/Mounting/FinderSidebar.h"
#include "support/TemporaryFolder.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::writeText;

class FinderSidebarTest : public ::testing::Test {
  protected:
    // Real folders, because a parsed entry also says whether its path resolves; names under
    // /nonexistent serve as the dead ones.
    void SetUp() override {
        home = folder.path() / "home";
        fs::create_directories(home / "Tarnu");
        fs::create_directories(home / "Documents");
        fs::create_directories(root / "Tarnu");
        fs::create_directories(root / "Photos");
    }
    std::string uri(const fs::path& path) const { return FinderSidebar::fileURI(path); }
    std::vector<fs::path> mainPoints() const { return {root / "Tarnu", home / "Tarnu"}; }

    // Must stay the first member: root and file take their paths from it while the fixture is
    // being constructed.
    test::TemporaryFolder folder;
    fs::path home;
    fs::path root = folder.path() / "media" / "tarnu";
    fs::path file = folder.path() / "bookmarks";
};

// The mounts the file manager lists by itself (GIO's rule): a favourite of
// ours beside one of them would show the drive twice.
TEST(FinderSidebarListing, TheFileManagerListsMountsInHomeMediaAndTheUsersRunMedia) {
    struct Case {
        const char* mountPoint;
        bool listed;
    };
    // Whole path components are compared after "." is dropped, so /home/adam is not inside
    // /home/ada, and the home folder itself does not count. Below /media the answer also depends
    // on whether each parent can be read and entered, which differs between machines, so that row
    // works out its expectation with access().
    const Case cases[] = {
        {"/home/ada/Tarnu", true},
        {"/home/ada/Tarnu Drives/Photos", true},
        {"/home/ada/./Tarnu", true},
        {"/home/ada", false},
        {"/home/adam/Tarnu", false},
        {"/media/tarnu/Tarnu", access("/media", R_OK | X_OK) == 0 && access("/media/tarnu", R_OK | X_OK) == 0},
        {"/media/no-such-folder-here/Tarnu", false},
        {"/run/media/ada/Tarnu", true},
        {"/run/media/bo/Tarnu", false},
        {"/.hidden/Tarnu", false},
        {"/mnt/Tarnu", false},
        {"/tmp/tarnu-test/Tarnu", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FinderSidebar::listedByFileManager(c.mountPoint, "/home/ada", "ada"), c.listed) << c.mountPoint;
    // With an empty user name a plain prefix would be "/run/media//", which this path does start
    // with; it must still not match.
    EXPECT_FALSE(FinderSidebar::listedByFileManager("/run/media//Tarnu", "/home/ada", ""));
}

TEST_F(FinderSidebarTest, LinesKeepTheirLabelsAndDecodeTheirPaths) {
    fs::create_directories(home / "My Files");
    // The first space ends the URI. The folder's own space is written as %20, so only "Work stuff"
    // is left for the label, spaces included.
    auto item = FinderSidebar::parseLine(uri(home / "My Files") + " Work stuff");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->path, home / "My Files");
    EXPECT_EQ(item->label, "Work stuff");
    EXPECT_TRUE(item->resolves);
    // Compared with a literal, since a URI both made and read by the same class would hide an
    // error made in both directions.
    EXPECT_EQ(uri(home / "My Files"), "file://" + home.string() + "/My%20Files");

    // An address that is no local file has no path to look up. It counts as resolving, which keeps
    // it out of the rule for dead entries.
    auto remote = FinderSidebar::parseLine("sftp://host/share");
    ASSERT_TRUE(remote);
    EXPECT_FALSE(remote->path);
    EXPECT_TRUE(remote->resolves);
    EXPECT_FALSE(FinderSidebar::isOurs(*remote, mainPoints(), "Tarnu"));

    // Without a label the display name falls back to the last path component.
    auto gone = FinderSidebar::parseLine("file:///nonexistent/Tarnu");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->resolves);
    EXPECT_EQ(gone->displayName(), "Tarnu");
    EXPECT_FALSE(FinderSidebar::parseLine("  "));
}

TEST_F(FinderSidebarTest, AddReplacesTheOldMountPointAndKeepsEveryOtherLine) {
    const std::string documents = uri(home / "Documents") + " Docs";
    writeText(file, documents + "\n" + uri(home / "Tarnu") + "\nsmb://nas/share NAS\n\n");
    FinderSidebar::add(file, root / "Tarnu", mainPoints());
    // The new entry follows the last favourite and stands before the closing blank line; the home
    // entry it replaces is gone from its old place.
    EXPECT_EQ(readText(file), documents + "\nsmb://nas/share NAS\n" + uri(root / "Tarnu") + "\n\n");

    // A second add changes nothing, not even the file.
    auto before = test::inode(file);
    // The trailing slash must not make this a different mount point, or the entry would be written
    // again.
    FinderSidebar::add(file, root / "Tarnu/", mainPoints());
    EXPECT_EQ(test::inode(file), before);
}

TEST_F(FinderSidebarTest, UnresolvableFavouritesGoOnlyWhenNamedLikeTheProduct) {
    struct Case {
        std::string line;
        bool removed;
    };
    // A label outranks the path: "elsewhere Tarnu" goes because its label matches, while "Tarnu
    // Old drive" stays although its folder is called Tarnu. The Documents line resolves, so it
    // stays even as a second entry for the same folder.
    const Case cases[] = {
        {"file:///nonexistent/Tarnu", true},   {"file:///nonexistent/elsewhere Tarnu", true},
        {"file:///nonexistent/Photos", false}, {"file:///nonexistent/Tarnu Old drive", false},
        {uri(home / "Documents"), false},
    };
    for (const auto& c : cases) {
        const std::string keep = uri(home / "Documents") + " Docs";
        writeText(file, keep + "\n" + c.line + "\n");
        // With no main mount points passed, no line can go for pointing at one of them; only the
        // name of a dead entry is left to decide.
        FinderSidebar::add(file, root / "Tarnu", {});
        std::string expected = keep + "\n" + (c.removed ? "" : c.line + "\n") + uri(root / "Tarnu") + "\n";
        EXPECT_EQ(readText(file), expected) << c.line;
    }
}

TEST_F(FinderSidebarTest, RemoveTakesBothMainMountPointsAndLeavesOtherDrives) {
    const std::string photos = uri(root / "Photos");
    // Photos shares its parent folder with the drive, so only a comparison of the whole path keeps
    // it. One of our entries has a label and one has none; both must go.
    writeText(file, uri(root / "Tarnu") + "\n" + photos + "\n" + uri(home / "Tarnu") + " Tarnu\n");
    FinderSidebar::remove(file, mainPoints(), "Tarnu");
    EXPECT_EQ(readText(file), photos + "\n");
}

TEST_F(FinderSidebarTest, AListThatIsMissingOrHoldsNoFavouriteStartsWithTheDrive) {
    const std::string docs = uri(home / "Documents") + " Docs";
    const std::string ours = uri(root / "Tarnu");
    struct Case {
        std::string name;
        std::optional<std::string> before;  // nothing: no file and no folder
        std::string after;
    };
    // Blank lines stay behind the new entry: "\n\n" becomes the entry, its own line break and the
    // two old ones. A last line without a break gets one first, or the two URIs would run
    // together.
    const Case cases[] = {
        {"no file yet", std::nullopt, ours + "\n"},
        {"empty", "", ours + "\n"},
        {"blank lines only", "\n\n", ours + "\n\n\n"},
        {"only our old entry", uri(home / "Tarnu") + "\n", ours + "\n"},
        {"other lines are kept", docs + "\nsmb://nas/share NAS\n\n", docs + "\nsmb://nas/share NAS\n" + ours + "\n\n"},
        {"no final line break", docs, docs + "\n" + ours + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path config = folder.path() / "config";
        const fs::path list = config / "gtk-3.0" / "bookmarks";
        // Each case starts without the folder, so the first one makes add create both levels
        // itself.
        fs::remove_all(config);
        if (c.before) {
            fs::create_directories(list.parent_path());
            writeText(list, *c.before);
        }
        FinderSidebar::add(list, root / "Tarnu", mainPoints());
        EXPECT_EQ(readText(list), c.after);
        if (!c.before) {
            // Configuration folders of a new account are the person's alone.
            EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_all);
            EXPECT_EQ(fs::status(config / "gtk-3.0").permissions() & fs::perms::all, fs::perms::owner_all);
        }
    }

    // A link whose target is gone is somebody's own arrangement: left as it is.
    fs::create_symlink(folder.path() / "gone", file);
    FinderSidebar::add(file, root / "Tarnu", mainPoints());
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_FALSE(fs::exists(folder.path() / "gone"));
}

TEST_F(FinderSidebarTest, ALinkedBookmarksFileIsWrittenThroughItsLink) {
    auto target = folder.path() / "dotfiles-bookmarks";
    writeText(target, uri(home / "Documents") + "\n");
    fs::create_symlink(target, file);
    // Renaming a new file over the bookmarks path would turn the link into a plain file and leave
    // the target unchanged.
    FinderSidebar::add(file, home / "Tarnu", mainPoints());
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(readText(target), uri(home / "Documents") + "\n" + uri(home / "Tarnu") + "\n");
}

}  // namespace
}  // namespace tarnu
