/*
 * Adds keys to a workspace through adding and compares the result with the source. The result is a
 * separate value: held keys, store, identity and signing state carry over, while read-only vaults,
 * fallback vaults and drive waits start empty. The highest version held, not the one added last,
 * decides the current vault.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TarnuCore/Workspace/Workspace.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu {
namespace {

Bytes key(std::uint8_t fill) { return Bytes(32, fill); }
bool same(const Vault& a, const Vault& b) { return a.masterKey() == b.masterKey(); }

// Fills the fields that adding carries over or clears. They have to hold something here, or the
// tests could not tell a carried value from a fresh one.
class AddingATeamKey : public ::testing::Test {
  protected:
    UUID access = UUID::random(), drive = UUID::random();
    // The lambda reads access and drive, so both must stay declared above it: members are
    // initialized in declaration order.
    Workspace workspace = [this] {
        auto made = Workspace::shared("T", std::make_shared<test::InMemoryObjectStore>(), {{1, key(1)}, {2, key(2)}},
                                      {{access, {{1, key(0xA1)}}}})
                        .readingAlso({{3, key(0x33)}});
        made.driveFloors[access] = 1;
        made.pinnedAccess[drive] = access;
        made.driveWaits.emplace(access, TeamError::waitingForNewKey("T"));
        made.fallbackVaults.emplace(1, Vault(SymmetricKey(key(0xF1))));
        made.logSigners = MemberList::make("T");
        made.signer = TeamSigner{"u1", IdentityKey::generate(), {}};
        return made;
    }();
};

TEST_F(AddingATeamKey, ANewerVersionBecomesCurrent) {
    Workspace added = workspace.adding(SymmetricKey(key(5)), 5);
    EXPECT_EQ(added.keyVersion, 5);
    EXPECT_TRUE(same(added.vault, Vault(SymmetricKey(key(5)))));
    EXPECT_THAT(added.keyVersions(), ::testing::ElementsAre(1, 2, 5));
    EXPECT_EQ(added.id, workspace.id);
    EXPECT_EQ(added.store, workspace.store);
    ASSERT_EQ(added.driveVaults.count(access), 1u);
    EXPECT_TRUE(same(added.driveVaults.at(access).at(1), Vault(SymmetricKey(key(0xA1)))));
    // Carried over: what says who signs and which drive keys may be used.
    EXPECT_EQ(added.signer->userId, "u1");
    EXPECT_EQ(added.driveFloors, workspace.driveFloors);
    EXPECT_EQ(added.pinnedAccess, workspace.pinnedAccess);
    EXPECT_EQ(added.logSigners, workspace.logSigners);
    // Started afresh, as in a newly made team workspace.
    EXPECT_TRUE(added.readOnlyVaults.empty());
    EXPECT_TRUE(added.fallbackVaults.empty());
    EXPECT_TRUE(added.driveWaits.empty());
    // The value it was made from is left alone.
    EXPECT_EQ(workspace.keyVersion, 2);
    EXPECT_EQ(workspace.readOnlyVaults.size(), 1u);
}

TEST_F(AddingATeamKey, AHeldVersionIsReplaced) {
    // Key 9 takes the place of key 1, but 2 is still the highest version, so the current vault
    // does not change.
    Workspace added = workspace.adding(SymmetricKey(key(9)), 1);
    EXPECT_EQ(added.keyVersion, 2);
    EXPECT_TRUE(same(added.vaults.at(1), Vault(SymmetricKey(key(9)))));
    EXPECT_TRUE(same(added.vault, Vault(SymmetricKey(key(2)))));
    // Version 0 is refused with an exception.
    EXPECT_THROW(workspace.adding(SymmetricKey(key(9)), 0), std::invalid_argument);

    // A personal id is derived from the vault, yet it stays the same when version 2 arrives, and
    // so does the empty prefix.
    Workspace personal(std::make_shared<test::InMemoryObjectStore>(), Vault(SymmetricKey(key(1))));
    Workspace personalAdded = personal.adding(SymmetricKey(key(2)), 2);
    EXPECT_EQ(personalAdded.id, personal.id);
    EXPECT_EQ(personalAdded.prefix(), "");
}

}  // namespace
}  // namespace tarnu
