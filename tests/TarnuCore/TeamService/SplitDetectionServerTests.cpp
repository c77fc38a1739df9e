#include <gtest/gtest.h>

#include <ctime>

#include "MemberComputers.h"
#include "TarnuCore/Teams/HeadAttestation.h"
#include "TarnuCore/Teams/ResolveDraft.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace test;
using nlohmann::json;

// Loads the team's log and context on this computer and tells what it found.
TEST(SplitMemberComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the split detection test";
    if (!setUpStep(*computer)) {
        const auto& teams = computer->teams;
        const TeamWorkspace workspace = computer->workspace();
        auto say = MemberComputer::say;
        try {
            const auto view = teams->teamLog(workspace);
            say("entries", view ? std::to_string(view->log.entries().size()) : "none");
            std::string finding = "none";
            if (view && view->finding) {
                const auto& f = *view->finding;
                finding = std::string(rawValue(f.kind)) + "/" + std::string(rawValue(f.source)) + "/" +
                          (f.seq ? std::to_string(*f.seq) : "-") + "/" + f.who.value_or("-");
            }
            say("finding", finding);
            say("served", view ? std::to_string(view->served.size()) : "0");
            std::string still;
            if (view)
                for (const auto& who : view->stillOnOther) still += (still.empty() ? "" : ",") + who;
            say("still", still.empty() ? "none" : still);
        } catch (const std::exception& error) {
            say("log", error.what());
        }
        try {
            const auto context = teams->context(workspace);
            say("blocked", context.blocked ? context.blocked->what() : "none");
            // The team's files still open: the member list is sealed under the team key.
            say("list", context.workspace.memberList() ? "read" : "none");
        } catch (const std::exception& error) {
            say("context", error.what());
        }
    }
    MemberComputer::done();
}

class SplitDetectionComputers : public MemberComputersTest {
  public:
    Said look(const Computer& on, const std::string& team) {
        return run(stepOn("SplitMemberComputer.Step", on, "look", team));
    }
    static TeamOp::Invite invite(const std::string& id) {
        return {id, id + "@example.com", TeamRole::member, LogInviteKind::email, std::nullopt, 4'000'000'000};
    }
    void hostility(const std::string& team, TeamFake::Hostility hostility) {
        std::lock_guard lock(fake.mutex);
        fake.hostile[team] = std::move(hostility);
    }
    // Bo's computer reports `head` as the one it follows.
    void boAttests(const std::string& team, const LogHead& head) {
        const IdentityKey bo = memberIdentity("user-2");
        const HeadAttestation attestation{team, head, std::time(nullptr), boDevice};
        const LogObject object = attestation.signedWith(bo.signingKey);
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).heads.push_back(
            json{{"userId", "user-2"}, {"device", attestation.device}, {"entry", object.entry}, {"sig", object.sig}});
    }
    // The heads the computers announced, no longer served.
    void dropHeads(const std::string& team) {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).heads.clear();
    }
    static constexpr const char* boDevice = "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e";
};

TEST_F(SplitDetectionComputers, AServiceThatCutsOrRewritesTheHistoryAndAMemberOnAnotherBranchAreNamed) {
    const Computer mine = computer("mine", "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", me, "ada@example.com");
    const Computer bos = computer("bo", boDevice, "user-2", "bo@example.com");
    auto created = run(stepOn("SplitMemberComputer.Step", mine, "create", "Acme"));
    const std::string team = created["team"];
    ASSERT_FALSE(team.empty());
    run(stepOn("SplitMemberComputer.Step", bos, "setup", ""));
    addMember(team, "user-2", "bo@example.com");
    const IdentityKey identity = memberIdentity();
    for (const char* id : {"i3", "i4", "i5", "i6", "i7", "i8"}) append(team, identity, invite(id));

    // This computer verifies and anchors all eight entries, keeping a copy.
    auto said = look(mine, team);
    EXPECT_EQ(said["entries"], "8");
    EXPECT_EQ(said["finding"], "none");
    EXPECT_EQ(said["list"], "read") << said["context"];

    const std::string trouble = TeamError::serviceTrouble("Acme").what();
    const std::string differ = TeamError::historiesDiffer("Acme").what();
    const auto all = log(team);
    const LogObject otherSeven =
        entryAfter(std::vector<LogObject>(all.begin(), all.begin() + 6), team, identity, invite("other"));
    struct Case {
        const char* what;
        TeamFake::Hostility hostility;
        std::string finding, served, blocked;
    };
    const std::vector<Case> cases = {
        {"cut below the anchor", {.cutBelow = 5}, "withholding/service/5/-", "0", trouble},
        {"withheld", {.withhold = true}, "withholding/service/1/-", "0", trouble},
        {"an entry swapped at seq 7", {.swap = {{7, otherSeven}}}, "fork/service/7/-", "8", differ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hostility(team, c.hostility);
        said = look(mine, team);
        // The kept copy stands in for what the service no longer serves.
        EXPECT_EQ(said["entries"], "8") << said["log"];
        EXPECT_EQ(said["finding"], c.finding);
        EXPECT_EQ(said["served"], c.served);
        // Files stay readable; writes wait.
        EXPECT_EQ(said["blocked"], c.blocked) << said["context"];
        EXPECT_EQ(said["list"], "read");
    }

    // Bo's computer attests a head of another history at seq 8.
    hostility(team, {});
    boAttests(team, LogHead{8, Bytes(32, 0x5e)});
    said = look(mine, team);
    EXPECT_EQ(said["entries"], "8");
    EXPECT_EQ(said["finding"], "fork/attestation/8/user-2");
    EXPECT_EQ(said["served"], "0");
    EXPECT_EQ(said["blocked"], differ) << said["context"];
    EXPECT_EQ(said["list"], "read");
}

TEST_F(SplitDetectionComputers, AnotherComputerOfThisPersonThatRecordedAnotherHeadIsNamed) {
    const Computer mine = computer("mine", "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", me, "");
    const Computer second = computer("second", "7c2f3d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", me, "");
    // The second computer takes the identity from the store copy before the
    // team exists, as a computer set up early would.
    run(stepOn("SplitMemberComputer.Step", mine, "setup", ""));
    run(stepOn("SplitMemberComputer.Step", second, "setup", ""));
    const std::string team = run(stepOn("SplitMemberComputer.Step", mine, "create", "Acme"))["team"];
    ASSERT_FALSE(team.empty());
    const IdentityKey identity = memberIdentity();
    const auto genesis = log(team);
    append(team, identity, invite("a"));
    EXPECT_EQ(look(mine, team)["finding"], "none");

    // The service shows the second computer another entry at seq 2, and
    // neither computer the head the other announced. The second anchors that
    // entry and records it in the account's store copy.
    hostility(team, {.swap = {{2, entryAfter(genesis, team, identity, invite("b"))}}});
    dropHeads(team);
    auto said = look(second, team);
    EXPECT_EQ(said["entries"], "2") << said["log"];
    EXPECT_EQ(said["finding"], "none");

    // This computer, served its own history again, learns of the other head
    // from the store copy: that source, and no seq, since it was never served.
    hostility(team, {});
    dropHeads(team);
    said = look(mine, team);
    EXPECT_EQ(said["entries"], "2") << said["log"];
    EXPECT_EQ(said["finding"], "fork/otherMac/-/-");
    EXPECT_EQ(said["blocked"], TeamError::historiesDiffer("Acme").what()) << said["context"];
    EXPECT_EQ(said["list"], "read");
}

TEST_F(SplitDetectionComputers, AMemberStillOnABranchResolvedAwayIsListedWithoutAFinding) {
    const Computer mine = computer("mine", "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", me, "ada@example.com");
    const Computer bos = computer("bo", boDevice, "user-2", "bo@example.com");
    const std::string team = run(stepOn("SplitMemberComputer.Step", mine, "create", "Acme"))["team"];
    ASSERT_FALSE(team.empty());
    run(stepOn("SplitMemberComputer.Step", bos, "setup", ""));
    addMember(team, "user-2", "bo@example.com");
    const IdentityKey identity = memberIdentity();
    append(team, identity, invite("i3"));
    append(team, identity, invite("i4"));

    // The owner resolves away another history whose seq 3 differed.
    const auto all = log(team);
    std::vector<LogObject> losingBranch(all.begin(), all.begin() + 2);
    losingBranch.push_back(entryAfter(losingBranch, team, identity, invite("other")));
    const LogHead losing = *TeamLog::check(losingBranch, team).head();
    const TeamLog before = TeamLog::check(log(team), team);
    const auto draft =
        ResolveDraft::make(team, *before.head(), before.states().back().at + 1, me, losing, "the other history");
    append(team, draft.signedWith(std::vector{draft.approve(me, identity.signingKey)}, identity.signingKey));

    // Bo's computer still follows the losing branch's seq 3.
    boAttests(team, losing);
    auto said = look(mine, team);
    EXPECT_EQ(said["entries"], "5") << said["log"];
    EXPECT_EQ(said["finding"], "none");
    EXPECT_EQ(said["still"], "user-2");
    EXPECT_EQ(said["blocked"], "none") << said["context"];
    EXPECT_EQ(said["list"], "read");
}

}  // namespace
}  // namespace tarnu
