/*
 * Checks how programs that hold files open under a drive's folder are found, counted and put into
 * words. The wording tests hand made-up holder lists to the text functions. The others keep files
 * open through HoldingProcesses under chosen program names, then ask for the holders or files
 * under given folders. The last test does so on a mounted volume, and takes that mount down again
 * at its end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Tarnu/Mounting/MountTool.h"
#include "Tarnu/Mounting/OpenFiles.h"
#include "support/HoldingProcesses.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using Holder = OpenFiles::Holder;
using test::HoldingProcesses;

TEST(OpenFilesTest, DescribeNamesUpToTwoAndCountsTheRest) {
    const std::vector<Holder> all{{"Preview", 1}, {"Mail", 9}, {"Notes", 1}, {"Music", 2}};
    EXPECT_EQ(OpenFiles::describe({}), "");
    EXPECT_EQ(OpenFiles::describe({all.begin(), all.begin() + 1}), "Preview");
    EXPECT_EQ(OpenFiles::describe({all.begin(), all.begin() + 2}), "Preview and Mail");
    // A second name appears only when there are exactly two holders. From three on, the first is
    // named and the rest are counted, so four holders give one name and "3 other apps".
    EXPECT_EQ(OpenFiles::describe(all), "Preview and 3 other apps");
}

TEST(OpenFilesTest, AnEjectRefusalNamesTheDriveAndWhatHoldsIt) {
    // The number in the text is the sum of the holders' counts: 2 and 1 give "3 files", 2, 1 and 1
    // give "4 files". A sum of one changes the wording to "a file" and "Close it", and an empty
    // list leaves out the part that says who.
    const std::vector<std::pair<std::vector<Holder>, std::string>> cases{
        {{}, "Tarnu (Plans) couldn't be ejected. Close any files open on it and try again."},
        {{{"gedit", 1}}, "Tarnu (Plans) couldn't be ejected: gedit has a file open on it. Close it and try again."},
        {{{"vlc", 3}}, "Tarnu (Plans) couldn't be ejected: vlc has 3 files open on it. Close them and try again."},
        {{{"vlc", 2}, {"gedit", 1}},
         "Tarnu (Plans) couldn't be ejected: vlc and gedit have 3 files open on it. Close them and try again."},
        {{{"vlc", 2}, {"gedit", 1}, {"bash", 1}},
         "Tarnu (Plans) couldn't be ejected: vlc and 2 other apps have 4 files open on it. Close them and try "
         "again."},
    };
    for (const auto& [holders, text] : cases) EXPECT_EQ(OpenFiles::ejectRefusal("Tarnu (Plans)", holders), text);
}

TEST(OpenFilesTest, HoldersAreCountedPerProgramUnderTheFolders) {
    test::TemporaryFolder folder;
    auto drive = folder.path() / "Tarnu";
    auto file = [&](const std::string& path) {
        test::writeText(folder.path() / path, "x");
        return folder.path() / path;
    };
    HoldingProcesses processes;
    // TarnuX begins with the same letters as Tarnu but is a folder beside it. Mail must therefore
    // count 2 and not 3, which a plain comparison of path prefixes would get wrong.
    processes.hold("Mail", {file("Tarnu/a.txt"), file("Tarnu/sub/b.txt"), file("TarnuX/a.txt")});
    processes.hold("Notes", {file("Tarnu/c.txt")});
    // The other Notes entry already holds c.txt, and this one names it twice more. Notes still
    // counts 1, because distinct files are counted per program name.
    processes.hold("Notes", {folder.path() / "Tarnu/c.txt", folder.path() / "Tarnu/c.txt"});
    processes.hold("Alpha", {folder.path() / "Tarnu/a.txt"});
    processes.hold("Elsewhere", {folder.path() / "TarnuX/a.txt"});

    // The highest count comes first and equal counts go by name, so Alpha precedes Notes although
    // it was started later.
    const std::vector<Holder> expected{{"Mail", 2}, {"Alpha", 1}, {"Notes", 1}};
    EXPECT_EQ(OpenFiles::holders({drive.string()}), expected);
    EXPECT_EQ(OpenFiles::holders({drive.string() + "/"}), expected);
    EXPECT_EQ(OpenFiles::holders({drive.string(), drive.string() + "/sub"}), expected) << "a file counts once";
    EXPECT_TRUE(OpenFiles::holders({}).empty());
    EXPECT_TRUE(OpenFiles::files({}).empty());

    auto pairs = OpenFiles::files({(drive / "sub").string(), (folder.path() / "TarnuX").string()});
    using Pair = std::pair<std::string, std::string>;
    // The order matters in this comparison. Mail stands before Elsewhere, so the pairs are not
    // sorted by program name, and TarnuX/a.txt is listed once for each program holding it.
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
        // The block ends this object's life before the unmount below, since a file still open
        // keeps a mount busy.
        HoldingProcesses processes;
        processes.hold("Editor", {mountPoint / "hello.txt"});
        EXPECT_EQ(OpenFiles::holders({mountPoint.string()}), (std::vector<Holder>{{"Editor", 1}}));
        EXPECT_EQ(OpenFiles::describe(OpenFiles::holders({mountPoint.string()})), "Editor");
    }
    // Taken while the volume is still mounted: after the unmount the same path leads to the plain
    // folder underneath.
    auto volume = test::volumeHandles({mountPoint});
    MountTool::runUnmount(mountPoint);
    test::unmountLazily(mountPoint);
    test::waitForVolumes(volume);
}

}  // namespace
}  // namespace tarnu
