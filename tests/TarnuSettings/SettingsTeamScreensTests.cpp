#include <gtest/gtest.h>

#include <QDialog>
#include <QLineEdit>
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "../TarnuApp/AppTest.h"
#include "SettingsTest.h"
#include "Tarnu/App/AppWorkspace.h"
#include "Tarnu/App/SettingsTeamScreens.h"
#include "Tarnu/App/TarnuApp.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Settings/Window/SettingsWindow.h"
#include "Tarnu/Settings/Window/WorkspacePane.h"
#include "Tarnu/Teams/Screens/JoinTeamSheet.h"
#include "Tarnu/Teams/Screens/SettingsHeader.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/Screens/WaitingJoins.h"
#include "Tarnu/Teams/Screens/WorkspaceTeamPane.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/RecordsViews.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/MainThread.h"
#include "support/ServiceFixture.h"
#include "support/UnaskedTeamService.h"

namespace tarnu::test {
namespace {

using P = SettingsPane;
using State = JoinTeamSheet::State;

// Two teams, and one invite anyone may look up.
class TwoTeams final : public UnaskedTeamService {
  public:
    std::vector<TeamWorkspace> workspaces() override {
        std::lock_guard guard(lock);
        return teams;
    }
    std::vector<TeamMember> members(const TeamWorkspace&) override { return {}; }
    std::vector<TeamInvite> invites(const TeamWorkspace&) override { return {}; }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { return {}; }
    InviteInfo inviteInfo(const std::string&) override {
        InviteInfo info;
        info.workspace = "Northwind";
        info.invitedBy = "ada@example.com";
        info.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(72);
        return info;
    }

    std::mutex lock;
    std::vector<TeamWorkspace> teams;
};

TeamWorkspace team(std::string id, std::string name, TeamWorkspace::Role role) {
    TeamWorkspace made;
    made.id = std::move(id);
    made.name = std::move(name);
    made.role = role;
    made.memberCount = 3;
    return made;
}

// The application's team engine as the shell has it: a real team model.
class ModelTeams final : public TeamsEngine {
  public:
    explicit ModelTeams(std::unique_ptr<TeamsModel> model) : model_(std::move(model)) {}
    void setMe(const std::optional<TeamMe>& me) override {
        model_->setMe(me ? std::optional<TeamsModel::Me>(TeamsModel::Me{me->id, me->email}) : std::nullopt);
    }
    void refresh(Completion done) override { model_->refresh(std::move(done)); }
    void tick() override {}
    std::vector<std::string> workspaceIds() const override {
        std::vector<std::string> ids;
        for (const auto& each : model_->workspaces()) ids.push_back(each.id);
        return ids;
    }
    DrivesEngine* drives(const std::string&) override { return nullptr; }
    void remountTeamDrivesAtLogin(Completion done) override { done(); }
    TeamsModel* model() override { return model_.get(); }

  private:
    std::unique_ptr<TeamsModel> model_;
};

// The settings window as the shell builds it, over the root model with a
// signed-in account and a real team model.
class SettingsTeamScreensTest : public DesignTest {
  protected:
    void SetUp() override {
        DesignTest::SetUp();
        service->teams = {team("t1", "Northwind", TeamWorkspace::Role::owner),
                          team("t2", "Harbour", TeamWorkspace::Role::member)};
        app.makeTeams = [this](Mounter& mounter) {
            std::filesystem::create_directories(app.container / "shared");
            TeamsModel::Places places;
            places.defaults = app.container / "shared";
            places.keychain = SharedKeychain(app.container, std::string(SharedKeychain::fileKeysService), nullptr);
            auto model = std::make_unique<TeamsModel>(mounter, service, std::move(places));
            model->setServiceMaker([service = service] { return service; });
            return std::make_shared<ModelTeams>(std::move(model));
        };
        app.api = signedIn.makeClient(true, [] { TarnuService::postSessionEnded(); });
        signedIn.signIn();
        app.start();
        drain();
        // A refresh of the root model's start may be running already.
        teams().refresh();
        ASSERT_TRUE(runUntil([&] { return teams().workspaces().size() == 2; }));
        host = std::make_unique<AppSettingsHost>(*app.model);
        window = std::make_unique<SettingsWindow>(*host);
        personal = std::make_unique<AppWorkspace>(*app.model, app.container);
        screens = std::make_unique<SettingsTeamScreens>(*app.model, *window, *personal);
    }
    void TearDown() override {
        window.reset();
        screens.reset();
        drain();
        DesignTest::TearDown();
    }
    TeamsModel& teams() { return app.model->teamModel(); }

    // The account service the root model signs in with.
    ServiceFixture signedIn;
    std::shared_ptr<TwoTeams> service = std::make_shared<TwoTeams>();
    AppHarness app;
    std::unique_ptr<AppSettingsHost> host;
    std::unique_ptr<SettingsWindow> window;
    std::unique_ptr<AppWorkspace> personal;
    std::unique_ptr<SettingsTeamScreens> screens;
};

TEST_F(SettingsTeamScreensTest, TheHeaderHeadsTheSidebarAndFollowsThePaneAndTheAccount) {
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        app.model->setSettingsPane(P::account);
        teams().setSelectedWorkspace("t1");
        auto* view = new SettingsView(*host, window->panes());
        auto* header = dynamic_cast<SettingsHeader*>(view->head());
        ASSERT_TRUE(header);
        // The least header row gives way to the team screens' header.
        EXPECT_EQ(view->header(), nullptr);
        EXPECT_TRUE(header->selected());
        EXPECT_EQ(header->workspaceText(), "Northwind workspace");
        EXPECT_NE(header->titleLine()->text(), "Sign in");
        const Drawn drawn(view, scheme);
        const Appearance look = toAppearance(scheme);
        const QColor panel = over(Palette::searchFill.resolve(look), Palette::canvas.resolve(look));
        EXPECT_TRUE(
            near(drawn.at(header, QPoint(header->width() - 30, 3)), over(Palette::selection.resolve(look), panel), 4));
        const char* file =
            scheme == ColorScheme::dark ? "settings-team-header-dark.png" : "settings-team-header-light.png";
        if (const char* out = std::getenv("TARNU_RENDER_OUT")) drawn.image.save(QString::fromUtf8(out) + "/" + file);

        // Another pane keeps the same header, no longer selected; a search
        // rebuilds the sections around it.
        app.model->setSettingsPane(P::general);
        view->setQuery("cache");
        EXPECT_EQ(view->head(), header);
        EXPECT_FALSE(header->selected());
        // Choosing the header shows the Account pane.
        header->accountButton()->click();
        EXPECT_EQ(app.model->settingsPane(), P::account);
        EXPECT_TRUE(header->selected());

        if (scheme == ColorScheme::dark) {
            // Signing out reaches the header through the shell.
            signedIn.store->save(std::nullopt);
            app.model->refresh();
            drain();
            EXPECT_EQ(header->titleLine()->text(), "Sign in");
        }
    }
}

TEST_F(SettingsTeamScreensTest, TheWorkspacePaneIsMadeAnewOnlyForAnotherWorkspace) {
    app.model->setSettingsPane(P::workspace);
    window->open();
    ASSERT_TRUE(window->view());
    SettingsView* view = window->view();
    EXPECT_TRUE(dynamic_cast<WorkspacePane*>(view->paneContent()));

    teams().setSelectedWorkspace("t1");
    auto* northwind = dynamic_cast<TeamWorkspacePane*>(view->paneContent());
    ASSERT_TRUE(northwind);
    auto* field = northwind->findChild<QLineEdit*>();
    ASSERT_TRUE(field);
    field->setText("Northwind Labs");
    // The same workspace written again keeps the pane and what is typed.
    teams().setSelectedWorkspace("t1");
    EXPECT_EQ(view->paneContent(), northwind);
    EXPECT_EQ(field->text(), "Northwind Labs");

    teams().setSelectedWorkspace("t2");
    auto* harbour = dynamic_cast<TeamWorkspacePane*>(view->paneContent());
    ASSERT_TRUE(harbour);
    EXPECT_NE(harbour, northwind);
    teams().setSelectedWorkspace(std::nullopt);
    EXPECT_TRUE(dynamic_cast<WorkspacePane*>(view->paneContent()));
}

TEST_F(SettingsTeamScreensTest, TheJoinSheetShowsWhileShowingJoinBothWays) {
    // Raised while the window is closed, the sheet comes with the window.
    teams().setShowingJoin(true);
    EXPECT_EQ(screens->joinDialog(), nullptr);
    window->open();
    ASSERT_TRUE(window->view());
    QPointer<QDialog> dialog = screens->joinDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->parentWidget(), window->view());
    EXPECT_TRUE(dialog->isVisible());
    JoinTeamSheet* sheet = screens->joinSheet();
    EXPECT_EQ(sheet->state(), State::paste);
    EXPECT_TRUE(sheet->field()->text().isEmpty());

    // The set-up note stands under the invite card (an e-mailed invite's link).
    sheet->field()->setText("https://tarnu.app/i/AbCdEfGhIjKlMnOpQrStUv");
    emit sheet->field()->textEdited(sheet->field()->text());
    sheet->submit();
    ASSERT_TRUE(runUntil([&] { return sheet->state() == State::invite; }));
    // (The note declares no meta-object of its own, so findChild cannot tell it.)
    const auto shown = sheet->findChildren<QWidget*>();
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                            [](QWidget* each) { return dynamic_cast<TeamsSetupNote*>(each) != nullptr; }));

    // The platform closing the sheet lowers the flag.
    dialog->reject();
    drain();
    EXPECT_FALSE(teams().showingJoin());
    EXPECT_FALSE(dialog);

    // The pending link outlives a sheet the platform closed: raised again,
    // the sheet looks it up at once.
    teams().setShowingJoin(true);
    dialog = screens->joinDialog();
    ASSERT_TRUE(dialog);
    EXPECT_NE(screens->joinSheet()->state(), State::paste);
    // Lowering the flag closes the sheet; Cancel in the sheet lowers it.
    // (The switcher's "Join a team…" clears the link before it raises the flag.)
    teams().setShowingJoin(false);
    drain();
    EXPECT_FALSE(dialog);
    teams().setPendingJoin(std::nullopt);
    teams().setShowingJoin(true);
    dialog = screens->joinDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(screens->joinSheet()->state(), State::paste);
    ASSERT_TRUE(screens->joinSheet()->frame());
    screens->joinSheet()->frame()->cancelButton()->click();
    drain();
    EXPECT_FALSE(teams().showingJoin());
    EXPECT_FALSE(dialog);

    // Closing the window with the sheet open lowers it too.
    teams().setShowingJoin(true);
    ASSERT_TRUE(screens->joinDialog());
    window->close();
    drain();
    EXPECT_FALSE(teams().showingJoin());
}

TEST_F(SettingsTeamScreensTest, TheDrivesPaneLeadsWithTheJoinsThatWait) {
    TeamsModel::WaitingJoin first, second;
    first.link = *TeamRules::inviteLinkIn("https://tarnu.app/i/AbCdEfGhIjKlMnOpQrStUv");
    first.workspace = "Northwind";
    first.invitedBy = "ada@example.com";
    second.link = *TeamRules::inviteLinkIn("https://tarnu.app/i/ZZCdEfGhIjKlMnOpQrStUv");
    second.workspace = "Harbour";
    second.invitedBy = "grace@example.com";
    teams().setWaitingJoins({first, second});
    teams().setJustJoined("Lighthouse");
    app.model->setSettingsPane(P::drives);
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        auto* view = new SettingsView(*host, window->panes());
        QWidget* pane = view->paneContent();
        ASSERT_TRUE(pane);
        auto* section = dynamic_cast<WaitingJoinsSection*>(pane->layout()->itemAt(0)->widget());
        ASSERT_TRUE(section);
        const Drawn drawn(view, scheme);
        EXPECT_TRUE(section->greeting());
        ASSERT_EQ(section->shownRows().size(), 2u);
        EXPECT_EQ(section->hideButtons().size(), 2u);
        const char* file =
            scheme == ColorScheme::dark ? "settings-drives-waiting-dark.png" : "settings-drives-waiting-light.png";
        if (const char* out = std::getenv("TARNU_RENDER_OUT")) drawn.image.save(QString::fromUtf8(out) + "/" + file);
    }
}

}  // namespace
}  // namespace tarnu::test
