/*
 * Drives are created, renamed, deleted, restored and mounted for real through WorkspaceDrives,
 * with SystemMounter running the mounts and the drive list kept in an S3 test server. The model's
 * operations finish through callbacks on the main thread, so the tests start one, pump events
 * until its flag is set, and only then look at the model, the mounter and the file system. The
 * first test covers personal drives up to a simulated restart, the second a team drive whose
 * access list changes underneath it. Mounts outlive the objects that made them, so each test
 * unmounts explicitly and destroys the model before the mounter it refers to.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QObject>
#include <cerrno>
#include <fstream>

#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/HoldingProcesses.h"
#include "support/MainThread.h"
#include "support/PrefixedObjectStore.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "tests/TarnuMounter/RealMounterSettings.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns a copy, so the result stays usable after the model replaces its list. The match is
// exact, case included, and a deleted drive counts as absent once the model stops listing it.
std::optional<DriveInfo> named(const std::vector<DriveInfo>& drives, const std::string& name) {
    for (const auto& drive : drives)
        if (drive.name == name) return drive;
    return std::nullopt;
}

// A person's own drives through the model, as they would use them: real
// mounts by tarnu-fs under ~/Tarnu Drives, the drive list in the S3 test
// server. Then a later start that reconnects what was connected.
TEST(WorkspaceDrivesRealTest, OwnDrivesCreateRenameDeleteRestoreAndReconnect) {
    if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    test::TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    fs::create_directories(home);
    const fs::path containerPath = folder.path() / "container";
    fs::create_directories(containerPath);
    test::ScopedEnvironment homeVariable("HOME", home.string());
    test::ScopedEnvironment container("TARNU_CONTAINER", containerPath.string());
    const fs::path drivesAt = home / "Tarnu Drives";
    // A failed ASSERT returns early, so unmounting sits in a destructor. Locals are destroyed in
    // reverse order: this runs after the model and mounter declared below are gone, but before the
    // temporary folder above is removed, which must not happen with drives still mounted inside
    // it.
    struct Cleanup {
        std::vector<fs::path> points;
        ~Cleanup() { test::unmountAndWait(points); }
    } cleanup{{drivesAt / "Footage", drivesAt / "Takes", drivesAt / "Music"}};

    // The unique prefix keeps this run's objects apart from those of other runs on the same
    // server.
    auto store = std::make_shared<test::PrefixedObjectStore>(
        std::make_shared<R2Client>(test::S3TestServer::get().presignCredentials()), test::S3TestServer::uniquePrefix());
    // Generated once and captured by the opener, because the second model further down has to open
    // the same stored list with the same key.
    const Bytes vaultKey = SecureRandom::bytes(32);
    auto opener = WorkspaceDrives::personalOpener([store] { return store; }, [vaultKey] { return vaultKey; });
    auto settings = test::realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home);

    // Declared before the mounters that are given its address, so it outlives both of them.
    QObject owner;
    auto mounter = std::make_unique<SystemMounter>(&owner, settings);
    auto model = std::make_unique<WorkspaceDrives>(*mounter, SharedDefaults(containerPath), std::nullopt, opener);
    auto run = [&](auto operation) {
        // Empty means the callback has not come yet, which a plain bool could not tell from a
        // reported failure. A timeout is recorded as a test failure and also returns false.
        std::optional<bool> result;
        operation([&](bool stored) { result = stored; });
        EXPECT_TRUE(test::runUntil([&] { return result.has_value(); }, 120s))
            << model->lastError().value_or("") << " / " << mounter->state().lastOutput() << " / listed "
            << (model->list() ? model->list()->drives.size() : 0);
        return result.value_or(false);
    };

    // A new drive is connected under its name.
    ASSERT_TRUE(run([&](auto done) { model->create("Footage", done); })) << model->lastError().value_or("");
    auto footage = named(model->drives(), "Footage");
    ASSERT_TRUE(footage);
    EXPECT_EQ(model->mountURL(*footage), drivesAt / "Footage") << mounter->state().lastOutput();
    EXPECT_FALSE(model->lastError());

    // Renamed: connected again under the new name.
    ASSERT_TRUE(run([&](auto done) { model->rename(*footage, "Takes", done); }));
    auto takes = named(model->drives(), "Takes");
    ASSERT_TRUE(takes);
    EXPECT_EQ(model->mountURL(*takes), drivesAt / "Takes");
    EXPECT_FALSE(fs::exists(drivesAt / "Footage" / "clip.txt"));
    std::ofstream(drivesAt / "Takes" / "clip.txt") << "clip";

    // A taken or bad name changes nothing.
    const auto before = model->list();
    const std::string badName = "Drive names can't be empty, contain \"/\" or be longer than 64 characters.";
    // "takes" differs from the existing "Takes" only in case and still counts as taken, while two
    // spaces count as an empty name. The taken-name message is compared by its beginning only,
    // since it goes on after these words.
    for (auto [name, error] : {std::pair<std::string, std::string>{"takes", "There's already a drive called"},
                               {"a/b", badName},
                               {"  ", badName}}) {
        EXPECT_FALSE(run([&](auto done) { model->create(name, done); })) << name;
        EXPECT_TRUE(model->lastError().value_or("").starts_with(error)) << model->lastError().value_or("");
        EXPECT_EQ(model->list(), before) << name;
    }

    // Deleting while a file is held open is refused and leaves it connected.
    const int held = ::open((drivesAt / "Takes" / "clip.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    EXPECT_FALSE(run([&](auto done) { model->deleteDrive(*takes, done); }));
    EXPECT_EQ(model->lastError(), "Takes couldn't be ejected. Close any files open on it and try again.");
    EXPECT_TRUE(model->isMounted(*takes));
    EXPECT_TRUE(named(model->drives(), "Takes"));
    ::close(held);
    {
        // Held by another program, the refusal names it.
        test::HoldingProcesses holding;
        holding.hold("Editor", {drivesAt / "Takes" / "clip.txt"});
        EXPECT_FALSE(run([&](auto done) { model->deleteDrive(*takes, done); }));
        EXPECT_EQ(model->lastError(),
                  "Takes couldn't be ejected: Editor has a file open on it. Close it and try again.");
        EXPECT_TRUE(model->isMounted(*takes));
    }

    // Closed, it goes; restored, it is listed again (not connected).
    ASSERT_TRUE(run([&](auto done) { model->deleteDrive(*takes, done); })) << model->lastError().value_or("");
    EXPECT_FALSE(model->isMounted(*takes));
    EXPECT_FALSE(named(model->drives(), "Takes"));
    ASSERT_EQ(model->list()->recentlyDeleted().size(), 1u);
    // Connected so that the restart has one drive to bring back, next to Takes, which will be
    // listed but not connected.
    ASSERT_TRUE(run([&](auto done) { model->create("Music", done); }));
    auto music = named(model->drives(), "Music");
    ASSERT_TRUE(music && model->isMounted(*music));
    // The callback of restore carries no result, so the run helper, which expects a bool, does not
    // fit here.
    bool restored = false;
    model->restore(*takes, [&] { restored = true; });
    ASSERT_TRUE(test::runUntil([&] { return restored; }, 60s));
    EXPECT_TRUE(named(model->drives(), "Takes"));
    EXPECT_FALSE(model->isMounted(*takes));

    // A later start: everything unmounted as at a logout, then a new mounter
    // and model reconnect what was connected (Music), not the deleted drive.
    model.reset();
    mounter.reset();
    test::drain();
    test::unmountAndWait({drivesAt / "Music"});
    auto later = std::make_unique<SystemMounter>(&owner, settings);
    later->reconcileMounts();
    // The same container folder is what links the two starts: what the first model and mounter
    // recorded there is all this one has to go by.
    auto again = std::make_unique<WorkspaceDrives>(*later, SharedDefaults(containerPath), std::nullopt, opener);
    bool remounted = false;
    again->remountAtLogin([&] { remounted = true; });
    ASSERT_TRUE(test::runUntil([&] { return remounted; }, 120s));
    EXPECT_TRUE(later->isMounted(music->id)) << later->state().lastOutput();
    // Restoring put Takes back in the list, but it was not connected when the first model ended,
    // so login leaves it alone.
    EXPECT_FALSE(later->isMounted(takes->id));
    EXPECT_FALSE(fs::exists(drivesAt / "Takes" / "clip.txt"));
    again.reset();
    later.reset();
    test::drain();
}

// A team's private drive through the model with real tarnu-fs mounts, the
// team's drive list in the S3 test server and who is on the drive from a
// stand-in access backend: a viewer's mount refuses writes, being made an
// editor remounts it writable, and being taken off ejects it for good.
TEST(WorkspaceDrivesRealTest, ATeamDriveFollowsMyRoleOnIt) {
    if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    test::TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    const fs::path containerPath = folder.path() / "container";
    fs::create_directories(home);
    fs::create_directories(containerPath);
    test::ScopedEnvironment homeVariable("HOME", home.string());
    test::ScopedEnvironment container("TARNU_CONTAINER", containerPath.string());

    auto store = std::make_shared<test::PrefixedObjectStore>(
        std::make_shared<R2Client>(test::S3TestServer::get().presignCredentials()), test::S3TestServer::uniquePrefix());
    const TeamWorkspace team{.id = "team_7", .name = "Design", .role = TeamWorkspace::Role::member};
    const Workspace workspace = Workspace::shared(team.id, store, {{1, SecureRandom::bytes(32)}});
    const UUID accessId = *UUID::parse("00000000-0000-4000-8000-00000000aaaa");
    DriveInfo plans = test::drive(5, "Plans", accessId);
    // Written straight to the store before the model exists, so the model first learns of the
    // drive through refresh.
    workspace.updateList([&](DriveList& list) { list.drives.push_back(plans); });
    const DrivePerson me{"me", "me@x.co", DriveRole::viewer};
    auto backend = std::make_shared<test::FakeAccess>();
    // Replaces the backend's whole answer, so anyone left out of the list is off the drive. It
    // takes the backend's lock because the model may be reading the states from another thread.
    auto onDrive = [&](std::vector<DrivePerson> people) {
        std::lock_guard guard(backend->lock);
        backend->states = {{plans.id, test::restrictedTo(std::move(people))}};
    };
    onDrive({me});

    QObject owner;
    auto mounter =
        std::make_unique<SystemMounter>(&owner, test::realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home));
    auto model = std::make_unique<WorkspaceDrives>(*mounter, SharedDefaults(containerPath), team,
                                                   [workspace](std::stop_token) { return workspace; });
    model->setMyID([] { return std::optional<std::string>("me"); });
    model->setAccessBackend(backend);
    // Asked from the model because a team drive's folder is not named by the drive name alone.
    const fs::path point = home / "Tarnu Drives" / model->volumeName(plans);
    struct Cleanup {
        fs::path point;
        ~Cleanup() { test::unmountAndWait({point}); }
    } cleanup{point};
    auto wait = [&](auto operation) {
        bool done = false;
        operation([&] { done = true; });
        EXPECT_TRUE(test::runUntil([&] { return done; }, 120s))
            << model->lastError().value_or("") << " / " << mounter->state().lastOutput();
    };
    // Returns 0 if the file could be opened for writing, otherwise the errno, so a test can tell a
    // read-only mount (EROFS) from other refusals. The file is created if missing and stays behind
    // after a success.
    auto writes = [&](const char* name) {
        const int fd = ::open((point / name).c_str(), O_CREAT | O_WRONLY, 0644);
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        return error;
    };

    wait([&](auto done) { model->refresh(done); });
    // Plans was the only drive pushed, so the other entry is the one the list has by itself, and
    // it comes first. From here on plans is the listed copy, not the one built by hand.
    ASSERT_EQ(model->drives().size(), 2u) << model->lastError().value_or("");
    plans = model->drives()[1];
    // My team role is member, which alone would allow editing; the role on the drive itself
    // decides.
    ASSERT_EQ(model->myRole(plans), DriveRole::viewer);

    // A viewer's drive mounts read-only.
    wait([&](auto done) { model->mount(plans, done); });
    ASSERT_EQ(model->mountURL(plans), point) << model->lastError().value_or("") << mounter->state().lastOutput();
    EXPECT_EQ(writes("note.txt"), EROFS);
    ASSERT_EQ(model->mountedDrives().size(), 1u);
    EXPECT_EQ(model->mountedDrives()[0].readOnly, true);

    // Made an editor: the access reload ejects it and connects it writable.
    onDrive({{"me", "me@x.co", DriveRole::editor}});
    // The backend's answer was changed just before, since the reload after setRole reads it; the
    // other order could reload the old viewer role.
    wait([&](auto done) { model->setRole(DriveRole::editor, me, plans, done); });
    ASSERT_TRUE(test::runUntil(
        [&] {
            // The callback may come before the remount is over, and isMounted alone would also be
            // true of the old read-only mount. The record on disk must exist and be writable, and
            // the drive must no longer be busy.
            auto record = MountedDrive::read(mounter->state().driveSource(model->scopeID(plans)) / "drive.json");
            return model->isMounted(plans) && record && !record->isReadOnly() && !model->isBusy(plans);
        },
        120s))
        << model->lastError().value_or("") << " / " << mounter->state().lastOutput();
    EXPECT_EQ(writes("note.txt"), 0);
    // A writable drive has no read-only flag at all, rather than one set to false.
    EXPECT_EQ(model->mountedDrives().at(0).readOnly, std::nullopt);

    // Taken off: ejected, forgotten for the next login, and not mounted again.
    onDrive({{"you", "you@x.co", DriveRole::editor}});
    // This callback reports a bool that wait does not take, so a small lambda drops it.
    wait([&](auto done) { model->removePerson(me, plans, [done](bool) { done(); }); });
    ASSERT_TRUE(test::runUntil([&] { return !model->isMounted(plans) && !model->isBusy(plans); }, 120s))
        << mounter->state().lastOutput();
    EXPECT_TRUE(model->mountedDrives().empty());
    wait([&](auto done) { model->mount(plans, done); });
    // A refused mount still calls its callback; the reason is found only in lastError.
    EXPECT_EQ(model->lastError(), "Plans: You're not on this drive.");
    // Login and an access reload are the other two ways the drive could come back. Draining
    // afterwards lets a late mount show itself before the check.
    wait([&](auto done) { model->remountAtLogin(done); });
    wait([&](auto done) { model->loadAccess(done); });
    test::drain();
    EXPECT_FALSE(model->isMounted(plans));
    // note.txt was created while the drive was writable, so finding it here would mean the drive
    // is still reachable at its mount point.
    EXPECT_FALSE(fs::exists(point / "note.txt"));
    model.reset();
    mounter.reset();
    test::drain();
}

}  // namespace
}  // namespace tarnu
