/*
 * Runs the new-team, remove, leave and delete sheets and the set-up window over the demo service,
 * then checks the model, the drives and the settings pane. The fixture seeds teams in the service
 * and refreshes the model, and the tests read the result from the model. Actions finish
 * asynchronously, so a test clicks, runs events until a condition holds, and only then checks. The
 * second test is one long sequence: its later checks build on the teams, the mounted drive and the
 * counter left by earlier steps.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>

#include "Tarnu/Teams/Screens/InviteRow.h"
#include "Tarnu/Teams/Screens/TeamSetup.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TeamScreensTest.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// The joining time and fingerprint are fixed, so members differ only in id, address and role.
TeamMember demoMember(std::string id, std::string email, Role role) {
    TeamMember made;
    made.id = std::move(id);
    made.email = std::move(email);
    made.role = role;
    made.joinedAt = Date(std::chrono::seconds(1741089600));
    made.keyFingerprint = "5D1E 07A3 C94B 2F68";
    return made;
}

// The sheets and the set-up window driven by the demo team service, as the
// preview build runs them: each acts as it does over the real service.
class DemoSheetsTest : public TeamScreensTest {
  protected:
    void SetUp() override {
        TeamScreensTest::SetUp();
        // The model has to exist before setMe, and "me" must carry the id and address the demo
        // service was made with.
        makeModel(demo);
        model->setMe(TeamsModel::Me{"u-me", "me@example.com"});
        // The leave and delete checks expect a move to the workspace pane; starting elsewhere
        // makes that move visible.
        pane = SettingsPane::team;
    }
    void reload() {
        bool done = false;
        model->refresh([&] { done = true; });
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    // Gives the team one owner whichever role is asked for: with owner, Bo becomes a member; with
    // member, Bo is the owner. Cy is a member in both.
    TeamWorkspace seeded(const std::string& name, Role myRole) {
        const std::string owner = myRole == Role::owner ? "me@example.com" : "bo@example.com";
        const TeamWorkspace ws =
            demo->seed(name, myRole, owner,
                       {demoMember("u-me", "me@example.com", myRole),
                        demoMember("u-bo", "bo@example.com", myRole == Role::owner ? Role::member : Role::owner),
                        demoMember("u-cy", "cy@example.com", Role::member)});
        reload();
        return ws;
    }
    DriveInfo mountMain(const TeamWorkspace& ws) {
        auto& drives = model->drives(ws);
        drives.setMyID([] { return std::optional<std::string>("u-me"); });
        bool done = false;
        drives.refresh([&] { done = true; });
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value. front() below still needs a list that isn't empty.
        EXPECT_TRUE(runUntil([&] { return done; }));
        const DriveInfo main = drives.drives().front();
        // Without this reset the next wait would end at once on the refresh's result.
        done = false;
        drives.mount(main, [&] { done = true; });
        EXPECT_TRUE(runUntil([&] { return done; }));
        EXPECT_TRUE(drives.isMounted(main));
        return main;
    }
    // Looks in the model's list, not in the service.
    bool listed(const std::string& id) {
        const auto& teams = model->workspaces();
        return std::any_of(teams.begin(), teams.end(), [&](const TeamWorkspace& t) { return t.id == id; });
    }

    std::shared_ptr<PreviewTeamService> demo =
        std::make_shared<PreviewTeamService>(PreviewTeamService::Me{"u-me", "me@example.com"});
    // Counts finished sheets over a whole test and is never reset, so successive sheets expect 1,
    // 2, 3.
    int closed = 0;
    std::function<void()> onDone = [this] { ++closed; };
};

TEST_F(DemoSheetsTest, ANewTeamIsSetUpAndItsDriveOpened) {
    NewTeamSheet sheet(*this, onDone);
    EXPECT_FALSE(model->lastError());
    sheet.field()->setText("  Northwind\t");
    // QLineEdit emits textEdited for user edits but not for setText, so the test emits it itself.
    emit sheet.field()->textEdited("  Northwind\t");
    sheet.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{"team-setup"});
    EXPECT_EQ(closed, 1);

    // The window is given no team; it has to find the one the sheet just made, with the spaces and
    // tab trimmed from its name.
    TeamSetupWindow window(*this);
    ASSERT_TRUE(window.team());
    EXPECT_EQ(window.team()->name, "Northwind");
    showOffscreen(&window);
    ASSERT_EQ(window.step(), TeamSetupStep::invite);
    auto* invite = dynamic_cast<TeamInviteStep*>(window.page());
    ASSERT_TRUE(invite);
    invite->inviteRow()->field()->setText("cy@example.com");
    emit invite->inviteRow()->field()->textEdited("cy@example.com");
    invite->inviteRow()->send(InviteKind::email);
    ASSERT_TRUE(runUntil([&] { return invite->rowDetails().size() == 1; }));
    window.primaryButton()->click();
    // The click moved to another step, so the page is asked for anew.
    auto* ready = dynamic_cast<TeamReadyStep*>(window.page());
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->subtitle(), "1 person is invited.");

    bool drive = false;
    window.onOpened = [&] { drive = true; };
    window.primaryButton()->click();
    ASSERT_TRUE(runUntil([&] { return drive; }));
    EXPECT_FALSE(window.isVisible());
    ASSERT_EQ(mounter.connected.size(), 1u);
    EXPECT_EQ(mounter.connected[0].name, "Tarnu (Northwind)");
}

// Remove, leave as owner and as member, and delete over the demo service.
TEST_F(DemoSheetsTest, RemoveLeaveAndDeleteActAsOverTheService) {
    const TeamWorkspace mine = seeded("Northwind", Role::owner);
    const DriveInfo main = mountMain(mine);
    bool loaded = false;
    // Fills the member list that at() reads below; at() throws when the team has no entry.
    model->loadPeople(mine, [&] { loaded = true; });
    ASSERT_TRUE(runUntil([&] { return loaded; }));

    RemoveMemberSheet remove(*this, mine, demoMember("u-cy", "cy@example.com", Role::member), onDone);
    remove.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return closed == 1; }));
    drain();
    const auto& people = model->members().at(mine.id);
    // Three were seeded; without Cy, two remain.
    EXPECT_EQ(people.size(), 2u);
    EXPECT_TRUE(std::none_of(people.begin(), people.end(), [](const TeamMember& m) { return m.id == "u-cy"; }));

    {
        LeaveTeamSheet leave(*this, mine, onDone);
        leave.actionButton()->click();
        // A refused leave never calls onDone, so the wait is for the work to end, not for the
        // counter.
        ASSERT_TRUE(runUntil([&] { return !leave.working(); }));
        ASSERT_TRUE(leave.frame()->error());
        EXPECT_EQ(leave.frame()->error()->text(), "A team has one owner. To leave, make an admin the owner first.");
    }
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(model->drives(mine).isMounted(main));
    EXPECT_TRUE(listed(mine.id));

    const TeamWorkspace theirs = seeded("Contoso", Role::member);
    mountMain(theirs);
    // Selected first, so that leaving has a selection to clear.
    model->setSelectedWorkspace(theirs.id);
    LeaveTeamSheet leave(*this, theirs, onDone);
    leave.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return closed == 2; }));
    drain();
    EXPECT_FALSE(listed(theirs.id));
    EXPECT_FALSE(model->selectedWorkspace());
    EXPECT_EQ(pane, SettingsPane::workspace);

    // Leaving moved the pane, so it is put back for the delete to move again.
    pane = SettingsPane::team;
    DeleteWorkspaceSheet del(*this, mine, onDone);
    // The typed name must match in case too: "northwind" leaves the button disabled.
    del.field()->setText("northwind");
    emit del.field()->textEdited("northwind");
    EXPECT_FALSE(del.actionButton()->isEnabled());
    del.field()->setText("Northwind");
    emit del.field()->textEdited("Northwind");
    del.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return closed == 3; }));
    drain();
    EXPECT_FALSE(listed(mine.id));
    EXPECT_FALSE(model->drives(mine).isMounted(main));
    EXPECT_EQ(pane, SettingsPane::workspace);
    EXPECT_FALSE(model->lastError());
}

}  // namespace
}  // namespace tarnu::test
