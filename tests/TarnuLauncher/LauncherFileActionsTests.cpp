#include "LauncherTest.h"
#include "Tarnu/Store/PinnedFiles.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using Action = LauncherAction;
using Kind = LauncherRow::Kind;
using State = DriveEntry::State;

const UUID otherDrive = uuid("5A0B7C39-0000-4000-8000-00000000000B");
const UUID readOnlyDrive = uuid("5A0B7C39-0000-4000-8000-00000000000C");

class LauncherFileActionsTest : public LauncherTest {
  protected:
    fs::path mount = folder.path() / "mnt";

    void SetUp() override {
        LauncherTest::SetUp();
        fs::create_directories(mount);
        host.source = folder.path() / "volume";
        host.mainMounted = true;
        host.mainPoint = mount;
    }

    static LauncherRow row(Kind kind, const char* id, std::string path, const UUID& drive = DriveScope::main.id,
                           State state = State::uploaded) {
        LauncherRow made;
        made.kind = kind;
        auto item = entry(id, fs::path(path).filename().string(), kind == Kind::folder ? State::folder : state);
        made.payload = item;
        made.id = item.fileId.uppercased();
        made.title = item.name;
        made.path = std::move(path);
        made.drive = DriveScope{drive};
        return made;
    }

    void markReadOnly(const UUID& drive) {
        auto dir = *host.source / "Drives" / drive.lowercased();
        fs::create_directories(dir);
        std::ofstream(dir / "drive.json")
            << R"({"id": ")" << drive.uppercased() << R"(", "name": "Look", "readOnly": true})";
    }

    static std::vector<FinderRequest> waitingRequests() {
        std::vector<FinderRequest> out;
        auto folder = requestsFolder();
        if (!folder || !fs::exists(*folder)) return out;
        for (const auto& file : fs::directory_iterator(*folder)) {
            std::ifstream in(file.path());
            out.push_back(nlohmann::json::parse(in).get<FinderRequest>());
        }
        return out;
    }

    // Runs a removal and waits until it has refreshed.
    void remove(LauncherModel& launcher, std::vector<LauncherRow> rows) {
        bool done = false;
        launcher.removeFromCloud(std::move(rows), [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
};

// The confirmation's texts for one or several rows, files or folders; rows
// on read-only drives and rows of other kinds are left out without a word.
TEST_F(LauncherFileActionsTest, RemoveFromCloudAsksWithTextsForWhatItRemoves) {
    markReadOnly(readOnlyDrive);
    auto& launcher = make();
    LauncherRow command;
    command.kind = Kind::command;
    auto a = row(Kind::file, "11111111-0000-4000-8000-000000000001", "a.txt");
    auto b = row(Kind::file, "11111111-0000-4000-8000-000000000002", "b.txt");
    auto c = row(Kind::file, "11111111-0000-4000-8000-000000000003", "c.txt");
    auto trips = row(Kind::folder, "11111111-0000-4000-8000-000000000004", "Trips");
    auto locked = row(Kind::file, "11111111-0000-4000-8000-000000000005", "locked.txt", readOnlyDrive);
    struct Case {
        std::vector<LauncherRow> rows;
        std::string title, detail, button;
    } cases[] = {
        {{a},
         "Remove “a.txt” from the cloud?",
         "It goes from the drive on every computer. Recently deleted keeps it for 30 days.",
         "Remove"},
        {{trips},
         "Remove “Trips” from the cloud?",
         "It and everything in it go from the drive on every computer. Recently deleted keeps it for 30 days.",
         "Remove"},
        {{a, b, c},
         "Remove 3 items from the cloud?",
         "They go from the drive on every computer. Recently deleted keeps them for 30 days.",
         "Remove 3"},
        {{a, trips},
         "Remove 2 items from the cloud?",
         "They and everything in their folders go from the drive on every computer. Recently deleted keeps them for "
         "30 days.",
         "Remove 2"},
        {{locked, b, command},
         "Remove “b.txt” from the cloud?",
         "It goes from the drive on every computer. Recently deleted keeps it for 30 days.",
         "Remove"},
    };
    for (const auto& c : cases) {
        launcher.setConfirming(std::nullopt);
        launcher.confirmRemoveFromCloud(c.rows);
        ASSERT_TRUE(launcher.confirming()) << c.title;
        EXPECT_EQ(launcher.confirming()->title, c.title);
        EXPECT_EQ(launcher.confirming()->detail, c.detail);
        EXPECT_EQ(launcher.confirming()->button, c.button);
        EXPECT_TRUE(launcher.staysOpen());
    }
    launcher.setConfirming(std::nullopt);
    launcher.confirmRemoveFromCloud({locked, command});
    EXPECT_FALSE(launcher.confirming());
}

// Names come from catalogues other computers write: one that leads out of
// the drive is refused and counts as failed, nothing outside is touched, and
// the rest is removed deepest first.
TEST_F(LauncherFileActionsTest, RemovalStaysInsideTheDriveAndBeepsOnceForRefusals) {
    fs::create_directories(mount / "Trips");
    std::ofstream(mount / "Trips" / "paris.jpg") << "x";
    fs::create_directories(folder.path() / "outside");
    std::ofstream(folder.path() / "outside" / "keep.txt") << "mine";
    // A link inside the drive to a folder outside it: removing the link
    // must not reach what it points at.
    fs::create_directory_symlink(folder.path() / "outside", mount / "Trips" / "elsewhere");
    auto& launcher = make();
    remove(launcher, {row(Kind::folder, "11111111-0000-4000-8000-000000000004", "Trips"),
                      row(Kind::file, "11111111-0000-4000-8000-000000000005", "Trips/paris.jpg")});
    EXPECT_FALSE(fs::exists(mount / "Trips"));
    EXPECT_TRUE(fs::exists(folder.path() / "outside" / "keep.txt"));
    EXPECT_EQ(desktop.beeps, 0);

    for (const char* bad : {"..", "../outside", "a/../../outside", "/etc", "", "x//y"}) {
        remove(launcher, {row(Kind::folder, "11111111-0000-4000-8000-000000000006", bad)});
        EXPECT_TRUE(fs::exists(folder.path() / "outside" / "keep.txt")) << bad;
    }
    EXPECT_EQ(desktop.beeps, 6);
    // Every name safe, but one folder on the way is a link out of the drive:
    // the walk does not follow it.
    fs::create_directories(mount / "Album");
    fs::create_directory_symlink(folder.path() / "outside", mount / "Album" / "elsewhere");
    remove(launcher, {row(Kind::file, "11111111-0000-4000-8000-000000000008", "Album/elsewhere/keep.txt")});
    EXPECT_TRUE(fs::exists(folder.path() / "outside" / "keep.txt"));
    EXPECT_EQ(desktop.beeps, 7);
    // An item another program removed meanwhile counts as removed.
    remove(launcher, {row(Kind::file, "11111111-0000-4000-8000-000000000007", "gone.txt")});
    EXPECT_EQ(desktop.beeps, 7);
    EXPECT_TRUE(fs::exists(mount));
}

// The removal on its own: unsafe paths are refused before anything is
// touched, a root that is not a mounted drive (one ejected meanwhile leaves
// a plain folder) is refused, links on the way are not followed, and a stop
// request ends the walk.
TEST(RemoveInsideDrive, RefusesWhatCouldLeadOutOfTheMountedDrive) {
    TemporaryFolder folder;
    const auto root = folder.path() / "drive";
    fs::create_directories(root / "a" / "b");
    std::ofstream(root / "a" / "b" / "f.txt") << "x";
    fs::create_directories(folder.path() / "outside");
    std::ofstream(folder.path() / "outside" / "keep.txt") << "mine";
    fs::create_directory_symlink(folder.path() / "outside", root / "link");

    struct Case {
        std::string path;
        bool mountOnly;
        std::errc expected;
    };
    const Case refused[] = {
        {"", false, std::errc::invalid_argument},
        {"..", false, std::errc::invalid_argument},
        {"a//b", false, std::errc::invalid_argument},
        {"/a", false, std::errc::invalid_argument},
        {"a/./b", false, std::errc::invalid_argument},
        {std::string("a\0b", 3), false, std::errc::invalid_argument},
        // A plain folder is not tarnu's file system.
        {"a", true, std::errc::no_such_device},
    };
    for (const auto& c : refused) EXPECT_EQ(removeInsideDrive(root, c.path, c.mountOnly), c.expected) << c.path;
    EXPECT_TRUE(fs::exists(root / "a" / "b" / "f.txt"));

    EXPECT_TRUE(removeInsideDrive(root, "link/keep.txt", false));
    EXPECT_TRUE(fs::exists(folder.path() / "outside" / "keep.txt"));

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(removeInsideDrive(root, "a", false, stopped.get_token()), std::errc::operation_canceled);
    EXPECT_TRUE(fs::exists(root / "a" / "b" / "f.txt"));

    // The link itself goes, not what it points at; a missing item is no failure.
    EXPECT_FALSE(removeInsideDrive(root, "link", false));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    EXPECT_TRUE(fs::exists(folder.path() / "outside" / "keep.txt"));
    EXPECT_FALSE(removeInsideDrive(root, "a", false));
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_FALSE(removeInsideDrive(root, "a/b/f.txt", false));
}

// Keep writes one request of the folder's uploaded files (its subfolders'
// too) and the pass carries it out at once, with the copy service: a copy
// request the file manager left meanwhile is carried out, not lost.
TEST_F(LauncherFileActionsTest, KeepAndFreeUpWriteOneRequestOfUploadedFiles) {
    saveCatalog(DriveScope::main, {entry("22222222-0000-4000-8000-000000000001", "Trips", State::folder),
                                   entry("22222222-0000-4000-8000-000000000002", "a.jpg", State::uploaded,
                                         uuid("22222222-0000-4000-8000-000000000001")),
                                   entry("22222222-0000-4000-8000-000000000003", "b.jpg", State::pending,
                                         uuid("22222222-0000-4000-8000-000000000001")),
                                   entry("22222222-0000-4000-8000-000000000004", "Inner", State::folder,
                                         uuid("22222222-0000-4000-8000-000000000001")),
                                   entry("22222222-0000-4000-8000-000000000005", "c.jpg", State::uploaded,
                                         uuid("22222222-0000-4000-8000-000000000004"))});
    FinderRequest copy{FinderRequest::Action::copyToMine,
                       otherDrive,
                       {uuid("33333333-0000-4000-8000-000000000001")},
                       std::chrono::system_clock::time_point(std::chrono::hours(1))};
    copy.write();
    auto& launcher = make();
    auto trips = row(Kind::folder, "22222222-0000-4000-8000-000000000001", "Trips");
    launcher.perform(Action::keep, trips);
    auto pinned = PinnedFiles::read(DriveScope::main).fileIds;
    EXPECT_EQ(pinned, (std::set<UUID>{uuid("22222222-0000-4000-8000-000000000002"),
                                      uuid("22222222-0000-4000-8000-000000000005")}));
    EXPECT_TRUE(waitingRequests().empty());
    ASSERT_EQ(host.copied.size(), 1u);
    EXPECT_EQ(host.copied[0].second, DriveScope{otherDrive});

    // Only pending files: nothing is written and no pass runs.
    host.calls.clear();
    launcher.perform(Action::keep, row(Kind::file, "22222222-0000-4000-8000-000000000003", "Trips/b.jpg",
                                       DriveScope::main.id, State::pending));
    EXPECT_TRUE(host.calls.empty());

    // Free up on a file of another drive names that drive.
    host.processRequestsOverride = [] {};
    launcher.perform(Action::freeUp, row(Kind::file, "22222222-0000-4000-8000-000000000009", "z.bin", otherDrive));
    auto requests = waitingRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].action, FinderRequest::Action::freeUp);
    EXPECT_EQ(requests[0].drive, otherDrive);
}

// Copy path locates items without connecting anything: the main drive's
// mount point, another mounted drive's, or where an unmounted drive would
// be mounted; several picked rows join with line feeds.
TEST_F(LauncherFileActionsTest, CopyPathUsesEachDrivesOwnMountPoint) {
    host.mainMounted = false;
    host.mainPoint = folder.path() / "home" / "Tarnu";
    host.planned[otherDrive] = folder.path() / "home" / "Tarnu Drives" / "Photos";
    auto& launcher = make();
    launcher.perform(Action::copyPath, row(Kind::file, "11111111-0000-4000-8000-000000000001", "Trips/a.txt"));
    EXPECT_EQ(desktop.clipboard, (folder.path() / "home" / "Tarnu" / "Trips" / "a.txt").string());
    EXPECT_TRUE(host.calls.empty());
    launcher.perform(Action::copyPath, row(Kind::file, "11111111-0000-4000-8000-000000000002", "b.txt", otherDrive));
    EXPECT_EQ(desktop.clipboard, (folder.path() / "home" / "Tarnu Drives" / "Photos" / "b.txt").string());

    launcher.performOnPicked(Action::copyPath, {row(Kind::file, "11111111-0000-4000-8000-000000000001", "a.txt"),
                                                row(Kind::folder, "11111111-0000-4000-8000-000000000003", "Trips")});
    EXPECT_EQ(desktop.clipboard, (host.mainPoint->string() + "/a.txt\n" + host.mainPoint->string() + "/Trips"));
}

// Open connects the main drive first; Show for several rows leaves out the
// rows without a mount and still asks the file manager, with an empty list
// when none has one.
TEST_F(LauncherFileActionsTest, OpenConnectsFirstAndRevealAllLeavesOutUnmountedRows) {
    host.mainMounted = false;
    host.connecting = [&] { host.mainMounted = true; };
    auto& launcher = make();
    launcher.perform(Action::open, row(Kind::file, "11111111-0000-4000-8000-000000000001", "a.txt"));
    EXPECT_EQ(host.calls, std::vector<std::string>{"connect main"});
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"open " + (mount / "a.txt").string()});
    desktop.calls.clear();
    launcher.revealRecentUpload("Trips/a.txt");
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"reveal " + (mount / "Trips" / "a.txt").string()});

    // A team drive that is not mounted is not mounted from here.
    desktop.calls.clear();
    launcher.revealAll({row(Kind::file, "11111111-0000-4000-8000-000000000002", "b.txt", otherDrive),
                        row(Kind::file, "11111111-0000-4000-8000-000000000001", "a.txt")});
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"reveal " + (mount / "a.txt").string()});
    desktop.calls.clear();
    launcher.revealAll({row(Kind::file, "11111111-0000-4000-8000-000000000002", "b.txt", otherDrive)});
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"reveal"});

    // A personal drive is mounted first.
    DriveInfo photos = DriveInfo::main("Tarnu");
    photos.id = otherDrive;
    photos.name = "Photos";
    host.personal.list = {DriveInfo::main("Tarnu"), photos};
    host.personal.mounts = &host.mounts;
    host.personal.mountAt = folder.path() / "photos";
    desktop.calls.clear();
    launcher.perform(Action::reveal, row(Kind::file, "11111111-0000-4000-8000-000000000002", "b.txt", otherDrive));
    EXPECT_EQ(host.personal.calls, std::vector<std::string>{"mount Photos"});
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"reveal " + (folder.path() / "photos" / "b.txt").string()});
}

// Fork and open the copy: the copy named by the fork rule opens once made;
// a failed fork opens nothing.
TEST_F(LauncherFileActionsTest, ForkOpensTheCopyOnlyWhenMade) {
    auto& launcher = make();
    LauncherRow fork;
    fork.kind = Kind::drive;
    fork.payload = LauncherRow::DriveAction{DriveCommand::fork, DriveInfo::main("Tarnu")};
    launcher.perform(Action::run, fork);
    ASSERT_EQ(host.personal.calls.size(), 2u);
    EXPECT_EQ(host.personal.calls[0].rfind("fork Tarnu as ", 0), 0u);
    EXPECT_EQ(host.personal.calls[1], "open " + host.personal.calls[0].substr(14));
    host.personal.calls.clear();
    host.personal.forkSucceeds = false;
    launcher.perform(Action::run, fork);
    EXPECT_EQ(host.personal.calls.size(), 1u);
}

}  // namespace
}  // namespace tarnu::test
