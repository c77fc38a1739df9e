#pragma once

// Members' computers as separate processes against the real tarnu-service
// (the CTest names tarnuservice. and tarnuservice.pg.), where the team fake's
// suites add a member by writing its rows: each person signs in on the host
// with an account of their own, the creator invites by link and the other
// computer accepts it, as people do. The computers run the same member steps
// (support of TarnuCore/TeamService/MemberComputers.h) as over the fakes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "TarnuCore/TeamService/MemberComputers.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/SecureRandom.h"
#include "support/LiveTarnuService.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

// The steps only live computers take, after the common set-up steps:
// "invite:EMAIL" (the creator) tells the link of a link invitation as
// "link"; "join:LINK" accepts it and tells "joined". False for any other.
inline bool liveJoinStep(const MemberComputer& c) {
    if (c.step.rfind("invite:", 0) == 0) {
        const SentInvite sent =
            c.teams->invite(c.step.substr(7), TeamWorkspace::Role::member, c.workspace(), InviteKind::link);
        MemberComputer::say("link", sent.link.value_or(""));
        return true;
    }
    if (c.step.rfind("join:", 0) == 0) {
        const TeamJoin join = c.teams->accept(c.step.substr(5));
        MemberComputer::say("joined", std::holds_alternative<TeamJoin::Joined>(join.outcome) ? "yes" : "no");
        return true;
    }
    return false;
}

class LiveMembersTest : public ::testing::Test {
  public:
    // One person's computer on the real service.
    struct Person {
        std::filesystem::path container;
        std::string device;
        std::string email;
        nlohmann::json session;
        std::string id() const { return session["user"]["id"]; }
    };

    void SetUp() override {
        if (!LiveTarnuService::available()) GTEST_SKIP() << "runs against the real tarnu-service (tarnuservice.)";
    }

    // A new account whose address has `local` before the "@", so that a
    // mention of "@local" names it alone in its team, on a domain of its own.
    Person person(const std::string& local, const std::string& device) {
        const std::string email = local + "@" + hexLower(SecureRandom::bytes(6)) + ".example.com";
        return {folder.path() / local, device, email,
                LiveTarnuService::signInOnHost(email, local, LiveTarnuService::ownAddress())};
    }

    std::unique_ptr<Child> start(const std::string& filter, const Person& p, const std::string& step,
                                 const std::string& team) {
        const std::filesystem::path files = p.container.string() + "-files";
        std::filesystem::create_directories(files);
        return std::make_unique<Child>(
            thisProgram(), std::vector<std::string>{"--gtest_filter=" + filter},
            std::map<std::string, std::optional<std::string>>{{memberVars::service, LiveTarnuService::get().baseURL},
                                                              {memberVars::session, p.session.dump()},
                                                              {memberVars::step, step},
                                                              {memberVars::device, p.device},
                                                              {memberVars::team, team},
                                                              {memberVars::files, files.string()},
                                                              {"TARNU_CONTAINER", p.container.string()}});
    }
    Said run(const std::string& filter, const Person& p, const std::string& step, const std::string& team) {
        auto computer = start(filter, p, step, team);
        EXPECT_TRUE(computer->waitFor("done\n", std::chrono::seconds(120))) << computer->output();
        EXPECT_EQ(computer->exitStatus(), 0) << computer->output();
        return saidBy(computer->output());
    }

    // The team `creator` makes, with `other` in it through a link invitation.
    std::string teamOf(const std::string& filter, const Person& creator, const Person& other, const std::string& name) {
        const std::string team = run(filter, creator, "create", name)["team"];
        if (team.empty()) return team;
        run(filter, other, "setup", "");
        const std::string link = run(filter, creator, "invite:" + other.email, team)["link"];
        EXPECT_FALSE(link.empty());
        EXPECT_EQ(run(filter, other, "join:" + link, team)["joined"], "yes");
        return team;
    }

    TemporaryFolder folder;
};

}  // namespace tarnu::test
