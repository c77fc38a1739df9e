// A split history resolved as three people would, one computer each (a
// second copy of this program with its own container and account) against
// the team fake, its comment index and the S3 test server: the service
// serves two admins another history from the sixth change; one admin asks to
// keep it, the other approves by a short id, the asker's refresh writes the
// resolve entry; the owner keeps their own at once; and the admin's computer,
// left on the history the owner resolved away, switches onto the kept one.

#include <chrono>
#include <thread>

#include "MemberComputers.h"
#include "TarnuCore/TeamService/ResolveChannel.h"
#include "TarnuCore/Teams/ForkError.h"
#include "support/CollaborationFake.h"

namespace tarnu::test {
namespace {

// Steps after the set-up ones, each a list of words run in order: "anchor"
// reads the team's history and announces its head; "ask" asks to keep this
// computer's history; "approve:ID" approves the request of that id;
// "refresh" runs the split's refresh step; "switch" switches to the kept
// history and reads the team again.
TEST(SplitResolveComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the split resolve test";
    MemberComputer& c = *computer;
    auto say = MemberComputer::say;
    try {
        if (setUpStep(c)) {
            MemberComputer::done();
            return;
        }
        const TeamWorkspace team = c.workspace();
        for (const auto& word : stepWords(c.step)) {
            if (word == "anchor") {
                const auto view = c.teams->teamLog(team);
                c.teams->announceHead(view->log, std::nullopt);
                say("head", std::to_string(view->log.head()->seq));
            } else if (word == "ask") {
                const auto view = c.teams->teamLog(team);
                const auto outcome = c.teams->resolve(team, *view->log.head(), "keep ours");
                say("outcome", outcome.kind == ResolveOutcome::Kind::appended ? "appended" : "waiting");
                if (outcome.kind == ResolveOutcome::Kind::waiting) say("request", outcome.request.id());
                say("head", std::to_string(outcome.head.seq));
            } else if (word.starts_with("approve:")) {
                const auto request = c.teams->approveResolve(team, word.substr(8));
                std::string approvals;
                for (const auto& id : request.approvals) approvals += (approvals.empty() ? "" : ",") + id;
                say("approvals", approvals);
                say("complete", request.complete ? "yes" : "no");
            } else if (word == "refresh") {
                say("resolved", c.teams->autoResolve(team) ? "yes" : "no");
            } else if (word == "switch") {
                std::string redo;
                for (const auto& item : c.teams->switchHistory(team))
                    redo += (redo.empty() ? "" : ",") + std::to_string(item.seq) + ":" + item.by + ":" +
                            (item.mine ? "mine" : "theirs");
                say("redo", redo);
                const auto view = c.teams->teamLog(team);
                say("conflict", view->conflict ? "yes" : "no");
                if (view->finding)
                    say("finding", std::string(rawValue(view->finding->source)) + "|" +
                                       std::to_string(view->finding->seq.value_or(0)) + "|" +
                                       view->finding->who.value_or("") + "|" +
                                       std::to_string(view->finding->theirs ? view->finding->theirs->seq : 0));
                say("head", std::to_string(view->log.head()->seq));
                say("anchored", std::to_string(c.teams->anchorGate(false)->anchoredTeam(team.id)->seq));
                say("kept", c.teams->redoList(team).size() == 2 ? "yes" : "no");
            }
        }
    } catch (const ForkError& error) {
        say("failed", error.what());
    } catch (const std::exception& error) {
        say("failed", error.what());
    }
    MemberComputer::done();
}

class SplitResolveComputers : public MemberComputersTest {
  protected:
    void addAdmin(const std::string& team, const std::string& account, const std::string& email) {
        addMember(team, account, email);
        append(team, memberIdentity(), TeamOp::Role{account, TeamRole::admin});
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).members[account] = TeamWorkspace::Role::admin;
    }
    Step on(const Computer& computer, const std::string& step, const std::string& team) {
        return stepOn("SplitResolveComputer.Step", computer, step, team);
    }
    Said runOK(const Step& step) {
        auto said = run(step);
        EXPECT_EQ(said.count("failed"), 0u) << said["failed"];
        return said;
    }
    std::size_t registered(const std::string& team) {
        std::lock_guard lock(collab.mutex);
        return collab.comments[team].size();
    }
    static TeamOp::Invite invite(const std::string& id) {
        return {id, id + "@example.com", TeamRole::member, LogInviteKind::email, std::nullopt, 4'000'000'000};
    }

    CollaborationFake collab{fake, credentials};
};

TEST_F(SplitResolveComputers, AdminsKeepTheirHistoryTheOwnerKeepsTheirsAndTheLeftComputerSwitches) {
    const Computer a = computer("a", "a0a0a0a0-1111-4111-8111-000000000001", me, "");
    const Computer b = computer("b", "b0b0b0b0-2222-4222-8222-000000000002", "user-2", "bo@example.com");
    const Computer c = computer("c", "c0c0c0c0-3333-4333-8333-000000000003", "user-3", "cy@example.com");
    const std::string team = run(on(a, "create", "Design"))["team"];
    ASSERT_FALSE(team.empty());
    run(on(b, "setup", ""));
    run(on(c, "setup", ""));
    addAdmin(team, "user-2", "bo@example.com");
    addAdmin(team, "user-3", "cy@example.com");

    // From the sixth change on, the service serves the admins another history.
    const auto common = log(team);
    ASSERT_EQ(common.size(), 5u);
    auto other = common;
    other.push_back(entryAfter(common, team, memberIdentity(), invite("other")));
    append(team, memberIdentity(), invite("true"));
    {
        std::lock_guard lock(fake.mutex);
        fake.hostile[team].otherFor = {"user-2", "user-3"};
        fake.hostile[team].other = other;
    }
    for (const auto* computer : {&a, &b, &c}) EXPECT_EQ(runOK(on(*computer, "anchor", team))["head"], "6");

    // The owner decides alone only with their own approval: the admins'
    // request waits for the second admin.
    auto asked = runOK(on(b, "ask", team));
    EXPECT_EQ(asked["outcome"], "waiting");
    ASSERT_EQ(asked["request"].size(), 64u);
    EXPECT_EQ(registered(team), 1u);
    std::string prefix = asked["request"].substr(0, 8);
    for (char& ch : prefix) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto approved = runOK(on(c, "approve:" + prefix, team));
    EXPECT_EQ(approved["approvals"], "user-2,user-3");
    EXPECT_EQ(approved["complete"], "yes");
    ASSERT_EQ(registered(team), 2u);
    {
        // The approval answers the draft's comment.
        std::lock_guard lock(collab.mutex);
        EXPECT_EQ(collab.comments[team][1].replyTo, collab.comments[team][0].id);
    }

    EXPECT_EQ(runOK(on(b, "refresh", team))["resolved"], "yes");
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.hostile[team].other.size(), 7u);
    }

    // The owner's own ask keeps their history at once, with no message.
    auto owners = runOK(on(a, "ask", team));
    EXPECT_EQ(owners["outcome"], "appended");
    EXPECT_EQ(owners["head"], "7");
    EXPECT_EQ(log(team).size(), 7u);
    EXPECT_EQ(registered(team), 2u);

    // The service now serves the owner's history to the first admin, whose
    // computer moves onto it. Attestations carry whole seconds, and of two
    // heads of one computer at one seq the later replaces the earlier: the
    // switch's announcement comes at least a second after the left one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    {
        std::lock_guard lock(fake.mutex);
        fake.hostile[team].otherFor.erase("user-2");
    }
    auto switched = runOK(on(b, "switch", team));
    EXPECT_EQ(switched["redo"], "6:user-1:theirs,7:user-2:mine");
    EXPECT_EQ(switched["conflict"], "no") << switched["finding"];
    EXPECT_EQ(switched["head"], "7");
    EXPECT_EQ(switched["anchored"], "7");
    EXPECT_EQ(switched["kept"], "yes");
}

}  // namespace
}  // namespace tarnu::test
