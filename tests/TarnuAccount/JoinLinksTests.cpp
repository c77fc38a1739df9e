#include <gtest/gtest.h>

#include "Tarnu/Account/AppleSignIn.h"
#include "Tarnu/Account/JoinLinks.h"
#include "Tarnu/Teams/TeamRules.h"
#include "TarnuAccount/AccountTest.h"
#include "support/LogCapture.h"

namespace tarnu::test {
namespace {

// The root model's side, as far as the links reach it.
struct RecordingLinksHost final : JoinLinksHost {
    // As the shell reads them: the team rules on the service's own hosts.
    bool setPendingJoin(std::string_view text) override {
        auto link = TeamRules::inviteLinkIn(text);
        if (link) pending = std::move(link);
        return link.has_value();
    }
    void setShowingJoin(bool value) override { showing = value; }
    bool onboarded() const override { return setUp; }
    bool needsSignIn() const override { return signInNeeded; }
    void activate() override { steps.push_back("activate"); }
    void openOnboarding() override { steps.push_back("onboarding"); }
    void showSettings() override { steps.push_back("settings"); }
    bool selectTeam(const std::string& team) override {
        if (team != "team-1") return false;
        steps.push_back("select " + team);
        return true;
    }

    bool setUp = true;
    bool signInNeeded = false;
    std::optional<TeamRules::InviteLink> pending;
    bool showing = false;
    std::vector<std::string> steps;
};

const std::string id = "AbCdEfGhIjKlMnOpQrSt_-";
const std::string secret = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80";

TEST(JoinLinks, TakesOnlyWellFormedInviteLinks) {
    ASSERT_EQ(secret.size(), 43u);
    struct Case {
        std::string text;
        std::optional<TeamRules::InviteLink> pending;
    };
    const std::vector<Case> cases = {
        {"tarnu://join/" + id + "#" + secret,
         TeamRules::InviteLink{id, "https://tarnu.app/i/" + id + "#" + secret, false}},
        {" <TARNU://JOIN/" + id + "> ", TeamRules::InviteLink{id, "https://tarnu.app/i/" + id, true}},
        {"https://tarnu.app/i/" + id, TeamRules::InviteLink{id, "https://tarnu.app/i/" + id, true}},
        {"tarnu://join/" + id.substr(1), std::nullopt},
        {"tarnu://join/" + id + "x", std::nullopt},
        {"tarnu://join/AbCdEfGhIjKlMnOpQrSt_+", std::nullopt},
        {"tarnu://join/" + id + "#" + secret.substr(1), std::nullopt},
        {"https://elsewhere.example/i/" + id, std::nullopt},
        {"tarnu://auth/apple?state=X&id_token=tok", std::nullopt},
    };
    for (const auto& each : cases) {
        RecordingLinksHost host;
        JoinLinks links(host);
        EXPECT_EQ(links.open(each.text), each.pending.has_value()) << each.text;
        EXPECT_EQ(host.pending, each.pending) << each.text;
        if (!each.pending) EXPECT_TRUE(host.steps.empty()) << each.text;
    }
}

TEST(JoinLinks, CarriesTheJoinOnInTheWindowThatCan) {
    struct Case {
        bool setUp;
        bool signInNeeded;
        bool showing;
        std::vector<std::string> steps;
    };
    for (const auto& each : std::vector<Case>{{true, false, true, {"settings"}},
                                              {false, false, false, {"activate", "onboarding"}},
                                              {true, true, false, {"activate", "onboarding"}}}) {
        RecordingLinksHost host;
        host.setUp = each.setUp;
        host.signInNeeded = each.signInNeeded;
        JoinLinks links(host);
        EXPECT_TRUE(links.open("tarnu://join/" + id));
        EXPECT_EQ(host.showing, each.showing);
        EXPECT_EQ(host.steps, each.steps);
    }
}

TEST(JoinLinks, ATeamNoticeOpensOnlyAKnownTeamsPane) {
    RecordingLinksHost host;
    JoinLinks links(host);
    links.openTeam("left-team");
    EXPECT_TRUE(host.steps.empty());
    links.openTeam("team-1");
    EXPECT_EQ(host.steps, (std::vector<std::string>{"select team-1", "settings"}));
}

class HandOverTest : public DesignTest {
  protected:
    void TearDown() override {
        AppleSignIn::identityToken(
            "", nullptr, [](const std::string&) { return false; }, &clock());
        DesignTest::TearDown();
    }
};

TEST_F(HandOverTest, ACallbackReachesOnlyItsAttemptAndNothingSecretIsLogged) {
    LogCapture log;
    RecordingLinksHost host;
    JoinLinks links(host);
    std::string opened;
    std::vector<std::string> tokens;
    AppleSignIn::identityToken(
        "digest",
        [&](AppleSignIn::Outcome outcome) {
            if (auto* token = std::get_if<std::string>(&outcome)) tokens.push_back(*token);
        },
        [&](const std::string& url) {
            opened = url;
            return true;
        },
        &clock());
    const std::string state = queryValue(opened, "state");
    // Flags and the program path are not links; another state is no sign-in.
    EXPECT_EQ(links.handOver({"/usr/bin/tarnu", "--verbose", "tarnu://auth/apple?state=OTHER&id_token=stolen"}), 0);
    EXPECT_TRUE(tokens.empty());
    EXPECT_FALSE(host.pending);
    EXPECT_EQ(links.handOver({"/usr/bin/tarnu",
                              QString::fromStdString("tarnu://auth/apple?state=" + state + "&id_token=secret-token"),
                              QString::fromStdString("tarnu://join/" + id + "#" + secret)}),
              2);
    EXPECT_EQ(tokens, std::vector<std::string>{"secret-token"});
    ASSERT_TRUE(host.pending);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find("token"), std::string::npos) << line;
        EXPECT_EQ(line.find("stolen"), std::string::npos) << line;
    }
    EXPECT_FALSE(log.lines().empty());
}

}  // namespace
}  // namespace tarnu::test
