/*
 * Checks the functions that decide which keys, access and upload rules apply to a drive, given a
 * Workspace and a DriveInfo. The helpers build both by hand, from keys that consist of one
 * repeated byte, so expected results can be written as short lists of numbers. The tests are
 * mostly tables: a row's inputs go through the function under test and the answer is compared with
 * the one in the same row. Rows do not change the values they share, so their order carries no
 * meaning.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Tarnu/Store/DriveAccess.h"
#include "TarnuCore/Teams/ReadOnlyObjectStore.h"
#include "support/InMemoryObjectStore.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using test::uuid;
using Date = std::chrono::system_clock::time_point;

// Written in capitals on purpose for the name tests below, which expect the same id in lower case.
const UUID fileId = uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const UUID driveId = uuid("11111111-1111-4111-8111-111111111111");
const UUID access = uuid("33333333-3333-4333-8333-333333333333");
const UUID otherAccess = uuid("44444444-4444-4444-8444-444444444444");

Bytes key(std::uint8_t fill) { return Bytes(32, fill); }
Vault vaultOf(std::uint8_t fill) { return Vault(SymmetricKey(key(fill))); }

// The fill bytes of vaults, to compare them by key.
std::vector<std::uint8_t> fills(const std::vector<Vault>& vaults) {
    // One byte identifies a whole key here, because key() repeats it 32 times. The order of the
    // vaults is kept, so comparing the result also checks the order.
    std::vector<std::uint8_t> out;
    for (const auto& vault : vaults) out.push_back(vault.masterKey().bytes()[0]);
    return out;
}
std::optional<std::uint8_t> fill(const std::optional<Vault>& vault) {
    // A missing vault stays nullopt, which no fill byte can equal, so "no sealing key" is told
    // apart from a wrong one.
    if (!vault) return std::nullopt;
    return vault->masterKey().bytes()[0];
}

// Id, name and date are fixed, so two drives built with the same access compare equal as whole
// values.
DriveInfo teamDrive(std::optional<UUID> withAccess = std::nullopt) {
    DriveInfo drive(driveId, "D", std::nullopt, Date{});
    drive.access = withAccess;
    return drive;
}
// The access is set after main() has built the drive, which gives the tests a main drive carrying
// an access that must have no effect.
DriveInfo mainDrive(std::optional<UUID> withAccess = std::nullopt) {
    DriveInfo drive = DriveInfo::main("Tarnu");
    drive.access = withAccess;
    return drive;
}

// Each key's fill equals its version, so a 3 in an expected list means team key version 3. The
// null default store is enough for tests that look only at keys.
Workspace team(std::shared_ptr<ObjectStore> store = nullptr) {
    return Workspace::shared("t1", std::move(store), {{1, key(1)}, {2, key(2)}, {3, key(3)}});
}

// A personal workspace keeps sealing with the vault it was built with, fill 1, although version 2
// is there for opening. The drive's access makes no difference to it.
TEST(DriveAccess, CatalogVaultsNewestFirst) {
    Workspace personal(nullptr, vaultOf(1));
    personal.vaults.emplace(2, vaultOf(2));
    auto personalVaults = catalogVaults(personal, teamDrive(access));
    EXPECT_EQ(fills(personalVaults.opening), (std::vector<std::uint8_t>{2, 1}));
    EXPECT_EQ(fill(personalVaults.sealing), 1);

    // The restricted keys use fills far from the team's 1 to 3, so a mix-up between the two sets
    // shows in the result.
    auto held = team().adding(SymmetricKey(key(0x71)), 1, access).adding(SymmetricKey(key(0x72)), 2, access);
    struct Case {
        const char* what;
        std::optional<DriveInfo> drive;
        std::optional<std::uint8_t> sealing;
        std::vector<std::uint8_t> opening;
    };
    // Opening lists the team keys first, newest to oldest, then the keys held for the drive's
    // access in the same order: 3, 2, 1, 0x72, 0x71. Sealing is stricter. With an access whose
    // keys are not held it gives nothing and does not fall back to team key 3, which would seal a
    // restricted drive's catalogue for the whole team.
    for (const auto& [what, drive, sealing, opening] : std::vector<Case>{
             {"no drive", std::nullopt, 3, {3, 2, 1}},
             {"drive without access", teamDrive(), 3, {3, 2, 1}},
             {"restricted drive", teamDrive(access), 0x72, {3, 2, 1, 0x72, 0x71}},
             {"restricted drive without keys here", teamDrive(otherAccess), std::nullopt, {3, 2, 1}},
         }) {
        auto vaults = catalogVaults(held, drive);
        EXPECT_EQ(fill(vaults.sealing), sealing) << what;
        EXPECT_EQ(fills(vaults.opening), opening) << what;
    }
}

TEST(DriveAccess, KnownAccessReplacesTheListedOne) {
    // The main drive is in the map too, so its row below proves that it is passed over even when
    // an access is known for it.
    std::map<UUID, UUID> known{{driveId, access}, {DriveInfo::mainId, access}};
    EXPECT_EQ(withKnownAccess(teamDrive(), known).access, access);
    EXPECT_EQ(withKnownAccess(teamDrive(otherAccess), known).access, access);
    // Whole drives are compared from here on, so a change to another field would fail as well.
    EXPECT_EQ(withKnownAccess(teamDrive(access), known), teamDrive(access));
    EXPECT_EQ(withKnownAccess(teamDrive(otherAccess), {}), teamDrive(otherAccess));
    EXPECT_EQ(withKnownAccess(mainDrive(), known), mainDrive());
}

// A listed access, a locally known one or the running flag each make a drive restricted. It is
// starting only while the flag stands alone, and unconfirmed as long as the drive itself lists no
// access. The main drive answers false to all three, whatever is set.
TEST(DriveAccess, RestrictionStates) {
    struct Case {
        const char* what;
        DriveInfo drive;
        std::optional<UUID> local;
        // This flag is an input; the three on the next line are the expected answers.
        bool restricting;
        bool restricted, starting, unconfirmed;
    };
    for (const auto& c : std::vector<Case>{
             {"plain", teamDrive(), std::nullopt, false, false, false, false},
             {"listed", teamDrive(access), std::nullopt, false, true, false, false},
             {"listed while restricting", teamDrive(access), std::nullopt, true, true, false, false},
             {"listed and known here", teamDrive(access), access, false, true, false, false},
             {"known only here", teamDrive(), access, false, true, false, true},
             {"being set up", teamDrive(), std::nullopt, true, true, true, true},
             {"known here while restricting", teamDrive(), access, true, true, false, true},
             {"main drive, everything set", mainDrive(access), access, true, false, false, false},
             {"main drive, flag only", mainDrive(), std::nullopt, true, false, false, false},
         }) {
        EXPECT_EQ(isRestricted(c.drive, c.local, c.restricting), c.restricted) << c.what;
        EXPECT_EQ(isRestrictionStarting(c.drive, c.local, c.restricting), c.starting) << c.what;
        EXPECT_EQ(isRestrictionUnconfirmed(c.drive, c.local, c.restricting), c.unconfirmed) << c.what;
    }
}

TEST(DriveAccess, AccessMatchAndObjectSpaces) {
    struct Case {
        std::optional<DriveInfo> drive;
        std::optional<UUID> asked;
        bool matches;
    };
    // Asking for no access matches every drive in the table, even a restricted one. Asking for one
    // needs a drive that carries exactly that access, so a missing drive fails.
    for (const auto& [drive, asked, matches] : std::vector<Case>{
             {std::nullopt, std::nullopt, true},
             {teamDrive(), std::nullopt, true},
             {teamDrive(access), std::nullopt, true},
             {std::nullopt, access, false},
             {teamDrive(), access, false},
             {teamDrive(otherAccess), access, false},
             {teamDrive(access), access, true},
         })
        EXPECT_EQ(matchesAccess(drive, asked), matches);

    const std::vector<ObjectSpace> sharedOnly{ObjectSpace::shared()};
    EXPECT_EQ(objectSpaces(std::nullopt), sharedOnly);
    EXPECT_EQ(objectSpaces(teamDrive()), sharedOnly);
    // Vectors compare in order, so the shared space has to come before the restricted one.
    EXPECT_EQ(objectSpaces(teamDrive(access)),
              (std::vector<ObjectSpace>{ObjectSpace::shared(), ObjectSpace::restricted(access)}));
}

TEST(DriveAccess, UploadHolds) {
    auto base = std::make_shared<test::InMemoryObjectStore>();
    // Wraps the common store so that the workspace sees it as read-only for the given reason. That
    // reason is what uploadHold tells apart.
    auto readOnly = [&](TeamError reason) { return std::make_shared<ReadOnlyObjectStore>(base, reason); };
    auto driveWait = TeamError::waitingForConfirmation("t1");
    // Ties the wait to one access id, so only a drive with that access is held by it.
    auto waiting = [&](Workspace workspace) { return workspace.waiting({{access, driveWait}}); };

    struct Case {
        const char* what;
        Workspace workspace;
        std::optional<DriveInfo> drive;
        std::optional<TeamError> hold;
    };
    // The expected precedence is: a personal workspace is never held, then a missing or disputed
    // team key holds every drive, then the wait of the drive's own access counts. Being a mere
    // viewer is no hold by itself, but it does not hide the drive's wait either. With
    // historiesDiffer on the store and driveWait on the access, the answer is historiesDiffer.
    for (const auto& [what, workspace, drive, hold] : std::vector<Case>{
             {"personal, even read-only", Workspace(readOnly(TeamError::waitingForNewKey("t1")), vaultOf(1)),
              teamDrive(access), std::nullopt},
             {"writable team", team(base), teamDrive(), std::nullopt},
             {"new key missing, no drive", team(readOnly(TeamError::waitingForNewKey("t1"))), std::nullopt,
              TeamError::waitingForNewKey("t1")},
             {"new key missing, any drive", team(readOnly(TeamError::waitingForNewKey("t1"))), teamDrive(),
              TeamError::waitingForNewKey("t1")},
             {"key wait before the drive's wait", waiting(team(readOnly(TeamError::historiesDiffer("t1")))),
              teamDrive(access), TeamError::historiesDiffer("t1")},
             {"viewer only", team(readOnly(TeamError::readOnly("t1"))), teamDrive(), std::nullopt},
             {"viewer only, drive waits", waiting(team(readOnly(TeamError::readOnly("t1")))), teamDrive(access),
              driveWait},
             {"drive waits", waiting(team(base)), teamDrive(access), driveWait},
             {"another drive", waiting(team(base)), teamDrive(otherAccess), std::nullopt},
             {"drive without access", waiting(team(base)), teamDrive(), std::nullopt},
             {"no drive", waiting(team(base)), std::nullopt, std::nullopt},
         }) {
        auto found = uploadHold(workspace, drive);
        EXPECT_EQ(found, hold) << what;
        // The message is compared only when both sides exist; if one is missing, the line above
        // has already reported it.
        if (found && hold) EXPECT_STREQ(found->what(), hold->what()) << what;
    }
}

TEST(DriveAccess, UploadStateNamesSeparateKeyScopes) {
    struct Case {
        KeyScope scope;
        std::int64_t version;
        const char* name;
    };
    // Team versions 1 and 4 share one name, while the other scopes put scope and version into
    // theirs. State kept under drive key 1 is therefore not found under drive key 3.
    for (auto [scope, version, name] : std::initializer_list<Case>{
             {KeyScope::team, 1, "6f9619ff-8b86-d011-b42d-00c04fc964ff.json"},
             {KeyScope::team, 4, "6f9619ff-8b86-d011-b42d-00c04fc964ff.json"},
             {KeyScope::drive, 1, "6f9619ff-8b86-d011-b42d-00c04fc964ff.drive-v1.json"},
             {KeyScope::drive, 3, "6f9619ff-8b86-d011-b42d-00c04fc964ff.drive-v3.json"},
             {KeyScope::restricted, 2, "6f9619ff-8b86-d011-b42d-00c04fc964ff.restricted-v2.json"},
             {KeyScope::folder, 1, "6f9619ff-8b86-d011-b42d-00c04fc964ff.folder-v1.json"},
         })
        EXPECT_EQ(uploadStateName(fileId, scope, version), name);
}

TEST(DriveAccess, PendingDeletionKeys) {
    // Without an id the key ends at the team, so it cannot coincide with a key that has the ".d."
    // part and a lower-case id.
    EXPECT_EQ(unreferencedObjectsKey("t1", std::nullopt), "unreferencedObjects.t1");
    EXPECT_EQ(unreferencedObjectsKey("t1", fileId), "unreferencedObjects.t1.d.6f9619ff-8b86-d011-b42d-00c04fc964ff");
}

}  // namespace
}  // namespace tarnu
