// The codes two members read to each other, each computed on the member's own
// computer from the history it verified there.

#include "MemberComputers.h"
#include "TarnuCrypto/LogObject.h"
#include "TarnuCrypto/TrustCode.h"

namespace tarnu::test {
namespace {

// After the set-up steps, "codes" tells the trust screen's codes and seq.
TEST(TeamCodesComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the trust codes test";
    MemberComputer& c = *computer;
    if (!setUpStep(c)) {
        try {
            const auto status = c.teams->trustStatus(c.workspace());
            c.say("teamCode", status.teamCode.text());
            c.say("historyCode", status.historyCode.text());
            c.say("seq", std::to_string(status.seq));
        } catch (const std::exception& error) {
            c.say("error", error.what());
        }
    }
    MemberComputer::done();
}

class TeamCodes : public MemberComputersTest {
  public:
    Said step(const std::string& account, const std::string& what, const std::string& team) {
        const bool first = account == me;
        return run({"TeamCodesComputer.Step", folder.path() / account, first ? ada : bo, what, team,
                    first ? nullptr : &other});
    }

    const std::string ada = "5e4d3c2b-1a09-4f8e-9d7c-6b5a4f3e2d1c", bo = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
    nlohmann::json other = addAccount("user-2", "bo@example.com");
};

TEST_F(TeamCodes, TwoMembersComputeTheSameCodesOnTheirOwnComputers) {
    const std::string team = step(me, "create", "Codes")["team"];
    ASSERT_FALSE(team.empty());
    step("user-2", "setup", "");
    addMember(team, "user-2", "bo@example.com");
    const IdentityKey founder = memberIdentity();

    // The same codes on both computers, the ones the history itself gives;
    // after a new entry the history code moves on for both, the team code
    // stays.
    auto expected = [&] {
        const TeamLog verified = TeamLog::check(log(team), team);
        const auto genesis = LogSignature::hash(verified.entries().front().bytes);
        return Said{{"teamCode", TrustCodes::team(genesis, founder.signingPublicKey()).text()},
                    {"historyCode", TrustCodes::history(team, verified.head()->seq, verified.head()->hash).text()},
                    {"seq", std::to_string(verified.head()->seq)}};
    };
    const Said atTwo = expected();
    EXPECT_EQ(atTwo.at("seq"), "2");
    EXPECT_EQ(step(me, "codes", team), atTwo);
    EXPECT_EQ(step("user-2", "codes", team), atTwo);

    append(team, founder,
           TeamOp::Invite{"i3", "cy@example.com", TeamRole::member, LogInviteKind::email, std::nullopt, 4'000'000'000});
    const Said atThree = expected();
    EXPECT_EQ(atThree.at("teamCode"), atTwo.at("teamCode"));
    EXPECT_NE(atThree.at("historyCode"), atTwo.at("historyCode"));
    EXPECT_EQ(step("user-2", "codes", team), atThree);
    EXPECT_EQ(step(me, "codes", team), atThree);
}

}  // namespace
}  // namespace tarnu::test
