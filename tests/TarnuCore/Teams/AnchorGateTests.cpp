/*
 * Checks what AnchorGate remembers of the team and drive logs its person has seen, and when it
 * saves that. Each test replays built logs, hands them to a gate with an Anchoring value that
 * tells how they were obtained, and compares the gate's anchor with the sealed records in the
 * keychain and the account store. The fixture's keychain counts its writes, so an unchanged count
 * shows that a call saved nothing. The counts run on through a test: a call put in the middle
 * shifts the numbers expected after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "AnchorGateTestSupport.h"
#include "TarnuCore/ObjectStore/R2Error.h"
#include "support/InMemoryObjectStore.h"
#include "support/LogCapture.h"

namespace tarnu {
namespace {

using namespace test;

// alice owns; bob is an admin; key version 2 at 3-4; carol joins at 5; key
// version 3 at 6-7; dan joins at 8 and leaves at 9.
TeamLogBuilder nineEntries() {
    // The builder makes alice's genesis entry 1 by itself, so bob is entry 2. A key change takes
    // two entries, the pending one and then the key. The tests below use these positions as plain
    // numbers, such as prefix(7) or a head at 9, so an entry added here moves them all.
    TeamLogBuilder t(alice);
    t.add(alice, bob, TeamRole::admin);
    changeTeamKey(t, alice, 2);
    t.add(alice, carol, TeamRole::member);
    changeTeamKey(t, alice, 3);
    t.add(alice, dan, TeamRole::admin);
    t.remove(alice, "dan");
    return t;
}

class AnchorGateTest : public GateTest {};

// The gate starts with an empty anchor, so the log's head is taken on first sight. A log that was
// only read leaves the team unchecked and names no version as sealable.
TEST_F(AnchorGateTest, AFirstReadGivesAnUncheckedAnchorAndSavesOnce) {
    const auto log = replay(nineEntries()).prefix(7);  // versions 1, 2 and 3 at head 7
    auto g = gate();
    g->verifiedTeam(log, Anchoring::read);
    auto anchor = g->team(log.workspaceId());
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->genesis, log.entries().front().hash());
    EXPECT_EQ(anchor->head, AnchorHead(headAt(log, 7)));
    EXPECT_FALSE(anchor->checked);
    EXPECT_FALSE(anchor->sealable);
    // Nothing was anchored before, so each version counts from the head at which this gate first
    // saw it, 7, and not from the entry that brought it: version 2 was complete at 4 but still
    // gets 7.
    EXPECT_EQ(anchor->basis, (Anchor::Basis{{"1", 7}, {"2", 7}, {"3", 7}}));
    EXPECT_EQ(keychain->writes, 1);
    auto saved = keychainRecord();
    // Opening the sealed bytes shows that the whole record went out: the counter rose from 0 to 1,
    // and the gate's device id took the place of the empty one in the record it was given.
    EXPECT_EQ(saved.anchor, g->anchor());
    EXPECT_EQ(saved.anchor.counter, 1);
    EXPECT_EQ(saved.deviceId, gateDevice);
    EXPECT_TRUE(saved.sameKeys(identity));
    EXPECT_EQ(g->anchoredTeam(log.workspaceId()), headAt(log, 7));

    // The same head again, or an older one, changes and saves nothing.
    g->verifiedTeam(log, Anchoring::read);
    g->verifiedTeam(log.prefix(4), Anchoring::read);
    // An empty log has no head to anchor. Even `created`, which otherwise marks a team as checked,
    // changes nothing here.
    g->verifiedTeam(TeamLog(log.workspaceId()), Anchoring::created);
    EXPECT_EQ(keychain->writes, 1);
    EXPECT_EQ(g->anchoredTeam(log.workspaceId()), headAt(log, 7));
    EXPECT_FALSE(g->anchoredTeam("0123456789abcdef0123456789abcdef"));
}

// Every row starts from an empty anchor and ends in a pending key change; the rows differ in how
// the log was obtained and in whose change is pending.
TEST_F(AnchorGateTest, HowTheLogWasObtained) {
    auto t = nineEntries();
    // Entry 10 announces version 4 without its key entry. The last complete version in this log is
    // therefore 3, the `sealable` value of the created and joined rows.
    t.keyPending(bob, 4, replay(t).states().back().memberIds(), 0x31);
    const auto othersPending = replay(t);
    t.key(bob, 4, 0x31);
    // Version 4 is complete at 11, then alice, the person of this gate, announces version 5 at 12.
    t.keyPending(alice, 5, replay(t).states().back().memberIds(), 0x32);
    const auto minePending = replay(t);
    // A reference into minePending, and the rows hold pointers to both logs, so the logs have to
    // outlive the table.
    const auto& mine = std::get<KeyPendingOp>(minePending.entries().back().content.op.payload);
    struct Row {
        const char* name;
        Anchoring how;
        const TeamLog* log;
        bool checked;
        std::optional<std::int64_t> sealable;
        std::optional<AnchorMade> made;
    };
    // `made` is expected in the last row alone: the log was appended to, and the pending change at
    // its end is the gate's own person's. It keeps the version, 5, and the hash from that entry.
    const Row rows[] = {
        {"created", Anchoring::created, &othersPending, true, 3, std::nullopt},
        {"joined", Anchoring::joined, &othersPending, true, 3, std::nullopt},
        {"read", Anchoring::read, &othersPending, false, std::nullopt, std::nullopt},
        {"appended after another member's change", Anchoring::appended, &othersPending, false, std::nullopt,
         std::nullopt},
        {"appended after my own change", Anchoring::appended, &minePending, false, std::nullopt,
         AnchorMade{5, mine.hash}},
    };
    for (const auto& row : rows) {
        auto g = gate();
        g->verifiedTeam(*row.log, row.how);
        auto anchor = g->team(row.log->workspaceId());
        ASSERT_TRUE(anchor) << row.name;
        EXPECT_EQ(anchor->checked, row.checked) << row.name;
        EXPECT_EQ(anchor->sealable, row.sealable) << row.name;
        EXPECT_EQ(anchor->made, row.made) << row.name;
    }
}

// A first sight gives every version the new head, while an advance gives a new version the old
// head. Moving from 5 to 9, version 3 (entries 6 and 7) gets 5, and versions already there at 5
// gain no entry.
TEST_F(AnchorGateTest, AdvancingCountsNewKeysFromTheOldHead) {
    const auto log = replay(nineEntries());
    // Anchored at 5 with a basis entry of its own for version 2 and none for 1.
    Anchor::Team held(log.entries().front().hash(), AnchorHead(headAt(log, 5)), true);
    held.basis = Anchor::Basis{{"2", 3}};
    auto g = gate(Anchor{0, {{log.workspaceId(), held}}, std::nullopt});
    g->verifiedTeam(log, Anchoring::read);
    auto anchor = g->team(log.workspaceId());
    EXPECT_EQ(anchor->head, AnchorHead(headAt(log, 9)));
    // 1 was there at 5; 2 keeps its entry; 3 first appeared after 5.
    EXPECT_EQ(anchor->basis, (Anchor::Basis{{"2", 3}, {"3", 5}}));
    // The moved head and the new basis go out together in one write.
    EXPECT_EQ(keychain->writes, 1);
}

TEST_F(AnchorGateTest, ALogOfAnotherHistoryLeavesTheAnchor) {
    auto t = nineEntries();
    const auto log = replay(t);
    const auto legacy = "0123456789abcdef0123456789abcdef";
    // Two logs with one workspace id but different owners, so their genesis entries differ.
    TeamLogBuilder upgraded(alice, legacy), otherUpgrade(bob, legacy);
    otherUpgrade.add(bob, carol, TeamRole::member);
    // The branch shares entries 1 to 4. Zoe is its entry 5, where the other log has carol, and yan
    // makes it 6 long, one more than the anchored 5: being longer must not let it win.
    auto branch = t.branch(4);
    branch.add(alice, logPerson("zoe", 0x09), TeamRole::member);
    branch.add(alice, logPerson("yan", 0x0a), TeamRole::member);

    test::LogCapture logs;
    auto g = gate();
    g->verifiedTeam(log.prefix(5), Anchoring::read);
    g->verifiedTeam(replay(upgraded), Anchoring::read);
    const auto before = g->anchor();
    // Another genesis under the same id, and the same genesis with another
    // entry at the anchored seq: the anchor stays, whatever the log claims.
    g->verifiedTeam(replay(otherUpgrade), Anchoring::joined);
    g->verifiedTeam(replay(branch), Anchoring::created);
    EXPECT_EQ(g->anchor(), before);
    // One write for the first sight of each of the two teams; the two refused logs add none.
    EXPECT_EQ(keychain->writes, 2);
    const auto lines = logs.lines();
    // Only lines with the gate's tag and this wording count, so other captured output doesn't
    // disturb the number.
    auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("[anchors]") == 0 && line.find("its anchor stays") != std::string::npos;
    });
    EXPECT_EQ(refusals, 2);
    // A shorter log of the same history keeps the head but may still check it.
    g->verifiedTeam(log.prefix(3), Anchoring::joined);
    EXPECT_EQ(g->anchoredTeam(log.workspaceId()), headAt(log, 5));
    // `joined` marks the team as checked although prefix(3) ends before the anchored head.
    EXPECT_TRUE(g->team(log.workspaceId())->checked);
    // The history the anchor follows advances as before.
    g->verifiedTeam(log, Anchoring::read);
    EXPECT_EQ(g->anchoredTeam(log.workspaceId()), headAt(log, 9));
}

TEST_F(AnchorGateTest, DriveAnchors) {
    auto t = nineEntries();
    DriveLogBuilder d(t);
    d.genesis(alice, {{"alice", DriveRole::editor}, {"carol", DriveRole::editor}});
    const auto drive = replay(t, d);
    DriveLogBuilder second(t, "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e");
    second.genesis(alice, {{"alice", DriveRole::editor}});
    const auto team = replay(t);
    const auto& id = team.workspaceId();
    // The default access id in capitals. Lookups have to find the drive in either spelling.
    const auto upper = std::string("3F2A9C4E-8B1D-4F6A-9E2C-5D7B8A1C0E4F");

    auto g = gate();
    // A drive's anchor is kept inside its team's, so without the team there is nowhere to put it,
    // however the log was obtained.
    g->verifiedDrive(drive, Anchoring::created);  // no team anchor: nothing
    EXPECT_FALSE(g->anchoredDrive(id, DriveLogBuilder::defaultAccess));
    EXPECT_EQ(keychain->writes, 0);

    g->verifiedTeam(team, Anchoring::read);
    g->verifiedDrive(drive, Anchoring::read);
    EXPECT_EQ(g->anchoredDrive(id, upper), drive.head());
    EXPECT_FALSE(g->sealable(id, upper));  // an unchecked team's drive read from the service
    auto held = g->team(id)->drives.at(DriveLogBuilder::defaultAccess);
    EXPECT_EQ(held.genesis, drive.entries().front().hash());
    EXPECT_EQ(held.basis, (Anchor::Basis{{"1", 1}}));
    // The same log at the same head still has an effect: `created` makes version 1 sealable where
    // `read` had not.
    g->verifiedDrive(drive, Anchoring::created);
    EXPECT_EQ(g->sealable(id, upper), 1);

    // Once the team is checked, a drive that is merely read becomes sealable at once, as the
    // second drive shows.
    g->checkedTeamCode(id);
    g->verifiedDrive(replay(t, second, "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e"),
                     Anchoring::read);  // under a checked team
    EXPECT_EQ(g->sealable(id, "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e"), 1);
    // The second drive was anchored last but is listed first, so the order is not that of
    // anchoring.
    EXPECT_EQ(g->anchoredDrives(id),
              (std::vector<std::string>{"0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e", DriveLogBuilder::defaultAccess}));
    EXPECT_TRUE(g->anchoredDrives("ffffffffffffffffffffffffffffffff").empty());

    // Another drive log under the same access id leaves the anchor.
    DriveLogBuilder other(t);
    // Bob's genesis differs from the anchored one under the same access id, and `created` doesn't
    // override that.
    other.genesis(bob, {{"bob", DriveRole::editor}});
    const int writes = keychain->writes;
    g->verifiedDrive(replay(t, other), Anchoring::created);
    EXPECT_EQ(g->anchoredDrive(id, DriveLogBuilder::defaultAccess), drive.head());
    EXPECT_EQ(keychain->writes, writes);
}

TEST_F(AnchorGateTest, ChecksTrustAndLegacyNotesSaveOnlyWhatChanges) {
    const auto log = replay(nineEntries());
    const auto& id = log.workspaceId();
    auto g = gate();
    g->checkedTeamCode(id);
    g->setTrustService(id, true);
    g->checkedHistory(id, std::nullopt, headAt(log, 2));
    EXPECT_EQ(keychain->writes, 0);  // no anchor: nothing recorded

    g->verifiedTeam(log, Anchoring::read);
    g->checkedTeamCode(id);
    g->checkedTeamCode(id);
    // One write for the first sight and one for the first check; the repeated check adds none.
    EXPECT_EQ(keychain->writes, 2);
    now = gateNow + 5;
    g->checkedHistory(id, std::nullopt, headAt(log, 9));
    // Write 3 was the history check just above. Naming a drive without an anchor records nothing
    // and doesn't touch the team's own check.
    g->checkedHistory(id, std::string("3F2A9C4E-8B1D-4F6A-9E2C-5D7B8A1C0E4F"), headAt(log, 9));  // no such drive
    EXPECT_EQ(g->team(id)->check, (AnchorCheck{9, headAt(log, 9).hash, gateNow + 5}));
    g->setTrustService(id, true);
    g->setTrustService(id, true);
    EXPECT_TRUE(g->team(id)->trustService);
    EXPECT_TRUE(g->team(id)->checked);
    EXPECT_EQ(keychain->writes, 4);

    // Both ids are noted in one write, at the clock's present time, gateNow + 5. Noting old-a
    // again keeps that time and saves nothing.
    g->noteLegacy({"old-a", "old-b"});
    g->noteLegacy({"old-a"});
    EXPECT_EQ(keychain->writes, 5);
    now = gateNow + 60;
    // The first call for a noted id stores the time and saves it; later calls return the stored
    // time, so at gateNow + 120 the answer is still gateNow + 60.
    EXPECT_EQ(g->notYet("old-a"), gateNow + 60);
    now = gateNow + 120;
    EXPECT_EQ(g->notYet("old-a"), gateNow + 60);
    // An id that was never noted gets the present time as its answer, but nothing is recorded for
    // it.
    EXPECT_EQ(g->notYet("unknown"), gateNow + 120);
    EXPECT_EQ(keychain->writes, 6);
    EXPECT_EQ(g->legacy("old-a"), (Anchor::Legacy{gateNow + 5, gateNow + 60}));
    EXPECT_EQ(g->legacy("old-b"), (Anchor::Legacy{gateNow + 5, std::nullopt}));
    EXPECT_FALSE(g->legacy("unknown"));

    // Without a log the removal waits for the next save; with one the team is
    // anchored afresh, unchecked.
    g->replaceTeam(id, nullptr);
    EXPECT_FALSE(g->team(id));
    EXPECT_EQ(keychain->writes, 6);
    g->replaceTeam(id, &log);
    EXPECT_FALSE(g->team(id)->checked);
    EXPECT_EQ(keychain->writes, 7);
    EXPECT_EQ(keychainRecord().anchor, g->anchor());
}

// The store copy is sealed for another purpose than the keychain's and is opened with that one. A
// missing object fails the expectation without ending the test, so empty bytes stand in for it and
// no empty optional is dereferenced.
IdentityRecord storedRecord(const InMemoryObjectStore& store, const Vault& vault) {
    auto bytes = store.contents(AnchorGate::storeKey);
    EXPECT_TRUE(bytes);
    return IdentityRecord::open(bytes ? *bytes : Bytes{}, vault, IdentityRecord::storePurpose);
}

TEST_F(AnchorGateTest, SavingMergesTheStoreCopyOfTheSameKeys) {
    const auto mine = replay(nineEntries());
    const auto theirs = replay(TeamLogBuilder(bob));
    Anchor::Team theirTeam(theirs.entries().front().hash(), AnchorHead(*theirs.head()), true);
    // Counter 3 lies between the stored copies' 1 and 10, so the rows cover a stored counter on
    // either side of the gate's.
    const Anchor start{3, {}, std::nullopt};
    struct Row {
        const char* name;
        std::optional<IdentityRecord> stored;  // nothing: no object
        bool withStore = true;
        std::int64_t counter;
        int writes;
        bool united;
    };
    // A save alone turns 3 into 4. Uniting with a copy of the same keys ends one above the larger
    // counter, max(4, 1) + 1 = 5 or max(4, 10) + 1 = 11, and costs a second keychain write. A copy
    // of other keys counts for nothing: its 20 is ignored.
    const Row rows[] = {
        {"no store", std::nullopt, false, 4, 1, false},
        {"no stored copy", std::nullopt, true, 4, 1, false},
        {"a copy of other keys", IdentityRecord{fixedIdentity(0x51), "", Anchor{20, {{"t", theirTeam}}, {}}, false},
         true, 4, 1, false},
        {"a copy of the same keys with a lower counter",
         IdentityRecord{identity, "", Anchor{1, {{theirs.workspaceId(), theirTeam}}, {}}, false}, true, 5, 2, true},
        {"a copy of the same keys with a higher counter",
         IdentityRecord{identity, "", Anchor{10, {{theirs.workspaceId(), theirTeam}}, {}}, false}, true, 11, 2, true},
    };
    for (const auto& row : rows) {
        // gate() takes the fixture's keychain, so the new one has to be in place first; each row
        // then counts its writes from 0.
        keychain = std::make_shared<CountingKeychain>();
        auto store = std::make_shared<InMemoryObjectStore>();
        if (row.stored) store->putObject(AnchorGate::storeKey, row.stored->seal(*vault, IdentityRecord::storePurpose));
        auto g = gate(start, row.withStore ? store : nullptr);
        g->verifiedTeam(mine, Anchoring::created);
        EXPECT_EQ(g->anchor().counter, row.counter) << row.name;
        EXPECT_EQ(keychain->writes, row.writes) << row.name;
        EXPECT_EQ(keychainRecord().anchor, g->anchor()) << row.name;
        // The gate keeps its own teams; the store copy unites both.
        EXPECT_EQ(g->anchor().teams.size(), 1u) << row.name;
        if (!row.withStore) {
            EXPECT_FALSE(store->contents(AnchorGate::storeKey));
            continue;
        }
        auto copy = storedRecord(*store, *vault);
        EXPECT_TRUE(copy.sameKeys(identity)) << row.name;
        EXPECT_EQ(copy.deviceId, gateDevice) << row.name;
        EXPECT_EQ(copy.anchor.counter, row.counter) << row.name;
        // With a copy of other keys the object is replaced and its team is gone; with the same
        // keys both teams are in it.
        EXPECT_EQ(copy.anchor.teams.size(), row.united ? 2u : 1u) << row.name;
        EXPECT_TRUE(copy.anchor.teams.contains(mine.workspaceId())) << row.name;
    }
}

TEST_F(AnchorGateTest, FailedSavesAreLoggedAndTheNextSaveWritesAgain) {
    const auto log = replay(nineEntries());
    auto store = std::make_shared<InMemoryObjectStore>();
    auto faulty = std::make_shared<FaultyObjectStore>(store);
    // The first call on the account store fails with a 503 and later ones go through. With the
    // keychain refusing as well, the first save reaches neither place.
    faulty->failCall(1, std::make_exception_ptr(R2Error::http(503, std::string("SlowDown"), std::string("GET x"))));
    keychain->failing = true;

    test::LogCapture logs;
    auto g = gate({}, faulty);
    g->verifiedTeam(log, Anchoring::joined);  // neither store takes it; nothing is thrown
    // A failed save doesn't undo the anchor in memory.
    EXPECT_TRUE(g->team(log.workspaceId())->checked);
    EXPECT_FALSE(store->contents(AnchorGate::storeKey));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("key store: This computer's key store didn't open (-25308)"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("account store"), std::string::npos) << lines[1];

    keychain->failing = false;
    g->checkedHistory(log.workspaceId(), std::nullopt, headAt(log, 9));
    // The failed save had already used counter 1, so the first record to arrive carries 2.
    EXPECT_EQ(keychainRecord().anchor.counter, 2);
    EXPECT_EQ(storedRecord(*store, *vault).anchor, g->anchor());
    EXPECT_EQ(logs.lines().size(), 2u);
}

TEST_F(AnchorGateTest, OverlappingSavesEndAtTheLargestCounter) {
    auto store = std::make_shared<InMemoryObjectStore>();
    auto g = gate({}, store);
    std::vector<TeamLogBuilder> teams;
    // Eight owners with different keys, from 0x20 to 0x27, give eight separate teams.
    for (std::uint8_t seed = 0x20; seed < 0x28; ++seed) teams.emplace_back(logPerson("owner", seed));
    std::vector<std::thread> threads;
    // Each log is replayed on this thread and copied into its lambda; only the calls on the gate
    // overlap.
    for (const auto& t : teams) threads.emplace_back([&, log = replay(t)] { g->verifiedTeam(log, Anchoring::read); });
    for (auto& thread : threads) thread.join();
    const auto anchor = g->anchor();
    EXPECT_EQ(anchor.teams.size(), teams.size());
    // Eight saves raise the counter by at least one each, and uniting with the store copy can
    // raise it further, so only a lower bound holds.
    EXPECT_GE(anchor.counter, std::int64_t(teams.size()));
    EXPECT_EQ(keychainRecord().anchor.counter, anchor.counter);
    auto copy = storedRecord(*store, *vault);
    EXPECT_EQ(copy.anchor.teams.size(), teams.size());
    // The store copy may lag behind in its counter, but it must still hold every team.
    EXPECT_LE(copy.anchor.counter, anchor.counter);
}

}  // namespace
}  // namespace tarnu
