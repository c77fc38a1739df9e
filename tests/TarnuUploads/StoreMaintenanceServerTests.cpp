/*
 * Runs the metadata merge and the sweep of unreferenced objects against the S3 test server.
 * Objects go through a store confined to the test's own key prefix, while local state lives in a
 * container folder that the process finds through TARNU_CONTAINER. That variable belongs to the
 * whole process, so one computer is current at a time and a test must switch before it touches the
 * other's files. The sweep is tried twice: called directly, then as it follows the passes of an
 * upload engine that the test ticks by hand.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <fstream>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/MetadataSync.h"
#include "Tarnu/Uploads/UnreferencedObjects.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "support/InMemoryObjectStore.h"
#include "support/PrefixedObjectStore.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::S3TestServer;

// A store of its own on the test server, seen through a call recorder.
std::shared_ptr<test::FaultyObjectStore> serverStore(const std::string& prefix) {
    auto client = std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
    // The recorder is outermost, so it sees object names without the prefix, as the tests write
    // them.
    return std::make_shared<test::FaultyObjectStore>(std::make_shared<test::PrefixedObjectStore>(client, prefix));
}

// One computer: a container folder of its own, the process's container
// while it works.
struct Computer {
    test::TemporaryFolder container;
    // The last argument, 1, replaces the value another computer set; with 0 a second use() would
    // leave the first computer current.
    void use() const { ::setenv("TARNU_CONTAINER", container.path().c_str(), 1); }
};

class StoreMaintenanceServer : public ::testing::Test {
  protected:
    // The computers are locals of the test body, so their folders are already gone here and the
    // variable would name a deleted one for the next test.
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    std::string prefix = S3TestServer::uniquePrefix();
    // 32 bytes of value 6. The engine test puts the same bytes in the key store, so that the
    // engine can open what this vault seals and the other way round.
    Vault vault{SymmetricKey(Bytes(32, 6))};
    StoreDate day = StoreDate(1'800'000'000s);
};

// Each computer starts with one label and one saved search the other lacks. B's search is also
// deleted halfway, so the merge has to carry a deletion as well as additions.
TEST_F(StoreMaintenanceServer, ChangesOfTwoComputersAtOnceBothSurvive) {
    Computer a, b;
    auto aStore = serverStore(prefix), bStore = serverStore(prefix);
    a.use();
    DriveLabels{{{"label-a", {{"cat"}, {}}}}}.save();
    Collections::write({{UUID::random(), "A's search", "", "cat", day, {}}}, {});
    b.use();
    DriveLabels{{{"label-b", {{"dog"}, {}}}}}.save();
    const UUID shared = UUID::random();
    Collections::write({{shared, "B's search", "", "dog", day, {}}}, {});
    auto quiet = [](const std::string&) {};
    auto noWait = [](std::chrono::milliseconds, std::stop_token) { return true; };

    // B syncs both objects just as A is about to write each of them, so
    // both of A's first writes lose their condition.
    std::set<std::string> raced;
    // Runs inside A's sync, before a call goes out, and reads the call from the end of the
    // recorder's list. B's own writes go through bStore, which has no hook, so the race does not
    // nest.
    aStore->beforeCall = [&](int, const std::string&) {
        const auto call = aStore->calls().back();
        // The order matters: insert comes second, so other calls are never counted. A repeated
        // write is already in the set and passes undisturbed, which lets A's retry succeed.
        if (!call.starts_with("conditionalPut") || !raced.insert(call).second) return;
        b.use();
        if (raced.size() == 2) Collections::write({}, {shared});  // B deletes its search meanwhile
        MetadataSync::run(*bStore, vault, std::nullopt, quiet, {}, noWait);
        // A's sync is still in progress and continues after this hook, so its container must be
        // current again.
        a.use();
    };
    a.use();
    MetadataSync::run(*aStore, vault, std::nullopt, quiet, {}, noWait);
    aStore->beforeCall = nullptr;
    // One race for the labels and one for the searches. With fewer, the checks below would pass
    // without having tested a lost condition.
    ASSERT_EQ(raced.size(), 2u);
    // A's last write came after B's last sync, so B needs one more pass to receive the merged
    // result.
    b.use();
    MetadataSync::run(*bStore, vault, std::nullopt, quiet, {}, noWait);

    for (auto* computer : {&a, &b}) {
        computer->use();
        auto labels = DriveLabels::load();
        EXPECT_TRUE(labels.entries.contains("label-a") && labels.entries.contains("label-b"));
        auto saved = Collections::load();
        ASSERT_EQ(saved.items.size(), 1u);
        EXPECT_EQ(saved.items[0].title, "A's search");
        // The deleted id stays on record on both computers, beside the one search left.
        EXPECT_EQ(saved.deleted, std::set<UUID>{shared});
    }
    // The stored object is checked too, since both local copies could be right while the store
    // lacks a label.
    auto stored = bStore->getObject("labels.enc", std::nullopt);
    auto plain = vault.openMetadata(stored.data, labels::contentLabels);
    EXPECT_EQ(nlohmann::json::parse(plain.begin(), plain.end()).get<DriveLabels>().entries.size(), 2u);
}

TEST_F(StoreMaintenanceServer, TheSweepRemovesAnOrphanAfterTwoPassesAndNothingWhenACatalogueWontOpen) {
    Computer here;
    here.use();
    DriveScope::main.makeFolders();
    // No sync runs in this test, so an empty merge base is put in place by hand.
    writeFileAtomically(*DriveScope::main.syncBaseURL(), SyncManifest{}.encode(), 0600);
    auto store = serverStore(prefix);
    const Workspace personal(store, vault);
    std::vector<std::string> log;
    UnreferencedObjects::Hooks hooks;
    hooks.log = [&](const std::string& line) { log.push_back(line); };
    UnreferencedObjects sweeper(here.container.path(), hooks);

    const UUID orphan = UUID::random(), kept = UUID::random();
    SyncItem item;
    item.id = UUID::random();
    item.name = "kept";
    item.contentId = kept;
    SyncManifest catalogue;
    catalogue.items[item.id] = item;
    store->putObject(personal.manifestKey(DriveScope::main.id), catalogue.seal(vault));
    DriveInfo other(UUID::random(), "Other", std::nullopt, day);
    store->putObject(personal.listKey(), personal.sealList(DriveList({DriveInfo::main("Tarnu"), other})));
    // Another drive's catalogue sealed by a key this computer lacks.
    store->putObject(personal.manifestKey(other.id), catalogue.seal(Vault(SymmetricKey(Bytes(32, 0x77)))));
    for (const auto& id : {orphan, kept}) store->putObject("v/" + id.lowercased(), Bytes(100, 1));
    // Both ids are handed over as candidates, so what saves `kept` is the catalogue item that
    // refers to it.
    sweeper.note({orphan, kept}, personal.id, std::nullopt);

    auto present = [&](const UUID& id) { return store->headObject("v/" + id.lowercased()).has_value(); };
    // Three passes are more than the two a deletion takes, yet none counts while a catalogue stays
    // shut: after it opens, the fourth sweep still leaves the orphan and the fifth removes it.
    for (int pass = 0; pass < 3; ++pass) sweeper.sweepPersonal(store, vault);
    EXPECT_TRUE(present(orphan));
    EXPECT_TRUE(present(kept));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[0].find("Couldn't read the file list of the drive Other"), std::string::npos) << log[0];

    // The other drive's catalogue opens: two passes, then only the orphan goes.
    store->putObject(personal.manifestKey(other.id), SyncManifest{}.seal(vault));
    sweeper.sweepPersonal(store, vault);
    EXPECT_TRUE(present(orphan));
    sweeper.sweepPersonal(store, vault);
    EXPECT_FALSE(present(orphan));
    EXPECT_TRUE(present(kept));
    EXPECT_EQ(log.back(), "deleted 1 object(s) no drive, version or deleted file keeps");
    // `kept` has left the list as well, being referenced.
    EXPECT_TRUE(sweeper.loadPersonal().empty());
}

// The upload engine of one computer sweeps after every sync of its main
// drive: an orphan goes at the second sweep, content the catalogue released
// at the second sweep after its release, and nothing while some drive's
// catalogue does not open here.
TEST_F(StoreMaintenanceServer, DriveSyncsSweepWhatNothingKeepsAfterTwoPasses) {
    Computer here;
    here.use();
    SharedKeychain keychain(here.container.path());
    keychain.write(Bytes(32, 6), personalKeyAccount);
    keychain.write(asBytes(nlohmann::json(S3TestServer::get().presignCredentials()).dump()), "r2-credentials");
    auto clock = std::make_shared<TestClock>();
    UploadEngine::Environment environment;
    environment.container = here.container.path();
    environment.clock = clock;
    environment.clocks = false;
    // Puts the engine under the same prefix as `store`, so each sees the other's objects.
    environment.makeStore = [this](const R2Credentials& credentials) -> std::shared_ptr<ObjectStore> {
        return std::make_shared<test::PrefixedObjectStore>(std::make_shared<R2Client>(credentials), prefix);
    };
    auto store = serverStore(prefix);
    const Workspace personal(store, vault);

    auto uploaded = [&](const std::string& name) {
        auto entry = DriveEntry::newFile(UUID::random(), name, std::nullopt, clock->date());
        entry.state = DriveEntry::State::uploaded;
        entry.contentId = UUID::random();
        entry.size = 4;
        entry.chunkSize = 65'536;
        // Far beyond the 68 seconds (0 + 6 + 31 + 31) by which the passes advance the clock.
        entry.urlExpires = clock->date() + 7 * 24h;
        store->putObject("v/" + entry.contentId->lowercased(), Bytes(4, 1));
        return entry;
    };
    const auto released = uploaded("released"), kept = uploaded("kept");
    const UUID orphan = UUID::random();
    store->putObject("v/" + orphan.lowercased(), Bytes(4, 1));
    DriveScope::main.makeFolders();
    DriveCatalog{{released, kept}}.save(DriveScope::main);
    UploadEngine engine(std::move(environment));
    // Just the orphan is noted by hand; the engine has to find the released content itself.
    engine.unreferenced()->note({orphan}, personal.id, std::nullopt);

    // One engine pass, `later` on the test clock. The limit of 120 seconds is real time, as the
    // test clock stands still while the loop waits; false means the engine did not come to rest.
    auto pass = [&](std::chrono::seconds later) {
        clock->advance(later);
        engine.tick();
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (engine.busyWorkers() || engine.checkingStore()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // Delivers what was queued between the last round of events and the workers' end.
        QCoreApplication::processEvents();
        return true;
    };
    auto present = [&](const UUID& id) { return store->headObject("v/" + id.lowercased()).has_value(); };
    auto log = [&] {
        std::ifstream in(here.container.path() / "Drive" / "uploader.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    ASSERT_TRUE(pass(0s));
    ASSERT_TRUE(store->headObject("manifest.enc"));
    EXPECT_TRUE(present(orphan));

    // The person deletes a file for good: the merge releases its content.
    DriveCatalog{{kept}}.save(DriveScope::main);
    engine.liveSync()->setRequests({{}, {}, {released.fileId}});
    ASSERT_TRUE(pass(6s));
    EXPECT_FALSE(present(orphan));
    EXPECT_TRUE(present(*released.contentId)) << "released by this sync: free once so far";
    // The orphan has left the list with its object, and the content just released has taken its
    // place.
    EXPECT_EQ(engine.unreferenced()->loadPersonal(), std::set<UUID>{*released.contentId});

    // Another drive's catalogue that does not open here: nothing goes.
    DriveInfo other(UUID::random(), "Other", std::nullopt, day);
    store->putObject(personal.listKey(), personal.sealList(DriveList({DriveInfo::main("Tarnu"), other})));
    store->putObject(personal.manifestKey(other.id), SyncManifest{}.seal(Vault(SymmetricKey(Bytes(32, 0x77)))));
    ASSERT_TRUE(pass(31s));
    EXPECT_TRUE(present(*released.contentId));
    EXPECT_NE(log().find("couldn't read every drive's file list; not deleting anything yet"), std::string::npos);

    // Once it opens, the next sweep finds the content free a second time.
    store->putObject(personal.manifestKey(other.id), SyncManifest{}.seal(vault));
    // The blocked pass did not cost the content its first count: free in the second pass and again
    // now, it goes.
    ASSERT_TRUE(pass(31s));
    EXPECT_FALSE(present(*released.contentId));
    EXPECT_TRUE(present(*kept.contentId));
    EXPECT_TRUE(engine.unreferenced()->loadPersonal().empty());
    const auto text = log();
    std::size_t deletions = 0;
    // Searching on from at + 1 steps past the match just found. Two lines are expected: the
    // orphan's from the second pass and the released content's from the fourth.
    for (auto at = text.find("deleted 1 object(s) no drive, version or deleted file keeps"); at != std::string::npos;
         at = text.find("deleted 1 object(s)", at + 1))
        ++deletions;
    EXPECT_EQ(deletions, 2u);
}

}  // namespace
}  // namespace tarnu
