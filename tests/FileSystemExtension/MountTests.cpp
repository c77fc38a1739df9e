// Mounts a temporary source folder with the built tarnu-fs and drives it with
// ordinary tools, then checks what catalog.json kept. Needs /dev/fuse and
// fusermount3; skipped with a message where they are missing.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "Tarnu/Store/DriveCatalog.h"
#include "tests/FileSystemExtension/MountFixture.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;

class MountTest : public MountFixture {
  protected:
    std::vector<DriveEntry> catalog() const {
        auto loaded = DriveCatalog::load(DriveScope::main);
        return loaded ? loaded->entries : std::vector<DriveEntry>{};
    }
    static const DriveEntry* named(const std::vector<DriveEntry>& entries, std::string_view name) {
        auto found = std::ranges::find(entries, name, &DriveEntry::name);
        return found == entries.end() ? nullptr : &*found;
    }
};

TEST_F(MountTest, OrdinaryToolsLeaveTheCatalogueTheyShow) {
    mount();
    EXPECT_EQ(sh("cat hello.txt"), "hello from tarnu\n");
    sh("echo hello > a.txt && echo more >> a.txt");
    EXPECT_EQ(sh("cat a.txt"), "hello\nmore\n");
    sh("truncate -s 3 a.txt");
    EXPECT_EQ(sh("cat a.txt"), "hel");
    EXPECT_EQ(sh("stat -c %s a.txt"), "3\n");
    sh("touch -m -d @1600000000 a.txt");
    EXPECT_EQ(sh("stat -c %Y a.txt"), "1600000000\n");

    sh("mkdir d1 d2 && echo x > d1/x.txt && mv d1/x.txt d2/x.txt && rmdir d1");
    sh("echo old > old.txt && echo new > new.txt && mv new.txt old.txt");
    EXPECT_EQ(sh("cat old.txt"), "new\n");
    sh("echo gone > gone.txt && rm gone.txt && mkdir empty && rmdir empty");
    sh("setfattr -n user.color -v blue a.txt");
    EXPECT_EQ(sh("getfattr --only-values -n user.color a.txt"), "blue");
    EXPECT_EQ(run("cd " + quoted(mountPoint) + " && mv d2 d2/inside").status, 1) << "a folder cannot move into itself";
    EXPECT_NE(run("cd " + quoted(mountPoint) + " && rmdir d2").status, 0) << "d2 still holds x.txt";
    auto listing = sh("ls -A");
    EXPECT_EQ(listing, "a.txt\nd2\nhello.txt\nold.txt\n");
    unmount();

    auto entries = catalog();
    std::vector<std::string> live;
    for (const auto& entry : entries) {
        if (entry.state != State::deleting) live.push_back(entry.name);
    }
    std::ranges::sort(live);
    EXPECT_EQ(live, (std::vector<std::string>{"a.txt", "d2", "old.txt", "x.txt"}));
    ASSERT_TRUE(named(entries, "a.txt"));
    EXPECT_EQ(named(entries, "a.txt")->state, State::pending);
    EXPECT_EQ(named(entries, "a.txt")->size, 3u);
    EXPECT_EQ(named(entries, "d2")->state, State::folder);
    EXPECT_EQ(named(entries, "x.txt")->parentId, named(entries, "d2")->fileId);
    EXPECT_EQ(named(entries, "old.txt")->size, 4u);
    EXPECT_EQ(named(entries, "d1")->state, State::deleting) << "a removed folder waits for the application";

    mount();
    EXPECT_EQ(sh("ls -A"), listing);
    EXPECT_EQ(sh("ls d2"), "x.txt\n");
    EXPECT_EQ(sh("cat a.txt"), "hel");
    EXPECT_EQ(sh("stat -c %Y a.txt"), "1600000000\n");
    EXPECT_EQ(sh("getfattr --only-values -n user.color a.txt"), "blue");
    unmount();
}

TEST_F(MountTest, BigFileWrittenWithDdReadsBackIdentical) {
    auto original = folder.path() / "original.bin";
    ASSERT_EQ(run("dd if=/dev/urandom of=" + quoted(original) + " bs=1M count=300 status=none").status, 0);
    mount();
    sh("dd if=" + quoted(original) + " of=big.bin bs=1M status=none");
    EXPECT_EQ(sh("stat -c %s big.bin"), "314572800\n");
    sh("cmp " + quoted(original) + " big.bin");
    unmount();

    auto entries = catalog();
    ASSERT_TRUE(named(entries, "big.bin"));
    EXPECT_EQ(named(entries, "big.bin")->state, State::pending);
    EXPECT_EQ(named(entries, "big.bin")->size, 314'572'800u);

    mount();
    sh("cmp " + quoted(original) + " big.bin");
    unmount();
}

TEST_F(MountTest, TerminationSavesWhatWasWritten) {
    mount();
    sh("echo kept > kept.txt");
    ASSERT_GE(server, 0);
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, server, SIGTERM, nullptr, 0), 0);
    ASSERT_TRUE(waitForServer());
    EXPECT_FALSE(isMounted());
    // The kernel sends the release of a closed file after close() returns, so
    // a termination right after may find the file still open: its entry can
    // be left "writing", and the next load makes it pending from the staged
    // copy. Either way nothing written is lost.
    ASSERT_TRUE(named(catalog(), "kept.txt"));
    mount();
    EXPECT_EQ(sh("cat kept.txt"), "kept\n");
    unmount();
    auto entries = catalog();
    ASSERT_TRUE(named(entries, "kept.txt"));
    EXPECT_EQ(named(entries, "kept.txt")->state, State::pending);
    EXPECT_EQ(named(entries, "kept.txt")->size, 5u);
}

}  // namespace
}  // namespace tarnu::test
