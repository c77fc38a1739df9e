// The search step over the application's own onboarding host and a hot key
// that grabs on a private X server, where another program already holds
// Alt+Space: what a person meets when the window manager owns the keys.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>

#include "Tarnu/Account/SignInView.h"
#include "Tarnu/App/AppLauncherHost.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/App/AppOnboardingHost.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Launcher/HotKey.h"
#include "Tarnu/Launcher/LauncherController.h"
#include "Tarnu/Launcher/LauncherHotKey.h"
#include "Tarnu/Onboarding/Window/OnboardingWindow.h"
#include "Tarnu/Onboarding/Window/SearchStep.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuApp/AppTest.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "support/XClient.h"
#include "support/XvfbDisplay.h"

namespace tarnu::test {
namespace {

class NoSignIn final : public SignInHost {
  public:
    std::shared_ptr<TarnuAPI> api() override { return nullptr; }
    void refresh() override {}
    std::optional<std::string> pendingJoinURL() const override { return std::nullopt; }
};

// The team model the onboarding window reads (no team service here).
class OwnTeams final : public TeamsEngine {
  public:
    explicit OwnTeams(std::unique_ptr<TeamsModel> model) : model_(std::move(model)) {}
    void setMe(const std::optional<TeamMe>&) override {}
    void refresh(Completion done) override { done(); }
    void tick() override {}
    std::vector<std::string> workspaceIds() const override { return {}; }
    DrivesEngine* drives(const std::string&) override { return nullptr; }
    void remountTeamDrivesAtLogin(Completion done) override { done(); }
    TeamsModel* model() override { return model_.get(); }

  private:
    std::unique_ptr<TeamsModel> model_;
};

void settle() {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(SearchStepHotKey, KeysTheWindowManagerHoldsAreSaidTakenAndTheOfferedOnesAreBound) {
    if (::access(XvfbDisplay::program, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    XvfbDisplay server;
    ASSERT_FALSE(server.display().empty()) << server.output();
    // The server resets when its last client leaves: the other program
    // stays connected throughout.
    XClient windowManager(server.display()), us(server.display());
    ASSERT_TRUE(windowManager.ok() && us.ok());
    X11HotKey menuKey(windowManager.connection, windowManager.root);
    ASSERT_EQ(menuKey.registerShortcut(HotKeyCombination::altSpace), HotKeyStatus::registered);

    AppHarness app;
    app.makeTeams = [&app](Mounter& mounter) -> std::shared_ptr<TeamsEngine> {
        std::filesystem::create_directories(app.container / "shared");
        TeamsModel::Places places;
        places.defaults = app.container / "shared";
        places.keychain = SharedKeychain(app.container, std::string(SharedKeychain::fileKeysService), nullptr);
        return std::make_shared<OwnTeams>(std::make_unique<TeamsModel>(mounter, nullptr, std::move(places)));
    };
    AppModel& model = app.start();
    // The application's launcher; its own hot key draws off screen and binds
    // nothing, so this one on the private server stands in for it.
    AppLauncher launcher(model);
    LauncherHotKey key(launcher, us.connection, us.root);
    // As the application's launcher does: each chosen shortcut is bound.
    QObject::connect(&model, &AppModel::launcherShortcutChanged, &key,
                     [&] { key.registerShortcut(static_cast<HotKeyCombination>(model.launcherShortcut())); });
    EXPECT_EQ(key.registerShortcut(static_cast<HotKeyCombination>(model.launcherShortcut())), HotKeyStatus::taken);

    NoSignIn signIn;
    AppOnboardingHost host(model, signIn, {"tarnu", "--preview-step", "5"});
    host.followHotKey(key);
    OnboardingWindow* window = host.makeWindow();
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->show();
    settle();
    auto* step = dynamic_cast<SearchStep*>(window->stepScreen());
    ASSERT_TRUE(step);
    ASSERT_TRUE(step->problemNote());
    EXPECT_EQ(step->problemNote()->accessibleName(),
              "Alt+Space is taken by another program here, so it can't open Tarnu.");
    ASSERT_TRUE(step->otherKeysButton());

    // The person takes the offer: the setting changes, the keys are bound,
    // and the step says nothing more about them.
    step->otherKeysButton()->click();
    settle();
    EXPECT_EQ(model.launcherShortcut(), AppModel::LauncherShortcut::controlOptionSpace);
    EXPECT_EQ(key.status(), HotKeyStatus::registered);
    step = dynamic_cast<SearchStep*>(window->stepScreen());
    ASSERT_TRUE(step);
    EXPECT_EQ(step->problemNote(), nullptr);
    std::vector<QString> caps;
    for (auto* cap : step->keycaps()) caps.push_back(cap->text());
    EXPECT_EQ(caps, (std::vector<QString>{"Ctrl", "Alt", "Space"}));
    // Ours now: the other program is refused them.
    X11HotKey other(windowManager.connection, windowManager.root);
    EXPECT_EQ(other.registerShortcut(HotKeyCombination::controlAltSpace), HotKeyStatus::taken);
    delete window;
}

}  // namespace
}  // namespace tarnu::test
