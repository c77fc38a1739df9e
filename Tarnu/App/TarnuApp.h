#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Tarnu/App/AppModel.h"
#include "Tarnu/App/LaunchFlags.h"
#include "Tarnu/App/StatusMenu.h"
#include "Tarnu/App/TerminalSession.h"
#include "Tarnu/App/WindowRegistry.h"
#include "Tarnu/Settings/Window/SettingsHost.h"
#include "Tarnu/Settings/Window/SettingsWindow.h"

class QSystemTrayIcon;
class QMenu;

namespace tarnu {

class SingleInstance;
class AppAccountHost;
class AppOnboardingHost;
class AppComputerSettings;
class AppSearch;
class LauncherModel;
class AppWorkspace;

// The settings window's view of the root model. Until the welcome window
// exists, a hand-over to it is recorded and said on the terminal.
class AppSettingsHost final : public SettingsHost {
  public:
    explicit AppSettingsHost(AppModel& model);
    SettingsPane settingsPane() const override { return model_.settingsPane(); }
    void setSettingsPane(SettingsPane pane) override { model_.setSettingsPane(pane); }
    std::optional<Account> account() const override { return model_.account(); }
    bool isOtherAccount() const override { return model_.isOtherAccount(); }
    std::string appVersion() const override;
    void refreshTeams() override;
    void openWelcome() override;
    int welcomeRequests() const { return welcomeRequests_; }

  private:
    AppModel& model_;
    int welcomeRequests_ = 0;
};

// The application itself: its start-up, the flags it acts on and the tray
// icon. Made once by the program's entry, after the QApplication.
class TarnuApp : public QObject {
    Q_OBJECT
  public:
    // The tray icon's image: "MenuBarIcon" when the main drive is mounted or
    // set-up is not finished (before onboarding the icon never looks
    // offline), else "MenuBarIcon-offline".
    static QString menuBarIconName(bool mounted, bool onboarded);

    // The first flag on the command line that asks for a screen, probe or
    // self-test this build does not have yet, with its values present;
    // nothing when every requested flag can be acted on.
    static std::optional<std::string> unbuiltFlag(const LaunchArguments& arguments);

    // The commands the program's entry acts on before the application starts.
    static constexpr std::string_view helpFlag = "--help";
    static constexpr std::string_view versionFlag = "--version";
    // For scripts that start Tarnu: which object-store keys are stored;
    // store a KEY=VALUE file's keys; whether a launch may start (see main.cpp).
    static constexpr std::string_view storedStoreKeysFlag = "--stored-store-keys";
    static constexpr std::string_view importStoreKeysFlag = "--import-store-keys";
    static constexpr std::string_view checkLaunchFlag = "--check-launch";
    // `--check-launch`'s status when a copy of Tarnu runs already.
    static constexpr int runningStatus = 3;

    // The first flag on the command line that nothing of the program knows:
    // neither a launch flag, nor the terminal's options, nor a command above.
    static std::optional<std::string> unknownFlag(const LaunchArguments& arguments);
    // The one line of usage an unknown flag is refused with.
    static constexpr std::string_view usage =
        "usage: tarnu [--passphrase-file FILE] [--recovery-key-file FILE] [--import-r2-env FILE] [tarnu://LINK...]";
    // What "--help" prints: the usage, what Tarnu does and the two commands
    // of the source tree.
    static std::string help();
    // What a launch that finds a copy running says (with where that copy's
    // drive is, or will be).
    static std::string alreadyRunningLine();
    // Why keys are not imported while a copy runs.
    static constexpr std::string_view importWhileRunning =
        "Tarnu is running: stop it first (Ctrl-C in its terminal, or Quit in its tray menu), then import the keys";

    // Draws every window of the design system in the person's Appearance
    // setting (the platform's look for `system`); windows that force a look
    // of their own keep it. The root model calls it at launch and on every
    // change of the setting.
    static void applyAppearance(AppModel::Appearance appearance);

    // Runs the start-up: the root model (with its whole start-up), the flags
    // in their fixed order, the normal-launch set-up, then the motion gallery.
    // `instance` is the listening single-instance server of a normal launch.
    // A normal launch sets up the vault and connects the drive from the
    // terminal; every launch stops in order on SIGINT or SIGTERM.
    TarnuApp(AppModel::Environment environment, std::unique_ptr<SingleInstance> instance,
             TerminalOptions terminal = {});
    ~TarnuApp() override;

    AppModel& model() { return *model_; }
    // Opens the settings window (raising the open one) at the root model's pane.
    void openSettings();

  private:
    void setUpTray();
    void updateTrayIcon();
    void rebuildMenu();
    void runMenuAction(const StatusMenu::Action& action);
    void linksArrived(const QStringList& arguments);
    // The developer probes and self-tests of the initialiser's flags, in the
    // table's order, and the render flags whose screens exist.
    void actOnProbeFlags();
    void runProbeTask(std::function<std::vector<std::string>()> probe);
    void runRestoreSelfTest();
    void startSearchSelfTest(std::vector<std::string> words);

    LaunchArguments arguments_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<SingleInstance> instance_;
    TerminalSession* session_ = nullptr;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;
    QString trayIconName_;
    std::vector<StatusMenu::Entry> menuEntries_;
    std::unique_ptr<AppSettingsHost> settingsHost_;
    // Signing in and the links later launches hand over.
    std::unique_ptr<AppAccountHost> accountHost_;
    std::unique_ptr<AppComputerSettings> computerSettings_;
    std::unique_ptr<AppWorkspace> workspace_;
    std::unique_ptr<AppSearch> search_;
    // The launcher model of the search self-test ("--search").
    std::unique_ptr<LauncherModel> searchModel_;
    std::unique_ptr<SettingsWindow> settings_;
    // The onboarding window's host; made before the registry, so that the
    // window the registry deletes never outlives it.
    std::unique_ptr<AppOnboardingHost> onboarding_;
    // The windows opened by identifier besides the settings window.
    std::unique_ptr<WindowRegistry> windows_;
    // The tray's drop panel, on a normal launch with widgets.
    std::unique_ptr<DropControl> drop_;
    // The service self-test's network work, off the main thread; joined on quit.
    std::jthread serviceSelfTest_;
    // The developer probes' work off the main thread; joined on quit.
    std::vector<std::jthread> probeTasks_;
};

}  // namespace tarnu
