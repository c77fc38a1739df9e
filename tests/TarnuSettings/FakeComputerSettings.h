/*
 * Plays the computer's settings from public fields, so that a pane can be tested without a system
 * behind it. Getters return the fields; setters that alter a value store it and emit changed(),
 * which is how a pane learns of it, while plain requests only raise a counter. Refusals are
 * arranged beforehand through refuseLoginItem, taken and wait. Writing a field directly emits
 * nothing, so a test does it before building the pane or raises changed() itself.
 */
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnu/Settings/Window/ComputerSettings.h"

namespace tarnu::test {

// This computer's settings played in memory, counting what the panes ask for.
class FakeSettings final : public ComputerSettings {
  public:
    std::string appVersion() const override { return version; }
    bool updatesConfigured() const override { return configured; }
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override { ++checks; }
    bool loginItemEnabled() const override { return loginItem; }
    // A refusal leaves loginItem as it was and sets the error; a success clears an earlier error.
    // changed() is emitted in both cases, because after a refusal the switch must be told to go
    // back.
    void setLoginItem(bool on) override {
        if (refuseLoginItem) {
            error = "The login item could not be registered.";
        } else {
            loginItem = on;
            error.reset();
        }
        emit changed();
    }
    bool connectAtLogin() const override { return connect; }
    void setConnectAtLogin(bool on) override {
        connect = on;
        emit changed();
    }
    LauncherShortcut launcherShortcut() const override { return shortcut; }
    void setLauncherShortcut(LauncherShortcut value) override {
        // The value is kept even if it is taken; only registered tells of the clash. With
        // controlOptionSpace in taken, choosing it gives that shortcut and registered == false.
        // Off needs no registration and therefore counts as registered.
        shortcut = value;
        registered = value == LauncherShortcut::off || !taken.count(value);
        emit changed();
    }
    bool shortcutRegistered() const override { return registered; }
    std::optional<std::string> lastError() const override { return error; }
    Appearance appearance() const override { return look; }
    void setAppearance(Appearance value) override {
        look = value;
        emit changed();
    }
    void showWelcomeAgain() override { ++welcomes; }
    std::uint64_t cacheUsage() const override { return usage; }
    std::uint64_t cacheLimitBytes() const override { return limit; }
    // Only the usage drops to zero; the limit stays.
    void clearCache() override {
        usage = 0;
        emit changed();
    }
    void chooseCacheLimit(int gigabytes) override {
        // Every call is logged, so a test can tell one write from several. The cast comes before
        // the shift because 20 << 30 does not fit in an int.
        chosen.push_back(gigabytes);
        limit = std::uint64_t(gigabytes) << 30;
        emit changed();
    }
    int stagingLimitGB() const override { return staging; }
    // Kept in whole gigabytes and not logged: only the last value can be checked.
    void setStagingLimitGB(int gigabytes) override {
        staging = gigabytes;
        emit changed();
    }
    bool isMounted() const override { return mounted; }
    bool vaultUnlocked() const override { return unlocked; }
    bool driveExtensionOn() const override { return extension; }
    std::string driveExtensionProblem() const override { return problem; }
    std::string mountPointText() const override { return "~/Tarnu"; }
    bool helperEnabled() const override { return helper; }
    bool signedIn() const override { return account; }
    bool hasCredentials() const override { return credentials; }
    std::optional<std::chrono::system_clock::time_point> lastSync() const override { return synced; }
    std::string mounterStatus() const override { return status; }
    std::string lastMountOutput() const override { return output; }
    void showLogs() override { ++logShows; }
    void recheck() override { ++rechecks; }
    UninstallWait uninstallWait() const override {
        // Counted inside a const getter, which is why waitReads is mutable.
        ++waitReads;
        return wait;
    }
    bool uninstall() override {
        // Asks are counted before the refusal and uninstalls after it. While anything in wait is
        // set, a call raises only the first counter and returns false.
        ++uninstallAsks;
        if (wait.any()) return false;
        ++uninstalls;
        return true;
    }

    std::string version = "1.2 (34)";
    bool configured = false, canCheck = false, loginItem = false, refuseLoginItem = false, connect = true;
    LauncherShortcut shortcut = LauncherShortcut::optionSpace;
    // Filling this set does not change registered by itself; that happens at the next
    // setLauncherShortcut.
    std::set<LauncherShortcut> taken;
    bool registered = true;
    std::optional<std::string> error;
    Appearance look = Appearance::system;
    int checks = 0, welcomes = 0;
    // The limit is in bytes, 20 << 30, while staging below is in gigabytes.
    std::uint64_t usage = 0, limit = 20ull << 30;
    std::vector<int> chosen;
    int staging = 10;
    bool mounted = true;
    bool unlocked = true, extension = true, helper = false, account = true, credentials = true;
    std::string problem, status, output;
    std::optional<std::chrono::system_clock::time_point> synced;
    int logShows = 0, rechecks = 0;
    UninstallWait wait;
    mutable int waitReads = 0;
    int uninstallAsks = 0, uninstalls = 0;
};

}  // namespace tarnu::test
