/*
 * Exercises Workspace from its keys outwards: which keys it accepts, which vault opens a sealed
 * object, and how drive lists, manifests and member lists are read and written through the object
 * store. Tests of keys, names and signers need no store and often pass nullptr. The DriveListStore
 * tests share one in-memory store with their workspace, so they can plant objects sealed with any
 * key and see how the workspace reacts. An object sealed with an unknown key, or naming another
 * workspace, must raise an error and not look like a missing one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Teams/ReadOnlyObjectStore.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu {
namespace {

using test::FaultyObjectStore;
using test::InMemoryObjectStore;
using Date = std::chrono::system_clock::time_point;

Bytes key(std::uint8_t fill, std::size_t size = 32) { return Bytes(size, fill); }
Vault vaultOf(std::uint8_t fill) { return Vault(SymmetricKey(key(fill))); }
bool same(const Vault& a, const Vault& b) { return a.masterKey() == b.masterKey(); }

// Makes team "T", with key 1 alone unless told otherwise. The store may be null where the test
// never reads or writes an object.
Workspace team(std::shared_ptr<ObjectStore> store, std::map<std::int64_t, Bytes> keys = {{1, key(1)}}) {
    return Workspace::shared("T", std::move(store), keys);
}

// A key is usable when its version is at least 1 and it has the full 32 bytes. Of the four team
// keys, version 0 and the 16-byte version 2 drop out, leaving 1 and 3, so 3 is current.
TEST(Workspace, TeamConstructorKeepsOnlyUsableKeys) {
    UUID usable = UUID::random(), unusable = UUID::random();
    auto workspace = Workspace::shared("T", std::make_shared<InMemoryObjectStore>(),
                                       {{1, key(1)}, {3, key(3)}, {0, key(9)}, {2, key(2, 16)}},
                                       {{usable, {{1, key(5)}, {0, key(6)}}}, {unusable, {{0, key(7)}}}});
    EXPECT_EQ(workspace.keyVersion, 3);
    EXPECT_THAT(workspace.keyVersions(), ::testing::ElementsAre(1, 3));
    EXPECT_TRUE(same(workspace.vault, vaultOf(3)));
    EXPECT_EQ(workspace.id, (WorkspaceID{"T", false}));
    // The second access had only a version 0 key, so it gets no entry at all instead of an empty
    // one.
    ASSERT_EQ(workspace.driveVaults.size(), 1u);
    EXPECT_EQ(workspace.driveVaults.at(usable).size(), 1u);
    // With no usable key left there is no current vault to choose, so construction fails.
    EXPECT_THROW(Workspace::shared("T", nullptr, {{0, key(1)}}), std::invalid_argument);
}

TEST(Workspace, PersonalWorkspace) {
    Vault vault = vaultOf(1);
    Workspace workspace(std::make_shared<InMemoryObjectStore>(), vault);
    EXPECT_EQ(workspace.id, WorkspaceID::personalOf(vault));
    EXPECT_TRUE(workspace.id.personal);
    EXPECT_EQ(workspace.keyVersion, 1);
    // Parsed from capitals but written in lower case in the object key, so one id always leads to
    // one stored name.
    UUID content = *UUID::parse("ABCDEF00-0000-4000-8000-00000000000A");
    EXPECT_EQ(workspace.objectKey(content), "v/abcdef00-0000-4000-8000-00000000000a");
    EXPECT_EQ(workspace.manifestKey(DriveInfo::mainId), "manifest.enc");
    EXPECT_EQ(workspace.listKey(), "drives.enc");
    EXPECT_EQ(workspace.membersKey(), "members.enc");

    auto teamView = team(nullptr);
    EXPECT_EQ(teamView.objectKey(content), "workspaces/T/v/abcdef00-0000-4000-8000-00000000000a");
    // The main drive's manifest has a flat name only in a personal workspace; in a team it sits in
    // a folder under its id like any drive.
    EXPECT_EQ(teamView.manifestKey(DriveInfo::mainId),
              "workspaces/T/drives/00000000-0000-4000-8000-000000000001/manifest.enc");
    EXPECT_EQ(teamView.listKey(), "workspaces/T/drives.enc");
}

// Read-only keys come back ordered by version, and keys of the same version keep the order they
// were given in. Here the four inputs become (1, 0xB), (2, 0xA), (2, 0xC), and version 0 is
// dropped.
TEST(Workspace, VaultLookupAndReadOnlyKeys) {
    auto workspace = team(nullptr, {{1, key(1)}, {3, key(3)}})
                         .readingAlso({{2, key(0xA)}, {1, key(0xB)}, {2, key(0xC)}, {0, key(0xD)}});
    auto pairs = workspace.readOnlyKeys();
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].first, 1);
    EXPECT_EQ(pairs[0].second, SymmetricKey(key(0xB)));
    EXPECT_EQ(pairs[1].second, SymmetricKey(key(0xA)));
    EXPECT_EQ(pairs[2].second, SymmetricKey(key(0xC)));

    // Versions below 1 are looked up as version 1. The held key 1 wins over the read-only 0xB of
    // the same version.
    EXPECT_TRUE(same(*workspace.vaultForKeyVersion(0), vaultOf(1)));
    EXPECT_TRUE(same(*workspace.vaultForKeyVersion(-5), vaultOf(1)));
    // Version 2 is not held, so the read-only keys answer, the first one given for that version
    // winning.
    EXPECT_TRUE(same(*workspace.vaultForKeyVersion(2), vaultOf(0xA)));
    workspace.fallbackVaults.emplace(7, vaultOf(7));
    // Fallback vaults take no part in a lookup by version; only openWithVaults tries them.
    EXPECT_EQ(workspace.vaultForKeyVersion(7), std::nullopt);
}

TEST(Workspace, SignersAndClients) {
    TeamSigner signer{"user-1", IdentityKey::generate(), SyncDevice{"dev", "Mac", std::nullopt}};
    Workspace personal(nullptr, vaultOf(1));
    // A personal workspace ignores a signer, while a team takes one and drops it again when given
    // nullopt.
    EXPECT_FALSE(personal.signedBy(signer).signer.has_value());
    auto signedTeam = team(nullptr).signedBy(signer);
    EXPECT_EQ(signedTeam.signer->userId, "user-1");
    EXPECT_FALSE(signedTeam.signedBy(std::nullopt).signer.has_value());

    DriveInfo drive(UUID::random(), "x", std::nullopt, Date{});
    // The signer's user id fills in the device's user only where that is empty; a user already set
    // stays.
    EXPECT_EQ(signedTeam.client(drive, SyncDevice{"d", "n", std::nullopt}).device.user, "user-1");
    EXPECT_EQ(signedTeam.client(drive, SyncDevice{"d", "n", "someone"}).device.user, "someone");
    EXPECT_EQ(personal.client(drive, SyncDevice{"d", "n", std::nullopt}).device.user, std::nullopt);
    EXPECT_EQ(signedTeam.client(drive, SyncDevice{}).manifestKey, signedTeam.manifestKey(drive.id));
}

TEST(Workspace, OpenWithVaultsTriesEveryVaultInOrder) {
    auto workspace = team(nullptr, {{1, key(1)}, {2, key(2)}, {3, key(3)}});
    std::vector<std::uint8_t> tried;
    // Builds an opener that notes the first byte of each vault's master key and throws that number
    // unless it matches. The inner lambda copies opens because it outlives the call that received
    // it.
    auto recorder = [&](std::uint8_t opens) {
        return [&, opens](const Vault& each) {
            tried.push_back(each.masterKey().bytes()[0]);
            if (each.masterKey().bytes()[0] != opens) throw std::runtime_error(std::to_string(tried.back()));
            return tried.back();
        };
    };
    EXPECT_EQ(workspace.openWithVaults<std::uint8_t>(recorder(2)), 2);
    // Newest first, stopping at the first success, so key 1 is never tried.
    EXPECT_THAT(tried, ::testing::ElementsAre(3, 2));

    tried.clear();
    try {
        workspace.openWithVaults<std::uint8_t>(recorder(9));
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "1");  // the last vault's failure
    }

    auto view = workspace.readingAlso({{5, key(0xE)}, {4, key(0xF)}});
    // Three groups are tried in turn: held vaults 3, 2, 1, then fallbacks from version 2 (0xB) to
    // 1 (0xA), and last the read-only 0xE and 0xF. Only the final one opens, which makes the whole
    // order visible.
    view.fallbackVaults = {{1, vaultOf(0xA)}, {2, vaultOf(0xB)}};
    tried.clear();
    EXPECT_EQ(view.openWithVaults<std::uint8_t>(recorder(0xF)), 0xF);
    EXPECT_THAT(tried, ::testing::ElementsAre(3, 2, 1, 0xB, 0xA, 0xE, 0xF));

    Workspace empty = workspace;
    empty.vaults.clear();
    // With no vault to try there is no failure to pass on, so openWithVaults raises its own error.
    EXPECT_THROW(empty.openWithVaults<int>([](const Vault&) { return 1; }), WorkspaceError);
}

class DriveListStore : public ::testing::Test {
  protected:
    std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
    Workspace workspace = team(memory, {{1, key(1)}, {2, key(2)}});

    // Plants a list as raw JSON, bypassing the workspace's own writing, so a test can choose an
    // odd content or a key the workspace lacks. The label has to be the one the list is opened
    // with.
    void storeList(const std::string& plaintext, const Vault& vault) {
        memory->putObject(workspace.listKey(), vault.sealMetadata(toBytes(plaintext), labels::driveList));
    }
};

TEST_F(DriveListStore, ListWithoutStoredObjectIsTheMainDriveAndWritesNothing) {
    auto list = workspace.list();
    ASSERT_EQ(list.drives.size(), 1u);
    EXPECT_TRUE(list.drives[0].isMain());
    EXPECT_EQ(list.workspaceId, "T");
    EXPECT_EQ(memory->headObject(workspace.listKey()), std::nullopt);
    // A change that alters nothing leaves the default list unstored.
    workspace.updateList([](DriveList&) {});
    EXPECT_EQ(memory->headObject(workspace.listKey()), std::nullopt);
}

TEST_F(DriveListStore, OpeningChecksVaultAndWorkspace) {
    // Key 1 is held, so the list opens and the refusal comes from the id "U" alone.
    storeList(R"({"format":1,"workspaceId":"U","drives":[]})", vaultOf(1));
    try {
        workspace.list();
        ADD_FAILURE();
    } catch (const WorkspaceError& error) {
        EXPECT_STREQ(error.what(), "drives.enc belongs to another workspace; not touching it.");
    }

    storeList(R"({"format":1,"drives":[]})", vaultOf(1));  // an older key, no workspace id
    auto list = workspace.list();
    EXPECT_EQ(list.workspaceId, "T");
    EXPECT_EQ(list.drives.at(0).workspaceId, "T");

    // Key 9 is not held. The update fails too, so a list that cannot be read is not overwritten.
    storeList(R"({"format":1,"drives":[]})", vaultOf(9));
    EXPECT_THROW(workspace.list(), WorkspaceError);
    EXPECT_THROW(workspace.updateList([](DriveList&) {}), WorkspaceError);

    // A read-only view that waits for a key says so instead of "another vault".
    Workspace waiting = workspace;
    // The list under key 9 is still stored, so opening fails as before; only the store's reason
    // decides which error reaches the caller.
    waiting.store = std::make_shared<ReadOnlyObjectStore>(memory, TeamError::waitingForNewKey("Team"));
    EXPECT_THROW(waiting.list(), TeamError);
    waiting.store = std::make_shared<ReadOnlyObjectStore>(memory, "Team");  // readOnly: not a reason to pass on
    EXPECT_THROW(waiting.list(), WorkspaceError);
}

// A pinned access replaces the one stored in the list and marks the drive as restricting. The main
// drive is exempt: its pin has no effect.
TEST_F(DriveListStore, PinnedAccessMakesADriveRestricting) {
    UUID drive = UUID::random(), stored = UUID::random(), pinned = UUID::random();
    DriveInfo info(drive, "Secret", std::nullopt, Date{});
    info.access = stored;
    DriveInfo main = DriveInfo::main("Tarnu");
    memory->putObject(workspace.listKey(), workspace.sealList(DriveList({main, info})));
    auto view = workspace.trusting({}, {{drive, pinned}, {DriveInfo::mainId, pinned}});
    auto list = view.list();
    EXPECT_EQ(list.drives[1].access, pinned);
    EXPECT_EQ(list.drives[1].restricting, true);
    EXPECT_EQ(list.drives[0].access, std::nullopt);
}

// Each lost race makes updateList read the list again and apply the change to it. Two rivals get
// in first, so the change runs three times and the result holds main, two rivals and one "mine". A
// change must therefore depend only on the list it is handed.
TEST_F(DriveListStore, UpdateReRunsTheChangeOnTheWinnersList) {
    auto faulty = std::make_shared<FaultyObjectStore>(memory);
    Workspace racing = workspace;
    racing.store = faulty;
    int rivals = 0;
    faulty->beforeCall = [&](int, const std::string& operation) {
        // Another computer adds a drive between every read and write.
        if (operation == "conditionalPut" && rivals < 2) {
            ++rivals;
            // The rival writes through workspace, which uses the plain store, so this hook does
            // not call itself.
            workspace.updateList([&](DriveList& list) {
                list.drives.push_back(
                    DriveInfo(UUID::random(), "rival " + std::to_string(rivals), std::nullopt, Date{}));
            });
        }
    };
    // Stands in for the pause between attempts, so the test does not sleep.
    auto noWait = [](std::chrono::milliseconds, std::stop_token) { return true; };
    int runs = 0;
    auto result = racing.updateList(
        [&](DriveList& list) {
            ++runs;
            list.drives.push_back(DriveInfo(UUID::random(), "mine", std::nullopt, Date{}));
        },
        {}, noWait);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(result.drives.size(), 4u);
    EXPECT_EQ(workspace.list().drives.size(), 4u);

    // Losing every race fails with the store's conflict.
    rivals = -100;
    EXPECT_THROW(racing.updateList([&](DriveList& list) { list.drives.back().name += "!"; }, {}, noWait),
                 WriteConflict);
}

TEST_F(DriveListStore, ManifestTriesRestrictedKeysThenTheTeam) {
    UUID access = UUID::random();
    DriveInfo drive(UUID::random(), "R", std::nullopt, Date{});
    drive.access = access;
    // Adds key 0x55 for this access only; the team's own keys stay 1 and 2.
    auto view = workspace.adding(SymmetricKey(key(0x55)), 1, access);
    EXPECT_EQ(view.manifest(drive), std::nullopt);

    SyncManifest catalogue;
    SyncItem item;
    item.id = UUID::random();
    item.name = "a";
    catalogue.items[item.id] = item;
    // Sealed with a team key although the drive is restricted: it still opens.
    memory->putObject(workspace.manifestKey(drive.id), catalogue.seal(vaultOf(2)));
    EXPECT_EQ(view.manifest(drive), catalogue);
    memory->putObject(workspace.manifestKey(drive.id), catalogue.seal(vaultOf(0x55)));
    EXPECT_EQ(view.manifest(drive), catalogue);
    // Neither the drive's key nor a team key fits. This throws, whereas the missing manifest above
    // gave nullopt.
    memory->putObject(workspace.manifestKey(drive.id), catalogue.seal(vaultOf(0x77)));
    EXPECT_THROW(view.manifest(drive), std::exception);
}

TEST_F(DriveListStore, SignersComeFromTheLogOrTheSealedMemberList) {
    EXPECT_EQ(workspace.signers(), std::nullopt);
    MemberList members{1, "T", {{"u1", "a@example.com", "cHVi", std::nullopt, Date(std::chrono::seconds(1))}}, {}};
    // Nothing is stored yet, so these signers can only come from the list handed to checking.
    EXPECT_EQ(workspace.checking(members).signers(), members);

    auto seal = [&](const MemberList& list, const Vault& vault) {
        memory->putObject(workspace.membersKey(),
                          vault.sealMetadata(toBytes(nlohmann::json(list).dump()), labels::memberList));
    };
    // Key 1 is not the current key, but older held keys open the member list too.
    seal(members, vaultOf(1));
    EXPECT_EQ(workspace.signers(), members);
    seal(members, vaultOf(9));
    EXPECT_THROW(workspace.signers(), WorkspaceError);
    MemberList stranger = members;
    stranger.workspaceId = "U";
    // Key 2 is held, so only the foreign workspace id can cause the error.
    seal(stranger, vaultOf(2));
    try {
        workspace.memberList();
        ADD_FAILURE();
    } catch (const WorkspaceError& error) {
        EXPECT_EQ(error, WorkspaceError::otherWorkspace());
    }
}

}  // namespace
}  // namespace tarnu
