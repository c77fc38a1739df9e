/*
 * Checks, inside one process and against the fake service, what a computer makes of a team's
 * history when the service, a member or another computer shows a different one. The log read from
 * the service is verified and kept as a local copy; later the copy is replayed up to the anchored
 * head and stands in for entries that are cut, withheld or swapped. The view built from it carries
 * the finding and names who is still on another branch. The tests change what is served or rewrite
 * the copy directly, then ask the service object again. The last ones cover team keys and history
 * lines.
 */
#include <gtest/gtest.h>

#include "TarnuCore/TeamService/ForkStore.h"
#include "TarnuCrypto/Base64.h"
#include "TeamContextFixture.h"

namespace tarnu {
namespace {

using namespace test;
using Kind = ForkFinding::Kind;
using Source = ForkFinding::Source;

// Tests call makeFive first and then bend one side: served() gives the fake's list, kept() and
// writeKept() reach the copy on disk. Both sides hold entry and signature pairs, so they compare
// directly.
class SplitDetection : public TeamContextTest {
  public:
    // A team of five entries, the second adding a colleague; its copy kept
    // by reading it once.
    void makeFive() {
        makeTeam();
        serveKeys(1, {wrap(1, teamKey)});
        append(next(TeamOp::Add{colleague.person(), TeamRole::member, std::nullopt}));
        for (const char* id : {"i3", "i4", "i5"}) append(next(invite(id)));
        // This read is what writes the local copy, so it has to come after the last append; read
        // earlier, the copy would hold fewer than five entries.
        ASSERT_TRUE(teams()->teamLog(team));
    }
    static TeamOp::Invite invite(const std::string& id) {
        return {id, id + "@example.com", TeamRole::member, LogInviteKind::email, std::nullopt, 4'000'000'000};
    }
    std::optional<std::vector<LogObject>> kept() { return teams()->forkStore().localLog(team.id); }
    // Goes round keepLocalLog, which takes only a checked TeamLog, so that a copy with a bad
    // signature or entry can be put on disk. The JSON shape and the file name must stay those
    // localLog reads.
    void writeKept(const std::vector<LogObject>& objects) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& o : objects) list.push_back({{"entry", o.entry}, {"sig", o.sig}});
        const std::string text = list.dump();
        teams()->forkStore().write(Bytes(text.begin(), text.end()), *forkStoreFileName("log-", team.id, ".json"));
    }
    // Returns a copy made under the fake's lock, so tests can alter the list without changing what
    // is served.
    std::vector<LogObject> served() {
        std::lock_guard lock(fake.model.mutex);
        return fake.model.teamLogs[team.id];
    }
    // Another entry signed by the user after the first `n` served ones.
    LogObject otherAfter(std::size_t n) {
        const auto all = served();
        // Only the first n entries are replayed, so the new entry follows entry n and takes seq n
        // + 1: otherAfter(3) gives a second, validly signed seq 4. n may not exceed the number
        // served.
        const TeamLog prefix = TeamLog::check(std::vector<LogObject>(all.begin(), all.begin() + n), team.id);
        return TarnuTeamService::signEntry(teams()->nextTeamEntry(TeamOp{invite("other")}, prefix, me), identity);
    }
    static std::string sigOf(std::uint8_t fill) { return base64Encode(Bytes(64, fill)); }

    const LogPersonKeys colleague = logPerson("user-2", 0x22);
};

TEST_F(SplitDetection, TheKeptCopyFollowsEntriesNotSignatures) {
    makeFive();
    auto copy = kept();
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, served());

    // Same count and last entry: a signature alone does not rewrite it.
    copy->back().sig = sigOf(1);
    // The changed signature is a marker: if keepLocalLog wrote the file again, the served
    // signature would come back and the marker would be gone.
    writeKept(*copy);
    teams()->keepLocalLog(log());
    EXPECT_EQ(kept()->back().sig, sigOf(1));
    // A log with nothing verified leaves it alone.
    teams()->keepLocalLog(TeamLog(team.id));
    EXPECT_EQ(kept()->back().sig, sigOf(1));
    // It grows with the history; the same count with another last entry too.
    append(next(invite("i6")));
    teams()->keepLocalLog(log());
    EXPECT_EQ(*kept(), served());
    auto swapped = served();
    // Entries 1 to 5 stay and another seq 6 replaces the last, so both logs count six and only the
    // last entry tells them apart.
    swapped.back() = otherAfter(5);
    teams()->keepLocalLog(TeamLog::check(swapped, team.id));
    EXPECT_EQ(*kept(), swapped);
}

TEST_F(SplitDetection, AKeptCopyCountsOnlyWhenAllOfItReplaysToTheAnchoredHead) {
    makeFive();
    const LogHead head = *log().head();
    ASSERT_TRUE(teams()->keptLog(team.id, head));
    EXPECT_EQ(teams()->keptLog(team.id, head)->entries().size(), 5u);
    // Five entries against an anchored seq 6, or another hash at the seq.
    EXPECT_FALSE(teams()->keptLog(team.id, LogHead{6, head.hash}));
    EXPECT_FALSE(teams()->keptLog(team.id, LogHead{5, Bytes(32, 3)}));

    // A third object that no longer verifies: no kept log, and the view
    // without the anchor cannot be built from it.
    auto copy = served();
    // Index 2 is seq 3. The two entries before it still verify, but a copy is taken whole or not
    // at all.
    copy[2].sig = sigOf(2);
    writeKept(copy);
    EXPECT_FALSE(teams()->keptLog(team.id, head));
    const auto error = teamErrorOf([&] { teams()->servedView(team, {}, {}, head); });
    EXPECT_EQ(error, TeamError::Case::serviceTrouble);
    // An entry text beyond any entry's size is refused before decoding.
    copy = served();
    copy[4].entry = std::string(200'000, 'A');
    writeKept(copy);
    EXPECT_FALSE(teams()->keptLog(team.id, head));
}

TEST_F(SplitDetection, AKeptCopyTakesOnlyTheStepsOfAReplayWhoseTextsItShares) {
    makeFive();
    const auto all = served();
    const LogHead head = *log().head();
    std::vector<LogObject> swapped = all;
    swapped[3] = otherAfter(3);
    std::vector<LogObject> broken = all;
    broken[2].sig = sigOf(2);
    struct Case {
        const char* what;
        std::vector<LogObject> known;
    };
    const std::vector<Case> cases = {
        {"the same history", all},
        {"a history that splits at seq 4", swapped},
        {"a replay that failed at seq 3", broken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed check returns a log with its failure set instead of throwing, so the broken
        // list can serve as a known replay too.
        const TeamLog known = TeamLog::check(c.known, team.id);
        // The copy on disk is intact in each case and only the known replay varies. Its foreign
        // entry or its failure must not reach the result: steps are shared up to seq 3 in the
        // split case and up to seq 2 in the broken one.
        const auto mine = teams()->keptLog(team.id, head, &known, c.known);
        ASSERT_TRUE(mine);
        EXPECT_EQ(mine->entries().size(), 5u);
        EXPECT_EQ(mine->head(), head);
        EXPECT_FALSE(mine->failure());
    }

    // A kept object that differs from the one the known replay verified is
    // stepped itself, and fails.
    writeKept(broken);
    // Here the known replay is whole, and the kept seq 3 has the same entry text with another
    // signature. Matching on the entry alone would lend it the verified step and let the bad copy
    // through.
    const TeamLog known = TeamLog::check(all, team.id);
    EXPECT_FALSE(teams()->keptLog(team.id, head, &known, all));
}

TEST_F(SplitDetection, TheServedViewNamesWhatTheServiceDidAgainstTheKeptCopy) {
    makeFive();
    const auto all = served();
    const LogHead head = *log().head();
    std::vector<LogObject> swapped = all;
    swapped[3] = otherAfter(3);
    struct Case {
        const char* what;
        std::vector<LogObject> served;
        Kind kind;
        std::int64_t seq;
        // Whether the view hands back the served objects. Only a fork does; the three entries of
        // the cut case are left out.
        bool carried;
    };
    // The seq is the first place where the served list departs from the kept one: an empty list
    // departs at 1, three entries of five leave 4 missing, and a swap at index 3 differs at 4.
    const std::vector<Case> cases = {
        {"nothing served", {}, Kind::withholding, 1, false},
        {"cut below the anchor", {all.begin(), all.begin() + 3}, Kind::withholding, 4, false},
        {"another entry at seq 4", swapped, Kind::fork, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TeamView view = teams()->servedView(team, c.served, {}, head);
        EXPECT_EQ(view.log.entries().size(), 5u);
        EXPECT_TRUE(view.conflict);
        ASSERT_TRUE(view.finding);
        EXPECT_EQ(view.finding->kind, c.kind);
        EXPECT_EQ(view.finding->source, Source::service);
        EXPECT_EQ(view.finding->seq, c.seq);
        EXPECT_TRUE(view.finding->exact);
        EXPECT_EQ(view.finding->mine, AnchorHead(head));
        EXPECT_EQ(view.served, c.carried ? c.served : std::vector<LogObject>{});
        EXPECT_TRUE(view.stillOnOther.empty());
    }

    // The colleague's attestation is heard against the kept history.
    const auto row = headRow(colleague, head);
    const api::HeadRow heads{"user-2", row["device"], row["entry"], row["sig"]};
    teams()->servedView(team, {}, {heads}, head);
    const auto heard = teams()->anchorGate(false)->heard(team.id);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].userId, "user-2");
    EXPECT_EQ(heard[0].head(), head);
}

TEST_F(SplitDetection, TheViewOfAVerifiedLogTakesTheWorstFindingAndWhoIsStillOnTheOtherSide) {
    const auto alice = logPerson("alice", 1), bob = logPerson("bob", 2), carol = logPerson("carol", 3),
               dave = logPerson("dave", 4);
    TeamLogBuilder kept(alice);
    kept.add(alice, bob, TeamRole::member);
    auto losing = kept.branch(2);
    losing.add(alice, carol, TeamRole::member);
    kept.add(alice, dave, TeamRole::member);
    kept.resolve(alice, losing.head(), {&alice});  // seq 4, resolving away seq 3 of the other branch
    const TeamLog resolved = TeamLog::check(kept.objects(), kept.workspaceId());
    ASSERT_FALSE(resolved.failure());
    const LogHead head = *resolved.head();
    // Both heads made here have the same hash, so the hash cannot part the two cases below: bob's
    // seq 3 lies under the resolving entry at 4, carol's seq 4 is level with it.
    auto heard = [](std::string who, std::int64_t seq) {
        return HeardHead(std::move(who), "d", std::nullopt, LogHead{seq, Bytes(32, 9)}, 0, HeardHead::Source::heads);
    };

    // Bob's computer is still on the branch resolved away: no finding.
    auto view = teams()->teamView(resolved, {{heard("bob", 3)}, {}}, false);
    EXPECT_FALSE(view.conflict);
    EXPECT_FALSE(view.finding);
    EXPECT_EQ(view.stillOnOther, std::vector<std::string>{"bob"});
    EXPECT_TRUE(view.served.empty());
    // Another computer of this person recorded another history.
    view = teams()->teamView(resolved, {}, true);
    EXPECT_TRUE(view.conflict);
    EXPECT_EQ(view.finding, (ForkFinding{Kind::fork, Source::otherMac, std::nullopt, false, AnchorHead(head)}));
    // A member on another branch outranks it and is named.
    view = teams()->teamView(resolved, {{heard("carol", 4)}, {}}, true);
    ASSERT_TRUE(view.finding);
    EXPECT_EQ(view.finding->source, Source::attestation);
    EXPECT_EQ(view.finding->who, "carol");
    // The verified log is kept.
    EXPECT_EQ(teams()->forkStore().localLog(kept.workspaceId()), kept.objects());
}

TEST_F(SplitDetection, LosingKeysLeaveOutWhatTheCurrentKeysHold) {
    makeTeam();
    const SymmetricKey two(Bytes(32, 2)), three(Bytes(32, 3)), other(Bytes(32, 9));
    const std::vector<ForkStore::Key> keptKeys{{3, three}, {2, two}};
    teams()->forkStore().saveLosingKeys(keptKeys, team.id);
    const auto raw = [](const SymmetricKey& k) { return Bytes(k.bytes().begin(), k.bytes().end()); };
    using Keys = std::vector<std::pair<std::int64_t, Bytes>>;
    // A kept key drops out only when version and bytes both match a current one. Version 3 with
    // other bytes stays, since two branches can each have their own key 3. The order saved, 3
    // before 2, is kept.
    EXPECT_EQ(teams()->losingKeys(team.id, {{3, raw(three)}}), (Keys{{2, raw(two)}}));
    EXPECT_EQ(teams()->losingKeys(team.id, {{3, raw(other)}}), (Keys{{3, raw(three)}, {2, raw(two)}}));
    EXPECT_EQ(teams()->losingKeys(team.id, {}), (Keys{{3, raw(three)}, {2, raw(two)}}));
}

TEST_F(SplitDetection, TeamKeysAreThoseTheStateVouchesFor) {
    makeTeam();
    const SymmetricKey other(Bytes(32, 0x45));
    // Three rows must be skipped without losing the good one: version 0 reuses a good wrapping
    // under a number the state does not vouch for, version 2 wraps a key the log never names, and
    // version 3 is not Base64.
    serveKeys(2, {{{"keyVersion", 0}, {"wrapped", wrap(1, teamKey)["wrapped"]}},
                  wrap(1, teamKey),
                  wrap(2, other),
                  {{"keyVersion", 3}, {"wrapped", "%%"}}});
    const auto keys = teams()->teamKeys(team.id, log().states().back());
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys.begin()->first, 1);
    EXPECT_EQ(keys.begin()->second, teamKey);
}

TEST_F(SplitDetection, HistoryIsTheVerifiedLogsLinesAndEmptyWithoutSignedHistory) {
    makeFive();
    const auto lines = teams()->history(team);
    ASSERT_EQ(lines.size(), 5u);
    // Lines run newest first, so the entry that made the team comes last.
    EXPECT_EQ(lines.front().seq, 5);
    EXPECT_EQ(lines.back().summary, "made the team");

    const TeamWorkspace unsigned_{"legacy-team", "Old team"};
    // An empty list means withholding only against an anchored head. This computer has anchored
    // nothing for this team, so the result is an empty history and no error.
    serve(unsigned_.id, {});
    fake.service.on("GET", "/v1/workspaces/legacy-team/heads", FakeResponse{200, R"({"heads":[]})"});
    EXPECT_TRUE(teams()->history(unsigned_).empty());
}

}  // namespace
}  // namespace tarnu
