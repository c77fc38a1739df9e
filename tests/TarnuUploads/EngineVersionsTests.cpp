/*
 * Builds an UploadEngine over a temporary container and checks what it and EngineVersions report
 * as credentials, keys, team drives and requests change. Keychain items and defaults go through
 * that container, while two in-memory stores stand for the user's own bucket and the service, so a
 * test can tell by pointer which one was picked. The engine runs without clocks, so the tests
 * drive it by direct calls. EngineVersions is given the engine and the same container path, so
 * both look at the same stored items.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Tarnu/Store/PendingSyncRequests.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/EngineVersions.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "support/InMemoryObjectStore.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

// The engine as the versions panel and the settings see it: whose store it
// uses, which drives have keys here, where restore requests go.
class EngineVersionsTest : public ::testing::Test {
  protected:
    // Set before a test makes its engine, because drive folders follow this variable; TearDown
    // clears it so that later tests don't inherit a deleted folder.
    void SetUp() override { ::setenv("TARNU_CONTAINER", container.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    std::shared_ptr<UploadEngine> makeEngine() {
        UploadEngine::Environment environment;
        environment.container = container.path();
        environment.clocks = false;
        // Whatever credentials are read, the store is `own`; their values don't matter, only
        // whether they were complete enough to be used.
        environment.makeStore = [this](const R2Credentials&) -> std::shared_ptr<ObjectStore> { return own; };
        // Reads `signedIn` at each call, so a test can sign in after the engine is built.
        environment.serviceStore = [this]() -> std::shared_ptr<ObjectStore> { return signedIn ? brokered : nullptr; };
        return std::make_shared<UploadEngine>(std::move(environment));
    }
    void storeCredentials(nlohmann::json item) {
        SharedKeychain(container.path()).write(asBytes(item.dump()), "r2-credentials");
    }
    void storeVaultKey() {
        SharedKeychain(container.path()).write(SymmetricKey::generate().bytes(), personalKeyAccount);
    }

    test::TemporaryFolder container;
    std::shared_ptr<ObjectStore> own = std::make_shared<test::InMemoryObjectStore>();
    std::shared_ptr<ObjectStore> brokered = std::make_shared<test::InMemoryObjectStore>();
    bool signedIn = false;
};

TEST_F(EngineVersionsTest, StoredCredentialsWinAndAnIncompleteItemCountsAsNone) {
    auto engine = makeEngine();
    EXPECT_FALSE(engine->usesService());
    signedIn = true;
    EXPECT_TRUE(engine->usesService());

    // The item exists but can't be loaded, so the engine falls back to the service, which still
    // answers because `signedIn` stays true.
    storeCredentials({{"accountId", "a"}, {"accessKeyId", "k"}, {"secretAccessKey", "s"}});  // no bucket
    EXPECT_FALSE(engine->loadR2Credentials());
    EXPECT_TRUE(engine->usesService());

    storeCredentials({{"accountId", "a"}, {"accessKeyId", "k"}, {"secretAccessKey", "s"}, {"bucket", "b"}});
    EXPECT_TRUE(engine->loadR2Credentials());
    EXPECT_FALSE(engine->usesService());
}

TEST_F(EngineVersionsTest, KeysNeedAStoreAndTheVaultAndADriveTheEngineServes) {
    auto engine = makeEngine();
    EngineVersions versions(engine, container.path());
    const UUID other = *UUID::parse("20000000-0000-4000-8000-000000000002");

    // The conditions are met one at a time, so each refusal has a known cause: first neither store
    // nor vault key, then a store alone, then both.
    EXPECT_FALSE(versions.keys(DriveScope::main.id));  // no store, no vault
    signedIn = true;
    EXPECT_FALSE(versions.keys(DriveScope::main.id));  // no vault
    storeVaultKey();
    auto keys = versions.keys(DriveScope::main.id);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->workspace.store, brokered);
    EXPECT_TRUE(keys->drive.isMain());

    // The service is still signed in here, so getting `own` shows that stored credentials take
    // precedence for keys too.
    storeCredentials({{"accountId", "a"}, {"accessKeyId", "k"}, {"secretAccessKey", "s"}, {"bucket", "b"}});
    EXPECT_EQ(versions.keys(DriveScope::main.id)->workspace.store, own);

    // The main drive is served from the start; another drive is served only once refreshTeamDrives
    // has listed it, though store and vault key are already there.
    EXPECT_TRUE(versions.hasLiveSync(DriveScope::main));
    EXPECT_FALSE(versions.hasLiveSync(DriveScope{other}));
    EXPECT_FALSE(versions.keys(other));
    engine->refreshTeamDrives({{other, "Films"}}, {}, {}, {});
    EXPECT_TRUE(versions.hasLiveSync(DriveScope{other}));
    EXPECT_EQ(versions.keys(other)->drive.name, "Films");

    // Once the engine is gone no drive is served.
    engine.reset();
    EXPECT_FALSE(versions.hasLiveSync(DriveScope::main));
    EXPECT_FALSE(versions.keys(DriveScope::main.id));
}

TEST_F(EngineVersionsTest, RestoreRequestsAreKeptPerDriveInTheSharedDefaults) {
    auto engine = makeEngine();
    EngineVersions versions(engine, container.path());
    SyncRequests requests;
    requests.restore[UUID::random()] = UUID::random();
    versions.changeRequests(DriveScope::main, [&](SyncRequests& stored) { stored = requests; });
    EXPECT_EQ(PendingSyncRequests::read(SharedDefaults(container.path()), DriveScope::main), requests);
    // A second change adds to what is stored rather than writing over it.
    const UUID other = UUID::random();
    // The callback is handed the stored requests, so touching only `undelete` must leave the
    // restore from the first change in place.
    versions.changeRequests(DriveScope::main, [&](SyncRequests& stored) { stored.undelete.insert(other); });
    requests.undelete.insert(other);
    EXPECT_EQ(PendingSyncRequests::read(SharedDefaults(container.path()), DriveScope::main), requests);

    const DriveScope drive{UUID::random()};
    versions.setDriveDirty(drive);
    EXPECT_TRUE(engine->dirtyDrives().count(drive.id));
}

}  // namespace
}  // namespace tarnu
