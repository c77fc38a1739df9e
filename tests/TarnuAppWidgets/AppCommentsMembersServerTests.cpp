// Two members' computers as separate processes over the team and
// collaboration fakes and the S3 test server. B comments on a file of the
// team's main drive; on A's computer, with that drive mounted, the file
// manager's "comments" request opens the application's panel over the real
// team and collaboration services, and A replies in it with the keyboard;
// B's computer then reads the reply with the quote of B's comment.

#include <gtest/gtest.h>

#include <QApplication>
#include <ctime>

#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Collaboration/Screens/CommentRow.h"
#include "Tarnu/Collaboration/Screens/CommentsController.h"
#include "Tarnu/Collaboration/Screens/CommentsView.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuAppWidgets/AppWidgetsTest.h"
#include "TarnuCollaboration/CommentThreadFakes.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "support/CollaborationFake.h"
#include "support/IdleMounter.h"
#include "support/MainThread.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixed instead of random because each step runs in its own process, and all of them must name the
// same file.
const UUID fileId = *UUID::parse("7B8C9D0E-1F2A-4B3C-8D4E-5F6A7B8C9D0E");

// The file on the team's main drive as this computer mounts that drive.
struct TeamFile {
    // Takes the first drive the team lists. at(0) throws when the list is empty, and the step then
    // reports that as its error.
    explicit TeamFile(MemberComputer& c) {
        team = c.workspace();
        drive = c.teams->open(team).list().drives.at(0).id;
        // The ID is derived from the team and the drive, not stored, so the scope in file() and
        // the mount made for it agree as long as both use this value.
        local = TeamRules::driveScopeID(team.id, drive);
    }
    DriveFile file() const { return {DriveScope{local}, fileId}; }
    TeamWorkspace team;
    UUID drive, local;
};

// The person signed in on the computer.
TarnuAPI::Session::User signedIn(MemberComputer& c) { return c.api->session()->user; }

// B's side: the thread model alone, over the production services.
std::shared_ptr<CommentsModel> threadOf(MemberComputer& c, const TeamFile& f, std::unique_ptr<IdleMounter>& mounter,
                                        std::unique_ptr<ThreadApp>& app) {
    // The mounter and the app are handed back through the caller's pointers because the app keeps
    // working with *mounter after this function returns. The caller declares the mounter first, so
    // the app is destroyed before it.
    const fs::path files = std::getenv(memberVars::files);
    fs::create_directories(files / "source");
    mounter = std::make_unique<IdleMounter>(files / "source");
    auto mounts = std::make_shared<FolderMounts>(files / "source");
    // file() names the drive by its local ID, so that ID is tied to the team's drive before the
    // thread is loaded.
    mounts->connect(f.local, f.team.id, f.drive);
    app = std::make_unique<ThreadApp>(files, std::getenv("TARNU_CONTAINER"), *mounter, c.teams, mounts,
                                      TeamsModel::Me{signedIn(c).id, signedIn(c).email.value_or("")});
    auto model = app->load(f.file());
    // A load that failed still yields a model, with the reason in error(). Throwing here keeps a
    // step from going on with an empty thread.
    if (model->error()) throw std::runtime_error(*model->error());
    return model;
}

// After the set-up steps: "comment" (B) compares the team's codes and
// comments; "reply" (A) opens the panel by the request file, tells what it
// shows, replies with Return and closes it with Escape; "read" (B) tells the
// reply and its quote.
TEST(AppCommentsMember, Step) {
    // In an ordinary run of the test program there is no member's computer to act as, so the test
    // skips itself. It does its work only when AppCommentsMembers starts it for one step.
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one member's computer of the comments panel members test";
    MemberComputer& c = *computer;
    // Steps such as "create" and "setup" are dealt with inside setUpStep, which then returns true.
    // The branches below see only the steps that belong to comments.
    if (!setUpStep(c)) {
        try {
            const TeamFile f(c);
            std::unique_ptr<IdleMounter> mounter;
            std::unique_ptr<ThreadApp> thread;
            if (c.step == "comment") {
                const auto status = c.teams->trustStatus(f.team);
                c.teams->checkedTeamCode(f.team);
                // The history code is checked at the sequence number that trustStatus returned, so
                // the status has to be read first.
                c.teams->checkedHistoryCode(f.team, std::nullopt, status.seq);
                auto model = threadOf(c, f, mounter, thread);
                model->setDraft("Could you check the totals?");
                bool sent = false;
                model->send([&] { sent = true; });
                // The callback only tells that the send has ended. Whether it worked is read from
                // error() afterwards, and a send that never ends becomes an error after 120
                // seconds.
                if (!runUntil([&] { return sent; }, 120s)) throw std::runtime_error("the comment was not answered");
                if (model->error()) throw std::runtime_error(*model->error());
                c.say("sent", std::to_string(model->comments().size()));
            } else if (c.step == "reply") {
                const fs::path files = std::getenv(memberVars::files);
                fs::create_directories(files / "source");
                IdleMounter own(files / "source");
                // The drive is mounted under the same local ID that f.file() carries, before the
                // app starts, so the request below refers to a mounted drive.
                mountTeamDrive(own, f.local, f.team.id, f.drive, files / "Drive");
                CommentsApp app(files, std::getenv("TARNU_CONTAINER"), own, c.teams,
                                TeamsModel::Me{signedIn(c).id, signedIn(c).email.value_or("")});
                app.start(nullptr);
                // From here the panel is reached through the application's own request path, and
                // the model is fetched from the app instead of being built by the test as threadOf
                // does.
                app.requestComments(f.file());
                CommentsModel* model = CommentsApp::loadedModel();
                if (!model) throw std::runtime_error("no panel came up");
                if (model->error()) throw std::runtime_error(*model->error());
                CommentsView* view = CommentsController::shared().view();
                c.say("rows", std::to_string(view->rows().size()));
                if (view->rows().empty()) throw std::runtime_error("no comment");
                CommentRow* row = view->rows().front();
                c.say("author", model->nameOf(row->comment().author));
                c.say("text", row->parts().text->text().toStdString());
                // Pressing the row's reply button comes before typing, since it is what makes the
                // next message an answer to B's comment. Without it the "read" step would find no
                // replyTo and report no quote.
                row->parts().reply->click();
                type(view->field(), "Done. They add up.");
                press(view->field(), Qt::Key_Return, {}, "\r");
                // Both conditions are needed: a count of 2 while sending() is still true does not
                // end the wait, so the panel is not closed in the middle of a send.
                if (!runUntil([&] { return model->comments().size() == 2 && !model->sending(); }, 120s))
                    throw std::runtime_error("the reply was not answered");
                if (model->error()) throw std::runtime_error(*model->error());
                // Pending Qt events are handled first so that the view can catch up with the
                // model; the number told next is that of the rows on screen, not of the model's
                // comments.
                QApplication::processEvents();
                c.say("replied", std::to_string(view->rows().size()));
                press(view->field(), Qt::Key_Escape);
                c.say("closed", CommentsController::shared().panel() ? "no" : "yes");
            } else if (c.step == "read") {
                auto model = threadOf(c, f, mounter, thread);
                c.say("count", std::to_string(model->comments().size()));
                for (const auto& each : model->comments())
                    if (each.replyTo) {
                        c.say("reply", each.text);
                        c.say("by", model->nameOf(each.author));
                        c.say("quote", CollabRules::commentLine(model->parent(each), model->members(), model->me(),
                                                                model->former()));
                    }
            }
        } catch (const std::exception& error) {
            // An exception cannot cross to the parent process, so its text travels as the "error"
            // entry, which the parent test checks before it looks at any other value.
            c.say("error", error.what());
        }
    }
    // Reached after set-up steps and after reported errors as well; only the skipped run leaves
    // earlier.
    MemberComputer::done();
}

class AppCommentsMembers : public MemberComputersTest {
  public:
    // Describes one process run. The folders depend on the account alone, so what a member's
    // computer saved in "setup" is still there for "comment" and "read". The test name in the
    // first field must match the TEST above.
    Step on(const std::string& account, const std::string& what, const std::string& team) {
        const bool a = account == me;
        Step s{"AppCommentsMember.Step", folder.path() / account, a ? ada : bee, what, team, a ? nullptr : &other};
        s.files = folder.path() / (account + "-files");
        fs::create_directories(*s.files);
        return s;
    }

    const std::string ada = "5b2d3c4b-5a69-4f8e-9d7c-6b5a4f3e2d1c", bee = "6a3b4c5d-6e7f-4a1b-8c9d-0e1f2a3b4c5d";
    nlohmann::json other = addAccount("user-2", "b@example.com");
    CollaborationFake collaboration{fake, credentials};
};

TEST_F(AppCommentsMembers, AReplyTypedInTheRequestedPanelReachesTheOtherMember) {
    const std::string team = run(on(me, "create", "Finance"))["team"];
    ASSERT_FALSE(team.empty());
    // B has no team yet, hence the empty team ID. This computer is set up before addMember brings
    // the account into A's team, and only then can B comment there.
    run(on("user-2", "setup", ""));
    addMember(team, "user-2", "b@example.com");

    auto commented = run(on("user-2", "comment", team));
    ASSERT_EQ(commented.count("error"), 0u) << commented["error"];
    EXPECT_EQ(commented["sent"], "1");

    auto replied = run(on(me, "reply", team));
    ASSERT_EQ(replied.count("error"), 0u) << replied["error"];
    EXPECT_EQ(replied["rows"], "1");
    EXPECT_EQ(replied["author"], "B");
    EXPECT_EQ(replied["text"], "Could you check the totals?");
    EXPECT_EQ(replied["replied"], "2");
    EXPECT_EQ(replied["closed"], "yes");

    // A fresh process for B builds its thread from the services again, so a count of 2 proves that
    // the reply left A's computer.
    auto read = run(on("user-2", "read", team));
    ASSERT_EQ(read.count("error"), 0u) << read["error"];
    EXPECT_EQ(read["count"], "2");
    EXPECT_EQ(read["reply"], "Done. They add up.");
    EXPECT_EQ(read["by"], "Ada");
    EXPECT_EQ(read["quote"], "You: Could you check the totals?");
}

}  // namespace
}  // namespace tarnu::test
