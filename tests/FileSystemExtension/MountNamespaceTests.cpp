// Names, renames and folder times through a real mount, driven by the calls
// programs make. Needs /dev/fuse and fusermount3; skipped with a message
// where they are missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/FileSystemExtension/MountFixture.h"

namespace tarnu::test {
namespace {

// Drives a mounted volume through system calls and shell commands, and compares the errno,
// listing, counts or times that come back with fixed expectations. The helpers take names relative
// to the mount point, nested ones such as "D/f" included, and several give 0 or an errno as a
// plain value, so that one EXPECT_EQ covers success and the exact failure alike. Each test mounts
// before it touches a name and unmounts at its end. The listings also count on a hello.txt that
// the tests do not create themselves.
class MountNamespaceTest : public MountFixture {
  protected:
    std::string at(const std::string& name) const { return (mountPoint / name).string(); }

    // 0, or the errno of a failed call.
    static int errnoOf(long result) { return result == 0 ? 0 : errno; }

    int make(const std::string& name) {
        // O_EXCL turns an existing name into EEXIST, so 0 means that this very call made the file.
        int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    }
    int renameWith(const std::string& from, const std::string& to, unsigned int flags) {
        // The raw call returns -1 and sets errno on failure, which is the form errnoOf expects.
        return errnoOf(::syscall(SYS_renameat2, AT_FDCWD, at(from).c_str(), AT_FDCWD, at(to).c_str(), flags));
    }
    // Any failure of stat reads as absent, not just ENOENT.
    bool exists(const std::string& name) const {
        struct stat out {};
        return ::stat(at(name).c_str(), &out) == 0;
    }
    struct stat statOf(const std::string& name) const {
        struct stat out {};
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failure the caller gets the zeroed struct.
        EXPECT_EQ(::stat(at(name).c_str(), &out), 0) << name << ": " << std::strerror(errno);
        return out;
    }
};

TEST_F(MountNamespaceTest, RenameFlagsTheVolumeDoesNotImplementAreRefused) {
    mount();
    sh("printf a > a && printf b > b");
    struct Case {
        const char* what;
        const char* to;
        unsigned int flags;
        int expected;
    };
    const std::vector<Case> cases = {
        {"a whiteout left in the old place", "c", RENAME_WHITEOUT, EINVAL},
        {"a whiteout over an existing name", "b", RENAME_WHITEOUT, EINVAL},
        {"a whiteout that must not replace", "c", RENAME_WHITEOUT | RENAME_NOREPLACE, EINVAL},
        {"an exchange", "b", RENAME_EXCHANGE, EINVAL},
        {"no replacing of an existing name", "b", RENAME_NOREPLACE, EEXIST},
    };
    // The cases share one pair of files, so each relies on the refusal before it having changed
    // nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(renameWith("a", c.to, c.flags), c.expected) << c.what;
        // Each file holds its own name, so the output shows where the contents are: an exchange
        // carried out would print "ba".
        EXPECT_EQ(sh("cat a b"), "ab") << c.what << ": nothing moved";
        EXPECT_FALSE(exists("c")) << c.what;
    }
    // The same flag works once the target is free, so the EEXIST above came from the existing name
    // and not from the flag. This comes last because it takes "a" away.
    EXPECT_EQ(renameWith("a", "c", RENAME_NOREPLACE), 0);
    EXPECT_EQ(sh("ls"), "b\nc\nhello.txt\n");
    EXPECT_EQ(sh("cat c"), "a");
    unmount();
}

TEST_F(MountNamespaceTest, NamesLongerThanTheMountReportsAreRefused) {
    mount();
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(mountPoint.c_str(), &volume), 0);
    ASSERT_EQ(volume.f_namemax, 255u);

    std::string accented;  // "é" is two bytes
    // 128 characters of two bytes make 256 bytes, one over the limit; a limit counted in
    // characters would let this name through.
    for (int i = 0; i < 128; ++i) accented += "\xc3\xa9";
    const std::vector<std::string> tooLong = {std::string(256, 'n'), accented, std::string(300, 'n')};
    // The rename below needs a source that exists, so that only the new name can be at fault.
    ASSERT_EQ(make("kept"), 0);
    for (const auto& name : tooLong) {
        SCOPED_TRACE(name.size());
        EXPECT_EQ(make(name), ENAMETOOLONG) << "create";
        EXPECT_EQ(errnoOf(::mkdir(at(name).c_str(), 0755)), ENAMETOOLONG) << "mkdir";
        EXPECT_EQ(errnoOf(::rename(at("kept").c_str(), at(name).c_str())), ENAMETOOLONG) << "rename";
        struct stat out {};
        EXPECT_EQ(errnoOf(::stat(at(name).c_str(), &out)), ENAMETOOLONG) << "stat";
    }
    EXPECT_EQ(sh("ls"), "hello.txt\nkept\n") << "nothing was made or moved";

    // 255 bytes is the longest name, in whatever characters.
    const std::string longest(255, 'f');
    // Dropping one two-byte character leaves 254 bytes, and the "d" brings the name to exactly
    // 255.
    const std::string longestFolder = accented.substr(2) + "d";
    EXPECT_EQ(make(longest), 0);
    EXPECT_EQ(errnoOf(::mkdir(at(longestFolder).c_str(), 0755)), 0);
    // The part below the mount point is 255 + 1 + 255 = 511 bytes long: the limit holds for each
    // name, not for the path.
    EXPECT_EQ(errnoOf(::rename(at("kept").c_str(), at(longestFolder + "/" + longest).c_str())), 0);
    EXPECT_TRUE(exists(longest));
    EXPECT_TRUE(exists(longestFolder + "/" + longest));
    unmount();
}

// `df -i` counts the files in use as the total less the free ones.
TEST_F(MountNamespaceTest, TheFilesInUseAreTheTotalLessTheFree) {
    mount();
    auto inUse = [&] {
        struct statvfs volume {};
        EXPECT_EQ(::statvfs(mountPoint.c_str(), &volume), 0);
        // The fields are unsigned, so more free than total would make the subtraction below wrap
        // round.
        EXPECT_LE(volume.f_ffree, volume.f_files);
        EXPECT_LE(volume.f_files, static_cast<fsfilcnt_t>(std::numeric_limits<std::int64_t>::max()))
            << "read as signed, the total stays positive";
        EXPECT_EQ(volume.f_favail, volume.f_ffree);
        return static_cast<long long>(volume.f_files - volume.f_ffree);
    };
    const auto before = inUse();
    EXPECT_GE(before, 2) << "the root and hello.txt";
    sh("printf a > a && mkdir D && printf b > D/b");
    // The three new ones are a, D and D/b; a folder counts like a file.
    EXPECT_EQ(inUse(), before + 3);
    unmount();
}

TEST_F(MountNamespaceTest, FolderTimesMoveWhenEntriesComeGoOrAreRenamed) {
    mount();
    sh("mkdir D E && printf x > D/g");
    // The first element is the access time, the second the modification time. Both lie far enough
    // back for whole seconds to show an update.
    const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    // Sets the folders' times to an old date (a change time cannot be set:
    // it is whatever the folder shows then), runs one step and answers the
    // times after it.
    auto stepIn = [&](const char* what, std::function<void()> step, std::vector<std::string> folders) {
        std::vector<struct stat> before;
        for (const auto& folder : folders) {
            ASSERT_EQ(::utimensat(AT_FDCWD, at(folder).c_str(), old, 0), 0) << folder;
            // Read after utimensat, which itself moves the change time; a baseline taken earlier
            // could pass without the step doing anything.
            before.push_back(statOf(folder));
            ASSERT_EQ(before.back().st_mtim.tv_sec, old[1].tv_sec) << folder;
        }
        step();
        for (std::size_t i = 0; i < folders.size(); ++i) {
            auto after = statOf(folders[i]);
            EXPECT_GT(after.st_mtim.tv_sec, old[1].tv_sec) << what << ": modification time of " << folders[i];
            auto earlier = before[i].st_ctim;
            // Nanoseconds decide when the step falls within the same second as the baseline.
            EXPECT_TRUE(after.st_ctim.tv_sec > earlier.tv_sec ||
                        (after.st_ctim.tv_sec == earlier.tv_sec && after.st_ctim.tv_nsec > earlier.tv_nsec))
                << what << ": change time of " << folders[i];
        }
    };
    // The steps build on one another: f and s are made and then removed, and g becomes h, which
    // the last move needs.
    stepIn("create", [&] { EXPECT_EQ(make("D/f"), 0); }, {"D"});
    stepIn("unlink", [&] { EXPECT_EQ(errnoOf(::unlink(at("D/f").c_str())), 0); }, {"D"});
    stepIn("mkdir", [&] { EXPECT_EQ(errnoOf(::mkdir(at("D/s").c_str(), 0755)), 0); }, {"D"});
    stepIn("rmdir", [&] { EXPECT_EQ(errnoOf(::rmdir(at("D/s").c_str())), 0); }, {"D"});
    stepIn("rename in one folder", [&] { EXPECT_EQ(renameWith("D/g", "D/h", 0), 0); }, {"D"});

    // A move between folders changes both, and the change time (only) of
    // what moved.
    ASSERT_EQ(::utimensat(AT_FDCWD, at("D/h").c_str(), old, 0), 0);
    auto moving = statOf("D/h");
    // Only the folders' times are set back here, so the old modification time of h can still be
    // checked after the move.
    stepIn("rename to another folder", [&] { EXPECT_EQ(renameWith("D/h", "E/h", 0), 0); }, {"D", "E"});
    auto moved = statOf("E/h");
    EXPECT_EQ(moved.st_mtim.tv_sec, old[1].tv_sec) << "its content did not change";
    EXPECT_TRUE(moved.st_ctim.tv_sec > moving.st_ctim.tv_sec ||
                (moved.st_ctim.tv_sec == moving.st_ctim.tv_sec && moved.st_ctim.tv_nsec > moving.st_ctim.tv_nsec));
    EXPECT_EQ(sh("cat E/h"), "x");
    unmount();
}

}  // namespace
}  // namespace tarnu::test
