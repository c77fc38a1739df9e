// What a drive client's changes to a team drive leave in the team's activity.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "TarnuCore/Drive/DriveClient.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using Kind = ActivityEvent::Kind;

// Each test points TARNU_CONTAINER into its own temporary folder. The client works through faulty,
// which records calls and passes them to memory, so tests can tell from the calls what was
// written.
class DriveClientActivity : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    void SetUp() override { ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1); }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    std::shared_ptr<test::InMemoryObjectStore> memory = std::make_shared<test::InMemoryObjectStore>();
    std::shared_ptr<test::FaultyObjectStore> faulty = std::make_shared<test::FaultyObjectStore>(memory);
    IdentityKey identity = IdentityKey::generate();
    MemberList members = MemberList::make("T", {MemberList::Entry::make("alice", "a@example.com", identity, {})});

    // The keys come from the recorded calls, in the order of writing. "conditionalPut " is 15
    // characters long, so substr(15) leaves the bare key.
    std::vector<std::string> activityKeys() const {
        std::vector<std::string> keys;
        for (const auto& call : faulty->calls())
            if (call.starts_with("conditionalPut ") && call.find("/activity/") != std::string::npos)
                keys.push_back(call.substr(15));
        return keys;
    }
    std::filesystem::path localFile(const std::string& name) const {
        auto path = folder.path() / name;
        std::ofstream(path) << "some bytes";
        return path;
    }
};

TEST_F(DriveClientActivity, UploadMoveAndRemoveLeaveBatches) {
    // The signer's name and identity are those of the one entry in members; that match is what
    // lets the entries below read back as verified.
    auto team = Workspace::shared("T", faulty, {{1, Bytes(32, 1)}})
                    .signedBy(TeamSigner{"alice", identity, SyncDevice{"DEV-1", "Laptop", "alice"}, {}, {}});
    const DriveInfo drive(UUID::random(), "Design", std::nullopt, {});
    auto client = team.client(drive, SyncDevice{"DEV-1", "Laptop", std::nullopt});
    client.makeFolder("Archive");
    client.upload(localFile("plan.txt"), "", folder.path() / "state", 1 << 20);
    client.move("plan.txt", "Archive/plan.txt");
    client.remove("Archive", true);

    std::vector<std::string> lines;
    for (const auto& entry : team.readActivity(activityKeys(), members)) {
        EXPECT_EQ(entry.trust, Trust::verified);
        EXPECT_EQ(entry.event.driveId, drive.id);
        EXPECT_EQ(entry.event.details->drive, "Design");
        lines.push_back(std::string(rawValue(entry.event.kind)) + " " + entry.event.path);
    }
    // Each change leaves one entry. The move is told by its new path, and removing Archive with
    // plan.txt inside gives a single delete for the folder, none for the file.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"add Archive", "add plan.txt", "move Archive/plan.txt", "delete Archive"}));

    // The personal workspace keeps no activity.
    DriveClient personal(faulty, Vault(SymmetricKey(Bytes(32, 2))), SyncDevice{"DEV-1", "Laptop", std::nullopt},
                         std::nullopt, std::string(DriveClient::mainManifestKey));
    // The personal client writes through the same recorded store, so an activity batch from it
    // would raise this count.
    const auto before = activityKeys().size();
    personal.makeFolder("Mine");
    EXPECT_EQ(activityKeys().size(), before);
}

}  // namespace
}  // namespace tarnu
