#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QObject>
#include <fstream>

#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCrypto/SecureRandom.h"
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
    struct Cleanup {
        std::vector<fs::path> points;
        ~Cleanup() { test::unmountAndWait(points); }
    } cleanup{{drivesAt / "Footage", drivesAt / "Takes", drivesAt / "Music"}};

    auto store = std::make_shared<test::PrefixedObjectStore>(
        std::make_shared<R2Client>(test::S3TestServer::get().presignCredentials()), test::S3TestServer::uniquePrefix());
    const Bytes vaultKey = SecureRandom::bytes(32);
    auto opener = WorkspaceDrives::personalOpener([store] { return store; }, [vaultKey] { return vaultKey; });
    auto settings = test::realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home);

    QObject owner;
    auto mounter = std::make_unique<SystemMounter>(&owner, settings);
    auto model = std::make_unique<WorkspaceDrives>(*mounter, SharedDefaults(containerPath), std::nullopt, opener);
    auto run = [&](auto operation) {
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

    // Closed, it goes; restored, it is listed again (not connected).
    ASSERT_TRUE(run([&](auto done) { model->deleteDrive(*takes, done); })) << model->lastError().value_or("");
    EXPECT_FALSE(model->isMounted(*takes));
    EXPECT_FALSE(named(model->drives(), "Takes"));
    ASSERT_EQ(model->list()->recentlyDeleted().size(), 1u);
    ASSERT_TRUE(run([&](auto done) { model->create("Music", done); }));
    auto music = named(model->drives(), "Music");
    ASSERT_TRUE(music && model->isMounted(*music));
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
    auto again = std::make_unique<WorkspaceDrives>(*later, SharedDefaults(containerPath), std::nullopt, opener);
    bool remounted = false;
    again->remountAtLogin([&] { remounted = true; });
    ASSERT_TRUE(test::runUntil([&] { return remounted; }, 120s));
    EXPECT_TRUE(later->isMounted(music->id)) << later->state().lastOutput();
    EXPECT_FALSE(later->isMounted(takes->id));
    EXPECT_FALSE(fs::exists(drivesAt / "Takes" / "clip.txt"));
    again.reset();
    later.reset();
    test::drain();
}

}  // namespace
}  // namespace tarnu
