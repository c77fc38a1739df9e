#pragma once

#include <QPointer>
#include <functional>

#include "Tarnu/App/Uninstall.h"
#include "Tarnu/Settings/Window/ComputerSettings.h"

namespace tarnu {

class AppModel;
class LauncherHotKey;
class Updater;

// This computer's settings as the root model and the update driver hold
// them, and the launcher's hot key once the launcher has made it.
class AppComputerSettings final : public ComputerSettings {
  public:
    // `uninstallSteps`: what the uninstall runs the helper's switch-off with
    // and how it quits; the application's own by default.
    AppComputerSettings(AppModel& model, Updater& updater, std::function<void()> showWelcome,
                        Uninstall::Steps uninstallSteps = {});

    std::string appVersion() const override;
    bool updatesConfigured() const override;
    bool canCheckForUpdates() const override;
    void checkForUpdates() override;
    bool loginItemEnabled() const override;
    void setLoginItem(bool on) override;
    bool connectAtLogin() const override;
    void setConnectAtLogin(bool on) override;
    LauncherShortcut launcherShortcut() const override;
    void setLauncherShortcut(LauncherShortcut shortcut) override;
    bool shortcutRegistered() const override;
    bool shortcutAvailable() const override;
    // The hot key is made with the launcher's panel, after these settings:
    // from then on its answers are the pane's.
    void followHotKey(LauncherHotKey& hotKey);
    std::optional<std::string> lastError() const override;
    Appearance appearance() const override;
    void setAppearance(Appearance appearance) override;
    void showWelcomeAgain() override;

    std::uint64_t cacheUsage() const override;
    std::uint64_t cacheLimitBytes() const override;
    void clearCache() override;
    void chooseCacheLimit(int gigabytes) override;
    int stagingLimitGB() const override;
    void setStagingLimitGB(int gigabytes) override;
    bool isMounted() const override;
    bool vaultUnlocked() const override;
    bool driveExtensionOn() const override;
    std::string driveExtensionProblem() const override;
    std::string mountPointText() const override;
    bool helperEnabled() const override;
    bool signedIn() const override;
    bool hasCredentials() const override;
    std::optional<std::chrono::system_clock::time_point> lastSync() const override;
    std::string mounterStatus() const override;
    std::string lastMountOutput() const override;
    void showLogs() override;
    void recheck() override;
    UninstallWait uninstallWait() const override;
    bool uninstall() override;

  private:
    AppModel& model_;
    Updater& updater_;
    std::function<void()> showWelcome_;
    Uninstall::Steps uninstallSteps_;
    bool uninstalling_ = false;
    QPointer<LauncherHotKey> hotKey_;
};

}  // namespace tarnu
