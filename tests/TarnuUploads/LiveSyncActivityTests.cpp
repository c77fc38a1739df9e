// The live sync of a team drive records this computer's changes as the
// team's activity; recording never fails the sync.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Tarnu/Uploads/LiveSync.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

// An entry as a finished upload leaves it: it has a content id, and its 10 bytes fit in a single
// chunk.
DriveEntry uploadedFile(const std::string& name) {
    auto entry = DriveEntry::newFile(UUID::random(), name, std::nullopt, std::chrono::system_clock::now());
    entry.state = DriveEntry::State::uploaded;
    entry.size = 10;
    entry.chunkSize = 1'048'576;
    entry.contentId = UUID::random();
    return entry;
}

class LiveSyncActivity : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    std::shared_ptr<test::InMemoryObjectStore> memory = std::make_shared<test::InMemoryObjectStore>();
    // Passes calls on to `memory` while keeping a list of them and letting a test throw
    // beforehand; `memory` stays readable directly, past any fault.
    std::shared_ptr<test::FaultyObjectStore> faulty = std::make_shared<test::FaultyObjectStore>(memory);
    IdentityKey identity = IdentityKey::generate();
    const DriveInfo drive{UUID::random(), "Design", std::nullopt, {}};
    // Deliberately a different id from `drive.id`: the scope names the local folders and appears
    // in the log, while the drive id goes into the manifest key and the activity events.
    const DriveScope scope{UUID::random()};
    std::vector<std::string> lines;
    std::shared_ptr<LiveSync> sync;
    // Must stay below `faulty` and `identity`, since members are initialised in the order they are
    // declared and this one uses both.
    Workspace team = Workspace::shared("T", faulty, {{1, Bytes(32, 1)}})
                         .signedBy(TeamSigner{"alice", identity, SyncDevice{"DEV-1", "Laptop", "alice"}, {}, {}});

    // The variable has to be set before makeFolders, or the drive's folders would be made outside
    // this test's temporary folder.
    void SetUp() override {
        ::setenv("TARNU_CONTAINER", folder.path().c_str(), 1);
        LiveSync::Environment environment;
        environment.defaults = std::make_shared<SharedDefaults>(folder.path());
        environment.clock = std::make_shared<TestClock>(std::chrono::system_clock::now());
        environment.deviceName = "Laptop";
        environment.log = [this](const std::string& line) { lines.push_back(line); };
        // Returns at once, so a wait between attempts costs the test no time.
        environment.sleep = [](std::chrono::milliseconds, std::stop_token) { return true; };
        sync = std::make_shared<LiveSync>(scope, DriveInfo::manifestKey(drive.id, team.id), std::move(environment));
        sync->setTeamDrive(drive);
        scope.makeFolders();
    }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    // Picks the activity writes out of the call list and cuts the 15 characters of "conditionalPut
    // " off: "conditionalPut a/activity/b" gives "a/activity/b". The list grows over the whole
    // test, so a count covers every sync so far.
    std::vector<std::string> activityKeys() const {
        std::vector<std::string> keys;
        for (const auto& call : faulty->calls())
            if (call.starts_with("conditionalPut ") && call.find("/activity/") != std::string::npos)
                keys.push_back(call.substr(15));
        return keys;
    }
};

TEST_F(LiveSyncActivity, ATeamDrivesMergeLeavesABatch) {
    const auto file = uploadedFile("plan.txt");
    DriveCatalog{{file}}.save(scope);
    ASSERT_TRUE(sync->syncNow(faulty, team, false, true));
    auto keys = activityKeys();
    ASSERT_EQ(keys.size(), 1u);
    // Alice is listed with the same identity that signs for `team`, which is what lets the entry
    // come back as verified.
    auto members = MemberList::make("T", {MemberList::Entry::make("alice", "a@example.com", identity, {})});
    auto entries = team.readActivity(keys, members);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].event.kind, ActivityEvent::Kind::add);
    EXPECT_EQ(entries[0].event.itemId, file.fileId);
    EXPECT_EQ(entries[0].event.driveId, drive.id);
    EXPECT_EQ(entries[0].trust, Trust::verified);
    EXPECT_EQ(entries[0].deviceName, "Laptop");

    // A sync with nothing of this computer's to tell writes no batch.
    sync->syncNow(faulty, team, false, true);
    // Still the one batch of the first sync, as the call list was not reset.
    EXPECT_EQ(activityKeys().size(), 1u);
}

TEST_F(LiveSyncActivity, AFailedRecordingIsLoggedAndTheSyncSucceeds) {
    // The operation alone isn't enough to choose the call to fail, so the hook looks at the key of
    // the latest recorded call and lets other conditional writes through.
    faulty->beforeCall = [this](int, const std::string& operation) {
        if (operation == "conditionalPut" && faulty->calls().back().find("/activity/") != std::string::npos)
            throw std::runtime_error("store down");
    };
    DriveCatalog{{uploadedFile("plan.txt")}}.save(scope);
    ASSERT_TRUE(sync->syncNow(faulty, team, false, true));
    // The manifest did reach the store, so the failed recording held back nothing but the
    // activity.
    EXPECT_TRUE(memory->contents(DriveInfo::manifestKey(drive.id, team.id)));
    ASSERT_FALSE(lines.empty());
    // The store's own error text is carried into the log line.
    EXPECT_EQ(lines.back(), "activity: couldn't record the changes to drive " + scope.id.lowercased() + ": store down");
}

}  // namespace
}  // namespace tarnu
