/*
 * Checks the verdicts on writing that `WritingVerdicts::of` gives for a team and its drives, with
 * logs built and signed in memory and a gate that answers from a script. The table test starts
 * each row from the same sound team view and two sound drives, lets the row spoil one thing, then
 * compares the team's error, one drive's wait, that drive's floor and how often the gate was asked
 * about the team. Two further tests take situations that need a team log of their own: a removal,
 * and an upgraded team where two members get different answers.
 */
#include <gtest/gtest.h>

#include "TarnuCore/TeamService/WritingVerdicts.h"
#include "support/TestLogBuilder.h"

namespace tarnu::test {
namespace {

using Case = TeamError::Case;

// Answers what the test sets and counts the questions.
class ScriptedGate final : public TrustGate {
  public:
    // No anchors and no heard heads are kept, so what a verdict takes from the gate comes from the
    // three scripted answers alone.
    std::optional<LogHead> anchoredTeam(const std::string&) override { return std::nullopt; }
    std::optional<LogHead> anchoredDrive(const std::string&, const std::string&) override { return std::nullopt; }
    std::vector<std::string> anchoredDrives(const std::string&) override { return {}; }
    void verifiedTeam(const TeamLog&, Anchoring) override {}
    void verifiedDrive(const DriveLog&, Anchoring) override {}
    void heard(const std::string&, const std::vector<HeardHead>&) override {}
    std::vector<HeardHead> heard(const std::string&) override { return {}; }
    TrustRules::Freshness freshness(const TeamLog&, const std::string&, std::optional<std::int64_t>) override {
        return freshnessAnswer;
    }
    // The version is noted before answering, so a test can tell a gate that agreed from one that
    // was never asked.
    SealVerdict maySeal(const TeamLog&, std::int64_t version, const std::string&) override {
        teamAsked.push_back(version);
        return teamAnswer;
    }
    SealVerdict maySeal(const DriveLog&, std::int64_t version, const std::string&) override {
        drivesAsked.push_back(version);
        return driveAnswer;
    }

    // The defaults let everything through: a row that leaves the gate alone sees only what the
    // logs and held keys cause.
    SealVerdict teamAnswer = SealVerdict::ok, driveAnswer = SealVerdict::ok;
    TrustRules::Freshness freshnessAnswer = TrustRules::Freshness::fresh;
    std::vector<std::int64_t> teamAsked, drivesAsked;
};

const LogPersonKeys owner = logPerson("owner", 0x51);
const LogPersonKeys me = logPerson("user-1", 0x52);
const LogPersonKeys colleague = logPerson("user-2", 0x53);
const UUID access = *UUID::parse("0b4a8f6e-2a1c-4f3e-9d7b-5c6e1a2b3c4d");
const UUID otherAccess = *UUID::parse("1c5b9f7e-3b2d-4a4f-8e8c-6d7f2b3c4d5e");

// A team of an owner and two members. The tests ask mostly as "user-1"; "user-2" is there to be
// removed.
struct Scene {
    TeamLogBuilder team{owner};
    Scene() {
        team.add(owner, me, TeamRole::member);
        team.add(owner, colleague, TeamRole::member);
    }
    TeamView view() const { return TeamView{TeamLog::check(team.objects(), team.workspaceId())}; }
    // Builds a drive log on this team from scratch at each call, so rows can't disturb one
    // another. `removeSomeone` ends the log with the removal of "user-2" and adds nothing after
    // it; `withMe` false leaves "user-1" out from the first entry.
    DriveView drive(const UUID& id, bool removeSomeone = false, bool withMe = true) const {
        DriveLogBuilder builder(team, id.lowercased());
        std::vector<DriveOp::Person> people{{"owner", DriveRole::editor}};
        if (withMe) people.push_back({"user-1", DriveRole::editor});
        people.push_back({"user-2", DriveRole::viewer});
        builder.genesis(owner, people);
        if (removeSomeone) builder.remove(owner, "user-2");
        auto log = view().log;
        return DriveView{id, DriveLog::check(builder.objects(), log, id.lowercased())};
    }
};

// Turns a missing error into "none", so both sides compare as plain text and a failing row prints
// its message.
std::string text(const std::optional<TeamError>& error) { return error ? error->what() : "none"; }

TEST(WritingVerdicts, FollowTheTeamsAndEachDrivesTable) {
    const TeamWorkspace team{"t", "Field notes"};
    const std::map<UUID, std::string> names{{access, "Designs"}};
    Scene scene;
    const auto clean = scene.view();
    // Read from the log's last state, so the rows hold whichever key version the builder reached.
    const std::int64_t newest = clean.log.states().back().k.last()->first;

    struct Row {
        const char* what;
        std::function<void(TeamView&, std::map<UUID, DriveView>&, ScriptedGate&)> set;
        // The key versions this computer holds. With none, the team waits for its newest key and
        // the gate isn't asked, yet the drive keeps its floor of 1.
        std::set<std::int64_t> versions;
        std::optional<TeamError> team;
        // The name inside matters too: the drive's own trouble, confirmation or new key says
        // "Designs", while a missing check or a stale view says "Field notes", as these concern
        // the whole team.
        std::optional<TeamError> wait;  // of `access`
        // `noFloor` goes with every wait below, but also with a drive the person isn't on, so a
        // drive without a wait isn't always one that can be written.
        std::int64_t floor;
        // 0 where the log, a conflict or a missing key settles the matter before the gate; 1
        // otherwise, even when freshness then refuses.
        int teamQuestions;
    };
    const auto none = [](TeamView&, std::map<UUID, DriveView>&, ScriptedGate&) {};
    const std::vector<Row> rows{
        {"all clean", none, {newest}, std::nullopt, std::nullopt, 1, 1},
        {"the team log failed",
         [](TeamView& v, auto&, auto&) {
             Scene failed;
             auto objects = failed.team.objects();
             // One object too many after sound entries is enough to fail the log as a whole.
             objects.push_back(LogObject{"bm90IGFuIGVudHJ5", "c2ln"});
             v.log = TeamLog::check(objects, failed.team.workspaceId());
         },
         {newest},
         TeamError::serviceTrouble("Field notes"),
         TeamError::serviceTrouble("Designs"),
         WritingVerdicts::noFloor,
         0},
        {"a conflict",
         [](TeamView& v, auto&, auto&) { v.conflict = true; },
         {newest},
         TeamError::serviceTrouble("Field notes"),
         TeamError::serviceTrouble("Designs"),
         WritingVerdicts::noFloor,
         0},
        {"a fork finding",
         [](TeamView& v, auto&, auto&) {
             // The conflict stays set as in the row above; the finding changes only the team's
             // error, and the drive still reads as service trouble.
             v.conflict = true;
             v.finding = ForkFinding{ForkFinding::Kind::fork};
         },
         {newest},
         TeamError::historiesDiffer("Field notes"),
         TeamError::serviceTrouble("Designs"),
         WritingVerdicts::noFloor,
         0},
        {"the newest key is not held", none, {}, TeamError::waitingForNewestKey("Field notes"), std::nullopt, 1, 0},
        {"the gate wants a check",
         [](auto&, auto&, ScriptedGate& g) { g.teamAnswer = g.driveAnswer = SealVerdict::waitingForCheck; },
         {newest},
         TeamError::waitingForCheck("Field notes"),
         TeamError::waitingForCheck("Field notes"),
         WritingVerdicts::noFloor,
         1},
        {"paused reads as waiting for confirmation",
         [](auto&, auto&, ScriptedGate& g) {
             g.teamAnswer = SealVerdict::paused;
             g.driveAnswer = SealVerdict::paused;
         },
         {newest},
         TeamError::waitingForConfirmation("Field notes"),
         TeamError::waitingForConfirmation("Designs"),
         WritingVerdicts::noFloor,
         1},
        {"a drive in trouble",
         [](auto&, auto& d, auto&) { d.at(access).trouble = true; },
         {newest},
         std::nullopt,
         TeamError::serviceTrouble("Designs"),
         WritingVerdicts::noFloor,
         1},
        {"a drive without verified entries",
         [](auto&, auto& d, auto&) {
             // Built directly instead of through `DriveLog::check`, so it carries no verified
             // entries.
             d.insert_or_assign(access, DriveView{access, DriveLog(Scene().view().log, "x")});
         },
         {newest},
         std::nullopt,
         TeamError::serviceTrouble("Designs"),
         WritingVerdicts::noFloor,
         1},
        // Heads withheld leave a fork unseen: a view nobody confirmed
        // lately seals nothing new, on the team or its drives.
        {"nobody confirmed the view lately",
         [](auto&, auto&, ScriptedGate& g) { g.freshnessAnswer = TrustRules::Freshness::quiet; },
         {newest},
         TeamError::notFresh("Field notes"),
         TeamError::notFresh("Field notes"),
         WritingVerdicts::noFloor,
         1},
        {"a team of one",
         [](auto&, auto&, ScriptedGate& g) { g.freshnessAnswer = TrustRules::Freshness::alone; },
         {newest},
         std::nullopt,
         std::nullopt,
         1,
         1},
        // Nothing is written to a drive one isn't on: it holds nothing up
        // and asks nobody to confirm its key.
        {"a drive the person isn't on",
         [](auto&, auto& d, ScriptedGate& g) {
             // The gate would make a drive wait here, which shows that its answer doesn't count
             // for a drive without "user-1".
             d.insert_or_assign(access, Scene().drive(access, false, false));
             g.driveAnswer = SealVerdict::waitingForConfirmation;
         },
         {newest},
         std::nullopt,
         std::nullopt,
         WritingVerdicts::noFloor,
         1},
        {"a drive that waits for a new key",
         [](auto&, auto& d, auto&) { d.insert_or_assign(access, Scene().drive(access, true)); },
         {newest},
         std::nullopt,
         TeamError::waitingForNewKey("Designs"),
         WritingVerdicts::noFloor,
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TeamView view = clean;
        // Both drives have the same people, but only `access` has an entry in `names`.
        std::map<UUID, DriveView> drives{{access, scene.drive(access)}, {otherAccess, scene.drive(otherAccess)}};
        ScriptedGate gate;
        row.set(view, drives, gate);
        // Looks at the scene's own drive, not the row's copy: a builder that made bad logs would
        // otherwise pass for the trouble a row expects.
        ASSERT_FALSE(scene.drive(access).log.failure());
        auto verdicts = WritingVerdicts::of(team, view, drives, names, "user-1", row.versions, gate);
        EXPECT_EQ(text(verdicts.team), text(row.team));
        auto wait = verdicts.waits.find(access);
        EXPECT_EQ(text(wait == verdicts.waits.end() ? std::nullopt : std::optional<TeamError>(wait->second)),
                  text(row.wait));
        // `at` needs an entry for the drive in every row, blocked ones included.
        EXPECT_EQ(verdicts.floors.at(access), row.floor);
        // The drive without a name of its own is named by the team.
        if (auto other = verdicts.waits.find(otherAccess); other != verdicts.waits.end())
            EXPECT_TRUE(other->second.teamName() == "Field notes" || other->second.kind() == Case::waitingForCheck);
        EXPECT_EQ(static_cast<int>(gate.teamAsked.size()), row.teamQuestions);
    }
}

TEST(WritingVerdicts, TheTeamWaitsForANewKeyAfterARemoval) {
    Scene scene;
    // The removal is the last entry, with no newer key after it.
    scene.team.remove(owner, "user-2");
    ScriptedGate gate;
    auto view = scene.view();
    auto verdicts = WritingVerdicts::of({"t", "Field notes"}, view, {}, {}, "user-1", {1}, gate);
    EXPECT_EQ(verdicts.team, TeamError::waitingForNewKey("Field notes"));
    // Version 1 is held and the gate would say ok, but the removal decides first, so no question
    // reaches it.
    EXPECT_TRUE(gate.teamAsked.empty());
}

TEST(WritingVerdicts, AnUpgradedTeamsEarlyMembersWaitForTheUpgradeCheck) {
    TeamLogBuilder team(owner, std::string("fedcba9876543210fedcba9876543210"));
    team.add(owner, me, TeamRole::member);
    // This entry stands between the two additions: "user-1" joined before it and "user-2" after,
    // and the verdicts below differ accordingly.
    team.role(owner, "user-1", TeamRole::viewer);
    team.add(owner, colleague, TeamRole::member);
    TeamView view{TeamLog::check(team.objects(), team.workspaceId())};
    ASSERT_FALSE(view.log.failure());
    ScriptedGate gate;
    gate.teamAnswer = SealVerdict::waitingForCheck;
    const std::set<std::int64_t> versions{view.log.states().back().k.last()->first};
    // Same log, held versions and gate answer as in the next check; only the person asking
    // differs.
    EXPECT_EQ(WritingVerdicts::of({"t", "Old"}, view, {}, {}, "user-1", versions, gate).team,
              TeamError::waitingForUpgradeCheck("Old"));
    EXPECT_EQ(WritingVerdicts::of({"t", "Old"}, view, {}, {}, "user-2", versions, gate).team,
              TeamError::waitingForCheck("Old"));
}

}  // namespace
}  // namespace tarnu::test
