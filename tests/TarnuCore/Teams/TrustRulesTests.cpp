/*
 * Exercises the rules that judge a team's or drive's log by the heads other people and devices
 * report. Logs are written with the builders, turned into checked logs by the replay overloads,
 * and set against heads made by team() and drive(), which differ in whether an access is given.
 * Tables of rows then vary one circumstance at a time around a boundary, and the row's name labels
 * a failure. The people, the fixed `now` and the standard team are shared throughout, and
 * expectations refer to log entries by seq, so the order in which a builder is called is part of
 * each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>

#include "TarnuCore/Teams/TrustRules.h"
#include "TarnuCrypto/Base64.h"
#include "support/TestLogBuilder.h"

namespace tarnu {
namespace TrustRules {

// Readable failures: gtest finds these through the types' namespace.
void PrintTo(const Confirmation& confirmation, std::ostream* out) {
    // Indexed by the enum's value, so the names must stay in the order the kinds are declared; a
    // kind added there needs a name here, or the lookup runs past the array's end.
    static const char* const kinds[] = {"admin", "onlyAdmin", "owner", "historyCode", "none"};
    *out << kinds[static_cast<int>(confirmation.kind)];
    // Only kinds that name a person carry an id: dan's confirmation prints as admin(dan), the
    // owner's as plain owner.
    if (!confirmation.userId.empty()) *out << "(" << confirmation.userId << ")";
}

void PrintTo(Freshness freshness, std::ostream* out) {
    // The same dependence on declaration order as for the kinds above: a reordered enum would
    // print the wrong name without failing to compile.
    static const char* const names[] = {"fresh", "alone", "behind", "keyMismatch", "quiet"};
    *out << names[static_cast<int>(freshness)];
}

}  // namespace TrustRules

namespace {

using namespace TrustRules;
using test::DriveLogBuilder;
using test::LogPersonKeys;
using test::TeamLogBuilder;
using Source = HeardHead::Source;
using Kind = Confirmation::Kind;
using Heard = std::vector<HeardHead>;

// The second argument is a byte that differs from person to person, frank's 0x07 further down
// included; a new person needs an unused one to stay distinct.
const LogPersonKeys alice = test::logPerson("alice", 0x01);  // owner throughout
const LogPersonKeys bob = test::logPerson("bob", 0x02);
const LogPersonKeys carol = test::logPerson("carol", 0x03);
const LogPersonKeys dan = test::logPerson("dan", 0x04);
const LogPersonKeys erin = test::logPerson("erin", 0x05);
const LogPersonKeys vera = test::logPerson("vera", 0x06);

// A fixed time instead of the clock keeps the boundary rows exact to the second. Thirty days past
// the builder's start leaves room for heads heard over a week ago that are still later than the
// log's entries.
constexpr std::int64_t now = TeamLogBuilder::start + 30 * day;
// Must differ from DriveLogBuilder::defaultAccess: rows use it for heads of a drive other than the
// one being judged.
const std::string otherAccess = "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e";

// alice owns, bob and dan are admins, carol and vera members; erin was a
// member (added at 5, removed at 7).
TeamLogBuilder standardTeam() {
    // The genesis takes seq 1, so the adds are 2 to 6 and erin's removal is 7, the end of the log.
    // Tests continue from there (a following key change is 8 and 9), so another entry here would
    // shift the seqs they spell out.
    TeamLogBuilder t(alice);
    t.add(alice, bob, TeamRole::admin);
    t.add(alice, carol, TeamRole::member);
    t.add(alice, dan, TeamRole::admin);
    t.add(alice, erin, TeamRole::member);
    t.add(alice, vera, TeamRole::member);
    t.remove(alice, "erin");
    return t;
}

TeamLog replay(const TeamLogBuilder& t) {
    // Goes through the real check, so a test whose builder calls make an invalid log fails here
    // and not in some puzzling later expectation. The failure is dereferenced in the message
    // alone, which gtest evaluates only when the expectation fails.
    auto log = TeamLog::check(t.objects(), t.workspaceId());
    EXPECT_FALSE(log.failure().has_value()) << log.failure()->seq << " " << log.failure()->error.what();
    return log;
}

DriveLog replay(const TeamLogBuilder& t, const DriveLogBuilder& d) {
    // The drive log is checked against the team log as it stands in `t` at this call, so team
    // changes the drive depends on have to be made before replaying.
    auto log = DriveLog::check(d.objects(), replay(t), DriveLogBuilder::defaultAccess);
    EXPECT_FALSE(log.failure().has_value()) << log.failure()->seq << " " << log.failure()->error.what();
    return log;
}

// A key change to `version` by `by`, for every current member.
void changeTeamKey(TeamLogBuilder& t, const LogPersonKeys& by, std::int64_t version) {
    // Adds two entries, the pending one and then the key itself, both by the same person, so the
    // seq moves on by two and the key's seq is the second. The recipients come from a replay made
    // before either entry is added.
    t.keyPending(by, version, replay(t).states().back().memberIds());
    t.key(by, version);
}

void changeDriveKey(const TeamLogBuilder& t, DriveLogBuilder& d, const LogPersonKeys& by, std::int64_t version) {
    auto team = replay(t);
    // Who gets the key depends on both logs: the drive's latest state is asked for its members in
    // view of the team's latest state.
    d.keyPending(by, version, replay(t, d).states().back().members(team.states().back()));
    d.key(by, version);
}

// The hash is dereferenced unchecked, so `seq` must be one the log has: 1 up to its last entry.
LogHead headAt(const TeamLog& log, std::int64_t seq) { return {seq, *log.hash(seq)}; }
LogHead headAt(const DriveLog& log, std::int64_t seq) { return {seq, *log.hash(seq)}; }
// A hash of the usual length that is meant to match no entry. What it amounts to depends on the
// seq: within the log it contradicts the entry there, past the end it can't be compared and merely
// shows a longer log.
LogHead wrongHead(std::int64_t seq) { return {seq, Bytes(32, 0xee)}; }

// The access left as nullopt is what makes this a head of the team log. The device matters only in
// tests of one's own heads, so other callers take the default.
HeardHead team(const LogPersonKeys& who, LogHead head, std::int64_t at, Source source = Source::heads,
               std::string device = "device-of-someone") {
    return HeardHead(who.userId, std::move(device), std::nullopt, head, at, source);
}

// Sets an access, which ties the head to one drive; the same seq and hash from team() would speak
// of the team log instead.
HeardHead drive(const LogPersonKeys& who, LogHead head, std::int64_t at,
                std::string access = DriveLogBuilder::defaultAccess) {
    return HeardHead(who.userId, "device-of-someone", std::move(access), head, at, Source::heads);
}

// A head is judged by seq first and hash second. Inside the log the hash decides between onBranch
// and fork, past the end it is ahead whatever its hash, and below seq 1 it is a fork, since no
// entry can stand there.
TEST(TrustRules, RelationOfAHeadToTheLog) {
    const auto log = replay(standardTeam());
    const TeamLog empty("0123456789abcdef0123456789abcdef");
    // The two ends of the seq's range are tried because a rule that added to or subtracted from
    // the seq before comparing could overflow there.
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    constexpr auto bottom = std::numeric_limits<std::int64_t>::min();
    struct Row {
        const char* name;
        // A reference, so the logs must be declared before the table and outlive it; it lets the
        // rows choose between the standard log and the empty one without copying.
        const TeamLog& log;
        LogHead head;
        Relation expected;
    };
    const Row rows[] = {
        {"seq 0, the genesis' hash", log, {0, *log.hash(1)}, Relation::fork},
        {"seq 0 against an empty log", empty, {0, Bytes(32, 1)}, Relation::fork},
        {"the lowest seq", log, {bottom, Bytes(32, 1)}, Relation::fork},
        {"an entry of the log", log, headAt(log, 3), Relation::onBranch},
        {"the last entry", log, headAt(log, 7), Relation::onBranch},
        {"another hash at a seq the log has", log, wrongHead(3), Relation::fork},
        {"one beyond the end, any hash", log, wrongHead(8), Relation::ahead},
        {"seq 1 against an empty log", empty, wrongHead(1), Relation::ahead},
        {"the highest seq", log, wrongHead(top), Relation::ahead},
    };
    // The sender and the time are filler here: the expected relation varies with the head and the
    // log alone.
    for (const auto& row : rows) EXPECT_EQ(relation(team(bob, row.head, now), row.log), row.expected) << row.name;

    auto t = standardTeam();
    // Two entries, the genesis and bob's add, so seq 2 is the last the drive has and seq 3 is
    // already ahead.
    DriveLogBuilder d(t);
    d.genesis(alice, {{"alice", DriveRole::editor}});
    d.add(alice, "bob", DriveRole::editor);
    auto driveLog = replay(t, d);
    EXPECT_EQ(relation(drive(bob, headAt(driveLog, 2), now), driveLog), Relation::onBranch);
    // Seq 2 exists in both logs, but this hash is the team log's, so against the drive log it
    // counts as a contradiction and not as a match.
    EXPECT_EQ(relation(drive(bob, headAt(log, 2), now), driveLog), Relation::fork);
    EXPECT_EQ(relation(drive(bob, wrongHead(3), now), driveLog), Relation::ahead);
    EXPECT_EQ(relation(drive(bob, {0, *driveLog.hash(1)}, now), driveLog), Relation::fork);
}

TEST(TrustRules, ConflictsCountCurrentMembersOfThisLogOnly) {
    auto t = standardTeam();
    DriveLogBuilder d(t);
    d.genesis(alice, {{"alice", DriveRole::editor}, {"carol", DriveRole::editor}, {"vera", DriveRole::viewer}});
    // Done after the drive's genesis so that vera stays in the drive's list. Her drive head below
    // would otherwise be left out for not being listed, and the team membership check would go
    // untested.
    t.remove(alice, "vera");  // 8: still listed on the drive, no longer in the team
    const auto log = replay(t);
    const auto driveLog = replay(t, d);

    // The expectations pick heads out by index, 0 and 1 for the team, 6 and 5 for the drive, so a
    // head inserted in the middle would shift them.
    const std::vector<HeardHead> heard = {
        team(bob, wrongHead(2), now),     // fork
        team(carol, wrongHead(40), now),  // ahead
        team(dan, headAt(log, 8), now),   // on the branch
        team(erin, wrongHead(2), now),    // former member
        drive(bob, wrongHead(1), now),    // a drive head
        drive(carol, wrongHead(9), now),  // ahead on the drive
        drive(alice, wrongHead(1), now),  // fork on the drive
        drive(dan, wrongHead(1), now),    // a team member not on the drive
        drive(vera, wrongHead(9), now),   // on the drive, no longer a member
        drive(carol, wrongHead(1), now, otherAccess),
        drive(carol, headAt(driveLog, 1), now),  // on the drive's branch
    };
    auto teamConflicts = conflicts(log, heard);
    EXPECT_EQ(teamConflicts.forks, (std::vector<HeardHead>{heard[0]}));
    EXPECT_EQ(teamConflicts.ahead, (std::vector<HeardHead>{heard[1]}));
    // Needs the team's latest state besides the drive log: the drive alone still lists vera, and
    // only the team shows that she has left. Of the seven drive heads, carol's at 9 and alice's at
    // 1 remain.
    auto driveConflicts = conflicts(driveLog, log.states().back(), heard);
    EXPECT_EQ(driveConflicts.forks, (std::vector<HeardHead>{heard[6]}));
    EXPECT_EQ(driveConflicts.ahead, (std::vector<HeardHead>{heard[5]}));

    // With nothing heard there is nothing to conflict. A log without entries reports none either,
    // even though the heads in `heard` all lie beyond its end, because it has no members whose
    // heads could count.
    EXPECT_TRUE(conflicts(log, {}).none());
    EXPECT_TRUE(conflicts(TeamLog(t.workspaceId()), heard).none());
    EXPECT_FALSE(teamConflicts.none());
}

// The rows fix an order of precedence: behind beats a key mismatch, and a key mismatch beats being
// alone. A warning looks back a week, a confirmation one day, and both limits are inclusive.
TEST(TrustRules, Freshness) {
    const auto log = replay(standardTeam());
    // The genesis alone, so alice is the sole member and there is nobody to hear from; this is
    // what separates alone from quiet.
    const auto solo = replay(TeamLogBuilder(alice));
    const TeamLog empty("0123456789abcdef0123456789abcdef");
    const auto last = headAt(log, 7);
    const std::string here = "device-here";
    // Taking a day or a week off this value would overflow a signed integer. The row that uses it,
    // with bob heard at that same moment, still expects fresh.
    constexpr auto bottom = std::numeric_limits<std::int64_t>::min();
    struct Row {
        const char* name;
        std::vector<HeardHead> heard;
        Freshness expected;
        // The key version the service reports. Nullopt means it is unknown and proves nothing,
        // while 0 means the service has no key, which contradicts the log's version 1 and gives a
        // mismatch.
        std::optional<std::int64_t> serviceKey = std::nullopt;
        // A comparison of history made in person or otherwise by code: its seq, its hash and when
        // it was made. It has to match the log's hash at its seq, but an earlier seq such as 2
        // will do.
        std::optional<AnchorCheck> check = std::nullopt;
        // The optional fields are filled by position, so a row that sets a later one has to write
        // out nullopt or nullptr for those before it.
        const TeamLog* of = nullptr;  // the standard log unless given
        std::int64_t at = now;
    };
    // For another member's matching head the source makes no difference. One's own head counts
    // only when it came through Source::heads from a device that is named and isn't this one;
    // otherwise a client could take its own echo for confirmation.
    const Row rows[] = {
        {"a log without states", {}, Freshness::behind, std::nullopt, std::nullopt, &empty},
        {"nothing heard, others in the team", {}, Freshness::quiet},
        {"nothing heard, alone in the team", {}, Freshness::alone, std::nullopt, std::nullopt, &solo},
        {"ahead, heard exactly a week ago", {team(bob, wrongHead(9), now - week)}, Freshness::behind},
        {"ahead, heard a week and a second ago", {team(bob, wrongHead(9), now - week - 1)}, Freshness::quiet},
        {"a fork at seq 0", {team(bob, {0, *log.hash(1)}, now)}, Freshness::behind},
        {"another hash", {team(bob, wrongHead(4), now)}, Freshness::behind},
        {"ahead, from a former member", {team(erin, wrongHead(9), now)}, Freshness::quiet},
        {"ahead, a drive head", {drive(bob, wrongHead(9), now)}, Freshness::quiet},
        {"behind wins over a key mismatch", {team(bob, wrongHead(9), now)}, Freshness::behind, 2},
        {"the service's key version is the log's", {}, Freshness::quiet, 1},
        {"the service reports a newer key", {}, Freshness::keyMismatch, 2},
        {"the service reports no key", {}, Freshness::keyMismatch, 0},
        {"a key mismatch wins over being alone", {}, Freshness::keyMismatch, 2, std::nullopt, &solo},
        {"another member, exactly a day ago", {team(bob, last, now - day)}, Freshness::fresh},
        {"another member, a day and a second ago", {team(bob, last, now - day - 1)}, Freshness::quiet},
        {"another member, an earlier head", {team(carol, headAt(log, 2), now)}, Freshness::fresh},
        {"another member through a comment", {team(bob, last, now, Source::comment)}, Freshness::fresh},
        {"my other device through the service",
         {team(alice, last, now, Source::heads, "device-there")},
         Freshness::fresh},
        {"this device", {team(alice, last, now, Source::heads, here)}, Freshness::quiet},
        {"my head without a device", {team(alice, last, now, Source::heads, "")}, Freshness::quiet},
        {"my other device through a comment",
         {team(alice, last, now, Source::comment, "device-there")},
         Freshness::quiet},
        {"my other device through activity",
         {team(alice, last, now, Source::activity, "device-there")},
         Freshness::quiet},
        {"a former member's matching head", {team(erin, last, now)}, Freshness::quiet},
        {"a check exactly a day ago", {}, Freshness::fresh, std::nullopt, AnchorCheck{7, last.hash, now - day}},
        {"a check a day and a second ago",
         {},
         Freshness::quiet,
         std::nullopt,
         AnchorCheck{7, last.hash, now - day - 1}},
        {"a check of another history", {}, Freshness::quiet, std::nullopt, AnchorCheck{7, Bytes(32, 9), now}},
        {"a check of an earlier head", {}, Freshness::fresh, std::nullopt, AnchorCheck{2, *log.hash(2), now}},
        {"now at the bottom of the range",
         {team(bob, last, bottom)},
         Freshness::fresh,
         std::nullopt,
         std::nullopt,
         nullptr,
         bottom},
    };
    for (const auto& row : rows) {
        const TeamLog& of = row.of ? *row.of : log;
        // Judged as alice on "device-here", which is why her heads are the ones whose device and
        // source matter.
        EXPECT_EQ(freshness(of, row.heard, "alice", here, row.serviceKey, row.check, row.at), row.expected) << row.name;
    }
    EXPECT_TRUE(mayGrant(Freshness::fresh));
    EXPECT_TRUE(mayGrant(Freshness::alone));
    // Granting is refused on quiet too, where nothing is known to be wrong: having no recent
    // confirmation is enough to hold back.
    for (auto other : {Freshness::behind, Freshness::keyMismatch, Freshness::quiet}) EXPECT_FALSE(mayGrant(other));
}

TEST(TrustRules, WhoIntroducedAKeyVersion) {
    auto t = standardTeam();
    // Pending entry and key come from different people here, so both must be named as introducers.
    // The helper can't be used for this, as it makes both entries with one person.
    t.keyPending(dan, 2, replay(t).states().back().memberIds());  // 8
    t.key(bob, 2);                                                // 9
    changeTeamKey(t, bob, 3);                                     // 10, 11
    const auto log = replay(t);
    // Version 1 has no entry of its own and is credited to the genesis. For the others the seq is
    // that of the key and not of the pending entry: 9 for version 2, 11 for version 3, where bob
    // made both and is named once.
    EXPECT_EQ(intro(1, log), (KeyIntro{1, 1, {"alice"}}));
    EXPECT_EQ(intro(2, log), (KeyIntro{2, 9, {"bob", "dan"}}));
    EXPECT_EQ(intro(3, log), (KeyIntro{3, 11, {"bob"}}));
    EXPECT_EQ(intro(4, log), std::nullopt);

    DriveLogBuilder d(t);
    d.genesis(alice, {{"alice", DriveRole::editor}, {"carol", DriveRole::editor}});
    // Drive keys follow the same pattern on the drive's own seqs: pending at 2, key at 3, with
    // alice and carol both named.
    d.keyPending(alice, 2, {"alice", "carol"});
    d.key(carol, 2);
    const auto driveLog = replay(t, d);
    EXPECT_EQ(intro(1, driveLog), (KeyIntro{1, 1, {"alice"}}));
    EXPECT_EQ(intro(2, driveLog), (KeyIntro{2, 3, {"alice", "carol"}}));
    EXPECT_EQ(intro(3, driveLog), std::nullopt);
}

// Being eligible takes unbroken standing as admin from the basis to the end of the log, so being
// one at both ends is not enough. The owner is not among the eligible.
TEST(TrustRules, EligibleAdminsAndDemotions) {
    auto t = standardTeam();
    changeTeamKey(t, bob, 2);                // 8, 9
    t.role(alice, "dan", TeamRole::member);  // 10
    t.role(alice, "dan", TeamRole::admin);   // 11
    t.role(alice, "carol", TeamRole::viewer);
    t.remove(alice, "bob");  // 13
    const auto log = replay(t);
    // The log has 13 entries, so 0 and 14 lie just outside it on either side. A basis outside the
    // log yields nobody and no error.
    EXPECT_EQ(eligibleAdmins(log, 0, {}), UserIds{});
    EXPECT_EQ(eligibleAdmins(log, 14, {}), UserIds{});
    // dan lost standing after 9, though an admin again now; bob is gone.
    EXPECT_EQ(eligibleAdmins(log, 9, {}), UserIds{});
    // From 11 on, dan has stayed an admin, while bob, an admin at 11, was removed at 13. The next
    // line shows the last argument at work: the people in it are left out.
    EXPECT_EQ(eligibleAdmins(log, 11, {}), UserIds{"dan"});
    EXPECT_EQ(eligibleAdmins(log, 11, {"dan"}), UserIds{});
    EXPECT_EQ(eligibleAdmins(TeamLog(t.workspaceId()), 1, {}), UserIds{});

    // Seqs count from 1 and the vector from 0, hence the subtraction.
    const auto at = [&](std::int64_t seq) { return log.entries()[seq - 1].content.at; };
    // An admin's loss of the role at 10 and an admin's removal at 13 both count. The promotion at
    // 11 and carol's step from member to viewer at 12 don't.
    EXPECT_EQ(demotions(log), (std::vector<Demotion>{{10, at(10)}, {13, at(13)}}));
    // A member's removal is none.
    EXPECT_TRUE(demotions(replay(standardTeam())).empty());
}

// For the only-admin rule: alice owns, bob is the only admin left after dan
// was made a member at 5 (time start + 4), and bob changes the key (6, 7).
struct LoneAdmin {
    TeamLog log;
    // Zero when nobody was demoted; the tests read it only for the log with a demotion.
    std::int64_t demotedAt;
};

LoneAdmin loneAdmin(bool withDemotion) {
    TeamLogBuilder t(alice);
    t.add(alice, bob, TeamRole::admin);
    t.add(alice, carol, TeamRole::member);
    // Without a demotion dan is a plain member from the start, and the log is one entry shorter:
    // the key change falls on 5 and 6 instead of 6 and 7.
    t.add(alice, dan, withDemotion ? TeamRole::admin : TeamRole::member);
    if (withDemotion) t.role(alice, "dan", TeamRole::member);
    changeTeamKey(t, bob, 2);
    auto log = replay(t);
    // Index 4 is seq 5, dan's change of role.
    return {log, withDemotion ? log.entries()[4].content.at : 0};
}

// frank joins through bob's link (seq 3) at seq 4, dated before its expiry:
// a head short of the join seen at or after the expiry shows he joined late.
TEST(TrustRules, ALinkJoinSeenWrittenAfterItsInviteExpiredIsLate) {
    const LogPersonKeys frank = test::logPerson("frank", 0x07);
    const auto secret = test::joinSecret(0x5a);
    TeamLogBuilder t(alice);
    t.add(alice, bob, TeamRole::admin);
    // Taken from the builder's clock before the invite is written, with a margin that puts the
    // invite and the join well ahead of the expiry. The join's own date therefore looks in time,
    // and only heads seen later can show otherwise.
    const std::int64_t expires = t.now + 1000;
    t.invite(bob, "i1", TeamRole::member, LogInviteKind::link, expires, &secret);
    t.join(frank, "i1", secret);
    const auto log = replay(t);
    // Seq 3 is the last head without the join. Anyone still on it at the expiry or after hadn't
    // received the join at 4 by then.
    const auto invited = headAt(log, 3);
    struct Row {
        const char* name;
        Heard heard;
        std::optional<AnchorCheck> check;
        bool late;
    };
    // To count as evidence a head must be on this team log's branch, lie before seq 4 and be seen
    // at or after the expiry. An earlier head such as 2 serves as well as 3, and a compared
    // history code serves as well as a heard head.
    const Row rows[] = {
        {"nothing heard", {}, std::nullopt, false},
        {"the invite's head, a second before the expiry", {team(bob, invited, expires - 1)}, std::nullopt, false},
        {"the invite's head, at the expiry", {team(bob, invited, expires)}, std::nullopt, true},
        {"an earlier head, after the expiry", {team(carol, headAt(log, 2), expires + 50)}, std::nullopt, true},
        {"the join's own head, after the expiry", {team(bob, headAt(log, 4), expires + 50)}, std::nullopt, false},
        {"another history's head", {team(bob, wrongHead(3), expires + 50)}, std::nullopt, false},
        {"a drive's head", {drive(bob, invited, expires + 50)}, std::nullopt, false},
        {"a history code compared after the expiry", {}, AnchorCheck{3, invited.hash, expires + 50}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(lateJoiners(log, row.heard, row.check), row.late ? UserIds{"frank"} : UserIds{});
        // The joiner's own computer judges the same log before its join.
        EXPECT_EQ(lastSeenWithout(log, 4, row.heard, row.check) >= expires, row.late);
    }

    // Removed, he is no joiner to hold back; added again by an admin, the
    // admin vouches for him.
    const Heard seen{team(bob, invited, expires + 50)};
    // Works on a copy and keeps adding to it, so the second check below sees the join, the removal
    // and the new add in one log. The late join at 4 is still in it, yet must no longer count
    // against him.
    auto removed = t;
    removed.remove(bob, "frank");
    EXPECT_TRUE(lateJoiners(replay(removed), seen, std::nullopt).empty());
    changeTeamKey(removed, alice, 2);
    removed.add(alice, frank, TeamRole::member);
    EXPECT_TRUE(lateJoiners(replay(removed), seen, std::nullopt).empty());
}

// A key is confirmed by someone whose head matches this log at or past the key's seq. The owner
// ranks above an eligible admin, and an admin above a history code; a key's maker doesn't count
// while another admin could confirm it.
TEST(TrustRules, ConfirmingATeamKey) {
    auto t = standardTeam();
    changeTeamKey(t, bob, 2);  // 8, 9: bob made it, dan could confirm it
    const auto log = replay(t);
    const auto key = headAt(log, 9);
    struct Row {
        const char* name;
        std::vector<HeardHead> heard;
        Confirmation expected;
        std::optional<AnchorCheck> check = std::nullopt;
        std::int64_t version = 2;
        // The seq from which admins must have kept their standing. At 9 that gives bob and dan,
        // less bob as the maker; at 0, outside the log, dan no longer counts either.
        std::int64_t basis = 9;
    };
    // How long ago a head was heard or a code compared doesn't matter, as the rows with time 0
    // show; the seq does: a head at 8 is one short of the key at 9. For version 1 the key's seq is
    // 1, so the owner's head at the genesis suffices.
    const Row rows[] = {
        {"the owner at the key", {team(alice, key, now)}, {Kind::owner, {}}},
        {"the owner, heard long ago", {team(alice, key, 0)}, {Kind::owner, {}}},
        {"the owner before the key", {team(alice, headAt(log, 8), now)}, {}},
        {"the owner's drive head", {drive(alice, key, now)}, {}},
        {"the owner's head of another history", {team(alice, wrongHead(9), now)}, {}},
        {"an eligible admin", {team(bob, key, now), team(dan, key, now, Source::comment)}, {Kind::admin, "dan"}},
        {"the owner wins over an admin heard first", {team(dan, key, now), team(alice, key, now)}, {Kind::owner, {}}},
        {"its maker alone while another admin could confirm", {team(bob, key, now)}, {}},
        {"a member", {team(carol, key, now)}, {}},
        {"a former member", {team(erin, key, now)}, {}},
        {"a history code at the key, however old", {}, {Kind::historyCode, {}}, AnchorCheck{9, key.hash, 0}},
        {"a history code before the key", {}, {}, AnchorCheck{8, *log.hash(8), now}},
        {"a history code of another history", {}, {}, AnchorCheck{9, Bytes(32, 3), now}},
        {"an admin wins over the history code",
         {team(dan, key, now)},
         {Kind::admin, "dan"},
         AnchorCheck{9, key.hash, now}},
        {"a version no entry introduced", {team(alice, key, now)}, {}, std::nullopt, 3},
        {"the genesis key, by the owner", {team(alice, headAt(log, 1), now)}, {Kind::owner, {}}, std::nullopt, 1},
        {"a basis outside the log", {team(dan, key, now)}, {}, std::nullopt, 2, 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(confirmTeamKey(row.version, log, row.basis, row.heard, row.check, now), row.expected) << row.name;
    EXPECT_EQ(confirmTeamKey(1, TeamLog(t.workspaceId()), 1, {}, std::nullopt, now), Confirmation{});
}

// When the key's maker is the only eligible admin, nobody else could confirm it, so that admin's
// own head counts, but only if the owner hasn't been heard from lately. Exactly a week ago is
// still lately; one second more is not.
TEST(TrustRules, TheOnlyAdminConfirmsAfterAWeekWithoutTheOwner) {
    const auto quiet = loneAdmin(false);
    const auto key = headAt(quiet.log, 6);
    const auto byBob = team(bob, key, now);
    // A kind of its own, so that a key vouched for by its own maker stays distinguishable from one
    // confirmed by a second admin.
    const Confirmation onlyBob{Kind::onlyAdmin, "bob"};
    EXPECT_EQ(confirmTeamKey(2, quiet.log, 6, Heard{byBob}, std::nullopt, now), onlyBob);
    EXPECT_EQ(confirmTeamKey(2, quiet.log, 6, Heard{byBob, team(alice, headAt(quiet.log, 3), now - week - 1)},
                             std::nullopt, now),
              onlyBob);
    EXPECT_EQ(
        confirmTeamKey(2, quiet.log, 6, Heard{byBob, team(alice, headAt(quiet.log, 3), now - week)}, std::nullopt, now),
        Confirmation{});
    // Any report of the owner counts as hearing from them.
    EXPECT_EQ(confirmTeamKey(2, quiet.log, 6, Heard{byBob, drive(alice, wrongHead(1), now - 60)}, std::nullopt, now),
              Confirmation{});
    // The exception belongs to the admin: a member's head doesn't trigger it, and neither does
    // bob's own when the basis lies outside the log.
    EXPECT_EQ(confirmTeamKey(2, quiet.log, 6, Heard{team(carol, key, now)}, std::nullopt, now), Confirmation{});
    EXPECT_EQ(confirmTeamKey(2, quiet.log, 0, Heard{byBob}, std::nullopt, now), Confirmation{});

    // With an admin demoted at 5: an owner heard after the demotion, by time
    // or by a team head at or past it, was there to object.
    const auto demoted = loneAdmin(true);
    const auto demotedKey = headAt(demoted.log, 7);
    const auto byBobAgain = team(bob, demotedKey, now);
    // One second before the demotion and almost thirty days before `now`, so the week's rule can't
    // decide these rows and only the demotion can.
    const std::int64_t before = demoted.demotedAt - 1;
    struct Row {
        const char* name;
        HeardHead owner;
        Confirmation expected;
    };
    // By seq, a team head at 5 counts even though its hash isn't this log's. A drive head at 9
    // doesn't, since a drive numbers its entries separately and its seq says nothing about the
    // team log.
    const Row rows[] = {
        {"a team head before the demotion", team(alice, headAt(demoted.log, 3), before), {Kind::onlyAdmin, "bob"}},
        {"a team head at the demotion's seq", team(alice, wrongHead(5), before), {}},
        {"a drive head past the demotion's seq", drive(alice, wrongHead(9), before), {Kind::onlyAdmin, "bob"}},
        {"heard after the demotion, more than a week ago",
         team(alice, headAt(demoted.log, 3), demoted.demotedAt + 1),
         {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(confirmTeamKey(2, demoted.log, 7, Heard{byBobAgain, row.owner}, std::nullopt, now), row.expected)
            << row.name;
    // With no report of the owner at all there is nothing to show a chance to object, so bob's
    // head is enough.
    EXPECT_EQ(confirmTeamKey(2, demoted.log, 7, Heard{byBobAgain}, std::nullopt, now),
              (Confirmation{Kind::onlyAdmin, "bob"}));
}

// alice owns, bob and dan are team admins, carol a member. The drive: alice
// and carol edit, bob views; carol changes its key (drive seq 2, 3).
struct KeyedDrive {
    TeamLog team;
    DriveLog drive;
};

KeyedDrive keyedDrive() {
    auto t = standardTeam();
    DriveLogBuilder d(t);
    d.genesis(alice, {{"alice", DriveRole::editor}, {"bob", DriveRole::viewer}, {"carol", DriveRole::editor}});
    // carol is a plain member of the team, which makes bob, a team admin though only a viewer
    // here, the person besides the owner who can confirm her key.
    changeDriveKey(t, d, carol, 2);
    return {replay(t), replay(t, d)};
}

TEST(TrustRules, ConfirmingADriveKey) {
    const auto [teamLog, driveLog] = keyedDrive();
    // Refers into teamLog, which has to stay alive as long as this is used.
    const auto& teamNow = teamLog.states().back();
    const auto key = headAt(driveLog, 3);
    struct Row {
        const char* name;
        std::vector<HeardHead> heard;
        Confirmation expected;
        std::optional<AnchorCheck> check = std::nullopt;
        std::int64_t version = 2;
        std::int64_t basis = 3;
    };
    // Only heads of this very drive count, so even the owner's team head doesn't. An admin needs
    // both the team role and a place on the drive: bob qualifies as a viewer, dan is an admin but
    // not on it. With three entries, bases 0 and 4 are both outside, and then not even the owner
    // confirms.
    const Row rows[] = {
        {"the owner at the key", {drive(alice, key, now)}, {Kind::owner, {}}},
        {"the owner's team head", {team(alice, headAt(teamLog, 3), now)}, {}},
        {"a team admin on the drive", {drive(bob, key, 0)}, {Kind::admin, "bob"}},
        {"that admin on another drive", {drive(bob, key, now, otherAccess)}, {}},
        {"that admin before the key", {drive(bob, headAt(driveLog, 2), now)}, {}},
        {"a team admin not on the drive", {drive(dan, key, now)}, {}},
        {"the key's maker", {drive(carol, key, now)}, {}},
        {"a history code at the key", {}, {Kind::historyCode, {}}, AnchorCheck{3, key.hash, 0}},
        {"a history code before the key", {}, {}, AnchorCheck{2, *driveLog.hash(2), now}},
        {"a history code of another history", {}, {}, AnchorCheck{3, Bytes(32, 4), now}},
        {"a version no entry introduced", {drive(alice, key, now)}, {}, std::nullopt, 3},
        {"a basis outside the drive log", {drive(alice, key, now)}, {}, std::nullopt, 2, 0},
        {"a basis beyond the drive log", {drive(alice, key, now)}, {}, std::nullopt, 2, 4},
    };
    for (const auto& row : rows)
        EXPECT_EQ(confirmDriveKey(row.version, driveLog, teamNow, row.basis, row.heard, row.check, now), row.expected)
            << row.name;
}

TEST(TrustRules, ADriveWithoutAdminsIsConfirmedByItsEditors) {
    // No team admin on the drive: its editors but the owner make the pool.
    // vera, promoted after the key, was no admin behind the basis.
    TeamLogBuilder t(alice);
    t.add(alice, carol, TeamRole::member);
    t.add(alice, vera, TeamRole::member);
    t.add(alice, bob, TeamRole::member);
    DriveLogBuilder d(t);
    d.genesis(alice, {{"alice", DriveRole::editor},
                      {"bob", DriveRole::viewer},
                      {"carol", DriveRole::editor},
                      {"vera", DriveRole::editor}});
    // Made before vera's promotion below, so at the key's seq she was an editor and no admin.
    changeDriveKey(t, d, carol, 2);
    const auto driveLog = replay(t, d);
    const auto key = headAt(driveLog, 3);
    // A copy, because the log it is taken from is a temporary that is gone after this statement.
    const auto before = replay(t).states().back();
    // The owner is in the pool as well; bob, who may only view, is not.
    EXPECT_EQ(drivePool(driveLog.states().back(), before), (UserIds{"alice", "carol", "vera"}));
    // bob's head comes first but is passed over, and carol made the key, so vera's is the one that
    // counts. The kind is admin although she has no such role: it covers whoever the pool lets
    // confirm.
    EXPECT_EQ(
        confirmDriveKey(2, driveLog, before, 3, Heard{drive(bob, key, now), drive(vera, key, now)}, std::nullopt, now),
        (Confirmation{Kind::admin, "vera"}));

    // One team admin on the drive is enough to turn the pool from editors to admins, so carol
    // drops out. The driveLog replayed earlier is unchanged; only the team state passed in
    // differs.
    t.role(alice, "vera", TeamRole::admin);
    const auto after = replay(t).states().back();
    EXPECT_EQ(drivePool(driveLog.states().back(), after), (UserIds{"alice", "vera"}));
    // The same head that confirmed the key a moment ago no longer does, as she is now judged as an
    // admin and wasn't one at the basis.
    EXPECT_EQ(confirmDriveKey(2, driveLog, after, 3, Heard{drive(vera, key, now)}, std::nullopt, now), Confirmation{});
}

// Writing pauses for someone on the drive while a changed key has no recent confirmation from
// another person in the pool or from a history check. Unlike confirming a key, this depends on
// age.
TEST(TrustRules, PausingWritesToADrive) {
    const auto [teamLog, driveLog] = keyedDrive();
    const auto& teamNow = teamLog.states().back();
    const auto key = headAt(driveLog, 3);
    // The oldest moment that still counts: a head at it keeps the drive open, one a second older
    // doesn't.
    const auto window = now - pauseWindow;
    struct Row {
        const char* name;
        std::vector<HeardHead> heard;
        bool paused;
        std::optional<AnchorCheck> check = std::nullopt;
        // The person about to write. carol made the key, so her own head can't release her; the
        // owner is never paused, even with nothing heard.
        std::string me = "carol";
    };
    const Row rows[] = {
        {"nobody confirmed the new key", {}, true},
        {"the owner writes", {}, false, std::nullopt, "alice"},
        {"an admin, exactly three days ago", {drive(bob, key, window)}, false},
        {"an admin, three days and a second ago", {drive(bob, key, window - 1)}, true},
        {"an admin before the key", {drive(bob, headAt(driveLog, 2), now)}, true},
        {"an admin on another drive", {drive(bob, key, now, otherAccess)}, true},
        {"an admin of another history", {drive(bob, wrongHead(3), now)}, true},
        {"the owner", {drive(alice, key, now)}, false},
        {"a team admin not on the drive", {drive(dan, key, now)}, true},
        {"my own head", {drive(carol, key, now)}, true},
        {"a recent check at the key", {}, false, AnchorCheck{3, key.hash, window}},
        {"a recent check before the key", {}, true, AnchorCheck{2, *driveLog.hash(2), now}},
        {"a recent check of another history", {}, true, AnchorCheck{3, Bytes(32, 5), now}},
        {"an old check at the key", {}, true, AnchorCheck{3, key.hash, window - 1}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(drivePaused(driveLog, teamNow, row.me, row.heard, row.check, now), row.paused) << row.name;

    auto t = standardTeam();
    DriveLogBuilder stillOne(t);
    stillOne.genesis(alice, {{"alice", DriveRole::editor}, {"carol", DriveRole::editor}});
    // Only the genesis key exists, so no key change is waiting for confirmation and silence
    // doesn't matter.
    EXPECT_FALSE(drivePaused(replay(t, stillOne), teamNow, "carol", {}, std::nullopt, now));

    DriveLogBuilder alone(t);
    alone.genesis(bob, {{"bob", DriveRole::editor}});
    changeDriveKey(t, alone, bob, 2);
    // bob is alone on the drive, so waiting for someone else would pause it for good. The next
    // check does the same for a drive log without entries.
    EXPECT_FALSE(drivePaused(replay(t, alone), teamNow, "bob", {}, std::nullopt, now));
    EXPECT_FALSE(
        drivePaused(DriveLog(teamLog, DriveLogBuilder::defaultAccess), teamNow, "carol", {}, std::nullopt, now));
}

TEST(TrustRules, WithoutAPoolBesideMeTheOthersOnTheDriveCount) {
    // bob made the drive and left it; carol edits, vera views: the pool is
    // carol alone, so vera's head is the one that counts for carol.
    auto t = standardTeam();
    DriveLogBuilder d(t);
    d.genesis(bob, {{"bob", DriveRole::editor}, {"carol", DriveRole::editor}, {"vera", DriveRole::viewer}});
    d.remove(bob, "bob");
    changeDriveKey(t, d, carol, 2);
    const auto driveLog = replay(t, d);
    const auto teamNow = replay(t).states().back();
    // bob's removal takes seq 2, which moves the key change to 3 and 4.
    const auto key = headAt(driveLog, 4);
    // alice owns the team but was never put on this drive, so she isn't in its pool either.
    EXPECT_EQ(drivePool(driveLog.states().back(), teamNow), UserIds{"carol"});
    EXPECT_FALSE(drivePaused(driveLog, teamNow, "carol", Heard{drive(vera, key, now)}, std::nullopt, now));
    // bob is still a team admin and his head is at the key, but he is no longer on the drive, so
    // he doesn't stand in for the missing pool.
    EXPECT_TRUE(drivePaused(driveLog, teamNow, "carol", Heard{drive(bob, key, now)}, std::nullopt, now));
}

TEST(TrustRules, HeardHeadJSON) {
    const HeardHead teamHead("bob", "device-b", std::nullopt, {7, Bytes(32, 0x11)}, 1'700'000'123, Source::activity);
    // Parentheses on purpose: with braces the JSON library can build an array holding the value
    // instead of the value itself.
    auto written = nlohmann::json(teamHead);
    // A team head leaves the field out altogether instead of writing null, though null is accepted
    // when reading, as the end of this test shows.
    EXPECT_FALSE(written.contains("access"));
    EXPECT_EQ(written["hash"], base64Encode(Bytes(32, 0x11)));
    EXPECT_EQ(written["source"], "activity");
    EXPECT_EQ(written.get<HeardHead>(), teamHead);
    auto driveHead = teamHead;
    driveHead.access = DriveLogBuilder::defaultAccess;
    EXPECT_EQ(nlohmann::json(driveHead).get<HeardHead>(), driveHead);
    // The two differ only in their access, so the hash has to take it in.
    EXPECT_NE(std::hash<HeardHead>()(teamHead), std::hash<HeardHead>()(driveHead));

    struct Row {
        const char* name;
        std::function<void(nlohmann::json&)> change;
    };
    // Each change breaks one thing in an otherwise valid object, so a refusal can have no other
    // cause. The seq of 2^63 is one more than a signed 64-bit integer holds; it must be refused
    // and not wrap to a negative number.
    const Row refused[] = {
        {"no user", [](auto& j) { j.erase("userId"); }},
        {"no device", [](auto& j) { j.erase("device"); }},
        {"no seq", [](auto& j) { j.erase("seq"); }},
        {"no hash", [](auto& j) { j.erase("hash"); }},
        {"no time", [](auto& j) { j.erase("at"); }},
        {"no source", [](auto& j) { j.erase("source"); }},
        {"an unknown source", [](auto& j) { j["source"] = "rumour"; }},
        {"a fraction", [](auto& j) { j["seq"] = 7.5; }},
        {"a seq beyond 64 bits", [](auto& j) { j["seq"] = std::uint64_t(1) << 63; }},
        {"a time as text", [](auto& j) { j["at"] = "1700000123"; }},
        {"a hash that is not base64", [](auto& j) { j["hash"] = "not base64!"; }},
        {"an access that is not text", [](auto& j) { j["access"] = 5; }},
    };
    for (const auto& row : refused) {
        // A fresh copy for each row, or the breakages would pile up and later rows would pass for
        // the wrong reason.
        auto json = written;
        row.change(json);
        // Bad base64 has to surface as the JSON library's exception like the other errors, so that
        // a caller can catch one type for all malformed input.
        EXPECT_THROW(json.get<HeardHead>(), nlohmann::json::exception) << row.name;
    }
    auto nullAccess = written;
    // An explicit null reads the same as a missing access: both give a team head.
    nullAccess["access"] = nullptr;
    EXPECT_EQ(nullAccess.get<HeardHead>(), teamHead);
}

}  // namespace
}  // namespace tarnu
