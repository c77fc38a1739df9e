/*
 * Checks how the team service loads a paged log, anchors what verified and appends to it, while
 * the served history is cut, swapped or emptied. teamLog() reads the pages, holds them against the
 * anchor and the heads other members report, and returns a view; appendTeamEntry() takes such a
 * view as the base of a new entry. The anchor stays in the gate between calls, so a test that
 * needs one loads a sound history first and alters the served one afterwards.
 */
#include <gtest/gtest.h>

#include "TarnuCore/TeamService/TeamLogLoading.h"
#include "TeamContextFixture.h"

namespace tarnu::test {
namespace {

using Case = TeamError::Case;

class TeamLogLoading : public TeamContextTest {
  public:
    std::string logPath() const { return "/v1/workspaces/" + team.id + "/log"; }
    // Targets keep their query, so a test can see which page each request asked for, in order.
    std::vector<std::string> logTargets() {
        std::vector<std::string> targets;
        for (const auto& request : fake.service.requests("GET", logPath())) targets.push_back(request.target);
        return targets;
    }
    // A team of the user and two colleagues, three entries.
    void threeEntries() {
        makeTeam();
        // next() reads seq and prev from the served log, so the first add must be appended before
        // the second is built.
        append(next(TeamOp::Add{colleague.person(), TeamRole::member, std::nullopt}));
        append(next(TeamOp::Add{other.person(), TeamRole::member, std::nullopt}));
    }
    // `change` runs while the model's mutex is held. It should not call log(), next() or append(),
    // which take that mutex too; build new entries beforehand.
    void replaceServed(std::function<void(std::vector<LogObject>&)> change) {
        std::lock_guard lock(fake.model.mutex);
        change(fake.model.teamLogs[team.id]);
    }

    LogPersonKeys colleague = logPerson("user-2", 0x22);
    LogPersonKeys other = logPerson("user-3", 0x23);
};

TEST_F(TeamLogLoading, ReadsPagesUntilTheServicesHeadAndAnchorsWhatVerified) {
    threeEntries();
    auto view = teams()->teamLog(team);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->log.entries().size(), 3u);
    EXPECT_FALSE(view->conflict);
    // The first page brings entries 1 and 2, the second entry 3. That is the head the service
    // names, so no third request follows.
    EXPECT_EQ(logTargets(), (std::vector<std::string>{logPath() + "?after=0", logPath() + "?after=2"}));
    EXPECT_EQ(teams()->loadedGate()->anchoredTeam(team.id), view->log.head());
}

TEST_F(TeamLogLoading, AServiceThatCutsSwapsOrChangesTheHistoryIsCaught) {
    threeEntries();
    const std::vector<LogObject> original = [&] {
        std::lock_guard lock(fake.model.mutex);
        return fake.model.teamLogs[team.id];
    }();
    // Sets the anchor that the rows below are measured against.
    ASSERT_TRUE(teams()->teamLog(team));  // anchored at 3
    const auto anchored = teams()->loadedGate()->anchoredTeam(team.id);

    // Another valid entry at seq 3: an add of someone else.
    const LogObject swapped = [&] {
        // Built on entries 1 and 2, the swapped entry has seq 3, a fitting prev and a good
        // signature. Nothing but the anchor tells it from the entry it replaces.
        TeamLog two = TeamLog::check(std::vector<LogObject>(original.begin(), original.begin() + 2), team.id);
        auto entry = teams()->nextTeamEntry(
            TeamOp{TeamOp::Add{logPerson("user-4", 0x24).person(), TeamRole::member, std::nullopt}}, two, me);
        return TarnuTeamService::signEntry(entry, identity);
    }();
    // `seq` is the place the finding must name: the first entry that is missing or differs.
    struct Row {
        const char* what;
        std::function<void(std::vector<LogObject>&)> serve;
        ForkFinding::Kind kind;
        std::int64_t seq;
    };
    // Popping the last of three entries gives 3, swapping index 2 gives 3 as well, and clearing
    // the log gives 1.
    const std::vector<Row> rows{
        {"cut below the anchor", [](auto& objects) { objects.pop_back(); }, ForkFinding::Kind::withholding, 3},
        {"an entry swapped", [&](auto& objects) { objects[2] = swapped; }, ForkFinding::Kind::fork, 3},
        {"the history withheld", [](auto& objects) { objects.clear(); }, ForkFinding::Kind::withholding, 1},
    };
    // The copy of the anchored log kept here is the view; the finding names
    // the service.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        replaceServed([&](auto& objects) {
            // Each row starts from the sound history, so the changes do not add up.
            objects = original;
            row.serve(objects);
        });
        const auto view = teams()->teamLog(team);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->log.entries().size(), 3u);
        EXPECT_TRUE(view->conflict);
        ASSERT_TRUE(view->finding);
        EXPECT_EQ(view->finding->kind, row.kind);
        EXPECT_EQ(view->finding->source, ForkFinding::Source::service);
        EXPECT_EQ(view->finding->seq, row.seq);
        // A finding leaves the anchor where it was, so the next row meets the same measure.
        EXPECT_EQ(teams()->loadedGate()->anchoredTeam(team.id), anchored);
    }

    // Bytes changed after the anchor: the view keeps the failure.
    replaceServed([&](auto& objects) { objects = original; });
    auto changed = next(TeamOp::Remove{"user-3"});
    // Entry 2's signature is a real one by the same user, but over other bytes. Entry 4 therefore
    // fails as badSignature and not for its author.
    changed.sig = original[1].sig;
    append(changed);
    auto view = teams()->teamLog(team);
    // The failure lies past the anchor at 3, so a view comes back with the failure in it and
    // nothing is thrown.
    ASSERT_TRUE(view && view->log.failure());
    EXPECT_EQ(view->log.failure()->seq, 4);
    EXPECT_EQ(view->log.failure()->error.code(), LogError::Case::badSignature);
}

TEST_F(TeamLogLoading, WithoutAnAnchorAnEmptyLogIsNoHistoryOnlyWhileNobodyReportsOne) {
    team = {"legacy-team", "Old team"};
    serve(team.id, {});
    fake.service.on("GET", "/v1/workspaces/legacy-team/heads", FakeResponse{200, R"({"heads":[]})"});
    EXPECT_FALSE(teams()->teamLog(team));
    // The two-argument heard() records a report; the one with the team id alone reads them back.
    // After this report the same empty log counts as withheld.
    teams()->loadedGate()->heard(
        team.id, {HeardHead("user-2", "d", std::nullopt, LogHead{2, Bytes(32, 2)}, 1, HeardHead::Source::activity)});
    EXPECT_THROW(teams()->teamLog(team), WithheldHistory);

    // A first entry that fails, and nothing anchored: no history to show.
    makeTeam();
    // The entry's bytes are left alone, so the team id still fits them; the signature keeps its
    // length but no longer matches.
    replaceServed([](auto& objects) { objects[0].sig = objects[0].sig.substr(4) + "AAAA"; });
    EXPECT_EQ(teamErrorOf([&] { teams()->teamLog(team); }), Case::serviceTrouble);
}

TEST_F(TeamLogLoading, HeadsThatForkMakeAConflictAndHeadsAheadAReadAgain) {
    threeEntries();
    {
        std::lock_guard lock(mutex);
        // The log has an entry 2 with another hash, so this head is a fork and not a view that is
        // merely behind.
        headsReply = {headRow(colleague, LogHead{2, Bytes(32, 9)}),
                      // Not signed by the member it names: dropped.
                      [&] {
                          auto row = headRow(other, LogHead{2, Bytes(32, 9)});
                          row["userId"] = "user-2";
                          return row;
                      }()};
    }
    auto view = teams()->teamLog(team);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->conflict);
    const auto heard = teams()->loadedGate()->heard(team.id);
    // Two rows came and one is kept: user-3's signature does not pass under user-2's name.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].source, HeardHead::Source::heads);

    // Heads ahead and none against the log (the member's newer report
    // replaces the forking one): read once more.
    {
        std::lock_guard lock(mutex);
        headsReply = {headRow(colleague, LogHead{9, Bytes(32, 9)})};
    }
    // Cleared so that the count below covers the next load alone.
    fake.service.clearRequests();
    auto again = teams()->teamLog(team);
    ASSERT_TRUE(again);
    // A full read of three entries takes two requests, so four mean the log was read twice.
    EXPECT_EQ(logTargets().size(), 4u);
    // Still ahead after that read: the service withholds what the member
    // verified.
    EXPECT_TRUE(again->conflict);
    ASSERT_TRUE(again->finding);
    EXPECT_EQ(again->finding->kind, ForkFinding::Kind::withholding);
    // The proof is a member's signed head at 9 against a log of 3, not this computer's own anchor,
    // hence the attestation as its source.
    EXPECT_EQ(again->finding->source, ForkFinding::Source::attestation);
}

TEST_F(TeamLogLoading, AppendingChecksPostsAndAnchorsAndReportsAStaleView) {
    makeTeam();
    auto view = teams()->teamLog(team);
    ASSERT_TRUE(view);
    // Built on the head that `view` has and not sent yet, so the two still fit together.
    auto entry = next(TeamOp::Add{logPerson("user-2", 0x22).person(), TeamRole::member, std::nullopt});
    auto extended = teams()->appendTeamEntry(entry, *view, Anchoring::appended);
    EXPECT_EQ(extended.log.entries().size(), 2u);
    EXPECT_EQ(teams()->loadedGate()->anchoredTeam(team.id), extended.log.head());
    EXPECT_EQ(log().entries().size(), 2u);

    // The old view's next entry: the service moved on.
    auto stale =
        TarnuTeamService::signEntry(teams()->nextTeamEntry(TeamOp{TeamOp::Remove{"nobody"}}, view->log, me), identity);
    // Valid on the old view, where it is entry 2, so the local replay lets it through. The served
    // log already has two entries and wants seq 3: the route answers 409 log_moved, which arrives
    // as LogMoved.
    EXPECT_THROW(
        teams()->appendTeamEntry(
            TarnuTeamService::signEntry(teams()->nextTeamEntry(TeamOp{TeamOp::Add{logPerson("user-3", 0x23).person(),
                                                                                  TeamRole::member, std::nullopt}},
                                                               view->log, me),
                                        identity),
            *view, Anchoring::appended),
        LogMoved);
    // The local replay refuses before anything is sent.
    fake.service.clearRequests();
    // This entry is behind the served log as well, but the replay comes before the post, so the
    // refusal is notMember and not LogMoved.
    try {
        teams()->appendTeamEntry(stale, *view, Anchoring::appended);
        ADD_FAILURE() << "no refusal";
    } catch (const LogRefusal& refusal) {
        EXPECT_EQ(refusal.error(), LogError::Case::notMember);
        EXPECT_STREQ(refusal.what(), "They aren't in it.");
    }
    // A view in conflict must not be built on, even with an entry that fits it.
    auto inConflict = *view;
    inConflict.conflict = true;
    EXPECT_EQ(teamErrorOf([&] { teams()->appendTeamEntry(entry, inConflict, Anchoring::appended); }),
              Case::serviceTrouble);
    // Covers both refusals above: neither the failed replay nor the conflict led to a post.
    EXPECT_TRUE(fake.service.requests("POST", "/v1/workspaces/" + team.id + "/log").empty());

    // Another 409 passes through as the service's error.
    fake.service.on("POST", "/v1/workspaces/" + team.id + "/log", FakeResponse{409, R"({"error":"locked"})"});
    try {
        // The entry stands on the current view, so it passes the replay and reaches the service.
        // Of the 409 answers, log_moved becomes LogMoved, while locked stays a ServiceError.
        teams()->appendTeamEntry(next(TeamOp::Remove{"user-2"}), extended, Anchoring::appended);
        ADD_FAILURE() << "no error";
    } catch (const TarnuAPI::ServiceError& error) {
        EXPECT_TRUE(error.isRefused(409, "locked"));
    }
}

TEST(LogRefusal, SaysWhyByCode) {
    using C = LogError::Case;
    // Who signed and what they may do share one sentence, as do the two codes for a key change
    // still owed. The text for badSignature carries the code's name.
    const std::vector<std::pair<C, std::string>> rows{
        {C::unknownSigner, "Only an owner or admin can do that."},
        {C::notAuthorized, "Only an owner or admin can do that."},
        {C::alreadyMember, "They're already in."},
        {C::notMember, "They aren't in it."},
        {C::rotationDue, "Someone was just taken off: the new key comes first. Try again in a moment."},
        {C::pendingOpen, "Someone was just taken off: the new key comes first. Try again in a moment."},
        {C::badSignature, "That change doesn't fit the history (badSignature)."},
    };
    // `text` is a std::string, so what() is compared by its characters and not by its address.
    for (const auto& [code, text] : rows) EXPECT_EQ(LogRefusal(code).what(), text);
}

TEST_F(TeamLogLoading, TheNextEntryStandsOnTheHeadAndNeverBeforeTheLastTime) {
    makeTeam();
    now = TeamLogBuilder::start - 100;  // this computer's clock is behind
    // Nobody called x is in the team. Building an entry does not judge its operation; the replay
    // in appendTeamEntry() does.
    auto entry = teams()->nextTeamEntry(TeamOp{TeamOp::Remove{"x"}}, log(), me);
    EXPECT_EQ(entry.seq, 2);
    EXPECT_EQ(entry.prev, log().head()->hash);
    // Unlike the genesis, later entries name their team.
    EXPECT_EQ(entry.team, team.id);
    // The clock says start - 100 and the head says start. The later of the two is taken, so times
    // in the log do not run backwards.
    EXPECT_EQ(entry.at, TeamLogBuilder::start);
}

}  // namespace
}  // namespace tarnu::test
