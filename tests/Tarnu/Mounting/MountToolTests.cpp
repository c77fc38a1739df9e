/*
 * Exercises the running of mount and unmount programs, from a single child process up to real
 * volumes. Small shell scripts stand in for the programs where output, time limits and retries are
 * tested, and their results are compared as an exit status with a text. The RealMountTest cases
 * start the program named by TARNU_FS_PROGRAM and are skipped where mounting is impossible. Those
 * volumes are served by separate processes, so the tests unmount and wait for them before the
 * temporary folder goes away.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Tarnu/Mounting/MountHelperClient.h"
#include "Tarnu/Mounting/MountTable.h"
#include "Tarnu/Mounting/MountTool.h"
#include "Tarnu/Mounting/MounterState.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;

TEST(MountToolTest, CollectsBothOutputsInOrderAndTheStatus) {
    // "two" goes to standard error and must still land between the others, so the order of writing
    // has to hold across both outputs. A status other than 0 is handed on as it is.
    auto result = MountTool::run("/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 3"}, 10s);
    EXPECT_EQ(result, (ToolResult{3, "one\ntwo\nthree\n"}));

    // Arguments reach the tool as they are, never through a shell.
    result = MountTool::run("/usr/bin/printf", {"[%s]", "/media/tarnu/Team Photos", "$HOME;`x`"}, 10s);
    // printf repeats its format for each argument, so two pairs of brackets prove two arguments.
    // The space, the dollar sign and the backquotes would not come through a shell unchanged.
    EXPECT_EQ(result, (ToolResult{0, "[/media/tarnu/Team Photos][$HOME;`x`]"}));

    // Much output does not stall the tool, and bad UTF-8 is replaced.
    result = MountTool::run("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x; printf '\\377'"}, 10s);
    EXPECT_EQ(result.status, 0);
    // 300000 bytes are more than a pipe holds by default, so the tool would block if its output
    // were read only after it ended. The byte 0xFF is never valid in UTF-8 and comes back as
    // U+FFFD, three bytes long.
    EXPECT_EQ(result.output, std::string(300000, 'x') + "\xEF\xBF\xBD");
}

TEST(MountToolTest, AToolThatCannotStartOrDoesNotFinishFailsWithAText) {
    // No exit status can be -1, so it marks a run that gave none; the reason then stands in the
    // text.
    auto missing = MountTool::run("/nonexistent/tarnu-fs", {"a", "b"}, 10s);
    EXPECT_EQ(missing, (ToolResult{-1, "/nonexistent/tarnu-fs couldn't be started: No such file or directory"}));

    // With exec the sleeper is the very process that was started. As a child of the shell it could
    // outlive it and hold the output open for 30 seconds.
    auto slow = MountTool::run("/bin/sh", {"-c", "echo started; exec sleep 30"}, 300ms);
    // What was written before the limit is kept, with the reason behind it.
    EXPECT_EQ(slow, (ToolResult{-1, "started\nsh didn't finish within 0.3 seconds"}));
}

TEST(MountToolTest, AnUnmountRefusedAsBusyIsTriedAgainAndItsLastAnswerKept) {
    test::TemporaryFolder folder;
    MountToolSettings settings;
    settings.busyRetryPause = 1ms;
    settings.unmountProgram = folder.path() / "fake-unmount";
    // Busy for the first `n` tries (counted in a file), then unmounted.
    auto busyFor = [&](int n) {
        // Each run adds a line to the count and then compares: with n = 3 the counts 1 to 3 are
        // refused and the 4th leaves silently with 0. The script prints its second argument as the
        // mount point, so the text compared below also fixes the order of the arguments.
        test::writeText(settings.unmountProgram,
                        fmt::format("#!/bin/sh\n"
                                    "echo x >> \"{0}/tries\"\n"
                                    "[ $(wc -l < \"{0}/tries\") -gt {1} ] && exit 0\n"
                                    "echo \"fusermount3: failed to unmount $2: Device or resource busy\"; exit 1\n",
                                    folder.path().string(), n));
        ::chmod(settings.unmountProgram.c_str(), 0755);
        std::filesystem::remove(folder.path() / "tries");
    };
    // One try writes "x" and a line break, two bytes, so half the file's size is the number of
    // tries.
    auto tries = [&] { return test::readText(folder.path() / "tries").size() / 2; };

    busyFor(3);
    // The three refusals before the success leave no trace in the answer.
    EXPECT_EQ(MountTool::runUnmount("/media/tarnu/Tarnu", false, settings), (ToolResult{0, ""}));
    EXPECT_EQ(tries(), 4u);

    busyFor(100);
    EXPECT_EQ(MountTool::runUnmount("/media/tarnu/Tarnu", false, settings),
              (ToolResult{1, "fusermount3: failed to unmount /media/tarnu/Tarnu: Device or resource busy\n"}));
    // The first try and eight more, after which the refusal stands. The text above holds that
    // message once, not nine times.
    EXPECT_EQ(tries(), 9u);

    // Any other refusal is answered at once.
    test::writeText(settings.unmountProgram, "#!/bin/sh\necho x >> \"" + folder.path().string() +
                                                 "/tries\"; echo \"fusermount3: entry not found\"; exit 1\n");
    std::filesystem::remove(folder.path() / "tries");
    // The status is 1 as in the busy case, so the text is what tells the two refusals apart.
    EXPECT_EQ(MountTool::runUnmount("/media/tarnu/Tarnu", false, settings),
              (ToolResult{1, "fusermount3: entry not found\n"}));
    EXPECT_EQ(tries(), 1u);
}

// The main drive's mount, with a stand-in volume program that reports its
// source busy unless it is given the alias folder.
class MainMountTest : public test::StoreTest {
  protected:
    void SetUp() override {
        test::StoreTest::SetUp();
        // Also makes the parent folder, in which the alias will be created.
        std::filesystem::create_directories(source());
        settings.mountProgram = container() / "fake-fs";
        // Succeeds only when the first argument ends in /Tarnu-src, so a status of 0 proves that
        // the alias was used.
        test::writeText(settings.mountProgram,
                        "#!/bin/sh\n"
                        "case \"$1\" in */Tarnu-src) echo \"mounted $1 at $2\"; exit 0;; esac\n"
                        "echo \"$1: Resource busy\"; exit 16\n");
        ::chmod(settings.mountProgram.c_str(), 0755);
    }
    std::filesystem::path source() const { return container() / "data" / "tarnu-volume"; }
    std::filesystem::path alias() const { return container() / "data" / "Tarnu-src"; }

    // Constructed with the fixture, before SetUp runs, so container() must already give its final
    // path by then.
    MounterState mounter{source()};
    MountToolSettings settings;
};

TEST_F(MainMountTest, ABusySourceIsRetriedOnceThroughTheAlias) {
    auto result = mountMain(mounter, "/media/tarnu/Tarnu", settings);
    EXPECT_EQ(result.status, 0);
    // The text keeps both attempts: the refusal naming the source, then a note and the second
    // attempt's own output, which names the alias.
    EXPECT_EQ(result.output, source().string() + ": Resource busy\nsource busy; retried via Tarnu-src: mounted " +
                                 alias().string() + " at /media/tarnu/Tarnu\n");
    EXPECT_EQ(std::filesystem::read_symlink(alias()), source());

    // Any other failure is answered as it is.
    test::writeText(settings.mountProgram, "#!/bin/sh\necho \"fuse: bad mount point\"; exit 1\n");
    // The alias is still there from the first mount, yet it is not tried: the message appears once
    // and without the retry note.
    EXPECT_EQ(mountMain(mounter, "/media/tarnu/Tarnu", settings), (ToolResult{1, "fuse: bad mount point\n"}));
}

TEST_F(MainMountTest, TheAliasReplacesOnlyALinkOrAnEmptyFolder) {
    struct Case {
        std::string what;
        std::function<void()> make;
        bool replaced;
    };
    // The script refuses the source every time, so each case gets as far as dealing with what
    // stands at the alias. Anything holding a person's data has to stay, even though the mount
    // then cannot be retried.
    const Case cases[] = {
        {"the right link", [&] { std::filesystem::create_directory_symlink(source(), alias()); }, true},
        {"a link elsewhere", [&] { std::filesystem::create_directory_symlink("/tmp", alias()); }, true},
        {"an empty folder", [&] { std::filesystem::create_directory(alias()); }, true},
        {"a folder with files", [&] { test::writeText(alias() / "notes.txt", "mine"); }, false},
        {"a file", [&] { test::writeText(alias(), "mine"); }, false},
    };
    for (const auto& c : cases) {
        // Deletes a link itself and not what it points to, so neither the source nor /tmp is
        // touched between the cases.
        std::filesystem::remove_all(alias());
        c.make();
        auto result = mountMain(mounter, "/media/tarnu/Tarnu", settings);
        EXPECT_EQ(std::filesystem::is_symlink(alias()), c.replaced) << c.what;
        if (c.replaced) {
            EXPECT_EQ(std::filesystem::read_symlink(alias()), source()) << c.what;
            EXPECT_EQ(result.status, 0) << c.what;
        } else {
            // A folder has to be checked by the file inside it, since an emptied folder would
            // still exist.
            EXPECT_TRUE(
                std::filesystem::exists(std::filesystem::is_directory(alias()) ? alias() / "notes.txt" : alias()))
                << c.what << ": left as it was";
        }
    }
}

TEST(RealMountTest, TheVolumeProgramMountsAndTheTableFindsEachDrive) {
    if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    test::TemporaryFolder folder;
    test::ScopedEnvironment container("TARNU_CONTAINER", (folder.path() / "container").string());
    const auto driveId = test::uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
    // Spaces, accents and Cyrillic letters have to come unchanged through the program's arguments
    // and back out of the mount table.
    auto source = folder.path() / "données partagées" / "tarnu-volume";
    auto driveSource = source / "Drives" / driveId.lowercased();
    auto mainPoint = folder.path() / "Tarnu Mount";
    auto drivePoint = folder.path() / "Tarnu Drives" / "Фото 2024";
    for (const auto& path : {driveSource, mainPoint, drivePoint}) std::filesystem::create_directories(path);
    MountToolSettings settings{.mountProgram = TARNU_FS_PROGRAM, .timeout = 60s};

    auto mounted = MountTool::runMount(source, mainPoint, settings);
    ASSERT_EQ(mounted.status, 0) << mounted.output;
    mounted = MountTool::runMount(driveSource, drivePoint, settings);
    // The assertion below leaves the test at once, so the first volume has to be let go before it,
    // or it would stay mounted on a folder about to be deleted.
    if (mounted.status != 0) test::unmountLazily(mainPoint);
    ASSERT_EQ(mounted.status, 0) << mounted.output;

    auto mounts = MountTable::systemMounts();
    std::vector<MountTable::Entry> ours;
    // The table may hold other volumes of the same user, so only those inside this test's folder
    // are compared.
    for (const auto& mount : mounts) {
        if (mount.mountPoint.string().starts_with(folder.path().string())) ours.push_back(mount);
    }
    EXPECT_EQ(ours, (std::vector<MountTable::Entry>{{source.string(), mainPoint}, {driveSource.string(), drivePoint}}));
    EXPECT_EQ(MountTable::systemDriveMounts(ours), (std::map<UUID, std::filesystem::path>{{driveId, drivePoint}}));
    EXPECT_EQ(MountTable::systemMainMount(ours), mainPoint);
    auto paths = MountTable::mountedPaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), drivePoint.string()), paths.end());
    // The test never creates this file, so finding it shows that the volume answers and not the
    // bare folder beneath it.
    EXPECT_TRUE(std::filesystem::exists(drivePoint / "hello.txt"));

    // Taken while the volumes are still mounted, because they are looked up by mount point.
    auto volumes = test::volumeHandles({mainPoint, drivePoint});
    for (const auto& point : {mainPoint, drivePoint}) {
        auto unmounted = MountTool::runUnmount(point);
        EXPECT_EQ(unmounted.status, 0) << unmounted.output;
    }
    test::waitForVolumes(volumes);
    EXPECT_FALSE(MountTable::systemMainMount(MountTable::systemMounts()) == mainPoint);
}

TEST(RealMountTest, AVolumeOutlivingItsOwnerEndsAndAMountEndsOneLeftServingItsSource) {
    if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    test::TemporaryFolder folder;
    test::ScopedEnvironment container("TARNU_CONTAINER", (folder.path() / "container").string());
    const auto source = folder.path() / "tarnu-volume";
    const auto first = folder.path() / "first";
    const auto second = folder.path() / "second";
    for (const auto& path : {source, first, second}) std::filesystem::create_directories(path);
    auto mounted = [](const std::filesystem::path& point) {
        auto paths = MountTable::mountedPaths();
        return std::find(paths.begin(), paths.end(), point.string()) != paths.end();
    };

    // The owner killed while the drive is mounted: the volume stops and
    // unmounts instead of taking files nobody uploads.
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    // The child only waits to be killed. Should it ever wake, _exit keeps it from running the rest
    // of the tests a second time.
    if (owner == 0) {
        ::pause();
        ::_exit(0);
    }
    auto started = MountTool::runWith(TARNU_FS_PROGRAM, {source.string(), first.string()}, 60s,
                                      {"TARNU_FS_OWNER=" + std::to_string(owner)});
    ASSERT_EQ(started.status, 0) << started.output;
    ASSERT_TRUE(mounted(first));
    auto handles = test::volumeHandles({first});
    ASSERT_EQ(handles.size(), 1u);
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    // The child was reaped above; left as a zombie it would still hold its process id and could
    // pass for a living owner.
    test::waitForVolumes(handles);
    EXPECT_FALSE(test::volumeProgram(first));
    // Checked apart from the process, because a FUSE mount can stay in the table after its program
    // has died.
    EXPECT_FALSE(mounted(first));

    // One left serving the source (no owner to watch): mounting the source
    // again ends it first, so only one program ever serves it.
    started = MountTool::run(TARNU_FS_PROGRAM, {source.string(), first.string()}, 60s);
    ASSERT_EQ(started.status, 0) << started.output;
    // Has to be found here, or the later check that it is gone would pass without proving
    // anything.
    const auto leftover = test::volumeProgram(first);
    ASSERT_TRUE(leftover);
    auto again = MountTool::runMount(source, second, {.mountProgram = TARNU_FS_PROGRAM});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_FALSE(test::volumeProgram(first));
    EXPECT_FALSE(mounted(first));
    EXPECT_TRUE(mounted(second));
    EXPECT_TRUE(std::filesystem::exists(second / "hello.txt"));
    // Names both points, since a failed expectation does not stop the test and the first volume
    // could still be there.
    test::unmountAndWait({first, second});
}

}  // namespace
}  // namespace tarnu
