#include <QObject>

#include "LauncherTest.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/PinnedFiles.h"
#include "support/PrivateBus.h"
#include "support/RecordingDesktop.h"
#include "support/TestMounts.h"
#include "tests/TarnuMounter/RealMounterSettings.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using Action = LauncherAction;
using Kind = LauncherRow::Kind;
using State = DriveEntry::State;

class LauncherActionsMountTest : public LauncherTest {};

// A real mount, an opener and a bus on a loaded machine take their time.
constexpr std::chrono::seconds slow{120};

std::optional<DriveEntry> named(const std::string& name) {
    auto catalog = DriveCatalog::load(DriveScope::main);
    if (!catalog) return std::nullopt;
    for (const auto& entry : catalog->entries)
        if (entry.name == name) return entry;
    return std::nullopt;
}

LauncherRow rowOf(const DriveEntry& entry, std::string path) {
    LauncherRow row;
    row.kind = entry.state == State::folder ? Kind::folder : Kind::file;
    row.payload = entry;
    row.id = entry.fileId.uppercased();
    row.title = entry.name;
    row.path = std::move(path);
    return row;
}

// A drive not connected yet copies the path it will have: the mounter's own
// rule, which turns a name from elsewhere into one safe folder name.
TEST(PlannedMountPoint, IsWhereTheMounterPutsADriveOfThatName) {
    TemporaryFolder folder;
    const auto home = folder.path() / "home";
    QObject owner;
    SystemMounter mounter(&owner, realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home));
    const std::pair<std::string, std::optional<fs::path>> cases[] = {
        {"Photos", home / "Tarnu Drives" / "Photos"},
        {"Photos/2024", home / "Tarnu Drives" / "Photos-2024"},
        {"..", std::nullopt},
        {".hidden", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(mounter.plannedMountPoint(name), expected) << name;
}

// The launcher's actions as a new person meets them, on the main drive that
// tarnu-fs serves, with some files uploaded and one still pending: Keep,
// Free up, Open and Show through the session's opener and file manager,
// Remove from cloud through the mount, and a name from elsewhere that would
// lead out of the drive.
TEST_F(LauncherActionsMountTest, ActionsOnAMountedDriveAsANewPersonMeetsThem) {
    if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    const auto home = folder.path() / "home";
    QObject owner;
    auto mounter = std::make_unique<SystemMounter>(&owner, realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home));
    const auto point = home / "Tarnu";
    struct Cleanup {
        fs::path point;
        ~Cleanup() { unmountAndWait({point}); }
    } cleanup{point};
    bool connected = false;
    mounter->connect([&] { connected = true; });
    ASSERT_TRUE(runUntil([&] { return connected; }, slow));
    ASSERT_EQ(mounter->state().mountedAt(), point) << mounter->state().lastOutput();

    fs::create_directories(point / "Trips" / "Inner");
    std::ofstream(point / "Trips" / "a.jpg") << "a";
    std::ofstream(point / "Trips" / "Inner" / "c.jpg") << "c";
    std::ofstream(point / "Trips" / "b.jpg") << "still pending";
    std::ofstream(point / "notes.txt") << "n";
    std::ofstream(home / "outside.txt") << "not the drive's";
    // The upload engine's word that two files are in the store.
    for (const char* name : {"a.jpg", "c.jpg"}) {
        std::optional<DriveEntry> written;
        ASSERT_TRUE(runUntil([&] { return (written = named(name)) && written->state == State::pending; }, slow));
        DriveResult{.fileId = written->fileId,
                    .kind = DriveResult::Kind::uploaded,
                    .version = written->version,
                    .url = "https://objects.example/v/" + written->fileId.lowercased()}
            .write(DriveScope::main);
    }
    auto uploaded = [](const char* name) {
        auto entry = named(name);
        return entry && entry->state == State::uploaded;
    };
    ASSERT_TRUE(runUntil([&] { return uploaded("a.jpg") && uploaded("c.jpg"); }, slow));

    host.mainMounted = true;
    host.mainPoint = point;
    StandInOpener opener(folder.path());
    PrivateBus bus;
    RecordingFileManager fileManager(bus.address());
    LauncherModel::Options options;
    options.scanAtStart = false;
    options.applications = std::make_shared<Applications>(std::vector<fs::path>{applicationsFolder});
    options.platform = LauncherPlatform::standard();
    int beeps = 0;
    options.platform->beep = [&] { ++beeps; };
    model = std::make_unique<LauncherModel>(host, options);
    auto& launcher = *model;

    // A copy the file manager asked for meanwhile is carried out by the
    // launcher's pass, not dropped with the files it reads.
    FinderRequest{FinderRequest::Action::copyToMine,
                  uuid("5A0B7C39-0000-4000-8000-00000000000B"),
                  {uuid("99999999-0000-4000-8000-000000000001")},
                  host.now()}
        .write();
    auto trips = rowOf(*named("Trips"), "Trips");
    launcher.perform(Action::keep, trips);
    EXPECT_EQ(PinnedFiles::read(DriveScope::main).fileIds,
              (std::set<UUID>{named("a.jpg")->fileId, named("c.jpg")->fileId}));
    ASSERT_EQ(host.copied.size(), 1u);
    EXPECT_TRUE(fs::is_empty(*requestsFolder()));

    // Free up on another drive names it in its request.
    std::vector<FinderRequest> seen;
    host.processRequestsOverride = [&] {
        for (const auto& file : fs::directory_iterator(*requestsFolder()))
            seen.push_back(nlohmann::json::parse(std::ifstream(file.path())).get<FinderRequest>());
        FinderRequestProcessing::processRequests({});
    };
    auto other = rowOf(*named("a.jpg"), "x.jpg");
    other.drive = DriveScope{uuid("5A0B7C39-0000-4000-8000-00000000000B")};
    launcher.perform(Action::freeUp, other);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].drive, other.drive.id);
    EXPECT_EQ(seen[0].action, FinderRequest::Action::freeUp);

    // Open and Show reach the opener and the file manager with the mounted path.
    auto notes = rowOf(*named("notes.txt"), "notes.txt");
    launcher.perform(Action::open, notes);
    launcher.perform(Action::reveal, notes);
    ASSERT_TRUE(runUntil([&] { return !opener.lines().empty() && !fileManager.shown().empty(); }, slow));
    EXPECT_EQ(opener.lines(), std::vector<std::string>{(point / "notes.txt").string()});
    EXPECT_EQ(fileManager.shown().front(), std::vector<std::string>{"file://" + (point / "notes.txt").string()});

    // Remove from cloud of the folder and a file in it, through the mount.
    launcher.confirmRemoveFromCloud({trips, rowOf(*named("a.jpg"), "Trips/a.jpg")});
    ASSERT_TRUE(launcher.confirming());
    EXPECT_EQ(launcher.confirming()->button, "Remove 2");
    launcher.confirm();
    ASSERT_TRUE(runUntil([&] { return !fs::exists(point / "Trips"); }, slow));
    drain();
    EXPECT_EQ(beeps, 0);
    for (const char* name : {"a.jpg", "c.jpg", "b.jpg", "Trips"}) {
        auto gone = named(name);
        EXPECT_TRUE(!gone || gone->state == State::deleting) << name;
    }

    // A catalogue entry named ".." from another computer is refused: nothing
    // outside the drive is touched, and one alert sounds.
    auto escape = rowOf(*named("notes.txt"), "..");
    escape.kind = Kind::folder;
    bool done = false;
    launcher.removeFromCloud({escape}, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }, slow));
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(fs::exists(home / "outside.txt"));
    EXPECT_TRUE(fs::exists(point / "notes.txt"));

    model.reset();
    mounter.reset();
    drain();
}

}  // namespace
}  // namespace tarnu::test
