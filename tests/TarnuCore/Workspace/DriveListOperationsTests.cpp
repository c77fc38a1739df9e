/*
 * Runs the drive list operations of a workspace against an in-memory store: forking, purging,
 * restyling and describing a drive's activity. The fixture's team workspace reports forks to a
 * recording registry that can be told to fail, which shows what is left in the list when a step
 * goes wrong. Keys are added per test, so the same drive can be tried by someone who holds its
 * access key and by someone who doesn't.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TarnuCore/Workspace/DriveRegistry.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu {
namespace {

using test::InMemoryObjectStore;
using Date = std::chrono::system_clock::time_point;

struct RecordingRegistry : DriveRegistry {
    std::vector<UUID> forks;
    bool fail = false;
    void registerFork(const UUID& newDriveId, const DriveInfo&, const std::string& workspaceId) override {
        // Throws before recording, so a refused fork leaves no trace in the list of forks.
        if (fail) throw std::runtime_error("registry down");
        EXPECT_EQ(workspaceId, "T");
        forks.push_back(newDriveId);
    }
};

class DriveListOperations : public ::testing::Test {
  protected:
    // The store and the registry must stay declared above the team, whose initialiser uses both;
    // members are initialised in the order of declaration.
    std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
    std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
    UUID access = UUID::random();
    Workspace team = Workspace::shared("T", memory, {{1, Bytes(32, 1)}}).registering(registry);
    // A whole second, so a date cut down to seconds still equals the one passed in.
    Date now = Date(std::chrono::seconds(1'800'000'000));

    DriveInfo restrictedSource(bool restricting = false) {
        DriveInfo source = team.create("Secret", now);
        // The stored entry is changed directly, without sealing anything under a new key. The copy
        // from create() predates that change, so it gets the same fields by hand below.
        team.updateList([&](DriveList& list) {
            for (auto& drive : list.drives) {
                if (drive.id == source.id) {
                    drive.access = access;
                    if (restricting) drive.restricting = true;
                }
            }
        });
        source.access = access;
        if (restricting) source.restricting = true;
        return source;
    }
};

TEST_F(DriveListOperations, ForksOfRestrictedDrives) {
    try {
        team.fork(restrictedSource(true), "Copy", now);
        ADD_FAILURE();
    } catch (const DriveAccessError& error) {
        EXPECT_STREQ(error.what(), "Secret is still being made private. Try again when that's done.");
    }
    DriveInfo source = team.find("Secret", team.list());
    // Cleared in this copy alone; the stored entry is still marked. The successful fork further
    // down shows that the check goes by the DriveInfo passed in.
    source.restricting.reset();
    try {
        team.fork(source, "Copy", now);
        ADD_FAILURE();
    } catch (const DriveAccessError& error) {
        EXPECT_STREQ(error.what(), "You're not on Secret. Ask someone on it to add you.");
    }

    Vault driveVault(SymmetricKey(Bytes(32, 0x44)));
    auto member = team.adding(driveVault.masterKey(), 1, access);
    registry->fail = true;
    EXPECT_THROW(member.fork(source, "Copy", now), std::runtime_error);
    // The main drive and Secret: a fork the registry refused does not stay in the list.
    EXPECT_EQ(member.list().live().size(), 2u);

    registry->fail = false;
    DriveInfo fork = member.fork(source, "Copy", now);
    EXPECT_EQ(fork.access, access);
    // The source has no key id of its own, so the fork takes the source's id and derives the same
    // content keys.
    EXPECT_EQ(fork.keyId, source.id);
    // Exactly one id, since the refused attempt was never recorded.
    EXPECT_THAT(registry->forks, ::testing::ElementsAre(fork.id));
    // No catalogue yet: the fork's empty one is sealed with the drive's key.
    EXPECT_EQ(SyncManifest::open(memory->getObject(member.manifestKey(fork.id), std::nullopt).data, driveVault),
              SyncManifest{});
}

TEST_F(DriveListOperations, PersonalForksCarryNoKeysAndUnopenableSourcesAreRefused) {
    Workspace personal(memory, Vault(SymmetricKey(Bytes(32, 2))));
    DriveInfo source = personal.create("Docs", now);
    DriveInfo fork = personal.fork(source, "Docs copy", now);
    // Personal content isn't sealed with keys derived per drive, so there is no key id to carry
    // over.
    EXPECT_EQ(fork.keyId, std::nullopt);
    EXPECT_EQ(fork.access, std::nullopt);

    memory->putObject(personal.manifestKey(source.id), toBytes("not a sealed catalogue"));
    try {
        personal.fork(source, "Docs copy 2", now);
        ADD_FAILURE();
    } catch (const WorkspaceError& error) {
        EXPECT_EQ(error, WorkspaceError::otherVault());
    }
    // The main drive, Docs and the first copy. The refused second copy has left no entry.
    EXPECT_EQ(personal.list().live().size(), 3u);
}

TEST_F(DriveListOperations, PurgeDeletesUnreadableCataloguesAndRestyleAlwaysWrites) {
    DriveInfo drive = team.create("Old", now);
    memory->putObject(team.manifestKey(drive.id), toBytes("garbage"));
    team.deleteDrive(drive, now);
    // The garbage catalogue can't say which contents the drive held, so the result is empty, but
    // the catalogue object must still be deleted.
    EXPECT_TRUE(team.purgeExpired(now + Workspace::deletedDriveLifetime + std::chrono::seconds(1)).empty());
    EXPECT_EQ(memory->headObject(team.manifestKey(drive.id)), std::nullopt);

    DriveInfo styled = team.restyle(DriveInfo::main("Tarnu"), "house", "blue", now);
    // Same icon and colour as before, yet the entry is written again with the later date.
    auto again = team.restyle(styled, "house", "blue", now + std::chrono::seconds(5));
    EXPECT_EQ(again.modified, now + std::chrono::seconds(5));
    EXPECT_EQ(team.list().drives.at(0).modified, now + std::chrono::seconds(5));
}

TEST_F(DriveListOperations, DriveEventsNeedAMatchingSigner) {
    DriveInfo drive(UUID::random(), "New", std::nullopt, now);
    // Without a signer there is nobody to name as the event's author, so no event is made.
    EXPECT_FALSE(team.driveEvent(ActivityEvent::Kind::driveCreate, drive, std::nullopt, now));

    TeamSigner signer{"user-1", IdentityKey::generate(), SyncDevice{"dev", "Mac", "user-1"}};
    auto signedTeam = team.signedBy(signer);
    DriveInfo source(UUID::random(), "Src", std::nullopt, now);
    auto event = signedTeam.driveEvent(ActivityEvent::Kind::fork, drive, source, now);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second.kind, ActivityEvent::Kind::fork);
    EXPECT_EQ(event->second.driveId, drive.id);
    EXPECT_EQ(event->second.name, "New");
    EXPECT_EQ(event->second.path, "");
    EXPECT_EQ(event->second.by, "user-1");
    // The source is recorded by name, while the event's drive and name are those of the fork.
    EXPECT_EQ(event->second.details->source, "Src");
    EXPECT_EQ(rawValue(event->second.kind), "fork");

    // A restricted drive without a usable key has no view to write from.
    DriveInfo restricted = drive;
    restricted.access = access;
    // The signer is the same as above; what is missing is a key for the access id.
    EXPECT_FALSE(signedTeam.driveEvent(ActivityEvent::Kind::driveDelete, restricted, std::nullopt, now));
    // Writing fails quietly; the change itself stands.
    EXPECT_NO_THROW(signedTeam.create("Logged", now));
}

}  // namespace
}  // namespace tarnu
