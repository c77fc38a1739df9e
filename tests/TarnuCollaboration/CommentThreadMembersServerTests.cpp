// Two members' computers as separate processes commenting on one file over
// the team and collaboration fakes and the S3 test server, each through its
// own comment thread model on the real team and collaboration services. B
// comments mentioning A; A's thread shows the comment verified under B's
// name and marks it read, and A replies; B's thread shows the reply with the
// quote of B's comment.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <ctime>

#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCollaboration/CommentThreadFakes.h"
#include "TarnuCore/CollaborationService/TarnuCollaborationService.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "support/CollaborationFake.h"
#include "support/IdleMounter.h"
#include "support/MainThread.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const UUID fileId = *UUID::parse("7B8C9D0E-1F2A-4B3C-8D4E-5F6A7B8C9D0E");

// The member's thread of the file on the team's main drive, loaded over the
// production services this computer makes from its team service, as the
// person signed in on it.
struct Thread {
    explicit Thread(MemberComputer& c) {
        const auto user = c.api->session()->user;
        const fs::path files = std::getenv(memberVars::files);
        fs::create_directories(files / "source");
        mounter = std::make_unique<IdleMounter>(files / "source");
        const TeamWorkspace team = c.workspace();
        const UUID drive = c.teams->open(team).list().drives.at(0).id;
        auto mounts = std::make_shared<FolderMounts>(files / "source");
        const UUID local = TeamRules::driveScopeID(team.id, drive);
        mounts->connect(local, team.id, drive);
        app = std::make_unique<ThreadApp>(files, std::getenv("TARNU_CONTAINER"), *mounter, c.teams, mounts,
                                          TeamsModel::Me{user.id, user.email.value_or("")});
        model = app->load(DriveFile{DriveScope{local}, fileId});
        if (model->error()) throw std::runtime_error(*model->error());
    }
    std::unique_ptr<IdleMounter> mounter;
    std::unique_ptr<ThreadApp> app;
    std::shared_ptr<CommentsModel> model;
};

void send(CommentsModel& model, const std::string& text) {
    model.setDraft(text);
    bool sent = false;
    model.send([&] { sent = true; });
    if (!runUntil([&] { return sent; }, 120s)) throw std::runtime_error("the comment was not answered");
    if (model.error()) throw std::runtime_error(*model.error());
}

// After the set-up steps: "comment" (B) compares the team's codes and
// comments mentioning A; "reply" (A) reads the thread, tells what it shows
// and the unread count after loading, then replies; "read" (B) tells the
// reply and its quote.
TEST(CommentThreadMember, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one member's computer of the comment thread members test";
    MemberComputer& c = *computer;
    if (!setUpStep(c)) {
        try {
            const TeamWorkspace team = c.workspace();
            if (c.step == "comment") {
                const auto status = c.teams->trustStatus(team);
                c.teams->checkedTeamCode(team);
                c.teams->checkedHistoryCode(team, std::nullopt, status.seq);
                Thread thread(c);
                send(*thread.model, "@ada could you check the totals?");
                c.say("sent", std::to_string(thread.model->comments().size()));
            } else if (c.step == "reply") {
                Thread thread(c);
                const auto& shown = thread.model->comments();
                c.say("count", std::to_string(shown.size()));
                if (shown.empty()) throw std::runtime_error("no comment");
                c.say("trust", shown[0].trust == Trust::verified ? "verified" : "not verified");
                c.say("author", thread.model->nameOf(shown[0].author));
                c.say("mentionsMe",
                      shown[0].mentions == std::vector<std::string>{c.api->session()->user.id} ? "yes" : "no");
                TarnuCollaborationService service(c.teams);
                std::int64_t unread = -1;
                for (const auto& count : service.counts(team))
                    if (count.itemId == fileId) unread = count.unread;
                c.say("unread", std::to_string(unread));
                thread.model->reply(shown[0]);
                send(*thread.model, "Done, they add up.");
                c.say("replied", std::to_string(thread.model->comments().size()));
            } else if (c.step == "read") {
                Thread thread(c);
                const auto& shown = thread.model->comments();
                c.say("count", std::to_string(shown.size()));
                for (const auto& each : shown)
                    if (each.replyTo) {
                        c.say("reply", each.text);
                        c.say("by", thread.model->nameOf(each.author));
                        c.say("quote", CollabRules::commentLine(thread.model->parent(each), thread.model->members(),
                                                                thread.model->me(), thread.model->former()));
                    }
            }
        } catch (const std::exception& error) {
            c.say("error", error.what());
        }
    }
    MemberComputer::done();
}

class CommentThreadMembers : public MemberComputersTest {
  public:
    Step on(const std::string& account, const std::string& what, const std::string& team) {
        const bool a = account == me;
        Step s{"CommentThreadMember.Step", folder.path() / account, a ? ada : bee, what, team, a ? nullptr : &other};
        s.files = folder.path() / (account + "-files");
        fs::create_directories(*s.files);
        return s;
    }

    const std::string ada = "3a2d3c4b-5a69-4f8e-9d7c-6b5a4f3e2d1c", bee = "4a3b4c5d-6e7f-4a1b-8c9d-0e1f2a3b4c5d";
    nlohmann::json other = addAccount("user-2", "b@example.com");
    CollaborationFake collaboration{fake, credentials};
};

TEST_F(CommentThreadMembers, AMentionIsReadVerifiedAndItsReplyShowsTheQuote) {
    const std::string team = run(on(me, "create", "Finance"))["team"];
    ASSERT_FALSE(team.empty());
    run(on("user-2", "setup", ""));
    addMember(team, "user-2", "b@example.com");

    auto commented = run(on("user-2", "comment", team));
    ASSERT_EQ(commented.count("error"), 0u) << commented["error"];
    EXPECT_EQ(commented["sent"], "1");

    auto replied = run(on(me, "reply", team));
    ASSERT_EQ(replied.count("error"), 0u) << replied["error"];
    EXPECT_EQ(replied["count"], "1");
    EXPECT_EQ(replied["trust"], "verified");
    EXPECT_EQ(replied["author"], "B");
    EXPECT_EQ(replied["mentionsMe"], "yes");
    EXPECT_EQ(replied["unread"], "0");
    EXPECT_EQ(replied["replied"], "2");

    auto read = run(on("user-2", "read", team));
    ASSERT_EQ(read.count("error"), 0u) << read["error"];
    EXPECT_EQ(read["count"], "2");
    EXPECT_EQ(read["reply"], "Done, they add up.");
    EXPECT_EQ(read["by"], "Ada");
    EXPECT_EQ(read["quote"], "You: @Ada could you check the totals?");
}

}  // namespace
}  // namespace tarnu::test
