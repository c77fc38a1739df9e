#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnu {

// What the panes of this computer's settings (General, Cache) read and change
// of the root model, which the shell implements. Main thread only. The panes
// keep nothing themselves: they read these values afresh whenever `changed`
// is emitted, and each setter takes effect at once.
class ComputerSettings : public QObject {
    Q_OBJECT
  public:
    enum class Appearance { system, light, dark };
    enum class LauncherShortcut { optionSpace, controlOptionSpace, shiftOptionSpace, off };

    // ---- General ----
    // The short version and the build number in parentheses.
    virtual std::string appVersion() const = 0;
    virtual bool updatesConfigured() const = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;
    virtual bool loginItemEnabled() const = 0;
    virtual void setLoginItem(bool on) = 0;
    virtual bool connectAtLogin() const = 0;
    virtual void setConnectAtLogin(bool on) = 0;
    virtual LauncherShortcut launcherShortcut() const = 0;
    virtual void setLauncherShortcut(LauncherShortcut shortcut) = 0;
    // False while another program holds the chosen hot key.
    virtual bool shortcutRegistered() const = 0;
    // False where the desktop lets no program have a global hot key (GNOME
    // on Wayland): there no choice helps, so the pane says so rather than
    // blaming another app.
    virtual bool shortcutAvailable() const { return true; }
    virtual std::optional<std::string> lastError() const = 0;
    virtual Appearance appearance() const = 0;
    virtual void setAppearance(Appearance appearance) = 0;
    virtual void showWelcomeAgain() = 0;

    // ---- Cache ----
    virtual std::uint64_t cacheUsage() const = 0;
    // The chunk cache limit in effect, in bytes.
    virtual std::uint64_t cacheLimitBytes() const = 0;
    virtual void clearCache() = 0;
    // Stores the chosen limit in the drive's mount configuration, then
    // recomputes the limit in effect.
    virtual void chooseCacheLimit(int gigabytes) = 0;
    virtual int stagingLimitGB() const = 0;
    virtual void setStagingLimitGB(int gigabytes) = 0;
    virtual bool isMounted() const = 0;

    // ---- Uploads ----
    // The vault is open, so files can be encrypted for upload.
    virtual bool vaultUnlocked() const = 0;

    // ---- Advanced: status and diagnostics ----
    // FUSE lets drives mount here; else the module report's sentence says why.
    virtual bool driveExtensionOn() const = 0;
    virtual std::string driveExtensionProblem() const = 0;
    // The main drive's mount point as a person reads it ("~/Tarnu").
    virtual std::string mountPointText() const = 0;
    // The mount helper's socket unit is enabled.
    virtual bool helperEnabled() const = 0;
    virtual bool signedIn() const = 0;
    virtual bool hasCredentials() const = 0;
    // The main drive's last completed sync; nothing before the first.
    virtual std::optional<std::chrono::system_clock::time_point> lastSync() const = 0;
    virtual std::string mounterStatus() const = 0;
    virtual std::string lastMountOutput() const = 0;
    // Shows the upload log selected in the file manager.
    virtual void showLogs() = 0;
    // Reads every state again at once.
    virtual void recheck() = 0;

    // ---- Advanced: danger zone ----
    // What keeps an uninstall from starting, read afresh from the disk:
    // files of any served drive still being written, waiting or uploading,
    // and whether a drive's file list could not be read (then nobody can
    // say that nothing waits).
    struct UninstallWait {
        int files = 0;
        bool unreadable = false;
        bool any() const { return files > 0 || unreadable; }
        bool operator==(const UninstallWait&) const = default;
    };
    virtual UninstallWait uninstallWait() const = 0;
    // Reads the wait again and, when nothing waits, ejects every drive,
    // removes what Tarnu set up for this person, switches the mount helper
    // off and quits; false (and nothing done) when something waits.
    virtual bool uninstall() = 0;

  signals:
    void changed();
};

}  // namespace tarnu
