// Two members' computers as separate processes over the team and
// collaboration fakes and the S3 test server. B comments on a file of A's
// team through the real comment service, mentioning A; A's computer runs the
// collaboration model over the real team service on a clock the step moves
// by hand, with the desktop's notifications on the test's own bus. A's next
// poll announces the mention once, with the comment's one-line excerpt, and
// marks the file in comments.json; clicking the notice opens the file's
// comments.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <ctime>
#include <fstream>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Store/CommentBadges.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCollaboration/CollabFakes.h"
#include "TarnuCore/CollaborationService/TarnuCollaborationService.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "TarnuMounter/RecordingNotificationServer.h"
#include "support/CollaborationFake.h"
#include "support/IdleMounter.h"
#include "support/MainThread.h"
#include "support/PrivateBus.h"
#include "support/TestApplication.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const application =
    addTestApplication<QCoreApplication>("TarnuCollaborationServerTests");

// The address of the bus whose notification server A's computer reaches.
constexpr const char* busVariable = "TARNU_TEST_NOTIFICATIONS_BUS";
// Written by the test once B has commented: A's computer polls again.
constexpr const char* commentedFile = "commented";

const UUID fileId = *UUID::parse("3C4D5E6F-7A8B-4C9D-8E0F-1A2B3C4D5E6F");

// After the set-up steps: "comment" (B) checks the team's codes and posts a
// comment on a file of the team's main drive mentioning A; "watch" (A)
// connects that drive, polls once, polls again 31 seconds later on its clock
// once the test says B commented, tells its local drive id as "drive" and the
// file's comments it is asked to open as "opened" ("<local drive> <file>").
TEST(CollabMember, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one member's computer of the collaboration members test";
    MemberComputer& c = *computer;
    if (!setUpStep(c)) {
        try {
            const TeamWorkspace team = c.workspace();
            const UUID drive = c.teams->open(team).list().drives.at(0).id;
            if (c.step == "comment") {
                // B joined by e-mail: codes compared with A before writing.
                const auto status = c.teams->trustStatus(team);
                c.teams->checkedTeamCode(team);
                c.teams->checkedHistoryCode(team, std::nullopt, status.seq);
                TarnuCollaborationService service(c.teams);
                const Comment posted = service.post("@ada <b>look</b>\nat this",
                                                    {drive, fileId, std::nullopt, std::nullopt}, std::nullopt, team);
                c.say("mentions", posted.mentions.empty() ? "" : posted.mentions[0]);
            } else if (c.step == "watch") {
                const fs::path files = std::getenv(memberVars::files);
                for (const char* made : {"shared", "own", "source"}) fs::create_directories(files / made);
                IdleMounter mounter(files / "source");
                TeamsModel::Places places;
                places.defaults = files / "shared";
                places.ownDefaults = files / "own";
                places.keychain = SharedKeychain(std::getenv("TARNU_CONTAINER"),
                                                 std::string(SharedKeychain::fileKeysService), nullptr);
                places.arguments = {"tarnu"};
                places.desktop = makeFreedesktopNotifications(std::getenv(busVariable));
                TeamsModel teams(mounter, c.teams, std::move(places));
                teams.setMe(TeamsModel::Me{c.api->session()->user.id, c.api->session()->user.email.value_or("")});
                std::optional<std::string> opened;
                teams.notices().setOnOpenComments([&](const DriveFile& file) {
                    opened = file.drive.id.lowercased() + " " + file.fileId.lowercased();
                });
                bool listed = false;
                teams.refresh([&] { listed = true; });
                if (!runUntil([&] { return listed; }, 30s)) throw std::runtime_error("the teams were not listed");

                // Whole seconds, a little before now: the service dates B's
                // comment after the first poll.
                Date now = Date(std::chrono::seconds(std::time(nullptr) - 2));
                CollabModel::Options options;
                options.commentsURL = files / "comments.json";
                options.now = [&] { return now; };
                CollabModel collab(teams, options);
                auto mounts = std::make_shared<FolderMounts>(files / "source");
                const UUID local = TeamRules::driveScopeID(team.id, drive);
                mounts->connect(local, team.id, drive);
                c.say("drive", local.lowercased());

                collab.tick(mounts);
                if (!runUntil([&] { return !collab.polling(); }, 30s)) throw std::runtime_error("no first poll");
                c.say("first", std::to_string(collab.notifications().size()));
                if (!runUntil([&] { return fs::exists(files / commentedFile); }, 60s))
                    throw std::runtime_error("B did not comment");
                now += 31s;
                collab.tick(mounts);
                if (!runUntil([&] { return !collab.polling(); }, 30s)) throw std::runtime_error("no second poll");
                c.say("polled", std::to_string(collab.notifications().size()));
                // The test clicks the notice now.
                if (!runUntil([&] { return opened.has_value(); }, 60s)) throw std::runtime_error("nothing opened");
                c.say("opened", *opened);
            }
        } catch (const std::exception& error) {
            c.say("error", error.what());
        }
    }
    MemberComputer::done();
}

class CollabMembers : public MemberComputersTest {
  public:
    Step on(const std::string& account, const std::string& what, const std::string& team) {
        const bool a = account == me;
        Step s{"CollabMember.Step", folder.path() / account, a ? ada : bee, what, team, a ? nullptr : &other};
        s.files = folder.path() / (account + "-files");
        fs::create_directories(*s.files);
        return s;
    }

    const std::string ada = "1e2d3c4b-5a69-4f8e-9d7c-6b5a4f3e2d1c", bee = "2a3b4c5d-6e7f-4a1b-8c9d-0e1f2a3b4c5d";
    nlohmann::json other = addAccount("user-2", "b@example.com");
    CollaborationFake collaboration{fake, credentials};
};

TEST_F(CollabMembers, AMentionReachesTheOtherMembersNextPollOnceEscapedMarkedAndOpensTheFilesComments) {
    test::PrivateBus bus;
    RecordingNotificationServer server(bus.address(), {"body", "actions", "body-markup"});
    ScopedEnvironment busAddress(busVariable, bus.address());

    const std::string team = run(on(me, "create", "<i>R&D</i>"))["team"];
    ASSERT_FALSE(team.empty());
    run(on("user-2", "setup", ""));
    addMember(team, "user-2", "b@example.com");

    const Step watching = on(me, "watch", team);
    auto a = start(watching);
    ASSERT_TRUE(a->waitFor("first=", 60s)) << a->output();
    ASSERT_TRUE(a->waitFor("\n", 5s, a->output().find("first="))) << a->output();
    ASSERT_EQ(saidBy(a->output()).count("error"), 0u) << a->output();
    EXPECT_EQ(saidBy(a->output())["first"], "0");

    auto commented = run(on("user-2", "comment", team));
    ASSERT_EQ(commented.count("error"), 0u) << commented["error"];
    EXPECT_EQ(commented["mentions"], idOf(me));
    { std::ofstream(*watching.files / commentedFile) << "\n"; }

    ASSERT_TRUE(server.waitFor(1)) << a->output();
    ASSERT_TRUE(a->waitFor("polled=", 30s)) << a->output();
    const auto seen = server.notifications();
    ASSERT_EQ(seen.size(), 1u);
    // The summary is plain text to every server; the body is read as markup.
    EXPECT_EQ(seen[0].summary, "B in <i>R&D</i>");
    EXPECT_EQ(seen[0].body, "@Ada &lt;b&gt;look&lt;/b&gt; at this");

    const Said said = saidBy(a->output());
    EXPECT_EQ(said.at("polled"), "1");
    const UUID local = *UUID::parse(said.at("drive"));
    const auto badges = CommentBadges::read(*watching.files / "comments.json");
    ASSERT_TRUE(badges);
    ASSERT_TRUE(badges->drives.count(local));
    EXPECT_EQ(badges->drives.at(local).at(fileId), CommentBadges::Mark::mention);

    server.click(seen[0].id);
    ASSERT_TRUE(a->waitFor("done\n", 30s)) << a->output();
    EXPECT_EQ(saidBy(a->output())["opened"], local.lowercased() + " " + fileId.lowercased());
    EXPECT_EQ(a->exitStatus(), 0) << a->output();
    EXPECT_EQ(server.notifications().size(), 1u) << "announced once";
}

}  // namespace
}  // namespace tarnu::test
