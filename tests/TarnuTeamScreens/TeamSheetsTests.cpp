#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>

#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Teams/Screens/TeamSetup.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "TeamScreensTest.h"

namespace tarnu::test {
namespace {

// The operations the four sheets run, each answering after `delay`; leaving
// as the owner is refused as the service refuses it.
class SheetService final : public UnaskedTeamService {
  public:
    std::vector<TeamWorkspace> workspaces() override {
        std::lock_guard guard(lock);
        return teams;
    }
    std::vector<TeamMember> members(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        return people[of.id];
    }
    std::vector<TeamInvite> invites(const TeamWorkspace&) override { return {}; }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { return {}; }
    void remove(const TeamMember& member, const TeamWorkspace& from) override {
        wait();
        std::lock_guard guard(lock);
        asked.push_back("remove " + member.id);
        std::erase_if(people[from.id], [&](const TeamMember& m) { return m.id == member.id; });
    }
    void leave(const TeamWorkspace& team) override {
        wait();
        std::lock_guard guard(lock);
        asked.push_back("leave " + team.id);
        if (team.role == TeamWorkspace::Role::owner) throw TeamError::ownerRole();
        std::erase_if(teams, [&](const TeamWorkspace& t) { return t.id == team.id; });
    }
    void deleteTeam(const TeamWorkspace& team) override {
        wait();
        std::lock_guard guard(lock);
        asked.push_back("delete " + team.id);
        std::erase_if(teams, [&](const TeamWorkspace& t) { return t.id == team.id; });
    }
    TeamWorkspace create(const std::string& name) override {
        wait();
        std::lock_guard guard(lock);
        asked.push_back("create " + name);
        TeamWorkspace made{.id = "t9", .name = "Acme", .role = TeamWorkspace::Role::owner};
        teams.push_back(made);
        return made;
    }
    void wait() { std::this_thread::sleep_for(delay); }

    std::mutex lock;
    std::vector<TeamWorkspace> teams;
    std::map<std::string, std::vector<TeamMember>> people;
    std::vector<std::string> asked;
    std::chrono::milliseconds delay{0};
};

TEST(TeamSheetRules, TheDeleteNameMatchesOnlyTheSameCharactersInTheSameCase) {
    const std::string name = "Caf\u00e9 Team";
    const struct {
        const char* typed;
        bool matches;
    } cases[] = {
        {"Caf\u00e9 Team", true},
        {"Cafe\u0301 Team", true},  // decomposed: canonically the same
        {"caf\u00e9 team", false},
        {"Caf\u00e9 Team ", false},
        {" Caf\u00e9 Team", false},
        {"Caf\u00e9 Tea", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TeamSheetRules::deleteNameMatches(QString::fromUtf8(c.typed), name), c.matches) << c.typed;
    EXPECT_FALSE(TeamSheetRules::deleteNameMatches("", ""));
}

TEST(TeamSheetRules, CreateTrimsTabsAndSpaceSeparatorsButNotLineBreaks) {
    const struct {
        const char* typed;
        const char* trimmed;
    } cases[] = {
        {"  Acme\t", "Acme"}, {"\u00a0\u3000\u2003", ""}, {"A  B", "A  B"}, {"\nAcme\n", "\nAcme\n"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TeamSheetRules::trimmedHorizontally(QString::fromUtf8(c.typed)), QString::fromUtf8(c.trimmed))
            << c.typed;
}

class TeamSheetsTest : public TeamScreensTest {
  protected:
    void SetUp() override {
        TeamScreensTest::SetUp();
        makeModel(sheets);
        pane = SettingsPane::team;
    }
    void list(std::vector<TeamWorkspace> teams) {
        {
            std::lock_guard guard(sheets->lock);
            sheets->teams = std::move(teams);
        }
        bool done = false;
        model->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    // The team's main drive, mounted through the recording mounter.
    DriveInfo mountMain(const TeamWorkspace& ws) {
        auto& drives = model->drives(ws);
        drives.setMyID([] { return std::optional<std::string>("me"); });
        const DriveInfo main = drives.drives().front();
        bool done = false;
        drives.mount(main, [&] { done = true; });
        EXPECT_TRUE(runUntil([&] { return done; }));
        EXPECT_TRUE(drives.isMounted(main));
        return main;
    }
    void press(QWidget* target, int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    void type(TeamActionSheet& sheet, const QString& text) {
        sheet.field()->setText(text);
        emit sheet.field()->textEdited(text);
    }
    void save(std::unique_ptr<QWidget> view, const char* name, ColorScheme scheme) {
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            renderImage(std::move(view), scheme)
                .save(QString::fromUtf8(out) + "/" + name + (scheme == ColorScheme::dark ? "-dark" : "-light") +
                      ".png");
    }

    std::shared_ptr<SheetService> sheets = std::make_shared<SheetService>();
    int doneCount = 0;
    std::function<void()> onDone = [this] { ++doneCount; };
};

// Every sheet's texts; the remove sheet names the member by address even with
// a display name, and opening a sheet clears an error left from elsewhere.
TEST_F(TeamSheetsTest, TheSheetsSayWhatTheyDoAndStartWithoutAStaleError) {
    const auto ws = sampleTeam(TeamWorkspace::Role::owner, "North*wind*");
    const auto member = person("ana", TeamWorkspace::Role::member, "Ana Lima");
    model->setLastError("Earlier trouble.");
    RemoveMemberSheet remove(*this, ws, member, onDone);
    EXPECT_FALSE(model->lastError());
    EXPECT_EQ(remove.frame()->title()->text(), "Remove ana@example.com?");
    model->setLastError("Earlier trouble.");
    LeaveTeamSheet leave(*this, ws, onDone);
    EXPECT_FALSE(model->lastError());
    EXPECT_EQ(leave.frame()->title()->text(), "Leave North*wind*?");
    for (const auto& run : leave.frame()->title()->runs()) EXPECT_FALSE(run.bold);
    DeleteWorkspaceSheet del(*this, ws, onDone);
    // The danger label is in the error colour; disabled (no name typed) it is
    // blended at 0.4 over the canvas: paler, not gone.
    auto reddest = [](const QImage& image) {
        int best = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                best = std::max(best, c.red() - std::max(c.green(), c.blue()));
            }
        return best;
    };
    const int on = reddest(renderImage(std::make_unique<LeaveTeamSheet>(*this, ws, onDone), ColorScheme::light));
    const int off = reddest(renderImage(std::make_unique<DeleteWorkspaceSheet>(*this, ws, onDone), ColorScheme::light));
    EXPECT_GT(on, 100);
    EXPECT_GT(off, 20);
    EXPECT_LT(off, on * 0.6);
    EXPECT_EQ(del.frame()->title()->text(), "Delete North*wind*?");
    EXPECT_EQ(del.field()->placeholderText(), "Type North*wind* to confirm");
    EXPECT_FALSE(del.actionButton()->isEnabled());
    NewTeamSheet create(*this, onDone);
    EXPECT_FALSE(model->lastError());
    EXPECT_EQ(create.field()->placeholderText(), "Name, like your team or company");

    // The error shows inside the frame and the typed text stays.
    type(del, "North");
    model->setLastError("The service could not be reached.");
    ASSERT_TRUE(del.frame()->error());
    EXPECT_EQ(del.frame()->error()->text(), "The service could not be reached.");
    EXPECT_EQ(del.field()->text(), "North");

    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        model->setLastError(std::nullopt);
        save(std::make_unique<RemoveMemberSheet>(*this, ws, member, onDone), "remove-sheet", scheme);
        save(std::make_unique<LeaveTeamSheet>(*this, ws, onDone), "leave-sheet", scheme);
        save(std::make_unique<DeleteWorkspaceSheet>(*this, ws, onDone), "delete-sheet", scheme);
        save(std::make_unique<NewTeamSheet>(*this, onDone, "Acme"), "new-team-sheet", scheme);
        auto failed = std::make_unique<LeaveTeamSheet>(*this, ws, onDone);
        model->setLastError("A team has one owner. To leave, make an admin the owner first.");
        save(std::move(failed), "leave-sheet-error", scheme);
    }
}

// The delete button follows the name match; Return does nothing until it
// matches, then deletes once: the drive is ejected, the team forgotten and the
// settings window switched to the workspace pane.
TEST_F(TeamSheetsTest, DeleteWaitsForTheExactNameThenEjectsAndSwitchesThePane) {
    const auto ws = sampleTeam(TeamWorkspace::Role::owner);
    list({ws});
    model->setSelectedWorkspace(ws.id);
    mountMain(ws);
    DeleteWorkspaceSheet sheet(*this, ws, onDone);
    showOffscreen(&sheet);
    for (const char* wrong : {"northwind", "Northwind "}) {
        type(sheet, wrong);
        EXPECT_FALSE(sheet.actionButton()->isEnabled()) << wrong;
        emit sheet.field()->returnPressed();
        EXPECT_FALSE(sheet.working());
    }
    type(sheet, "Northwind");
    EXPECT_TRUE(sheet.actionButton()->isEnabled());
    emit sheet.field()->returnPressed();
    emit sheet.field()->returnPressed();
    EXPECT_TRUE(sheet.working());
    ASSERT_TRUE(runUntil([&] { return doneCount > 0; }));
    drain();
    EXPECT_EQ(sheets->asked, (std::vector<std::string>{"delete t1"}));
    EXPECT_EQ(mounter.ejected.size(), 1u);
    EXPECT_EQ(pane, SettingsPane::workspace);
    EXPECT_FALSE(model->selectedWorkspace());
    EXPECT_TRUE(model->workspaces().empty());
    EXPECT_FALSE(sheet.working());
}

// Leaving as the owner: the refusal shows in the sheet, which stays open, and
// the drive ejected for it is mounted again. A file held open stops the leave
// before the service hears of it.
TEST_F(TeamSheetsTest, ARefusedLeaveMountsTheDrivesAgainAndAHeldFileStopsIt) {
    const auto ws = sampleTeam(TeamWorkspace::Role::owner);
    list({ws});
    const DriveInfo main = mountMain(ws);
    LeaveTeamSheet sheet(*this, ws, onDone);
    showOffscreen(&sheet);
    sheet.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return !sheet.working(); }));
    EXPECT_EQ(doneCount, 0);
    ASSERT_TRUE(sheet.frame()->error());
    EXPECT_EQ(sheet.frame()->error()->text(), "A team has one owner. To leave, make an admin the owner first.");
    EXPECT_EQ(mounter.ejected.size(), 1u);
    EXPECT_EQ(mounter.connected.size(), 2u);
    EXPECT_TRUE(model->drives(ws).isMounted(main));
    EXPECT_EQ(model->workspaces().size(), 1u);
    EXPECT_EQ(pane, SettingsPane::team);

    mounter.held.insert(model->drives(ws).mountedDrive(main).id);
    sheet.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return !sheet.working(); }));
    EXPECT_EQ(sheets->asked, (std::vector<std::string>{"leave t1"}));
    ASSERT_TRUE(sheet.frame()->error());
    // Named as it is mounted: every team's main drive is called Tarnu.
    EXPECT_EQ(sheet.frame()->error()->text(),
              "Tarnu (Northwind) couldn't be ejected. Close any files open on it and try again.");
    EXPECT_TRUE(model->drives(ws).isMounted(main));
    EXPECT_EQ(doneCount, 0);
}

// A member leaves; closed with Escape while the leave runs, the sheet is gone
// but the success still switches the pane and calls `onDone` once more.
TEST_F(TeamSheetsTest, ALeaveOutlivingItsSheetStillSwitchesThePane) {
    const auto ws = sampleTeam(TeamWorkspace::Role::member);
    list({ws});
    model->setSelectedWorkspace(ws.id);
    sheets->delay = std::chrono::milliseconds(200);
    auto sheet = std::make_unique<LeaveTeamSheet>(*this, ws, onDone);
    showOffscreen(sheet.get());
    sheet->actionButton()->click();
    press(sheet->frame(), Qt::Key_Escape);
    EXPECT_EQ(doneCount, 1);
    sheet.reset();
    ASSERT_TRUE(runUntil([&] { return doneCount == 2; }));
    drain();
    EXPECT_EQ(pane, SettingsPane::workspace);
    EXPECT_FALSE(model->selectedWorkspace());
    EXPECT_TRUE(model->workspaces().empty());
}

// Remove: done after the reload, the member gone; a failure keeps it open.
TEST_F(TeamSheetsTest, RemoveClosesAfterTheReload) {
    const auto ws = sampleTeam(TeamWorkspace::Role::owner);
    {
        std::lock_guard guard(sheets->lock);
        sheets->people[ws.id] = {person("me", TeamWorkspace::Role::owner), person("ana", TeamWorkspace::Role::member)};
    }
    list({ws});
    RemoveMemberSheet sheet(*this, ws, person("ana", TeamWorkspace::Role::member), onDone);
    sheet.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return doneCount == 1; }));
    drain();
    EXPECT_EQ(sheets->asked, (std::vector<std::string>{"remove ana"}));
    ASSERT_EQ(model->members().at(ws.id).size(), 1u);
    EXPECT_EQ(model->members().at(ws.id)[0].id, "me");
}

// What the panes call: each sheet in a window-modal dialog named for what it
// does; the pane's own action runs after Escape or a success, and the
// dialog closes either way.
TEST_F(TeamSheetsTest, PresentersShowEachSheetOverItsPane) {
    const auto ws = sampleTeam(TeamWorkspace::Role::owner);
    {
        std::lock_guard guard(sheets->lock);
        sheets->people[ws.id] = {person("me", TeamWorkspace::Role::owner), person("ana", TeamWorkspace::Role::member)};
    }
    list({ws});
    QWidget pane;
    showOffscreen(&pane);
    int paneDone = 0;
    const std::vector<std::pair<QPointer<QDialog>, QString>> shown = {
        {presentLeaveTeam(&pane, *this, ws), "Leave team"},
        {presentDeleteWorkspace(&pane, *this, ws), "Delete workspace"},
        {presentNewTeam(&pane, *this), "New team workspace"},
    };
    for (const auto& [dialog, name] : shown) {
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->accessibleName(), name);
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_EQ(dialog->parentWidget(), &pane);
        ASSERT_TRUE(dialog->findChild<TeamActionSheet*>());
        dialog->close();
    }
    drain();
    for (const auto& [dialog, name] : shown) EXPECT_FALSE(dialog);

    QPointer<QDialog> leaving = presentLeaveTeam(&pane, *this, ws, [&] { ++paneDone; });
    press(leaving->findChild<TeamActionSheet*>()->frame(), Qt::Key_Escape);
    drain();
    EXPECT_FALSE(leaving);
    EXPECT_EQ(paneDone, 1);

    QPointer<QDialog> removing =
        presentRemoveMember(&pane, *this, ws, person("ana", TeamWorkspace::Role::member), [&] { ++paneDone; });
    EXPECT_EQ(removing->accessibleName(), "Remove member");
    removing->findChild<TeamActionSheet*>()->actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return paneDone == 2; }));
    drain();
    EXPECT_FALSE(removing);
    EXPECT_EQ(sheets->asked, (std::vector<std::string>{"remove ana"}));
}

// Create: only spaces keep it off; Return reaching the field and the sheet
// starts one creation; after it the team pane shows, the new team is
// selected and its set-up window is asked for at its first pending step.
TEST_F(TeamSheetsTest, CreateStartsOnceThenOpensTheSetUpWindow) {
    list({});
    NewTeamSheet sheet(*this, onDone);
    showOffscreen(&sheet);
    type(sheet, " \t\u00a0");
    EXPECT_FALSE(sheet.actionButton()->isEnabled());
    press(&sheet, Qt::Key_Return);
    EXPECT_FALSE(sheet.working());
    type(sheet, "  Acme ");
    EXPECT_TRUE(sheet.actionButton()->isEnabled());
    TeamSetupWindow::startsAtFirstStep = true;
    pane = SettingsPane::general;
    sheet.field()->setFocus();
    press(sheet.field(), Qt::Key_Return);
    press(&sheet, Qt::Key_Return);
    ASSERT_TRUE(runUntil([&] { return doneCount == 1; }));
    drain();
    EXPECT_EQ(sheets->asked, (std::vector<std::string>{"create   Acme "}));
    EXPECT_EQ(pane, SettingsPane::team);
    EXPECT_EQ(model->selectedWorkspace(), "t9");
    EXPECT_EQ(model->settingUpID(), "t9");
    EXPECT_FALSE(TeamSetupWindow::startsAtFirstStep);
    EXPECT_EQ(opened, (std::vector<std::string>{"team-setup"}));
}

// A sheet on screen whose error changes shows its new frame at once: it never
// stands empty, waiting for the event loop, with the old frame gone.
TEST_F(TeamSheetsTest, ASheetShownKeepsAFrameOnScreenAcrossAnErrorChange) {
    list({});
    QWidget pane;
    showOffscreen(&pane);
    QPointer<QDialog> dialog = presentNewTeam(&pane, *this);
    ASSERT_TRUE(dialog);
    auto* sheet = dialog->findChild<TeamActionSheet*>();
    ASSERT_TRUE(sheet);
    drain();
    ASSERT_TRUE(sheet->frame()->isVisible());
    for (const std::optional<std::string>& error :
         {std::optional<std::string>("Couldn't reach the team service."), std::optional<std::string>()}) {
        model->setLastError(error);
        // No turn of the event loop in between.
        ASSERT_TRUE(sheet->frame());
        EXPECT_TRUE(sheet->frame()->isVisible());
        EXPECT_EQ(sheet->frame()->error() != nullptr, error.has_value());
        int shownFrames = 0;
        for (auto* widget : sheet->findChildren<QWidget*>())
            shownFrames += dynamic_cast<TeamSheet*>(widget) && widget->isVisible();
        EXPECT_EQ(shownFrames, 1);
    }
    dialog->close();
    drain();
}

// Without a team service the sheet opens with the sentence and Create off.
TEST_F(TeamSheetsTest, WithoutAServiceCreateIsOffWithTheNextUpdateSentence) {
    makeModel(nullptr);
    NewTeamSheet sheet(*this, onDone, "Acme");
    ASSERT_TRUE(sheet.frame()->error());
    EXPECT_EQ(sheet.frame()->error()->text(), TeamsModel::noServiceText);
    EXPECT_FALSE(sheet.actionButton()->isEnabled());
    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
        save(std::make_unique<NewTeamSheet>(*this, onDone, "Acme"), "new-team-sheet-error", scheme);
}

}  // namespace
}  // namespace tarnu::test
