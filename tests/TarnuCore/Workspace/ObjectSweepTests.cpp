#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCore/Workspace/ObjectSweep.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using test::InMemoryObjectStore;
using Date = std::chrono::system_clock::time_point;
using std::chrono::seconds;

UUID u(int n) {
    UUID id;
    id.bytes[15] = std::uint8_t(n);
    id.bytes[6] = 0x40;
    return id;
}

TEST(ObjectSweep, DeletesOnlyAfterTwoCompletePasses) {
    const std::set<UUID> none, x{u(1)};
    const std::set<UUID> keptNothing;
    ObjectSweep sweep{{u(1), u(2)}, {}};

    EXPECT_EQ(sweep.next(keptNothing, none), none);        // pass 1: free, remembered
    EXPECT_EQ(sweep.next(std::set<UUID>{u(2)}, none), x);  // pass 2: X returned; Y kept for good
    EXPECT_EQ(sweep.candidates, x);
    EXPECT_EQ(sweep.next(keptNothing, none), x);  // returned again until reported
    sweep.deleted(x);
    EXPECT_EQ(sweep, (ObjectSweep{{}, {}}));

    // In use here in pass 2: returned only in pass 4.
    ObjectSweep busy{{u(1)}, {}};
    EXPECT_EQ(busy.next(keptNothing, none), none);
    EXPECT_EQ(busy.next(keptNothing, x), none);
    EXPECT_EQ(busy.next(keptNothing, none), none);
    EXPECT_EQ(busy.next(keptNothing, none), x);

    // A pass that cannot tell wipes the memory: two complete passes again.
    ObjectSweep unsure{{u(1)}, {}};
    EXPECT_EQ(unsure.next(keptNothing, none), none);
    EXPECT_EQ(unsure.next(std::nullopt, none), none);
    EXPECT_TRUE(unsure.freeLastTime.empty());
    EXPECT_EQ(unsure.candidates, x);
    EXPECT_EQ(unsure.next(keptNothing, none), none);
    EXPECT_EQ(unsure.next(keptNothing, none), x);
}

// A team with one shared drive, one being restricted, one fully restricted,
// each catalogue holding one item per key scope it uses.
class KeptObjects : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    DriveListSightings sightings{std::make_shared<SharedDefaults>(folder.path())};
    std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
    Workspace workspace = Workspace::shared("T", memory, {{1, Bytes(32, 1)}});
    Date now = Date(seconds(1'800'000'000));
    UUID accessA = u(0xA0), accessB = u(0xB0);

    static SyncItem item(int n, KeyScope scope, std::optional<UUID> content = std::nullopt) {
        SyncItem result;
        result.id = u(n);
        result.name = "f" + std::to_string(n);
        result.contentId = content.value_or(u(n + 100));
        result.keyScope = scope;
        return result;
    }

    void putCatalogue(const DriveInfo& drive, std::vector<SyncItem> items, const Vault& vault) {
        SyncManifest catalogue;
        for (auto& each : items) catalogue.items[each.id] = each;
        memory->putObject(workspace.manifestKey(drive.id), catalogue.seal(vault));
    }

    void putList(std::vector<DriveInfo> drives) {
        drives.insert(drives.begin(), DriveInfo::main("Tarnu"));
        memory->putObject(workspace.listKey(), workspace.sealList(DriveList(drives)));
    }

    DriveInfo drive(int n, std::optional<UUID> access = std::nullopt, bool restricting = false) {
        DriveInfo result(u(n), "d" + std::to_string(n), std::nullopt, now - seconds(86400));
        result.access = access;
        if (restricting) result.restricting = true;
        return result;
    }
};

TEST_F(KeptObjects, WithoutADriveListTheMainDriveDecides) {
    SyncItem rechunked = item(1, KeyScope::team);
    rechunked.rechunked.push_back(SyncRechunk{u(0x55), {}, true});
    putCatalogue(DriveInfo::main("Tarnu"), {rechunked}, workspace.vault);
    EXPECT_EQ(workspace.keptObjects(now, sightings), (std::set<UUID>{u(101), u(0x55)}));
    EXPECT_EQ(workspace.keptObjects(ObjectSpace::restricted(accessA), now, sightings), std::set<UUID>{});
}

TEST_F(KeptObjects, ADriveListThatDisappearsMeansCannotTell) {
    putList({drive(1)});
    putCatalogue(drive(1), {item(1, KeyScope::drive)}, workspace.vault);
    ASSERT_TRUE(workspace.keptObjects(now, sightings).has_value());

    memory->deleteObject(workspace.listKey());
    EXPECT_EQ(workspace.keptObjects(now, sightings), std::nullopt);
    EXPECT_EQ(workspace.keptObjects(ObjectSpace::restricted(accessA), now, sightings), std::nullopt);

    // Remembered across restarts: a fresh memory over the same defaults.
    DriveListSightings later{std::make_shared<SharedDefaults>(folder.path())};
    EXPECT_EQ(workspace.keptObjects(now, later), std::nullopt);

    // So two passes over the missing list delete nothing.
    ObjectSweep sweep{{u(101)}, {}};
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_TRUE(sweep.next(workspace.keptObjects(now, sightings), {}).empty());
    }
}

TEST_F(KeptObjects, SharedAndRestrictedSpaces) {
    DriveInfo shared = drive(1);
    DriveInfo restricting = drive(2, accessA, true);
    DriveInfo restricted = drive(3, accessB);
    DriveInfo unknown = drive(4, u(0xC0));
    DriveInfo gone = drive(5);
    gone.deleted = now - seconds(10);
    putList({shared, restricting, restricted, unknown, gone});
    Vault keyA(SymmetricKey(Bytes(32, 0xA))), keyB(SymmetricKey(Bytes(32, 0xB)));
    auto view = workspace.adding(keyA.masterKey(), 1, accessA).adding(keyB.masterKey(), 1, accessB);

    putCatalogue(shared, {item(1, KeyScope::drive), item(2, KeyScope::team)}, workspace.vault);
    putCatalogue(restricting, {item(3, KeyScope::drive), item(4, KeyScope::restricted)}, keyA);
    putCatalogue(restricted, {item(5, KeyScope::team), item(6, KeyScope::restricted)}, keyB);
    putCatalogue(unknown, {item(7, KeyScope::team)}, workspace.vault);
    putCatalogue(gone, {item(8, KeyScope::drive)}, workspace.vault);

    // A settled private drive this computer holds no key for is left out;
    // one it holds a key for adds what is still outside its own key.
    EXPECT_EQ(view.keptObjects(now, sightings), (std::set<UUID>{u(101), u(102), u(103), u(105), u(108)}));
    auto all = view.adding(workspace.vault.masterKey(), 1, u(0xC0));
    EXPECT_EQ(all.keptObjects(now, sightings), (std::set<UUID>{u(101), u(102), u(103), u(105), u(107), u(108)}));
    EXPECT_EQ(all.keptObjects(ObjectSpace::restricted(accessA), now, sightings), std::set<UUID>{u(104)});
    EXPECT_EQ(all.keptObjects(ObjectSpace::restricted(accessB), now, sightings), std::set<UUID>{u(106)});

    // A drive being made private under a key this computer does not hold,
    // and a restricted space it cannot open: cannot tell.
    EXPECT_EQ(workspace.adding(keyB.masterKey(), 1, accessB).keptObjects(now, sightings), std::nullopt);
    EXPECT_EQ(view.keptObjects(ObjectSpace::restricted(u(0xC0)), now, sightings), std::nullopt);
}

TEST_F(KeptObjects, FailuresThatMeanCannotTell) {
    DriveInfo fork = drive(1);
    fork.forkedFrom = u(9);
    fork.created = now - seconds(3599);
    putList({fork});
    EXPECT_EQ(workspace.keptObjects(now, sightings), std::nullopt);
    fork.created = now - seconds(3600);
    putList({fork});
    EXPECT_EQ(workspace.keptObjects(now, sightings), std::set<UUID>{});

    // A catalogue of a drive that takes part fully and does not open.
    putCatalogue(fork, {item(1, KeyScope::drive)}, Vault(SymmetricKey(Bytes(32, 0x99))));
    EXPECT_THROW((void)workspace.keptObjects(now, sightings), WorkspaceError);

    // A list this workspace cannot open.
    memory->putObject(workspace.listKey(),
                      Vault(SymmetricKey(Bytes(32, 0x99))).sealMetadata(toBytes("{}"), labels::driveList));
    EXPECT_EQ(workspace.keptObjects(now, sightings), std::nullopt);
}

}  // namespace
}  // namespace tarnu
