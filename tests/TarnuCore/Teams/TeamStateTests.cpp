/*
 * Replays signed team logs and checks which entry is refused, with which code, and what state the
 * accepted ones leave. The log tests write entries with a TeamLogBuilder, copy it to try a variant
 * without disturbing the main line, and pass its objects through TeamLog::check by way of
 * lastRefusal or last. Entries are numbered from 1, the genesis being seq 1, and the expected seq
 * numbers follow from the order of the builder calls. Further tests call the fork, migration and
 * time rules directly, and compare the key order and the shared map with a reference.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "TarnuCore/Teams/ForkRules.h"
#include "TarnuCore/Teams/MigrationRules.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "support/TestLogBuilder.h"

namespace tarnu {
namespace {

using Code = LogError::Case;
using test::LogPersonKeys;
using test::TeamLogBuilder;

const LogPersonKeys alice = test::logPerson("alice", 0x01);
const LogPersonKeys bob = test::logPerson("bob", 0x02);
const LogPersonKeys carol = test::logPerson("carol", 0x03);
const LogPersonKeys dave = test::logPerson("dave", 0x04);
const std::string legacyId = "fedcba9876543210fedcba9876543210";

// The code of appending the builder's last object to a log of the others,
// or nothing when it passes.
std::optional<Code> lastRefusal(const TeamLogBuilder& b, LosingBranch branch = {}) {
    auto log = TeamLog::check(b.objects(), b.workspaceId(), branch);
    if (!log.failure()) return std::nullopt;
    // The failure has to lie on the last object. An earlier one would mean that the setup itself
    // was refused, and the code returned would belong to a different entry.
    EXPECT_EQ(log.failure()->seq, static_cast<std::int64_t>(b.objects().size()));
    return log.failure()->error.code();
}

TeamState last(const TeamLogBuilder& b) {
    auto log = TeamLog::check(b.objects(), b.workspaceId());
    // The streamed text is evaluated only when the assertion fails, so the absent failure is not
    // dereferenced on the good path.
    EXPECT_FALSE(log.failure()) << rawValue(log.failure()->error.code());
    return *log.state();
}

TEST(TeamState, InviteJoinAndEmailAddExpireAtTheirOwnSecond) {
    auto secret = test::joinSecret(0x5a);
    struct Row {
        std::string name;
        std::int64_t offset;  // the entry's time minus the invite's expiry
        std::optional<Code> expected;
    };
    // The expiry is exclusive: with an expiry of now + 100, an entry at now + 99 passes and one at
    // now + 100 is refused. The three kinds of entry get a log of their own because lastRefusal
    // judges only the last object.
    for (const auto& row :
         std::vector<Row>{{"one second before", -1, std::nullopt}, {"at the expiry", 0, Code::inviteExpired}}) {
        SCOPED_TRACE(row.name);
        TeamLogBuilder invite(alice);
        auto expires = invite.now + 100;
        invite.invite(alice, "i1", TeamRole::member, LogInviteKind::link, expires, &secret,
                      {.at = expires + row.offset});
        EXPECT_EQ(lastRefusal(invite), row.expected);

        TeamLogBuilder join(alice);
        join.invite(alice, "i1", TeamRole::admin, LogInviteKind::link, expires, &secret);
        join.join(bob, "i1", secret, {.at = expires + row.offset});
        EXPECT_EQ(lastRefusal(join), row.expected);
        if (!row.expected) {
            auto state = last(join);
            // The role comes from the invite, not from bob, and the spent invite moves from
            // invites to usedInvites.
            EXPECT_EQ(state.role("bob"), TeamRole::admin);
            EXPECT_FALSE(state.invites.contains("i1"));
            EXPECT_TRUE(state.usedInvites.contains("i1"));
        }

        TeamLogBuilder add(alice);
        add.invite(alice, "i2", TeamRole::viewer, LogInviteKind::email, expires);
        add.add(alice, bob, TeamRole::viewer, "i2", {.at = expires + row.offset});
        EXPECT_EQ(lastRefusal(add), row.expected);
    }
}

TEST(TeamState, DemotionKeepsAdmissionsShutUntilAKeyChangeWithExactlyTheMembers) {
    TeamLogBuilder b(alice);
    b.add(alice, bob, TeamRole::admin);
    b.add(alice, carol, TeamRole::member);
    // The genesis is 1 and the two additions are 2 and 3, which makes this entry 4, the number
    // that lost records for bob.
    b.role(alice, "bob", TeamRole::member);  // seq 4
    auto demoted = last(b);
    EXPECT_TRUE(demoted.rotationDue);
    EXPECT_EQ(*demoted.lost.find("bob"), std::vector<std::int64_t>{4});

    // Work on a copy: a refused entry left in b would make the later checks on b fail.
    auto refused = b;
    refused.add(alice, dave, TeamRole::member);
    EXPECT_EQ(lastRefusal(refused), Code::rotationDue);

    b.keyPending(alice, 2, {"alice", "bob", "carol"});
    auto early = b;
    // The time is counted from the open announcement, which is b's last entry. At 86399 seconds it
    // still blocks another one; at 86400, a full day, it may be replaced.
    early.keyPending(alice, 2, {"alice", "bob", "carol"}, 0x17, {.at = last(b).at + 86399});
    EXPECT_EQ(lastRefusal(early), Code::pendingOpen);
    auto replaced = b;
    replaced.keyPending(alice, 2, {"alice", "bob", "carol"}, 0x17, {.at = last(b).at + 86400});
    EXPECT_EQ(lastRefusal(replaced), std::nullopt);
    EXPECT_EQ(last(replaced).pending->key.pendingId, Bytes(16, 0x17));
    auto wrongId = b;
    // Completion has to name the announcement that is open. The id made of 0x17 bytes was only
    // announced in the copy above, so b knows nothing of it.
    wrongId.key(alice, 2, 0x17);
    EXPECT_EQ(lastRefusal(wrongId), Code::noPending);
    // Announcing a key change is not enough to reopen admissions; rotationDue stays set until the
    // key entry completes it.
    auto stillDue = last(b);
    EXPECT_TRUE(stillDue.rotationDue);

    b.key(alice, 2);
    auto keyed = last(b);
    EXPECT_FALSE(keyed.rotationDue);
    EXPECT_FALSE(keyed.pending);
    EXPECT_EQ(*keyed.k.find(2), Bytes(32, 2));
    b.add(alice, dave, TeamRole::member);
    EXPECT_EQ(lastRefusal(b), std::nullopt);

    // A removal between announcement and completion drops the change.
    b.keyPending(alice, 3, {"alice", "bob", "carol", "dave"});
    b.remove(alice, "dave");
    b.key(alice, 3);
    EXPECT_EQ(lastRefusal(b), Code::noPending);
}

TEST(TeamState, PendingChangeNearTheTopOfTimeNeitherOverflowsNorOpens) {
    EXPECT_TRUE(atLeastOneDayAfter(86400, 0));
    EXPECT_FALSE(atLeastOneDayAfter(86399, 0));
    // The gap here is 86399 seconds, one short of a day, at the very top of the range.
    EXPECT_FALSE(atLeastOneDayAfter(INT64_MAX, INT64_MAX - 86399));
    // Plain subtraction of these two would overflow a signed 64-bit integer, which is undefined
    // behaviour in C++. The comparison has to give its answer without it.
    EXPECT_TRUE(atLeastOneDayAfter(INT64_MAX, INT64_MIN));
    EXPECT_FALSE(atLeastOneDayAfter(INT64_MIN, INT64_MAX));
}

TEST(TeamState, IdentityIsCheckedWithTheOldKeyAndTheNextEntryWithTheNew) {
    // The id stays "bob" and only the keys differ, so the signature checks below depend on which
    // key the log holds at that entry.
    auto bob2 = bob.rekeyed(0x22);
    TeamLogBuilder b(alice);
    b.add(alice, bob, TeamRole::admin);
    // The new key cannot vouch for itself: the entry that introduces it must be signed with the
    // key already in the log.
    b.identity(bob, bob2, {.signer = &bob2});
    EXPECT_EQ(lastRefusal(b), Code::badSignature);

    TeamLogBuilder good(alice);
    good.add(alice, bob, TeamRole::admin);
    good.identity(bob, bob2);
    auto state = last(good);
    EXPECT_EQ(state.members.find("bob")->ed25519, bob2.signing.publicKey());
    // Changing an identity makes a rotation due, just as a demotion does. The removal below passes
    // all the same, so rotationDue does not block removals.
    EXPECT_TRUE(state.rotationDue);
    auto old = good;
    old.remove(bob, "bob");
    EXPECT_EQ(lastRefusal(old), Code::badSignature);
    good.remove(bob2, "bob");
    EXPECT_EQ(lastRefusal(good), std::nullopt);
}

TEST(TeamState, OwnershipHandOverRefusalsAndSuccess) {
    // alice owns, bob is an admin, carol a member.
    auto base = [] {
        TeamLogBuilder b(alice);
        b.add(alice, bob, TeamRole::admin);
        b.add(alice, carol, TeamRole::member);
        return b;
    };
    struct Row {
        std::string name;
        // Changes a fresh base log in place. The last entry it appends is the one judged, so any
        // preparation, such as a key announcement, must itself be valid.
        std::function<void(TeamLogBuilder&)> make;
        std::optional<Code> expected;
    };
    std::vector<Row> table = {
        {"to a member", [](auto& b) { b.owner(alice, carol, b.now + 100); }, Code::badRole},
        {"to a non-member", [](auto& b) { b.owner(alice, dave, b.now + 100); }, Code::notMember},
        {"while a key change is pending",
         [](auto& b) {
             b.keyPending(alice, 2, {"alice", "bob", "carol"});
             b.owner(alice, bob, b.now + 100);
         },
         Code::pendingOpen},
        {"while rotation is due",
         [](auto& b) {
             b.remove(alice, "carol");
             b.owner(alice, bob, b.now + 100);
         },
         Code::rotationDue},
        {"at the acceptance's expiry", [](auto& b) { b.owner(alice, bob, b.now); }, Code::acceptExpired},
        {"a second before it", [](auto& b) { b.owner(alice, bob, b.now + 1); }, std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto b = base();
        row.make(b);
        EXPECT_EQ(lastRefusal(b), row.expected);
    }

    auto b = base();
    b.owner(alice, bob, b.now + 100);  // seq 4
    auto state = last(b);
    EXPECT_EQ(state.owner, "bob");
    EXPECT_EQ(state.role("bob"), TeamRole::owner);
    EXPECT_EQ(state.role("alice"), TeamRole::admin);
    // Stepping down from owner to admin counts as a loss of standing, although alice keeps a
    // managing role. The resolve rules read such records.
    EXPECT_EQ(*state.lost.find("alice"), std::vector<std::int64_t>{4});
    b.remove(bob, "alice");
    EXPECT_EQ(lastRefusal(b), std::nullopt);
}

TEST(TeamState, ConfirmingAnUpgradedTeamClearsItsProvisionalAdmins) {
    // bob wrote the genesis; dave becomes an admin after the confirmed point.
    TeamLogBuilder b(alice, legacyId, &bob);
    b.add(alice, carol, TeamRole::member);
    auto genesis = TeamLog::check(b.objects(), b.workspaceId());
    // state(1) is the state just after the genesis, while state() without a number is the latest
    // one.
    EXPECT_TRUE(genesis.state(1)->migrated);
    EXPECT_EQ(genesis.state(1)->role("bob"), TeamRole::admin);
    EXPECT_TRUE(genesis.state(1)->provisional.contains("bob"));
    // Take the head and the member list before dave is added. Confirmation covers exactly this
    // point, and dave must lie beyond it.
    auto upTo = b.head();
    auto members = [&] {
        std::vector<TeamOp::ConfirmedMember> list;
        auto upToState = *genesis.state();
        for (const auto& [id, m] : upToState.members) list.push_back({id, m.role, m.ed25519});
        return list;
    }();
    // Until the team is confirmed, a newly added admin is provisional too, not just the one from
    // the genesis.
    b.add(alice, dave, TeamRole::admin);
    EXPECT_TRUE(last(b).provisional.contains("dave"));
    auto early = b;
    early.owner(alice, bob, early.now + 100);
    EXPECT_EQ(lastRefusal(early), Code::unconfirmed);

    b.confirm(alice, upTo, members);
    auto state = last(b);
    EXPECT_TRUE(state.confirmed);
    EXPECT_FALSE(state.provisional.contains("bob"));
    EXPECT_TRUE(state.provisional.contains("dave"));

    auto toDave = b;
    toDave.owner(alice, dave, toDave.now + 100);
    // dave holds the admin role, but he is still provisional, and ownership can't pass to a
    // provisional admin. For bob, cleared by the confirmation, the same entry is accepted below.
    EXPECT_EQ(lastRefusal(toDave), Code::badRole);
    b.owner(alice, bob, b.now + 100);
    EXPECT_EQ(lastRefusal(b), std::nullopt);
}

TEST(TeamState, ResolveThresholdsAndTheResolvingOwner) {
    // alice owns, bob and carol are admins at the fork point (seq 3), dave joins at 4.
    TeamLogBuilder twoAdmins(alice);
    twoAdmins.add(alice, bob, TeamRole::admin);
    twoAdmins.add(alice, carol, TeamRole::admin);
    // The branch shares entries 1 to 3, so both sides go on to write a seq 4 of their own.
    auto losing = twoAdmins.branch(3);
    losing.remove(alice, "carol");  // the losing side's seq 4
    twoAdmins.add(alice, dave, TeamRole::member);

    auto both = twoAdmins;
    both.resolve(bob, losing.head(), {&bob, &carol});
    EXPECT_EQ(lastRefusal(both), std::nullopt);
    EXPECT_EQ(last(both).resolved.toVector(), (std::vector<TeamState::Resolved>{{5, losing.head()}}));
    auto ownHead = twoAdmins;
    // The head named must belong to another branch; this log's own head is no fork.
    ownHead.resolve(bob, ownHead.head(), {&bob, &carol});
    EXPECT_EQ(lastRefusal(ownHead), Code::notFork);
    auto ownSeq = twoAdmins;
    // The log has four entries, so the resolve entry itself becomes seq 5, and a head claimed at
    // that same position is refused.
    ownSeq.resolve(bob, {5, Bytes(32, 9)}, {&bob, &carol});
    EXPECT_EQ(lastRefusal(ownSeq), Code::notFork);

    // With the losing branch replayed, carol lost standing there: she is no
    // longer eligible, and bob alone is one eligible admin.
    std::vector<LogObject> branch(losing.objects().begin() + 3, losing.objects().end());
    EXPECT_EQ(lastRefusal(both, branch), Code::badApproval);
    auto bobOnly = twoAdmins;
    bobOnly.resolve(bob, losing.head(), {&bob});
    // bob's approval is valid, but one admin is too few. The code is therefore threshold, where
    // carol's ineligible approval gave badApproval.
    EXPECT_EQ(lastRefusal(bobOnly, branch), Code::threshold);
    auto owner = twoAdmins;
    // The owner needs no second approval.
    owner.resolve(alice, losing.head(), {&alice});
    EXPECT_EQ(lastRefusal(owner, branch), std::nullopt);

    // The owner who handed ownership away on the losing side resolves no more.
    auto handedAway = twoAdmins.branch(3);
    handedAway.owner(alice, bob, handedAway.now + 100);
    std::vector<LogObject> away(handedAway.objects().begin() + 3, handedAway.objects().end());
    auto ownerAway = twoAdmins;
    ownerAway.resolve(alice, handedAway.head(), {&alice});
    EXPECT_EQ(lastRefusal(ownerAway, away), Code::badApproval);
    // The handover is visible only in the losing branch, so the same entry passes when that branch
    // is not supplied.
    EXPECT_EQ(lastRefusal(ownerAway), std::nullopt);

    // A branch that does not start with the losing head changes nothing.
    EXPECT_EQ(lastRefusal(owner, std::vector<LogObject>(twoAdmins.objects().begin() + 3, twoAdmins.objects().end())),
              std::nullopt);
}

TEST(TeamState, ForkRulesAndTheMigrationBlock) {
    TeamState fork;
    fork.owner = "alice";
    fork.members.set("alice", {TeamRole::owner, "", {}, {}});
    for (const auto* id : {"bob", "carol", "dave", "erin"}) fork.members.set(id, {TeamRole::admin, "", {}, {}});
    fork.members.set("frank", {TeamRole::member, "", {}, {}});
    TeamState before = fork;
    before.provisional.insert("dave");
    // The departure passed below is 4, and losses from 4 on disqualify. carol's loss at 3 does not
    // count, bob's at 5 does, and so does erin's at 4 on the losing side. dave is out as
    // provisional and frank as a plain member, which leaves carol.
    before.lost.set("carol", {3});  // before the departure: still eligible
    before.lost.set("bob", {5});
    TeamState::LostMap losingLost;
    losingLost.set("erin", {4});
    losingLost.set("alice", {2});
    auto eligible = ForkRules::eligibleResolvers(fork, before, 4, losingLost);
    EXPECT_EQ(std::vector<std::string>(eligible.begin(), eligible.end()), (std::vector<std::string>{"carol"}));
    EXPECT_EQ(ForkRules::resolvingOwner(fork, before, 4, losingLost), "alice");
    // One loss at or after the departure is enough: the 2 is still ignored, the 6 rules alice out.
    losingLost.set("alice", {2, 6});
    EXPECT_EQ(ForkRules::resolvingOwner(fork, before, 4, losingLost), std::nullopt);
    // The owner at the fork must also be the owner just before the resolve, even with no losses on
    // the losing side.
    before.owner = "bob";
    EXPECT_EQ(ForkRules::resolvingOwner(fork, before, 4, {}), std::nullopt);

    TeamLogBuilder migration(alice, legacyId);
    EXPECT_EQ(MigrationRules::addsEnd(TeamLog(legacyId)), 0);
    // Captures the builder by reference, so each call checks the log as it stands by then.
    auto ends = [&] { return MigrationRules::addsEnd(TeamLog::check(migration.objects(), legacyId)); };
    EXPECT_EQ(ends(), 1);
    migration.add(alice, bob, TeamRole::admin);
    migration.add(alice, carol, TeamRole::member);
    EXPECT_EQ(ends(), 3);
    // The first entry that is not an addition closes the block. The genesis and two additions end
    // it at 3, and the addition at seq 5 no longer extends it.
    migration.role(alice, "carol", TeamRole::viewer);
    migration.add(alice, dave, TeamRole::member);
    EXPECT_EQ(ends(), 3);
}

TEST(TeamState, MemberIdsFollowTheCanonicalKeyOrder) {
    TeamState state;
    // U+1F600 sorts before U+E000 by UTF-16 code units, after it by bytes.
    for (const auto* id : {"b", "a", "c", "\xEE\x80\x80", "\xF0\x9F\x98\x80"}) state.members.set(id, {});
    EXPECT_EQ(state.memberIds(), (std::vector<std::string>{"a", "b", "c", "\xF0\x9F\x98\x80", "\xEE\x80\x80"}));
    EXPECT_TRUE(state.hasMemberIds(state.memberIds()));
    // The comparator agrees with the canonical one, ASCII shortcut or not.
    const std::vector<std::string> texts = {"",
                                            "a",
                                            "ab",
                                            "b",
                                            "B",
                                            "~",
                                            "\x7f",
                                            "\xC3\xA9",
                                            "\xEE\x80\x80",
                                            "\xF0\x9F\x98\x80",
                                            "a\xF0\x9F\x98\x80",
                                            "a\xEE\x80\x80",
                                            "\xFF"};
    // Runs over ordered pairs, equal ones included, so both directions and the answer for equal
    // keys are compared. The lone 0xFF byte covers text that is not valid UTF-8.
    for (const auto& a : texts)
        for (const auto& b : texts) EXPECT_EQ(LogKeyLess()(a, b), JCS::keyLess(a, b)) << a << " / " << b;
    EXPECT_FALSE(state.hasMemberIds({"a", "b", "c"}));
}

TEST(TeamState, SharingContainersBehaveAsValues) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    PersistentMap<int, int> map;
    std::map<int, int> model;
    std::vector<std::pair<PersistentMap<int, int>, std::map<int, int>>> snapshots;
    for (int i = 0; i < 4000; ++i) {
        int key = static_cast<int>(random() % 300);
        if (random() % 3 == 0) {
            EXPECT_EQ(map.erase(key), model.erase(key) == 1);
        } else {
            map.set(key, i);
            model[key] = i;
        }
        // Copies are kept at steps 0, 500 and so on up to 3500. Later edits to map must not show
        // through in them, which is what the loop below checks against the model copied at the
        // same moment.
        if (i % 500 == 0) snapshots.emplace_back(map, model);
    }
    for (const auto& [copy, expected] : snapshots) {
        // Has to stop the test on a mismatch, since the loop would otherwise step the iterator
        // past the end of a shorter copy.
        ASSERT_EQ(copy.size(), expected.size());
        auto it = copy.begin();
        for (const auto& [key, value] : expected) {
            EXPECT_EQ(it->first, key);
            EXPECT_EQ(it->second, value);
            ++it;
        }
        EXPECT_TRUE(it == copy.end());
    }
    EXPECT_FALSE(snapshots.front().first == snapshots.back().first);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_TRUE((map == PersistentMap<int, int>(map)));
    ASSERT_TRUE(map.last());
    EXPECT_EQ(map.last()->first, model.rbegin()->first);
}

}  // namespace
}  // namespace tarnu
