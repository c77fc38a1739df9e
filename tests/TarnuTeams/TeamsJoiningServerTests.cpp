/*
 * Tests joining a team with several computers, each step run as a separate process over the real
 * team service client and a fake server. The parent test starts the Step test below with a step
 * name and a team text; Step builds a new TeamsModel, performs that one step and reports key and
 * value pairs through say(), which the parent reads back by key. Nothing in a model's memory
 * passes from one step to the next: only the computer's container folder and the server's state
 * do. The steps therefore depend on their order, since later ones use the team id, invite id and
 * code that earlier ones reported.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/MainThread.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace test;
using nlohmann::json;

// Records what the model put on the clipboard, so the test can tell that the
// invite link went there whole and marked secret.
class RecordingClipboard final : public Clipboard {
  public:
    void setText(const std::string& text, bool secret) override { given.emplace_back(text, secret); }
    std::vector<std::pair<std::string, bool>> given;
};

// Splits at the first two colons at most: "approveCode:x:123456" gives three words, "a:b:c:d"
// gives "a", "b" and "c:d". There is always a first word, but the second and third exist only for
// steps written with them.
std::vector<std::string> wordsOf(const std::string& step) {
    std::vector<std::string> words;
    std::size_t from = 0;
    for (std::size_t colon; (colon = step.find(':', from)) != std::string::npos && words.size() < 2; from = colon + 1)
        words.push_back(step.substr(from, colon - from));
    words.push_back(step.substr(from));
    return words;
}

// No teams give an empty string, two give "A,B" in the order of the list.
std::string namesOf(const std::vector<TeamWorkspace>& teams) {
    std::string names;
    for (const auto& team : teams) names += (names.empty() ? "" : ",") + team.name;
    return names;
}

// One person's computer running the team model as the application does, over
// the production team service. `team` is the team's name to create, its id,
// or, for the joiner, the text the person pasted.
TEST(TeamsJoiningFlowComputer, Step) {
    // In an ordinary run of the test program there is no computer to play, so the test skips
    // itself. It does its work only when the flow test below starts it.
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the team model's joining test";
    auto say = MemberComputer::say;
    const std::vector<std::string> words = wordsOf(computer->step);
    const std::string& step = words[0];
    // Read after the skip, because a path cannot be built from the null pointer that getenv gives
    // for an unset variable. The folder outlives the process, and creating folders that already
    // exist leaves their content alone.
    const fs::path container = std::getenv("TARNU_CONTAINER");
    for (const char* made : {"shared", "own", "source"}) fs::create_directories(container / made);

    RecordingMounter mounter(container / "source");
    auto clipboard = std::make_shared<RecordingClipboard>();
    TeamsModel::Places places;
    places.defaults = container / "shared";
    places.ownDefaults = container / "own";
    places.keychain = SharedKeychain(container, std::string(SharedKeychain::fileKeysService), nullptr);
    places.clipboard = clipboard;
    // A new model for each step, so whatever it knows of earlier steps comes from the places above
    // or from the service.
    TeamsModel model(mounter, computer->teams, std::move(places));

    // Every model call answers through the main thread's queue.
    auto await = [&](bool& done) {
        // A timeout is reported but does not throw, so the step goes on with the answer variable
        // as it was, which the checks after each await then find empty.
        if (!runUntil([&] { return done; }, std::chrono::seconds(60))) say("error", "the model never answered");
    };
    auto refreshed = [&] {
        bool done = false;
        model.refresh([&] { done = true; });
        await(done);
    };
    // The step carries only the team's id while model calls need the whole TeamWorkspace, and a
    // new model has to refresh before it can look one up. A missing team throws, and the catch
    // below reports it.
    auto listed = [&] {
        refreshed();
        for (const auto& team : model.workspaces())
            if (team.id == computer->team) return team;
        throw std::runtime_error("the model does not list team " + computer->team);
    };
    // Loads the team's approvals first, then finds the one for this address and returns a copy of
    // it. Inside the if, `listed` names the iterator and hides the lambda above.
    auto waiting = [&](const TeamWorkspace& team, const std::string& email) {
        bool done = false;
        model.checkApprovals(team, [&] { done = true; });
        await(done);
        if (auto listed = model.approvals().find(team.id); listed != model.approvals().end())
            for (const auto& approval : listed->second)
                if (approval.email == email) return approval;
        throw std::runtime_error("nobody waits as " + email);
    };
    // Asks about the waiting joins before reporting, so the values describe the state after the
    // check. "code" and "justJoined" are said only when the model has one; of several codes only
    // the first is reported.
    auto checked = [&] {
        bool done = false;
        model.checkWaitingJoins([&] { done = true; });
        await(done);
        say("waiting", std::to_string(model.waitingJoins().size()));
        say("teams", namesOf(model.workspaces()));
        if (auto code = model.emailCodes().begin(); code != model.emailCodes().end()) say("code", code->second);
        if (model.justJoined()) say("justJoined", *model.justJoined());
    };

    // A failure becomes an "error" value, which the parent prints next to the expectation that
    // failed.
    try {
        if (step == "create") {
            bool done = false;
            std::optional<TeamWorkspace> made;
            model.create(computer->team, [&](std::optional<TeamWorkspace> team) {
                made = std::move(team);
                done = true;
            });
            await(done);
            if (!made) throw std::runtime_error(model.lastError().value_or("create failed"));
            say("team", made->id);
            // The flag is still true from the create. Without this reset await would return at
            // once, before the link has come.
            done = false;
            std::optional<std::string> link;
            model.inviteByLink("bo@example.com", TeamWorkspace::Role::member, *made, [&](std::optional<std::string> l) {
                link = std::move(l);
                done = true;
            });
            await(done);
            if (!link) throw std::runtime_error(model.lastError().value_or("invite failed"));
            say("link", *link);
            say("clipboardCount", std::to_string(clipboard->given.size()));
            if (!clipboard->given.empty()) {
                say("clipboard", clipboard->given.back().first);
                say("secret", clipboard->given.back().second ? "yes" : "no");
            }
        } else if (step == "join") {
            // For this step the team text is what the person pasted, so the link has to be found
            // inside it first.
            auto link = TeamRules::inviteLinkIn(computer->team);
            if (!link) throw std::runtime_error("the pasted text is no invite link");
            bool done = false;
            std::optional<TeamJoin> joined;
            model.join(*link, [&](std::optional<TeamJoin> join) {
                joined = std::move(join);
                done = true;
            });
            await(done);
            if (!joined) throw std::runtime_error(model.lastError().value_or("join failed"));
            // Joining can succeed in two ways: with a workspace the person is in at once, without
            // one the join waits for an admin.
            say("outcome", joined->workspace() ? "joined" : "waiting");
            say("teams", namesOf(model.workspaces()));
            say("waiting", std::to_string(model.waitingJoins().size()));
        } else if (step == "list") {
            refreshed();
            say("teams", namesOf(model.workspaces()));
        } else if (step == "email") {
            bool done = false;
            std::optional<TeamInvite> invite;
            model.inviteByEmail(words[1], TeamWorkspace::Role::member, listed(), [&](std::optional<TeamInvite> i) {
                invite = std::move(i);
                done = true;
            });
            await(done);
            if (!invite) throw std::runtime_error(model.lastError().value_or("invite failed"));
            say("invite", invite->id);
        } else if (step == "check") {
            refreshed();
            checked();
        } else if (step == "codeStep") {
            const TeamWorkspace team = listed();
            bool done = false;
            std::optional<EmailCodeStep> next;
            model.codeStep(waiting(team, words[1]), team, [&](std::optional<EmailCodeStep> s) {
                next = std::move(s);
                done = true;
            });
            await(done);
            // An empty optional is unequal to any value, so a step that got no answer is also
            // reported as "other".
            say("step", next == EmailCodeStep::waitingForJoiner() ? "waitingForJoiner" : "other");
        } else if (step == "approveCode") {
            const TeamWorkspace team = listed();
            // The admin compared the history code with another member, as
            // the screens ask before anyone is handed the team key.
            auto view = computer->teams->teamLog(team);
            // Recorded up to the newest entry of the log just read, and before the approval is
            // sent.
            computer->teams->checkedHistoryCode(team, std::nullopt, view->log.head()->seq);
            bool done = false;
            std::optional<bool> added;
            model.approveWithCode(waiting(team, words[1]), words[2], team, [&](std::optional<bool> ok) {
                added = ok;
                done = true;
            });
            await(done);
            say("added", added ? "yes" : model.lastError().value_or("no"));
        }
    } catch (const std::exception& error) {
        say("error", error.what());
    }
    // Outside the try, so it is reached after a reported failure as well.
    MemberComputer::done();
}

class TeamsJoiningFlow : public MemberComputersTest {
  public:
    // Hides the base class's run and calls it with the filter that selects the Step test, so the
    // flow below reads as who does what to which team.
    Said run(const Computer& computer, const std::string& step, const std::string& team) {
        return MemberComputersTest::run(stepOn("TeamsJoiningFlowComputer.Step", computer, step, team));
    }
    // The fake serves loopback http; a person pastes the service's https
    // link, which the model checks before it sends anything.
    std::string pasted(const std::string& link) {
        // Only the leading base address is swapped, so the path and the part after '#' stay as the
        // server made them. The angle brackets oblige the join step to pick the link out of
        // surrounding text.
        std::string https = link;
        if (https.rfind(fake.baseURL(), 0) == 0) https.replace(0, fake.baseURL().size(), "https://api.tarnu.app");
        return "<" + https + ">";
    }
};

TEST_F(TeamsJoiningFlow, ALinkFromTheClipboardJoinsAndAnEmailedWaitSurvivesARestartUntilTheAdminApproves) {
    const Computer admin = computer("admin", "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", me, "ada@example.com");
    const Computer bo = computer("bo", "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e", "user-b", "bo@example.com");
    const Computer cy = computer("cy", "1c8d7e6f-5a4b-4c3d-8e2f-1a0b9c8d7e6f", "user-c", "cy@example.com");

    // ---- By link: the admin's clipboard holds exactly the link, as a secret --
    auto made = run(admin, "create", "Field notes");
    const std::string team = made["team"];
    // Stops here on failure, since every later step needs this id. The error text comes from the
    // process that ran the step.
    ASSERT_FALSE(team.empty()) << made["error"];
    const std::string link = made["link"];
    // The part after '#' is what sets this link apart from the bare e-mail invitation used further
    // down, so without it the join by link would prove nothing.
    ASSERT_NE(link.find('#'), std::string::npos) << made["error"];
    EXPECT_EQ(made["clipboardCount"], "1");
    EXPECT_EQ(made["clipboard"], link);
    EXPECT_EQ(made["secret"], "yes");

    auto joined = run(bo, "join", pasted(link));
    EXPECT_EQ(joined["outcome"], "joined") << joined["error"];
    EXPECT_EQ(joined["teams"], "Field notes");
    EXPECT_EQ(joined["waiting"], "0");
    EXPECT_EQ(run(admin, "list", team)["teams"], "Field notes");
    {
        // Asks the server's own records under its mutex, so the membership is confirmed
        // independently of what either model lists.
        std::lock_guard lock(fake.mutex);
        EXPECT_TRUE(fake.teams.at(team).members.count("user-b"));
    }

    // ---- By e-mail: the wait is kept without any secret and outlives the model --
    const std::string invite = run(admin, "email:cy@example.com", team)["invite"];
    ASSERT_FALSE(invite.empty());
    // Built from the invite id alone, with no '#' part, so cy's join has to wait for the admin
    // instead of finishing at once.
    auto waits = run(cy, "join", "<tarnu://join/" + invite + ">");
    EXPECT_EQ(waits["outcome"], "waiting") << waits["error"];
    EXPECT_EQ(waits["teams"], "");
    EXPECT_EQ(waits["waiting"], "1");
    std::ifstream file(cy.container / "shared" / "defaults.json");
    // The invite id must be in the stored text, or a restart would lose the wait. A '#' must not
    // be, as it would mean that a link's secret part was saved along with it.
    const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(stored.find(invite), std::string::npos) << stored;
    EXPECT_EQ(stored.find('#'), std::string::npos) << stored;

    // Asked before cy has run a check, so the admin has no code to enter yet and is told to wait
    // for the joiner.
    EXPECT_EQ(run(admin, "codeStep:cy@example.com", team)["step"], "waitingForJoiner");
    // A new process: only the shared defaults remember the wait.
    auto checked = run(cy, "check", team);
    EXPECT_EQ(checked["waiting"], "1") << checked["error"];
    // The code appears on cy's side and the test carries it to the admin, as the two people would
    // between themselves. Six characters are required before it is put into the next step's name.
    const std::string code = checked["code"];
    ASSERT_EQ(code.size(), 6u) << code;

    auto approved = run(admin, "approveCode:cy@example.com:" + code, team);
    EXPECT_EQ(approved["added"], "yes") << approved["error"];
    // No process of cy's ran during the approval, so it is this check that ends the wait: the
    // count falls from 1 to 0 and the team appears both in the list and as just joined.
    auto inTeam = run(cy, "check", team);
    EXPECT_EQ(inTeam["waiting"], "0") << inTeam["error"];
    EXPECT_EQ(inTeam["teams"], "Field notes");
    EXPECT_EQ(inTeam["justJoined"], "Field notes");
}

}  // namespace
}  // namespace tarnu
