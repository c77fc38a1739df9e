#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QObject>
#include <fstream>

#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Mounting/FinderSidebar.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "support/ChildProcess.h"
#include "support/MainThread.h"
#include "support/PrivateBus.h"
#include "support/SavedCatalog.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "tests/TarnuMounter/RealMounterSettings.h"
#include "tests/TarnuMounter/RecordingNotificationServer.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Empty when the process exits while it is read (the stream library throws
// the read's ESRCH).
std::string readAll(const fs::path& file) {
    try {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
        return {};
    }
}

// The tarnu-fs process serving `mountPoint`, from its command line.
// The volume at `mountPoint` lost its program: every access fails with ENOTCONN.
bool becomesStale(const fs::path& mountPoint) {
    return test::runUntil([&] {
        struct stat info {};
        return ::stat(mountPoint.c_str(), &info) != 0 && errno == ENOTCONN;
    });
}

// The mounter against the real system: tarnu-fs, fusermount3 and the mount
// table, without the helper (its socket is missing), so the drive goes to
// ~/Tarnu of a home folder of the test's own.
TEST(RealMounterTest, ConnectsWritesSurvivesAKilledVolumeAndNoticesAnOutsideUnmount) {
    if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    test::TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    fs::create_directories(home / "Documents");
    test::ScopedEnvironment homeVariable("HOME", home.string());
    test::ScopedEnvironment container("TARNU_CONTAINER", (folder.path() / "container").string());
    const fs::path bookmarks = folder.path() / "bookmarks";
    std::ofstream(bookmarks) << FinderSidebar::fileURI(home / "Documents") << "\n";

    auto settings = test::realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home);
    QObject owner;
    auto mounter = std::make_unique<SystemMounter>(&owner, settings);
    const fs::path mountPoint = home / "Tarnu";
    auto connect = [&] {
        bool finished = false;
        mounter->connect([&] { finished = true; });
        return test::runUntil([&] { return finished; });
    };
    struct Cleanup {
        fs::path point;
        ~Cleanup() { test::unmountAndWait({point}); }
    } cleanup{mountPoint};

    ASSERT_TRUE(connect());
    ASSERT_EQ(mounter->state().mountedAt(), mountPoint) << mounter->state().lastOutput();
    EXPECT_EQ(mounter->state().status(), "Mounted at ~/Tarnu");
    // One sidebar entry: the file manager lists ~/Tarnu by itself (as GIO
    // reports it, under the drive's name), so no favourite of ours is added.
    EXPECT_EQ(readAll(bookmarks).find(FinderSidebar::fileURI(mountPoint)), std::string::npos);
    if (::access("/usr/bin/gio", X_OK) == 0) {
        // gio prints its list on standard output, which the child's standard
        // error carries here.
        test::Child gio("/bin/sh", {"-c", "exec /usr/bin/gio mount -l 1>&2"},
                        {{"HOME", home.string()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
        EXPECT_EQ(gio.exitStatus(std::chrono::seconds(30)), 0) << gio.output();
        EXPECT_NE(gio.output().find("Tarnu -> " + FinderSidebar::fileURI(mountPoint)), std::string::npos)
            << gio.output();
    }

    // A file written there reads back and waits in the drive's catalogue for the uploader.
    std::ofstream(mountPoint / "note.txt") << "hello";
    EXPECT_EQ(readAll(mountPoint / "note.txt"), "hello");
    auto catalog = test::savedCatalog(DriveScope::main);
    ASSERT_TRUE(catalog);
    EXPECT_TRUE(std::any_of(catalog->entries.begin(), catalog->entries.end(),
                            [](const DriveEntry& entry) { return entry.name == "note.txt"; }));

    // kill -9 leaves a stale endpoint: the next reconciliation detaches it and mounts again.
    auto program = test::volumeProgram(mountPoint);
    ASSERT_TRUE(program);
    ASSERT_EQ(::kill(*program, SIGKILL), 0);
    ASSERT_TRUE(becomesStale(mountPoint));
    mounter->reconcileMounts();
    ASSERT_TRUE(test::runUntil([&] {
        auto now = test::volumeProgram(mountPoint);
        return now && *now != *program && mounter->isMounted() && !mounter->state().isBusy();
    })) << mounter->state().lastOutput();
    EXPECT_EQ(readAll(mountPoint / "note.txt"), "hello");

    // fusermount3 -u from outside is an eject: nothing is mounted again.
    auto outside = MountTool::runUnmount(mountPoint);
    ASSERT_EQ(outside.status, 0) << outside.output;
    mounter->reconcileMounts();
    test::drain();
    EXPECT_FALSE(mounter->isMounted());
    EXPECT_EQ(mounter->state().status(), "Not mounted");
    EXPECT_FALSE(mounter->state().isBusy());
    EXPECT_EQ(readAll(bookmarks).find(FinderSidebar::fileURI(mountPoint)), std::string::npos);

    const std::string log = readAll(folder.path() / "container" / "Drive" / "mount.log");
    EXPECT_NE(log.find("mounted at " + mountPoint.string()), std::string::npos) << log;
    EXPECT_NE(log.find("cleared the stale mount at ~/Tarnu"), std::string::npos) << log;
    EXPECT_NE(log.find("Tarnu went away without an eject"), std::string::npos) << log;

    mounter.reset();
    test::drain();
}

// How many drives the notifications so far announced as connected, and as
// disconnected; "N drives connected" counts N.
std::pair<int, int> announcedDrives(const std::vector<test::RecordingNotificationServer::Notification>& shown) {
    std::pair<int, int> counts;
    for (const auto& notification : shown) {
        const std::string& title = notification.summary;
        int drives = title.ends_with(" drives connected") || title.ends_with(" drives disconnected")
                         ? std::atoi(title.c_str())
                         : 1;
        if (title.ends_with(" connected")) counts.first += drives;
        if (title.ends_with(" disconnected")) counts.second += drives;
    }
    return counts;
}

TEST(RealMounterTest, SeveralDrivesConnectAtOnceAndAKilledVolumeIsMountedAgainAlone) {
    if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    test::TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    fs::create_directories(home);
    test::ScopedEnvironment homeVariable("HOME", home.string());
    test::ScopedEnvironment container("TARNU_CONTAINER", (folder.path() / "container").string());
    test::PrivateBus bus;
    test::RecordingNotificationServer server(bus.address());

    auto settings = test::realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home);
    auto toast = std::make_shared<NotchToast>(makeFreedesktopNotifications(bus.address()), [](const fs::path&) {});
    settings.toast = toast;
    QObject owner;
    auto mounter = std::make_unique<SystemMounter>(&owner, settings);
    const UUID work = *UUID::parse("2E984725-C51C-4BF4-9960-E1C80E27ABA0");
    const UUID photos = *UUID::parse("3E984725-C51C-4BF4-9960-E1C80E27ABA0");
    const fs::path mainAt = home / "Tarnu", workAt = home / "Tarnu Drives" / "Work",
                   photosAt = home / "Tarnu Drives" / "Photos";
    struct Cleanup {
        std::vector<fs::path> points;
        ~Cleanup() { test::unmountAndWait(points); }
    } cleanup{{mainAt, workAt, photosAt}};
    // Every notification posted so far has reached the server once this
    // marker has; the drives' notifications without the markers.
    auto settle = [&] {
        const auto count = server.notifications().size();
        toast->show({NotchToast::Kind::connected, "marker", "", std::nullopt});
        EXPECT_TRUE(server.waitFor(count + 1));
        auto shown = server.notifications();
        std::erase_if(shown, [](const auto& notification) { return notification.summary == "marker"; });
        return shown;
    };

    mounter->reconcileMounts();
    int pending = 3;
    std::vector<std::optional<std::string>> answers;
    mounter->connect([&] { --pending; });
    for (const auto& drive : {MountedDrive{.id = work, .name = "Work"}, MountedDrive{.id = photos, .name = "Photos"}})
        mounter->connectDrive(drive, [&](std::optional<std::string> failure) {
            answers.push_back(failure);
            --pending;
        });
    // Three volume programs start at once: on a loaded computer that takes a while.
    ASSERT_TRUE(test::runUntil([&] { return pending == 0; }, 120s));
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    ASSERT_EQ(mounter->state().mountedAt(), mainAt) << mounter->state().lastOutput();
    ASSERT_EQ(mounter->state().driveMounts(), (MounterState::DriveMountMap{{work, workAt}, {photos, photosAt}}));
    std::ofstream(workAt / "work.txt") << "work";
    std::ofstream(photosAt / "photo.txt") << "photo";
    EXPECT_EQ(readAll(workAt / "work.txt"), "work");
    EXPECT_FALSE(fs::exists(workAt / "photo.txt"));

    // Each connection is announced once, however many reconciliations saw it.
    mounter->reconcileMounts();
    mounter->reconcileMounts();
    auto shown = settle();
    EXPECT_EQ(announcedDrives(shown), std::make_pair(3, 0));

    // kill -9 of one volume program: that drive alone is mounted again.
    const auto mainProgram = test::volumeProgram(mainAt), workProgram = test::volumeProgram(workAt),
               photosProgram = test::volumeProgram(photosAt);
    ASSERT_TRUE(mainProgram && workProgram && photosProgram);
    ASSERT_EQ(::kill(*photosProgram, SIGKILL), 0);
    ASSERT_TRUE(becomesStale(photosAt));
    mounter->reconcileMounts();
    ASSERT_TRUE(test::runUntil(
        [&] {
            auto now = test::volumeProgram(photosAt);
            return now && *now != *photosProgram && mounter->isMounted(photos) && !mounter->state().remounting();
        },
        120s))
        << readAll(folder.path() / "container" / "Drive" / "mount.log");
    EXPECT_EQ(test::volumeProgram(mainAt), mainProgram);
    EXPECT_EQ(test::volumeProgram(workAt), workProgram);
    EXPECT_EQ(mounter->state().driveMounts(), (MounterState::DriveMountMap{{work, workAt}, {photos, photosAt}}));
    EXPECT_EQ(readAll(photosAt / "photo.txt"), "photo");

    auto after = settle();
    std::vector<std::string> titles;
    for (auto it = after.begin() + std::ptrdiff_t(shown.size()); it != after.end(); ++it)
        titles.push_back(it->summary + " / " + it->body);
    EXPECT_EQ(titles, (std::vector<std::string>{"Photos disconnected / Reconnecting…",
                                                "Photos connected / Photos is ready in the file manager"}));
    const std::string log = readAll(folder.path() / "container" / "Drive" / "mount.log");
    EXPECT_NE(log.find("Photos went away without an eject"), std::string::npos) << log;
    EXPECT_NE(log.find("remounted after the drive extension restarted"), std::string::npos) << log;

    mounter.reset();
    test::drain();
}

}  // namespace
}  // namespace tarnu
