/*
 * Runs DropCopy::copyItems on real files in a temporary folder and checks both the outcome it
 * reports and what is then on disk. Tests build sources under `local`, name a folder inside
 * `drive`, and compare kind, names and message with the files found afterwards. A run ends here as
 * copied, as failed at an item, or as gone when the destination is no folder within the drive.
 * Names matter as much as contents, since an existing entry must survive a drop of the same name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "Tarnu/Mover/DropCopy.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using Kind = DropCopy::Outcome::Kind;

// A file that can't be opened reads as an empty string, so a match with non-empty text also proves
// that the file exists.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the next line of a test runs.
    std::ofstream(path, std::ios::binary) << text;
}

class DropCopyTest : public ::testing::Test {
  protected:
    // Declared before the two paths because members are initialised in declaration order and both
    // initialisers call folder.path().
    TemporaryFolder folder;
    const fs::path local = folder.path() / "local";
    const fs::path drive = folder.path() / "drive";
    void SetUp() override {
        fs::create_directories(local);
        fs::create_directories(drive / "Trips" / "Rome");
    }
};

TEST_F(DropCopyTest, ItemsTakeTheNextFreeNameAndStayWhereTheyWere) {
    write(local / "report.pdf", "new report");
    write(local / "Photos" / "a.jpg", "a");
    write(local / "Photos" / "deep" / "b.jpg", "b");
    write(local / "notes", "notes");
    write(drive / "Trips" / "report.pdf", "old report");
    // An empty folder of the same name is enough to push the dropped one to "Photos 2": folders
    // are not merged.
    fs::create_directories(drive / "Trips" / "Photos");

    auto first = DropCopy::copyItems({local / "report.pdf", local / "Photos", local / "notes"}, drive, "Trips");
    EXPECT_EQ(first.kind, Kind::copied) << first.message;
    // The number goes before a file's extension and at the end of a folder's name, starting at 2;
    // notes is free and keeps its name.
    EXPECT_EQ(first.names, (std::vector<std::string>{"report 2.pdf", "Photos 2", "notes"}));
    // Now 2 is taken as well, so both move on to 3. The trailing slash matters because filename()
    // of such a path is empty, yet the copy must still be called Photos 3.
    auto again = DropCopy::copyItems({local / "report.pdf", local / "Photos/"}, drive, "Trips");
    EXPECT_EQ(again.names, (std::vector<std::string>{"report 3.pdf", "Photos 3"}));

    EXPECT_EQ(contents(drive / "Trips" / "report.pdf"), "old report");
    EXPECT_EQ(contents(drive / "Trips" / "report 2.pdf"), "new report");
    EXPECT_EQ(contents(drive / "Trips" / "Photos 2" / "deep" / "b.jpg"), "b");
    EXPECT_EQ(contents(drive / "Trips" / "Photos 3" / "a.jpg"), "a");
    // Copied, never moved.
    EXPECT_EQ(contents(local / "report.pdf"), "new report");
    EXPECT_TRUE(fs::exists(local / "Photos" / "deep" / "b.jpg"));
    // The drive's top when no folder is named.
    EXPECT_EQ(DropCopy::copyItems({local / "notes"}, drive, "").names, std::vector<std::string>{"notes"});
    EXPECT_EQ(contents(drive / "notes"), "notes");
}

TEST_F(DropCopyTest, DropsAtOnceNeverShareAName) {
    write(local / "report.pdf", "r");
    write(drive / "report.pdf", "taken");
    constexpr int drops = 8;
    std::vector<std::future<DropCopy::Outcome>> running;
    // Holds the tasks back until set_value, so that the copies overlap and compete for the same
    // free names. launch::async is needed too: a deferred task would run only inside get(), one
    // after another.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    for (int i = 0; i < drops; ++i)
        running.push_back(std::async(std::launch::async, [&, start] {
            start.wait();
            return DropCopy::copyItems({local / "report.pdf"}, drive, "");
        }));
    go.set_value();
    std::set<std::string> names;
    for (auto& each : running) {
        auto outcome = each.get();
        ASSERT_EQ(outcome.kind, Kind::copied) << outcome.message;
        names.insert(outcome.names.at(0));
    }
    // A set drops duplicates, so eight entries mean eight different names.
    EXPECT_EQ(names.size(), std::size_t(drops));
    EXPECT_FALSE(names.contains("report.pdf"));
    EXPECT_EQ(contents(drive / "report.pdf"), "taken");
}

TEST_F(DropCopyTest, AnythingButFilesAndFoldersFailsItsItemAtOnce) {
    write(local / "first.txt", "1");
    write(local / "Music" / "song.mp3", "s");
    // Opening a pipe to read waits for a writer, and none comes here, so a copy that simply opened
    // it would hang. The ordinary song beside it doesn't save the folder: Music fails as an item.
    ASSERT_EQ(::mkfifo((local / "Music" / "pipe").c_str(), 0600), 0);
    write(local / "last.txt", "3");
    write(local / "Loop" / "x.txt", "x");
    // The link resolves to `local`, which holds Loop again, so following it would descend through
    // Loop/up/Loop/up without end.
    fs::create_directory_symlink("..", local / "Loop" / "up");
    fs::create_symlink(local / "first.txt", local / "link.txt");

    const auto started = std::chrono::steady_clock::now();
    auto outcome = DropCopy::copyItems({local / "first.txt", local / "Music", local / "last.txt"}, drive, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(outcome.kind, Kind::failed);
    EXPECT_EQ(outcome.message, "Couldn't add Music");
    // What came before stays; what comes after is not tried.
    EXPECT_EQ(outcome.names, std::vector<std::string>{"first.txt"});
    EXPECT_TRUE(fs::exists(drive / "first.txt"));
    EXPECT_FALSE(fs::exists(drive / "last.txt"));

    const struct {
        fs::path item;
        std::string message;
    } cases[] = {
        {local / "Loop", "Couldn't add Loop"},
        {local / "link.txt", "Couldn't add link.txt"},
        {local / "Music" / "pipe", "Couldn't add pipe"},
        {local / "missing.txt", "Couldn't add missing.txt"},
    };
    // Each item goes alone, and the message names its last path component, as pipe for Music/pipe.
    // link.txt points at an ordinary file and still fails.
    for (const auto& c : cases) {
        auto each = DropCopy::copyItems({c.item}, drive, "Trips");
        EXPECT_EQ(each.kind, Kind::failed) << c.item;
        EXPECT_EQ(each.message, c.message);
    }
    // Nothing of a link was followed out of the drive.
    EXPECT_FALSE(fs::exists(drive / "Trips" / "link.txt"));
}

TEST_F(DropCopyTest, AFolderPathLeavingTheDriveIsGone) {
    write(local / "a.txt", "a");
    fs::create_directory_symlink(folder.path(), drive / "Out");
    // "/tmp" is a case of its own, since joining an absolute path to `drive` with / discards the
    // drive. Out has no ".." in it but is a link that leads outside. "Trips//Rome" has an empty
    // part and is turned down, though the filesystem would read it as Trips/Rome.
    for (const std::string path : {"..", "Trips/../..", "../local", "Out", "Trips/Gone", "/tmp", "Trips//Rome"}) {
        auto outcome = DropCopy::copyItems({local / "a.txt"}, drive, path);
        EXPECT_EQ(outcome.kind, Kind::gone) << path;
    }
    EXPECT_EQ(DropCopy::copyItems({local / "a.txt"}, drive, "Trips/Rome").kind, Kind::copied);
    // A missing drive root gives gone as well, even with the empty path that otherwise means the
    // drive's top.
    EXPECT_EQ(DropCopy::copyItems({local / "a.txt"}, folder.path() / "unmounted", "").kind, Kind::gone);
    // Only the one copy, inside the drive.
    EXPECT_FALSE(fs::exists(folder.path() / "a.txt"));
    EXPECT_TRUE(fs::exists(drive / "Trips" / "Rome" / "a.txt"));
}

}  // namespace
}  // namespace tarnu::test
