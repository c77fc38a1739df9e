#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Tarnu/Mounting/MountTool.h"
#include "Tarnu/Mounting/OpenFiles.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using Holder = OpenFiles::Holder;

TEST(OpenFilesTest, DescribeNamesUpToTwoAndCountsTheRest) {
    const std::vector<Holder> all{{"Preview", 1}, {"Mail", 9}, {"Notes", 1}, {"Music", 2}};
    EXPECT_EQ(OpenFiles::describe({}), "");
    EXPECT_EQ(OpenFiles::describe({all.begin(), all.begin() + 1}), "Preview");
    EXPECT_EQ(OpenFiles::describe({all.begin(), all.begin() + 2}), "Preview and Mail");
    EXPECT_EQ(OpenFiles::describe(all), "Preview and 3 other apps");
}

// Child processes under chosen names, each holding files open until the test ends.
class HoldingProcesses {
  public:
    ~HoldingProcesses() {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void hold(const std::string& name, const std::vector<std::filesystem::path>& files) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_NAME, name.c_str());
            for (const auto& file : files) {
                if (::open(file.c_str(), O_RDONLY) < 0) ::_exit(1);
            }
            [[maybe_unused]] auto written = ::write(ready[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char signal = 0;
        ASSERT_EQ(::read(ready[0], &signal, 1), 1) << name << " could not open its files";
        ::close(ready[0]);
        children_.push_back(pid);
    }

  private:
    std::vector<pid_t> children_;
};

TEST(OpenFilesTest, HoldersAreCountedPerProgramUnderTheFolders) {
    test::TemporaryFolder folder;
    auto drive = folder.path() / "Tarnu";
    auto file = [&](const std::string& path) {
        test::writeText(folder.path() / path, "x");
        return folder.path() / path;
    };
    HoldingProcesses processes;
    processes.hold("Mail", {file("Tarnu/a.txt"), file("Tarnu/sub/b.txt"), file("TarnuX/a.txt")});
    processes.hold("Notes", {file("Tarnu/c.txt")});
    processes.hold("Notes", {folder.path() / "Tarnu/c.txt", folder.path() / "Tarnu/c.txt"});
    processes.hold("Alpha", {folder.path() / "Tarnu/a.txt"});
    processes.hold("Elsewhere", {folder.path() / "TarnuX/a.txt"});

    const std::vector<Holder> expected{{"Mail", 2}, {"Alpha", 1}, {"Notes", 1}};
    EXPECT_EQ(OpenFiles::holders({drive.string()}), expected);
    EXPECT_EQ(OpenFiles::holders({drive.string() + "/"}), expected);
    EXPECT_EQ(OpenFiles::holders({drive.string(), drive.string() + "/sub"}), expected) << "a file counts once";
    EXPECT_TRUE(OpenFiles::holders({}).empty());
    EXPECT_TRUE(OpenFiles::files({}).empty());

    auto pairs = OpenFiles::files({(drive / "sub").string(), (folder.path() / "TarnuX").string()});
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(pairs, (std::vector<Pair>{{"Mail", (drive / "sub/b.txt").string()},
                                        {"Mail", (folder.path() / "TarnuX/a.txt").string()},
                                        {"Elsewhere", (folder.path() / "TarnuX/a.txt").string()}}));
}

TEST(OpenFilesTest, AProgramHoldingAFileOnAMountedDriveIsListed) {
    if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    test::TemporaryFolder folder;
    test::ScopedEnvironment container("TARNU_CONTAINER", (folder.path() / "container").string());
    auto mountPoint = folder.path() / "Tarnu";
    std::filesystem::create_directories(mountPoint);
    auto mounted = MountTool::runMount(folder.path(), mountPoint, {.mountProgram = TARNU_FS_PROGRAM});
    ASSERT_EQ(mounted.status, 0) << mounted.output;
    {
        HoldingProcesses processes;
        processes.hold("Editor", {mountPoint / "hello.txt"});
        EXPECT_EQ(OpenFiles::holders({mountPoint.string()}), (std::vector<Holder>{{"Editor", 1}}));
        EXPECT_EQ(OpenFiles::describe(OpenFiles::holders({mountPoint.string()})), "Editor");
    }
    auto volume = test::volumeHandles({mountPoint});
    MountTool::runUnmount(mountPoint);
    test::unmountLazily(mountPoint);
    test::waitForVolumes(volume);
}

}  // namespace
}  // namespace tarnu
