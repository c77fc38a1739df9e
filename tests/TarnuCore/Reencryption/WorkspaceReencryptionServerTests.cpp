#include <gtest/gtest.h>
#include <stdlib.h>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Reencryption/ContentRef.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Manifest.h"
#include "support/InMemoryObjectStore.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using test::S3TestServer;

// One team of its own per test on the S3 test server that serves links (the
// drive list's and catalogues' conditional reads go through them). Each
// computer has its own client; this one's calls are logged.
class WorkspaceReencryptionServer : public ::testing::Test {
  protected:
    test::TemporaryFolder container;
    void SetUp() override { ::setenv("TARNU_CONTAINER", container.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    std::string teamId = "team-" + UUID::random().lowercased();
    std::shared_ptr<test::FaultyObjectStore> store = std::make_shared<test::FaultyObjectStore>(server());
    Workspace team = Workspace::shared(teamId, store, {{1, Bytes(32, 7)}});
    DriveInfo drive = team.create("Plans", std::chrono::system_clock::now());
    // The drive key a private drive gets, held by this computer.
    Workspace withKey = team.adding(SymmetricKey(Bytes(32, 9)), 1, drive.id);

    static std::shared_ptr<R2Client> server() {
        return std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
    }
    std::string catalogueKey() const { return team.manifestKey(drive.id); }
    Vault driveVault() const {
        DriveInfo restricted = drive;
        restricted.access = drive.id;
        return *withKey.keys(restricted).sealing();
    }
    std::optional<Bytes> storedCatalogue() const {
        auto object = store->getObject(catalogueKey(), std::nullopt);
        if (object.kind != StoredObject::Kind::found) return std::nullopt;
        return object.data;
    }
    std::optional<std::string> listTag() const { return store->getObject(team.listKey(), std::nullopt).etag; }
    std::size_t writesSince(std::size_t from) const {
        auto calls = store->calls();
        std::size_t count = 0;
        for (std::size_t i = from; i < calls.size(); ++i) count += calls[i].starts_with("conditionalPut");
        return count;
    }
    static SyncItem file(UUID content, KeyScope scope) {
        SyncItem item;
        item.id = UUID::random();
        item.name = "a.txt";
        item.contentId = content;
        item.size = 5;
        item.chunkSize = 4 << 20;
        item.keyScope = scope;
        item.device = "device-1";
        return item;
    }
    static SyncManifest catalogueOf(std::vector<SyncItem> items) {
        SyncManifest manifest;
        for (auto& item : items) manifest.items.emplace(item.id, std::move(item));
        return manifest;
    }
};

TEST_F(WorkspaceReencryptionServer, BeginRestrictingMarksTheDriveAndSealsItsFileListUnderItsOwnKey) {
    const Bytes json = catalogueOf({file(UUID::random(), KeyScope::drive)}).encode();
    store->putObject(catalogueKey(), Manifest::seal(json, team.vault));

    const DriveInfo record = withKey.beginRestricting(drive);
    EXPECT_EQ(record.access, drive.id);
    EXPECT_EQ(record.restricting, true);
    EXPECT_EQ(withKey.current(drive), record);
    // The same JSON, closed to the rest of the team.
    EXPECT_EQ(Manifest::openJSON(*storedCatalogue(), driveVault()), json);
    EXPECT_ANY_THROW(Manifest::openJSON(*storedCatalogue(), team.vault));

    // Already private: the list is left as it is, the record as stored comes
    // back, and a catalogue another computer wrote under the team key since
    // is sealed again.
    withKey.updateList([&](DriveList& list) {
        for (auto& listed : list.drives)
            if (listed.id == drive.id) listed.restricting.reset();
    });
    const auto tag = listTag();
    store->putObject(catalogueKey(), Manifest::seal(json, team.vault));
    DriveInfo again = withKey.beginRestricting(drive);
    EXPECT_EQ(again.access, drive.id);
    EXPECT_EQ(again.restricting, std::nullopt);
    EXPECT_EQ(listTag(), tag);
    EXPECT_EQ(Manifest::openJSON(*storedCatalogue(), driveVault()), json);
}

TEST_F(WorkspaceReencryptionServer, BeginRestrictingRefusesTheMainDriveAndADeletedOne) {
    const auto before = store->calls().size();
    try {
        withKey.beginRestricting(DriveInfo::main("Tarnu"));
        ADD_FAILURE() << "the main drive was made private";
    } catch (const DriveAccessError& error) {
        EXPECT_EQ(error, DriveAccessError::mainDrive());
        EXPECT_STREQ(error.what(), "The team's main drive is open to everyone in the team.");
    }
    EXPECT_EQ(store->calls().size(), before);

    team.deleteDrive(drive, std::chrono::system_clock::now());
    const auto tag = listTag();
    try {
        withKey.beginRestricting(drive);
        ADD_FAILURE() << "a deleted drive was made private";
    } catch (const WorkspaceError& error) {
        EXPECT_EQ(error, WorkspaceError::noSuchDrive("Plans"));
    }
    EXPECT_EQ(listTag(), tag);
    // Still listed while recently deleted: current answers the record.
    EXPECT_TRUE(team.current(drive).deleted.has_value());
}

TEST_F(WorkspaceReencryptionServer, ResealManifestWritesOnlyWhatIsNotUnderTheDrivesKey) {
    DriveInfo restricted = drive;
    restricted.access = drive.id;

    // Missing: an empty catalogue is made under the drive's key.
    withKey.resealManifest(restricted);
    EXPECT_EQ(SyncManifest::open(*storedCatalogue(), driveVault()), SyncManifest{});

    // Already sealed with it: nothing is written.
    auto from = store->calls().size();
    withKey.resealManifest(restricted);
    EXPECT_EQ(writesSince(from), 0u);

    // Sealed with the team key: the same bytes under the drive's key, with a
    // field this version does not know kept.
    const std::string unknown = R"({"format":2,"future":{"x":1},"items":[]})";
    store->putObject(
        catalogueKey(),
        Manifest::seal(ByteView(reinterpret_cast<const std::uint8_t*>(unknown.data()), unknown.size()), team.vault));
    from = store->calls().size();
    withKey.resealManifest(restricted);
    EXPECT_EQ(writesSince(from), 1u);
    const Bytes opened = Manifest::openJSON(*storedCatalogue(), driveVault());
    EXPECT_EQ(std::string(opened.begin(), opened.end()), unknown);

    // No key for the drive: refused before any read.
    from = store->calls().size();
    try {
        team.resealManifest(restricted);
        ADD_FAILURE() << "resealed without the drive's key";
    } catch (const DriveAccessError& error) {
        EXPECT_EQ(error, DriveAccessError::notOnDrive("Plans"));
    }
    EXPECT_EQ(store->calls().size(), from);
}

TEST_F(WorkspaceReencryptionServer, FlagOpenContentMarksOnlyAPrivateDriveWithContentUnderAnotherScope) {
    const SyncManifest open =
        catalogueOf({file(UUID::random(), KeyScope::restricted), file(UUID::random(), KeyScope::team)});
    const SyncManifest closed = catalogueOf({file(UUID::random(), KeyScope::restricted)});

    // No access id: the list is not read.
    auto from = store->calls().size();
    EXPECT_FALSE(withKey.flagOpenContent(drive, open));
    EXPECT_EQ(store->calls().size(), from);

    DriveInfo record = withKey.beginRestricting(drive);
    withKey.updateList([&](DriveList& list) {
        for (auto& listed : list.drives)
            if (listed.id == drive.id) listed.restricting.reset();
    });
    // Only restricted content (and no content at all): nothing is written.
    from = store->calls().size();
    EXPECT_FALSE(withKey.flagOpenContent(record, closed));
    EXPECT_FALSE(withKey.flagOpenContent(record, SyncManifest{}));
    EXPECT_EQ(store->calls().size(), from);

    EXPECT_TRUE(withKey.flagOpenContent(record, open));
    EXPECT_EQ(withKey.current(drive).restricting, true);
    // Already marked.
    EXPECT_FALSE(withKey.flagOpenContent(record, open));
}

TEST_F(WorkspaceReencryptionServer, ASecondComputerSyncingTeamSealedContentIntoAPrivateDriveMarksIt) {
    withKey.beginRestricting(drive);
    // Re-encryption finished: the drive is fully private.
    withKey.updateList([&](DriveList& list) {
        for (auto& listed : list.drives)
            if (listed.id == drive.id) listed.restricting.reset();
    });
    ASSERT_TRUE(withKey.current(drive).isFullyRestricted());

    // Another computer on the drive, whose upload was sealed with the team's
    // key before it learned the drive went private, commits the new file.
    Workspace other =
        Workspace::shared(teamId, server(), {{1, Bytes(32, 7)}}).adding(SymmetricKey(Bytes(32, 9)), 1, drive.id);
    DriveClient client = other.client(other.current(drive), SyncDevice{"device-2", "Other", std::nullopt});
    const DriveClient::Placement placement{{}, "late.txt",    UUID::random(), 5, 4 << 20, KeyScope::drive,
                                           1,  UUID::random()};
    client.commit([&](SyncItems& live) { DriveClient::placeFile(placement, live, CatalogClock::now()); });

    EXPECT_EQ(withKey.current(drive).restricting, true);
}

}  // namespace
}  // namespace tarnu
