/*
 * Checks how a workspace's keys and a drive's record combine into a key view: which object path a
 * piece of content gets, which vaults open it and which key seals new content. The helpers build
 * personal, team and agent workspaces from keys filled with one repeated byte, so a vault that
 * comes out can be matched to the key that went in. Workspace::keys joins a workspace to a drive,
 * and the tests query the result by scope and version. The workspaces have a null store, so the
 * answers come from the keys they hold and not from stored objects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCrypto/DriveKey.h"

namespace tarnu {
namespace {

using Date = std::chrono::system_clock::time_point;

Bytes key(std::uint8_t fill) { return Bytes(32, fill); }
Vault vaultOf(std::uint8_t fill) { return Vault(SymmetricKey(key(fill))); }
// An empty optional counts as different, so a missing vault fails the expectation instead of being
// dereferenced.
bool same(const std::optional<Vault>& a, const Vault& b) { return a && a->masterKey() == b.masterKey(); }

const UUID driveId = *UUID::parse("11111111-1111-4111-8111-111111111111");
const UUID keyId = *UUID::parse("22222222-2222-4222-8222-222222222222");
const UUID access = *UUID::parse("33333333-3333-4333-8333-333333333333");
const UUID scopeId = *UUID::parse("44444444-4444-4444-8444-444444444444");
// Upper case here, lower case in the expected paths: an object key that kept the spelling it was
// parsed from would not match.
const UUID content = *UUID::parse("ABCDEF00-0000-4000-8000-00000000000A");

DriveInfo plainDrive() { return DriveInfo(driveId, "D", std::nullopt, Date{}); }
DriveInfo restrictedDrive(std::optional<UUID> withAccess = access) {
    DriveInfo drive = plainDrive();
    drive.access = withAccess;
    return drive;
}

Workspace personal() { return Workspace(nullptr, vaultOf(1)); }
// Two key versions are held, so sealing is expected to pick 2, and version 3 stands for one the
// team lacks.
Workspace team() { return Workspace::shared("T", nullptr, {{1, key(1)}, {2, key(2)}}); }
// The team's keys stay in the workspace beneath the folder scope, so when team content is refused
// to an agent it is the scope that decides, not a missing key.
Workspace agent(ScopeAccess mode = ScopeAccess::write) {
    Workspace workspace = team();
    workspace.folderScope = FolderScope{scopeId, mode, {{1, SymmetricKey(key(0xF1))}, {2, SymmetricKey(key(0xF2))}}, 0};
    return workspace;
}

TEST(DriveKeys, ObjectKeysPerScopeAndWorkspace) {
    struct Case {
        const char* what;
        Workspace workspace;
        DriveInfo drive;
        KeyScope scope;
        std::string expected;
    };
    const std::string c = "abcdef00-0000-4000-8000-00000000000a";
    // The scope picks the path, with fallbacks. Folder content in a workspace without a folder
    // scope lands in the plain "v/" space, and restricted content of a drive without an access id
    // uses the drive's own id after "d/" (1111… instead of 3333…). Personal paths have no
    // "workspaces/T/" prefix, and neither has an agent's folder.
    std::vector<Case> cases = {
        {"agent folder", agent(), plainDrive(), KeyScope::folder, "f/44444444-4444-4444-8444-444444444444/v/" + c},
        {"personal team", personal(), plainDrive(), KeyScope::team, "v/" + c},
        {"personal drive", personal(), plainDrive(), KeyScope::drive, "v/" + c},
        {"personal folder without scope", personal(), plainDrive(), KeyScope::folder, "v/" + c},
        {"team drive", team(), plainDrive(), KeyScope::drive, "workspaces/T/v/" + c},
        {"team folder without scope", team(), plainDrive(), KeyScope::folder, "workspaces/T/v/" + c},
        {"agent team", agent(), plainDrive(), KeyScope::team, "workspaces/T/v/" + c},
        {"personal restricted", personal(), restrictedDrive(), KeyScope::restricted,
         "d/33333333-3333-4333-8333-333333333333/v/" + c},
        {"team restricted", team(), restrictedDrive(), KeyScope::restricted,
         "workspaces/T/d/33333333-3333-4333-8333-333333333333/v/" + c},
        {"team restricted without access", team(), plainDrive(), KeyScope::restricted,
         "workspaces/T/d/11111111-1111-4111-8111-111111111111/v/" + c},
    };
    for (const auto& each : cases) {
        auto keys = each.workspace.keys(each.drive);
        EXPECT_EQ(keys.objectKey(content, ContentKey{each.scope, 1}), each.expected) << each.what;
        // Version 7 is held by none of these workspaces, yet the path is the same as for version
        // 1: naming an object needs no key and does not depend on the version.
        EXPECT_EQ(keys.objectKey(content, ContentKey{each.scope, 7}), each.expected) << each.what;
    }
    SyncItem item;
    item.id = content;
    item.keyScope = KeyScope::restricted;
    // The overload for a catalogue item takes the scope from the item itself and must agree with
    // the path built from a ContentKey above.
    EXPECT_EQ(team().keys(restrictedDrive()).objectKey(item),
              "workspaces/T/d/33333333-3333-4333-8333-333333333333/v/" + c);
    EXPECT_EQ(ObjectSpace::of(KeyScope::restricted, restrictedDrive()), ObjectSpace::restricted(access));
    EXPECT_EQ(ObjectSpace::of(KeyScope::drive, restrictedDrive()), ObjectSpace::shared());
}

TEST(DriveKeys, VaultOfEachScope) {
    // With a key id set, the drive's keys are derived from that id and not from the drive's own.
    // This is how a fork can go on opening content sealed under its source.
    DriveInfo forked = plainDrive();
    forked.keyId = keyId;
    auto derived = [](std::uint8_t team, const UUID& from, std::int64_t version) {
        return Vault(DriveKey::derive(SymmetricKey(key(team)), from, version));
    };
    // The access key is added although this drive has no access id, so the restricted lookup below
    // fails for want of the id and not of a key.
    auto teamKeys = team().adding(SymmetricKey(key(0x71)), 1, access).keys(forked);

    EXPECT_TRUE(same(teamKeys.vault(ContentKey{KeyScope::team, 2}), vaultOf(2)));
    // Versions below 1 are read as version 1: team version 0 gives the key filled with 1, and
    // drive version -3 derives from that same key with 1, not -3, as the version.
    EXPECT_TRUE(same(teamKeys.vault(ContentKey{KeyScope::team, 0}), vaultOf(1)));
    EXPECT_TRUE(same(teamKeys.vault(ContentKey{KeyScope::drive, 2}), derived(2, keyId, 2)));
    EXPECT_TRUE(same(teamKeys.vault(ContentKey{KeyScope::drive, -3}), derived(1, keyId, 1)));
    EXPECT_EQ(teamKeys.vault(ContentKey{KeyScope::drive, 3}), std::nullopt);
    EXPECT_EQ(teamKeys.vault(ContentKey{KeyScope::folder, 1}), std::nullopt);
    EXPECT_EQ(teamKeys.vault(ContentKey{KeyScope::restricted, 1}), std::nullopt);  // no access id

    auto restricted = team().adding(SymmetricKey(key(0x71)), 1, access).keys(restrictedDrive());
    EXPECT_TRUE(same(restricted.vault(ContentKey{KeyScope::restricted, 0}), vaultOf(0x71)));
    // A version above those held gives no vault; the lookup does not drop back to version 1.
    EXPECT_EQ(restricted.vault(ContentKey{KeyScope::restricted, 2}), std::nullopt);

    // A personal workspace has an object path for drive content but no drive key, so the path test
    // above and this one differ for the same scope.
    EXPECT_EQ(personal().keys(plainDrive()).vault(ContentKey{KeyScope::drive, 1}), std::nullopt);
    EXPECT_TRUE(same(agent().keys(plainDrive()).vault(ContentKey{KeyScope::folder, 0}), vaultOf(0xF1)));
    // Version 1 of the team key is in the workspace, but under a folder scope it is not handed
    // out.
    EXPECT_EQ(agent().keys(plainDrive()).vault(ContentKey{KeyScope::team, 1}), std::nullopt);
}

TEST(DriveKeys, VaultsToTryWithReadOnlyKeys) {
    DriveInfo forked = plainDrive();
    forked.keyId = keyId;
    // Version 2 now has the team's own key (2) and read-only candidates 2, 9 and 9. The candidate
    // equal to the first vault is dropped, while the two nines are not compared with each other,
    // which leaves 2, 9, 9.
    auto workspace = team().readingAlso({{2, key(2)}, {2, key(9)}, {2, key(9)}, {3, key(3)}});
    auto keys = workspace.keys(forked);
    auto teamVaults = keys.vaults(ContentKey{KeyScope::team, 2});
    ASSERT_EQ(teamVaults.size(), 3u);  // the copy of the first dropped, equal candidates kept
    EXPECT_TRUE(same(teamVaults[1], vaultOf(9)));
    EXPECT_TRUE(same(teamVaults[2], vaultOf(9)));
    auto driveVaults = keys.vaults(ContentKey{KeyScope::drive, 2});
    ASSERT_EQ(driveVaults.size(), 3u);
    // Read-only team keys go through the same derivation as the team's own, so the second drive
    // vault comes from key 9 with the same key id and version.
    EXPECT_TRUE(same(driveVaults[1], Vault(DriveKey::derive(SymmetricKey(key(9)), keyId, 2))));
    // Version 3 exists only read-only: lookups find it, so it is the first vault.
    EXPECT_EQ(keys.vaults(ContentKey{KeyScope::team, 3}).size(), 1u);
    EXPECT_TRUE(keys.vaults(ContentKey{KeyScope::folder, 2}).empty());

    auto restricted = workspace.adding(SymmetricKey(key(0x71)), 2, access).keys(restrictedDrive());
    // The read-only keys of version 2 belong to the team and must not turn up as candidates for a
    // restricted drive's version 2.
    EXPECT_EQ(restricted.vaults(ContentKey{KeyScope::restricted, 2}).size(), 1u);
}

TEST(DriveKeys, NewContentSealingAndFloors) {
    auto personalNew = personal().keys(plainDrive()).newContent();
    ASSERT_TRUE(personalNew);
    // Personal content is recorded under the team scope at version 1 and sealed with the
    // workspace's vault directly, with no derivation.
    EXPECT_EQ(personalNew->key, (ContentKey{KeyScope::team, 1}));
    EXPECT_TRUE(same(personalNew->vault, vaultOf(1)));

    auto teamNew = team().keys(plainDrive()).newContent();
    EXPECT_EQ(teamNew->key, (ContentKey{KeyScope::drive, 2}));
    // The drive has no key id, so its own id goes into the derivation.
    EXPECT_TRUE(same(teamNew->vault, Vault(DriveKey::derive(SymmetricKey(key(2)), driveId, 2))));
    // Catalogues and content use different keys: sealing() is the team's newest vault itself,
    // while new content gets the key derived from it.
    EXPECT_TRUE(same(team().keys(plainDrive()).sealing(), vaultOf(2)));

    EXPECT_EQ(agent().keys(plainDrive()).newContent()->key, (ContentKey{KeyScope::folder, 2}));
    // An agent with read access gets no key for new content even though it holds both folder keys.
    EXPECT_FALSE(agent(ScopeAccess::read).keys(plainDrive()).newContent());

    auto held = team().adding(SymmetricKey(key(0x71)), 1, access).adding(SymmetricKey(key(0x72)), 2, access);
    auto restricted = held.keys(restrictedDrive());
    EXPECT_EQ(restricted.newContent()->key, (ContentKey{KeyScope::restricted, 2}));
    EXPECT_TRUE(same(restricted.sealing(), vaultOf(0x72)));
    EXPECT_EQ(restricted.restrictedVaults().size(), 2u);

    // The floor for this access id is 3 and the newest key held is 2. Nothing new may be sealed
    // with a key below the floor, but the drive can still be opened, so existing content stays
    // readable.
    auto belowFloor = held.trusting({{access, 3}}, {}).keys(restrictedDrive());
    EXPECT_FALSE(belowFloor.newContent());
    EXPECT_FALSE(belowFloor.sealing());
    EXPECT_TRUE(belowFloor.canOpen());
    EXPECT_FALSE(team().keys(restrictedDrive()).canOpen());
    EXPECT_TRUE(team().keys(plainDrive()).canOpen());

    // Version 0 stored as given is accepted when no floor is recorded.
    auto zero = team().adding(SymmetricKey(key(0x70)), 0, access);
    EXPECT_TRUE(zero.sealingForAccess(access).has_value());
}

TEST(DriveKeys, RestrictedViewsAndWaits) {
    auto held = team().adding(SymmetricKey(key(0x71)), 1, access);
    auto view = held.sealing(restrictedDrive());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->sealedFor, access);
    EXPECT_TRUE(same(view->vault, vaultOf(0x71)));
    EXPECT_EQ(view->fallbackVaults.size(), 2u);
    // This is the team's key version. The access key is held at version 1 only, so 2 cannot come
    // from it.
    EXPECT_EQ(view->keyVersion, 2);
    // A key for one access id gives no view of a drive restricted under another.
    EXPECT_FALSE(held.sealing(restrictedDrive(UUID::random())).has_value());
    EXPECT_FALSE(held.sealing(plainDrive())->sealedFor.has_value());

    UUID pinned = UUID::random();
    // Wait reasons are looked up by access id. Without a pin the drive's own access id applies and
    // gives the service trouble; once trusting() pins this drive to the other id, the pinned one
    // wins. A drive without an access id has no reason to wait.
    auto waiting = held.waiting({{pinned, TeamError::waitingForNewKey("T")}, {access, TeamError::serviceTrouble("T")}});
    EXPECT_EQ(waiting.waitReason(restrictedDrive()), TeamError::serviceTrouble("T"));
    EXPECT_EQ(waiting.trusting({}, {{driveId, pinned}}).waitReason(restrictedDrive()),
              TeamError::waitingForNewKey("T"));
    EXPECT_EQ(waiting.waitReason(plainDrive()), std::nullopt);
}

}  // namespace
}  // namespace tarnu
