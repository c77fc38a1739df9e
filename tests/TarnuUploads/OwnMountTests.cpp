// Two copies of the application for one user, each with a home and a
// container of its own, have their main drives mounted side by side: the
// mount table lists both. Each copy's upload engine must touch only its own
// mount when it has a folder's names looked up afresh after a sync.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fstream>
#include <iterator>

#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/Vault.h"
#include "support/InMemoryObjectStore.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const Bytes master(32, 5);

// One copy of the application: its home's data folder (the volume's source
// folder is data/tarnu-volume), its container and its main drive's mount.
struct Copy {
    fs::path home;
    fs::path data() const { return home / "data"; }
    fs::path source() const { return data() / "tarnu-volume"; }
    fs::path container() const { return home / "container"; }
    fs::path mount() const { return home / "Tarnu"; }
    std::string uploaderLog() const {
        std::ifstream in(container() / "Drive" / "uploader.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

class OwnMountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = test::whyNoMounts(TARNU_TEST_FS)) GTEST_SKIP() << *why;
        // The other copy's volume is mounted first, so it comes first in the table.
        for (const Copy* copy : {&second, &ann}) {
            fs::create_directories(copy->source());
            fs::create_directories(copy->mount());
            fs::create_directories(copy->container() / "Drive");
            ASSERT_TRUE(test::mountTestVolume(TARNU_TEST_FS, copy->source(), copy->mount())) << copy->mount();
            mounted.push_back(copy->mount());
            // What the copy's mounter recorded of its volumes.
            DriveMounts::save({{DriveScope::main.id, "Tarnu", copy->mount().string(), std::nullopt}},
                              copy->container() / "Drive" / "mounts.json");
            SharedKeychain keychain(copy->container());
            ASSERT_EQ(keychain.write(master, personalKeyAccount), 0);
            R2Credentials credentials{"acct", "key", "secret", "bucket", std::nullopt};
            ASSERT_EQ(keychain.write(asBytes(nlohmann::json(credentials).dump()), "r2-credentials"), 0);
        }
    }
    void TearDown() override {
        for (const auto& point : mounted) test::unmountLazily(point);
        ::unsetenv("TARNU_CONTAINER");
        ::unsetenv("XDG_DATA_HOME");
    }

    // Runs `copy`'s engine, with the engine's own idea of where the drive is
    // mounted, through a sync that brings another computer's new folder and
    // the pass after it, in which the names of the top folder are looked up
    // afresh on the mount.
    void runEngine(const Copy& copy) {
        ::setenv("TARNU_CONTAINER", copy.container().c_str(), 1);
        ::setenv("XDG_DATA_HOME", copy.data().c_str(), 1);
        auto memory = std::make_shared<test::InMemoryObjectStore>();
        SyncManifest stored;
        SyncItem folder;
        folder.id = UUID::random();
        folder.name = "Photos";
        folder.folder = true;
        folder.device = "desk-id";
        folder.deviceName = "Desk";
        stored.items[folder.id] = folder;
        memory->putObject("manifest.enc", stored.seal(Vault(SymmetricKey(master))));
        DriveCatalog{}.save(DriveScope::main);

        auto clock = std::make_shared<TestClock>();
        UploadEngine::Environment environment;
        environment.container = copy.container();
        environment.clock = clock;
        environment.clocks = false;
        environment.makeStore = [memory](const R2Credentials&) -> std::shared_ptr<ObjectStore> { return memory; };
        UploadEngine engine(std::move(environment));
        auto pass = [&] {
            engine.tick();
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while ((engine.busyWorkers() || engine.checkingStore()) && std::chrono::steady_clock::now() < deadline)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            test::drain();
        };
        pass();
        ASSERT_TRUE(fs::exists(*DriveScope::main.remoteChangesURL())) << "the sync handed the new folder over";
        // The volume takes the changes (the test volume has no drive of its own).
        fs::remove(*DriveScope::main.remoteChangesURL());
        clock->advance(31s);
        pass();
    }

    test::TemporaryFolder root;
    Copy ann{root.path() / "ann"};
    Copy second{root.path() / "second"};
    std::vector<fs::path> mounted;
};

// The test volume takes no new names, so every folder the engine tried to
// refresh is named in its log; a copy's log names only its own mount.
TEST_F(OwnMountTest, EachCopysEngineTouchesOnlyItsOwnMount) {
    for (const auto& [self, other] : {std::pair{&ann, &second}, std::pair{&second, &ann}}) {
        ASSERT_NO_FATAL_FAILURE(runEngine(*self));
        const auto log = self->uploaderLog();
        EXPECT_NE(log.find("couldn't refresh lookups in " + self->mount().string()), std::string::npos) << log;
        EXPECT_EQ(log.find(other->mount().string()), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace tarnu
