/*
 * Checks the rules for a team log that has split into two histories: who may resolve it, how a
 * split is found and ranked, when it is shown, and what confirms a switch. Most tests grow two
 * builders from a shared prefix with branch(), replay them with TeamLog::check and pass the logs
 * or their states to ForkRules. A branch has to be taken before the kept side is written further,
 * or the two would not part where the test expects. The last tests cover the texts for changes to
 * redo and the JSON form.
 */
#include <gtest/gtest.h>

#include <limits>

#include "TarnuCore/Teams/ForkRules.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "support/TestLogBuilder.h"

namespace tarnu {
namespace {

using test::LogPersonKeys;
using test::TeamLogBuilder;
using Ids = std::set<std::string, LogKeyLess>;
using Kind = ForkFinding::Kind;
using Confirmation = TrustRules::Confirmation;

const LogPersonKeys alice = test::logPerson("alice", 0x01);
const LogPersonKeys bob = test::logPerson("bob", 0x02);
const LogPersonKeys carol = test::logPerson("carol", 0x03);
const LogPersonKeys dave = test::logPerson("dave", 0x04);
const LogPersonKeys erin = test::logPerson("erin", 0x05);

// A bad entry doesn't throw here; the log carries its failure, so tests that need a good log
// assert on failure() first.
TeamLog logOf(const TeamLogBuilder& b) { return TeamLog::check(b.objects(), b.workspaceId()); }

// Seqs start at 1 and entries at index 0. The seq must lie between 1 and the number of entries.
Bytes hashOf(const TeamLog& log, std::int64_t seq) { return log.entries()[seq - 1].hash(); }

TEST(ForkRules, NeededAndMeets) {
    // The number needed is a strict majority, count / 2 + 1: 4 gives 3 and 5 gives 3 as well. With
    // one eligible admin that would be 1, but the answer is none, so a lone admin can't resolve a
    // split by himself.
    for (auto [count, expected] : std::vector<std::pair<int, std::optional<std::int64_t>>>{
             {0, std::nullopt}, {1, std::nullopt}, {2, 2}, {3, 2}, {4, 3}, {5, 3}})
        EXPECT_EQ(ForkRules::needed(count), expected) << count;

    const std::optional<std::string> owner = "o";
    struct Case {
        Ids approvals;
        std::optional<std::string> owner;
        Ids eligible;
        bool meets;
    };
    // The owner's approval is enough alone, even with nobody else eligible. Otherwise the majority
    // counts: two of three pass, two of four don't, since four need three. A single eligible admin
    // who approves still fails, as needed(1) is empty.
    const std::vector<Case> cases = {
        {{}, std::nullopt, {"a", "b"}, false},
        {{}, owner, {}, false},
        {{"o"}, owner, {}, true},
        {{"o"}, owner, {"a", "b", "c", "d", "e"}, true},
        {{"a"}, owner, {"a"}, false},
        {{"a", "b"}, owner, {"a", "b", "c"}, true},
        {{"a", "b"}, owner, {"a", "b", "c", "d"}, false},
        {{"a", "b", "c"}, owner, {"a", "b", "c", "d"}, true},
        {{"a", "b", "c"}, owner, {"a", "b", "c", "d", "e"}, true},
        {{"o", "x"}, owner, {"a"}, false},  // an outsider spoils even the owner's approval
        {{"o"}, std::nullopt, {"a", "b"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ForkRules::meets(c.approvals, c.owner, c.eligible), c.meets)
            << c.approvals.size() << " of " << c.eligible.size();
}

// The replay accepts a resolve entry exactly when `meets` holds for its
// approvers, the eligible admins and the resolving owner.
TEST(ForkRules, TheReplayAcceptsAResolveExactlyWhenTheRuleHolds) {
    struct Case {
        std::vector<const LogPersonKeys*> admins;
        const LogPersonKeys* by;
        std::vector<const LogPersonKeys*> approvers;
    };
    const std::vector<Case> cases = {
        {{&bob}, &bob, {&bob}},
        {{&bob, &carol}, &bob, {&bob}},
        {{&bob, &carol}, &bob, {&bob, &carol}},
        {{&bob, &carol, &dave}, &bob, {&bob, &dave}},
        {{&bob}, &alice, {&alice}},
        {{&bob, &carol}, &bob, {&alice, &bob}},
    };
    for (const auto& c : cases) {
        TeamLogBuilder kept(alice);
        for (const auto* admin : c.admins) kept.add(alice, *admin, TeamRole::admin);
        // The last shared seq. With bob as the only admin it is 2, so the histories part at 3.
        const auto forkAt = kept.head().seq;
        // Both sides add erin at the same seq but with different roles, which gives the entries
        // different hashes and makes this a real split.
        auto losing = kept.branch(forkAt);
        losing.add(alice, erin, TeamRole::member);
        kept.add(alice, erin, TeamRole::viewer);
        // Replayed before the resolve entry is written, because the rule is judged on the state
        // just ahead of it. Taking it later would include the resolve in the state.
        const auto before = logOf(kept);
        kept.resolve(*c.by, losing.head(), c.approvers);
        const auto replayed = logOf(kept);

        // States are indexed like entries, so forkAt - 1 is the state after the last shared entry.
        // The empty last argument below says that nobody lost standing on the losing side, where
        // erin was merely added.
        const auto& forkPoint = before.states()[forkAt - 1];
        const auto eligible = ForkRules::eligibleResolvers(forkPoint, before.states().back(), forkAt + 1, {});
        const auto owner = ForkRules::resolvingOwner(forkPoint, before.states().back(), forkAt + 1, {});
        Ids approvers;
        for (const auto* p : c.approvers) approvers.insert(p->userId);
        const bool meets = ForkRules::meets(approvers, owner, eligible);
        // Compares the two verdicts instead of listing expected ones, so the replay and the rule
        // can't drift apart unnoticed.
        EXPECT_EQ(!replayed.failure(), meets) << c.admins.size() << " admins, " << c.approvers.size() << " approvals";
    }
}

TEST(ForkRules, ShouldShowOnceADayAndAtTheIntegerLimit) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::optional<std::int64_t> lastAt;
        std::optional<std::string> lastState;
        std::int64_t now;
        bool shown;
    };
    // A state not shown before, or different from the last one, is shown at once. The same state
    // waits a full day: 86399 seconds later it is still hidden, at 86400 it is due. Adding a day
    // to max - 10 would pass the integer limit, while max - 86400 lands exactly on it and must
    // still count as due.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 0, true},
        {100, std::nullopt, 100, true},
        {100, "other", 100, true},
        {100, "s", 100 + 86399, false},
        {100, "s", 100 + 86400, true},
        {max - 10, "s", max, false},  // a damaged time: no overflow, never due
        {max - 86400, "s", max, true},
    };
    for (const auto& c : cases) EXPECT_EQ(ForkRules::shouldShow(c.lastAt, c.lastState, "s", c.now), c.shown) << c.now;
}

TEST(ForkRules, WorstDivergenceAndServed) {
    const auto withholding = ForkFinding{Kind::withholding};
    const auto fork = ForkFinding{Kind::fork, ForkFinding::Source::attestation, 3};
    EXPECT_EQ(ForkRules::worst({}), std::nullopt);
    // The withholding comes first in the list, so picking the fork shows that the kind decides and
    // not the position.
    EXPECT_EQ(ForkRules::worst(std::vector<ForkFinding>{withholding, fork}), fork);
    EXPECT_EQ(ForkRules::worst(std::vector<ForkFinding>{withholding}), withholding);

    TeamLogBuilder b(alice);
    b.add(alice, bob, TeamRole::admin);
    // Replayed while the log has two entries, so it stays a true prefix of `mine`. Both later
    // sides add their own entry 3.
    auto prefix = logOf(b);
    auto other = b.branch(2);
    b.add(alice, carol, TeamRole::member);
    other.add(alice, dave, TeamRole::member);
    const auto mine = logOf(b), theirs = logOf(other);
    EXPECT_EQ(ForkRules::divergence(mine, mine), std::nullopt);
    // A shorter log that agrees as far as it goes has not diverged. It takes two different entries
    // at the same seq, here carol and dave at 3.
    EXPECT_EQ(ForkRules::divergence(mine, prefix), std::nullopt);
    EXPECT_EQ(ForkRules::divergence(mine, theirs), 3);

    const AnchorHead myHead(3, hashOf(mine, 3));
    // With nothing served, the gap starts at 1 and there is no other head to show. A prefix ending
    // at 2 leaves the gap at 3, and a log with another entry 3 is a fork there instead.
    EXPECT_EQ(ForkRules::served(nullptr, mine),
              (ForkFinding{Kind::withholding, ForkFinding::Source::service, 1, true, myHead}));
    EXPECT_EQ(ForkRules::served(&prefix, mine), (ForkFinding{Kind::withholding, ForkFinding::Source::service, 3, true,
                                                             myHead, AnchorHead(2, hashOf(prefix, 2))}));
    EXPECT_EQ(ForkRules::served(&theirs, mine), (ForkFinding{Kind::fork, ForkFinding::Source::service, 3, true, myHead,
                                                             AnchorHead(3, hashOf(theirs, 3))}));
}

TEST(ForkRules, AttestedLeavesMembersOfAResolvedAwayBranchOnTheOther) {
    TeamLogBuilder kept(alice);
    kept.add(alice, bob, TeamRole::member);
    auto losing = kept.branch(2);
    losing.add(alice, carol, TeamRole::member);
    kept.add(alice, dave, TeamRole::member);
    kept.resolve(alice, losing.head(), {&alice});  // seq 4, losing from 3
    const auto log = logOf(kept);
    ASSERT_FALSE(log.failure());
    const LogHead head{4, hashOf(log, 4)};

    // The hash matches no entry of the log, so each head contradicts it whatever its seq.
    auto heard = [](std::string who, std::int64_t seq) {
        return HeardHead(std::move(who), "d", std::nullopt, LogHead{seq, Bytes(32, 9)}, 0, HeardHead::Source::heads);
    };
    // The split starts at 3 and is resolved at 4. Bob's head at 3 lies in that stretch, so he is
    // taken to be on the other history and listed once despite two heads. Carol's at 4 and dave's
    // at 2 lie outside it and become fork findings. Erin's is in the second list, ahead of the
    // log, and becomes a withholding from 5, the seq after our own head.
    TrustRules::Conflicts conflicts{{heard("bob", 3), heard("bob", 3), heard("carol", 4), heard("dave", 2)},
                                    {heard("erin", 9)}};
    const auto result = ForkRules::attested(log, conflicts);
    EXPECT_EQ(result.stillOnOther, (std::vector<std::string>{"bob"}));
    ASSERT_EQ(result.findings.size(), 3u);
    EXPECT_EQ(result.findings[0], ForkFinding::make(Kind::fork, ForkFinding::Source::attestation, 4, false, head,
                                                    LogHead{4, Bytes(32, 9)}, "carol"));
    EXPECT_EQ(result.findings[1].who, "dave");
    EXPECT_EQ(result.findings[2], ForkFinding::make(Kind::withholding, ForkFinding::Source::attestation, 5, true, head,
                                                    LogHead{9, Bytes(32, 9)}, "erin"));

    // An empty log has no head of its own, so `mine` stays empty and the gap starts at 1.
    const auto empty = ForkRules::attested(TeamLog(kept.workspaceId()), {{}, {heard("erin", 1)}});
    ASSERT_EQ(empty.findings.size(), 1u);
    EXPECT_EQ(empty.findings[0].seq, 1);
    EXPECT_EQ(empty.findings[0].mine, std::nullopt);
}

// The states are put together by hand, without a replay, so each admin can be ruled out for a
// different reason. The split begins at 4: bob is lost at 5 on the kept side, dave is provisional,
// erin is lost at 4 on the other side. Alice is left out as the owner, and carol remains.
TEST(ForkRules, EligibleResolversLeaveOutTheOwnerAndAdminsWhoLostStanding) {
    TeamState fork;
    fork.owner = "alice";
    fork.members.set("alice", {TeamRole::owner, "", {}, {}});
    for (const auto* id : {"bob", "carol", "dave", "erin"}) fork.members.set(id, {TeamRole::admin, "", {}, {}});
    TeamState before = fork;
    before.provisional.insert("dave");
    before.lost.set("bob", {5});  // removed on the kept side after the split
    TeamState::LostMap losingLost;
    losingLost.set("erin", {4});  // demoted on the losing side
    EXPECT_EQ(ForkRules::eligibleResolvers(fork, before, 4, losingLost), (Ids{"carol"}));
}

TEST(ForkRules, SwitchConfirmation) {
    // alice owns; bob and carol are admins; the histories part at 4 and the
    // kept one resolves at 5.
    TeamLogBuilder kept(alice);
    kept.add(alice, bob, TeamRole::admin);
    kept.add(alice, carol, TeamRole::admin);
    auto losing = kept.branch(3);
    losing.add(alice, dave, TeamRole::member);
    kept.add(alice, erin, TeamRole::member);
    kept.resolve(bob, losing.head(), {&bob, &carol});
    // A copy that goes on with one more entry, so `kept` still ends at the resolve and the two
    // logs share their first five entries.
    auto demoted = kept;
    demoted.now += 10;
    demoted.role(alice, "carol", TeamRole::member);  // seq 6
    const auto winning = logOf(kept);
    ASSERT_FALSE(winning.failure());
    // The state after seq 3, the last one both histories share.
    const auto anchored = winning.states()[2];
    const std::int64_t now = 1'800'000'000, day = 86400;

    // Uses the true hash from the winning log, so such a head agrees with it. Passing an access id
    // turns it into a drive's head, whose seq doesn't count on the team log.
    auto at = [&](std::string who, std::int64_t seq, std::int64_t when, std::optional<std::string> access = {}) {
        return HeardHead(std::move(who), "d", std::move(access), LogHead{seq, hashOf(winning, seq)}, when,
                         HeardHead::Source::heads);
    };
    const Ids both{"bob", "carol"};
    struct Case {
        const char* name;
        std::vector<HeardHead> heard;
        Ids signers;
        Confirmation expected;
    };
    // The owner's word beats an admin's even when the admin is listed first. A signer can't
    // confirm his own resolve, so with both admins signed it takes a long silence of the owner:
    // six days are too few, seven days and a second are enough, and so is never having heard him.
    const std::vector<Case> cases = {
        {"owner confirms", {at("carol", 5, now), at("alice", 5, now)}, {"bob"}, {Confirmation::Kind::owner, {}}},
        {"an admin who did not sign", {at("carol", 5, now)}, {"bob"}, {Confirmation::Kind::admin, "carol"}},
        {"a head before the resolve", {at("carol", 4, now)}, {"bob"}, {}},
        {"a drive head", {at("carol", 5, now, "acc")}, {"bob"}, {}},
        {"all signed, owner heard 6 days ago", {at("bob", 5, now), at("alice", 2, now - 6 * day)}, both, {}},
        {"all signed, owner heard 7 days and a second ago",
         {at("bob", 5, now), at("alice", 2, now - 7 * day - 1)},
         both,
         {Confirmation::Kind::onlyAdmin, "bob"}},
        {"all signed, never heard the owner", {at("bob", 5, now)}, both, {Confirmation::Kind::onlyAdmin, "bob"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ForkRules::switchConfirmation(winning, 5, 4, c.signers, anchored, c.heard, now), c.expected)
            << c.name;

    // The seq is right but the hash differs, so the head speaks for some other history and
    // confirms nothing.
    auto other = at("bob", 5, now);
    other.hash = Bytes(32, 1);
    EXPECT_EQ(ForkRules::switchConfirmation(winning, 5, 4, {"bob"}, anchored, std::vector{other}, now), Confirmation{});

    // A demotion of an admin earlier than the owner's last head: the owner
    // may have seen it, so the admins alone do not confirm.
    const auto withDemotion = logOf(demoted);
    ASSERT_FALSE(withDemotion.failure());
    const auto bobHead =
        HeardHead("bob", "d", std::nullopt, LogHead{5, hashOf(withDemotion, 5)}, now, HeardHead::Source::heads);
    // The owner last heard a week ago, on a drive, after the demotion.
    const auto ownerHead =
        HeardHead("alice", "d", "acc", LogHead{1, Bytes(32, 1)}, now - 8 * day, HeardHead::Source::heads);
    // Carol is no longer an admin after the demotion, which leaves bob, who signed. The owner's
    // head is eight days old, more than was enough in the table above, so silence is not what
    // holds the confirmation back.
    EXPECT_EQ(
        ForkRules::switchConfirmation(withDemotion, 5, 4, {"bob"}, anchored, std::vector{bobHead, ownerHead}, now),
        Confirmation{});
}

TEST(ForkRules, RedoAndSummaries) {
    TeamLogBuilder log(alice);
    log.add(alice, bob, TeamRole::admin);
    log.role(alice, "bob", TeamRole::viewer);
    log.remove(alice, "bob");
    const auto team = logOf(log);
    ASSERT_FALSE(team.failure());

    // Seqs outside the log give an empty list: 0 comes before the first entry and 5 after the
    // last, which is 4.
    EXPECT_TRUE(ForkRules::redo(team, 0, "alice").empty());
    EXPECT_TRUE(ForkRules::redo(team, 5, "alice").empty());
    // The last argument is the reader, and the flag in each item tells whether that person wrote
    // the entry. Alice wrote them all, so it is false for bob and true for alice below. Bob's
    // address still appears in the entry that takes him out.
    EXPECT_EQ(ForkRules::redo(team, 2, "bob"),
              (std::vector<RedoItem>{{2, "alice", "add", "added bob@example.com as an admin", false},
                                     {3, "alice", "role", "made bob@example.com a viewer", false},
                                     {4, "alice", "remove", "took bob@example.com out", false}}));
    EXPECT_EQ(ForkRules::redo(team, 1, "alice").front(), (RedoItem{1, "alice", "genesis", "made the team", true}));

    struct Case {
        TeamOp::Payload op;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {TeamOp::Invite{"i", "x@y", TeamRole::member, LogInviteKind::email}, "invited x@y as a member (email)"},
        {TeamOp::Invite{"i", "x@y", TeamRole::admin, LogInviteKind::link}, "invited x@y as an admin (link)"},
        {TeamOp::Join{"i", carol.person()}, "carol@example.com joined"},
        {TeamOp::Role{"zed", TeamRole::admin}, "made zed an admin"},  // unknown to the state: the id
        {TeamOp::Remove{"bob"}, "took bob@example.com out"},
        {TeamOp::Identity{"bob"}, "bob@example.com changed their keys"},
        {KeyPendingOp{2}, "started key version 2"},
        {TeamOp::Key{12}, "made key version 12"},
        {TeamOp::Resolve{{7, {}}}, "kept a history (the other one from change 7)"},
        {TeamOp::Confirm{{3, {}}}, "confirmed the migrated history up to change 3"},
        {TeamOp::Owner{"bob"}, "made bob@example.com the owner"},
    };
    // Index 1 is the state after seq 2, where bob is on the team, so his id can be turned into an
    // address. Carol is not in that state; her address comes from the join entry itself.
    for (const auto& c : cases) EXPECT_EQ(ForkRules::summary(TeamOp{c.op}, &team.states()[1]), c.summary);
    // Without a state there is nothing to look names up in, and the id is used as it is.
    EXPECT_EQ(ForkRules::summary(TeamOp{TeamOp::Remove{"bob"}}, nullptr), "took bob out");
}

TEST(ForkRules, FindingsAndRedoItemsReadBackTheirJSON) {
    const auto finding = ForkFinding::make(Kind::fork, ForkFinding::Source::otherMac, 4, true, LogHead{4, Bytes(32, 1)},
                                           std::nullopt, "bob");
    const nlohmann::json json = finding;
    // An empty optional is left out of the JSON altogether, not written as null, and reading
    // accepts its absence.
    EXPECT_FALSE(json.contains("theirs"));
    EXPECT_EQ(json.at("source"), "otherMac");
    EXPECT_EQ(json.get<ForkFinding>(), finding);
    EXPECT_EQ(nlohmann::json(ForkFinding{}).get<ForkFinding>(), ForkFinding{});
    auto unknown = json;
    // An unknown kind has to throw, not fall back to a default that would pass for a real finding.
    unknown["kind"] = "split";
    EXPECT_THROW(unknown.get<ForkFinding>(), nlohmann::json::exception);
    auto missing = json;
    // Unlike the optional heads, this field is required when reading.
    missing.erase("exact");
    EXPECT_THROW(missing.get<ForkFinding>(), nlohmann::json::exception);

    const RedoItem item{3, "a", "add", "added x", true};
    EXPECT_EQ(nlohmann::json(item).get<RedoItem>(), item);
}

}  // namespace
}  // namespace tarnu
