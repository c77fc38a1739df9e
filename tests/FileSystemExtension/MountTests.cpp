// Mounts a temporary source folder with the built tarnu-fs and drives it with
// ordinary tools, then checks what catalog.json kept. Needs /dev/fuse and
// fusermount3; skipped with a message where they are missing.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/RemoteChanges.h"
#include "TarnuCore/Catalog/CatalogTime.h"
#include "support/SavedCatalog.h"
#include "support/TemporaryFolder.h"
#include "tests/FileSystemExtension/MountFixture.h"
#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;

class MountTest : public MountFixture {
  protected:
    std::vector<DriveEntry> catalog() const {
        auto loaded = savedCatalog(DriveScope::main);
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

// The threads of the serving process, by id.
std::set<std::string> threadsOf(int pidfd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string pid;
    for (std::string line; std::getline(info, line);)
        if (line.starts_with("Pid:")) pid = line.substr(line.find_first_not_of(" \t", 4));
    std::set<std::string> threads;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error))
        threads.insert(task.path().filename().string());
    return threads;
}

TEST_F(MountTest, RequestsAreServedByLastingThreads) {
    mount();
    sh("dd if=/dev/zero of=a.bin bs=4k count=64 status=none");
    const auto before = threadsOf(server);
    ASSERT_FALSE(before.empty());
    // Hundreds of requests, one at a time: a loop that made a thread for
    // each request (and let it go after) would have replaced its workers.
    sh("dd if=/dev/zero of=a.bin bs=4k count=400 conv=notrunc oflag=sync status=none");
    const auto after = threadsOf(server);
    std::vector<std::string> gone;
    std::ranges::set_difference(before, after, std::back_inserter(gone));
    EXPECT_TRUE(gone.empty()) << gone.size() << " of " << before.size() << " threads ended meanwhile";
    EXPECT_LE(after.size(), before.size() + 10);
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

// The volume's results timer ticks every second; a generous bound keeps a
// busy machine from failing the test, which waits only for the tick.
template <typename Condition>
bool withinTicks(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

TEST_F(MountTest, ChangesFromAnotherComputerShowAtOnceThroughTheMount) {
    mount();
    sh("printf hello > a.txt && mkdir Old && printf x > Old/x.txt");
    // Its upload is reported; without a key here it stays readable from its
    // staged copy, now as a stored file whose pages the kernel may keep.
    auto written = catalog();
    auto uploaded = *named(written, "a.txt");
    DriveResult{.fileId = uploaded.fileId,
                .kind = DriveResult::Kind::uploaded,
                .version = uploaded.version,
                .url = "https://objects.example/v/" + uploaded.fileId.lowercased()}
        .write(DriveScope::main);
    ASSERT_TRUE(withinTicks([&] {
        auto entries = catalog();
        auto entry = named(entries, "a.txt");
        return entry && entry->state == State::uploaded;
    }));
    EXPECT_EQ(sh("cat a.txt"), "hello");
    EXPECT_EQ(sh("cat a.txt && stat -c %s a.txt && ls -A"), "hello5\nOld\na.txt\nhello.txt\n");

    auto syncItem = [](const DriveEntry& entry) { return syncItemOf(entry); };
    auto entries = catalog();
    auto a = *named(entries, "a.txt");
    auto old = *named(entries, "Old");
    auto newer = syncItem(a);
    newer.contentId = UUID::random();
    newer.size = 11;
    auto renamed = syncItem(old);
    renamed.name = "Renamed";
    SyncItem folder;
    folder.id = UUID::random();
    folder.name = "New";
    folder.folder = true;
    folder.deviceName = "Laptop";
    SyncItem inside;
    inside.id = UUID::random();
    inside.parentId = folder.id;
    inside.name = "n.txt";
    inside.contentId = UUID::random();
    inside.size = 4;
    inside.chunkSize = 1'048'576;
    inside.deviceName = "Laptop";
    using Kind = CatalogChange::Kind;
    ASSERT_TRUE(writeRemoteChanges(DriveScope::main, {{Kind::add, inside, std::nullopt},
                                                      {Kind::update, newer, syncItem(a)},
                                                      {Kind::update, renamed, syncItem(old)},
                                                      {Kind::add, folder, std::nullopt}}));
    auto changes = *DriveScope::main.remoteChangesURL();
    ASSERT_TRUE(withinTicks([&] { return !std::filesystem::exists(changes); }));

    // Right away, not once the kernel's caches time out: the new size, not
    // the old pages (the new content has no key here, so reading it is refused).
    EXPECT_EQ(sh("stat -c %s a.txt"), "11\n");
    auto content = run("cat " + quoted(mountPoint / "a.txt"));
    EXPECT_NE(content.status, 0);
    EXPECT_EQ(content.output.find("hello"), std::string::npos) << content.output;
    EXPECT_EQ(sh("ls -A"), "New\nRenamed\na.txt\nhello.txt\n");
    EXPECT_EQ(sh("ls New"), "n.txt\n");
    EXPECT_EQ(sh("cat Renamed/x.txt"), "x");
    EXPECT_NE(run("stat " + quoted(mountPoint / "Old")).status, 0);
    unmount();
}

}  // namespace
}  // namespace tarnu::test
