/*
 * Presents the root model, the updater, the mounter and the upload engine to the settings pane as
 * one set of questions and actions. Changes in the model, the updater and later the hot key all
 * arrive as the single changed signal. The mounter and live sync are not connected to it, so
 * recheck refreshes the model and emits the signal itself. Nearly all values are read from their
 * owners at each call; this object keeps only the hot key, the callbacks and whether an uninstall
 * has begun.
 */
#include "Tarnu/App/AppComputerSettings.h"

#include <QString>

#include "Tarnu/App/AppModel.h"
#include "Tarnu/App/Updater.h"
#include "Tarnu/Launcher/LauncherHotKey.h"
#include "Tarnu/Mounter/Mounter.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Mounting/FileManager.h"
#include "Tarnu/Mounting/MountLog.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Uploads/LiveSync.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/DesktopOpen.h"

namespace tarnu {

// The choices are handed across by position.
static_assert(static_cast<int>(AppModel::Appearance::dark) == static_cast<int>(ComputerSettings::Appearance::dark));
// Only one entry is compared. An entry added before it in just one of the enums stops the build,
// but two earlier entries swapped do not, so both lists must be kept in the same order by hand.
static_assert(static_cast<int>(AppModel::LauncherShortcut::off) ==
              static_cast<int>(ComputerSettings::LauncherShortcut::off));

AppComputerSettings::AppComputerSettings(AppModel& model, Updater& updater, std::function<void()> showWelcome,
                                         Uninstall::Steps uninstallSteps)
    : model_(model),
      updater_(updater),
      showWelcome_(std::move(showWelcome)),
      uninstallSteps_(std::move(uninstallSteps)) {
    // The braces need pointers of one type, so a signal with other parameters has to be connected
    // on its own.
    for (auto signal :
         {&AppModel::loginItemEnabledChanged, &AppModel::connectAtLoginChanged, &AppModel::launcherShortcutChanged,
          &AppModel::appearanceChanged, &AppModel::lastErrorChanged, &AppModel::cacheUsageChanged,
          &AppModel::cacheLimitBytesChanged, &AppModel::stagingLimitGBChanged, &AppModel::vaultStateChanged})
        connect(&model_, signal, this, &ComputerSettings::changed);
    connect(&updater_, &Updater::canCheckChanged, this, &ComputerSettings::changed);
}

std::string AppComputerSettings::appVersion() const { return appVersionString(); }
bool AppComputerSettings::updatesConfigured() const { return updater_.isConfigured(); }
bool AppComputerSettings::canCheckForUpdates() const { return updater_.canCheck(); }
void AppComputerSettings::checkForUpdates() { updater_.checkForUpdates(); }
bool AppComputerSettings::loginItemEnabled() const { return model_.loginItemEnabled(); }
void AppComputerSettings::setLoginItem(bool on) {
    model_.setLoginItem(on);
    // A refused change leaves the switch where the system says it is.
    emit changed();
}
bool AppComputerSettings::connectAtLogin() const { return model_.connectAtLogin(); }
// Nothing is emitted here, unlike for the login item: the model's own signal, forwarded by the
// constructor, announces the change.
void AppComputerSettings::setConnectAtLogin(bool on) { model_.setConnectAtLogin(on); }

AppComputerSettings::LauncherShortcut AppComputerSettings::launcherShortcut() const {
    return static_cast<LauncherShortcut>(model_.launcherShortcut());
}
void AppComputerSettings::setLauncherShortcut(LauncherShortcut shortcut) {
    model_.setLauncherShortcut(static_cast<AppModel::LauncherShortcut>(shortcut));
}
std::optional<std::string> AppComputerSettings::lastError() const { return model_.lastError(); }
AppComputerSettings::Appearance AppComputerSettings::appearance() const {
    return static_cast<Appearance>(model_.appearance());
}
void AppComputerSettings::setAppearance(Appearance appearance) {
    model_.setAppearance(static_cast<AppModel::Appearance>(appearance));
}
void AppComputerSettings::showWelcomeAgain() {
    if (showWelcome_) showWelcome_();
}

std::uint64_t AppComputerSettings::cacheUsage() const { return model_.cacheUsage(); }
std::uint64_t AppComputerSettings::cacheLimitBytes() const { return model_.cacheLimitBytes(); }
void AppComputerSettings::clearCache() { model_.clearCache(); }
// Takes gigabytes, while cacheLimitBytes answers in bytes; the conversion is the model's.
void AppComputerSettings::chooseCacheLimit(int gigabytes) { model_.writeCacheLimit(gigabytes); }
int AppComputerSettings::stagingLimitGB() const { return model_.stagingLimitGB(); }
void AppComputerSettings::setStagingLimitGB(int gigabytes) { model_.setStagingLimitGB(gigabytes); }
bool AppComputerSettings::isMounted() const { return model_.mounter().isMounted(); }

}  // namespace tarnu

namespace tarnu {
bool AppComputerSettings::vaultUnlocked() const { return model_.vaultState() == VaultState::unlocked; }
}  // namespace tarnu

namespace tarnu {
namespace {

// Null when the uploader is some other implementation, so each caller needs an answer for that
// case.
const UploadEngine* engineOf(AppModel& model) { return dynamic_cast<const UploadEngine*>(&model.uploader()); }

}  // namespace

bool AppComputerSettings::driveExtensionOn() const { return model_.fskitEnabled(); }
std::string AppComputerSettings::driveExtensionProblem() const { return model_.moduleProblem(); }
// While nothing is mounted this gives the place the main drive would take under the standard
// settings, so there is a path to show either way.
std::string AppComputerSettings::mountPointText() const {
    const auto& mounted = model_.mounter().state().mountedAt();
    return displayPath(mounted ? *mounted : SystemMounter::mainDrivePath(MounterSettings::standard()));
}
bool AppComputerSettings::helperEnabled() const {
    return model_.mounter().state().helperStatus() == HelperStatus::enabled;
}
bool AppComputerSettings::signedIn() const { return model_.account().has_value(); }
// The engine's answer wins where there is one; the model's own-keys flag stands in for other
// uploaders.
bool AppComputerSettings::hasCredentials() const {
    const auto* engine = engineOf(model_);
    return engine ? engine->hasCredentials() : model_.hasOwnKeys();
}
// No engine, no live sync and no sync so far all come out as nothing, so the clock's starting
// value is not passed on as a date.
std::optional<std::chrono::system_clock::time_point> AppComputerSettings::lastSync() const {
    const auto* engine = engineOf(model_);
    if (!engine || !engine->liveSync()) return std::nullopt;
    const auto last = engine->liveSync()->lastSync();
    // The distant past until the first sync after the start.
    if (last == std::chrono::system_clock::time_point{}) return std::nullopt;
    return last;
}
// For example, locked by the person and signed in gives the unlock sentence, but with a sign-in
// needed as well the mounter's own status is shown.
std::string AppComputerSettings::mounterStatus() const {
    const auto& state = model_.mounter().state();
    // The mounter knows only that it is held back; a person's lock while
    // signed in is undone by unlocking, not by signing in.
    if (state.locked() && model_.lockedByPerson() && !model_.needsSignIn()) return "Unlock this computer to connect";
    return state.status();
}
std::string AppComputerSettings::lastMountOutput() const { return model_.mounter().state().lastOutput(); }
void AppComputerSettings::showLogs() {
    auto folder = sharedDriveFolder();
    if (!folder) return;
    // Showing the log file itself is tried first; opening its folder is the fallback when that
    // returns false.
    if (showInFileManager(*folder / "uploader.log")) return;
    // No shell: the path is one argument whatever it holds.
    openWithDesktop(folder->string());
}
// Before the launcher has made its hot key nothing has been refused.
bool AppComputerSettings::shortcutRegistered() const { return !hotKey_ || hotKey_->status() != HotKeyStatus::taken; }
// True while there is no hot key, and again if it is destroyed, since the QPointer then turns
// null.
bool AppComputerSettings::shortcutAvailable() const {
    // Off needs nothing of the desktop.
    return !hotKey_ || hotKey_->status() != HotKeyStatus::unavailable || launcherShortcut() == LauncherShortcut::off;
}
// The early return matters: connecting the same hot key twice would emit changed twice for each
// status change.
void AppComputerSettings::followHotKey(LauncherHotKey& hotKey) {
    if (hotKey_ == &hotKey) return;
    hotKey_ = &hotKey;
    connect(&hotKey, &LauncherHotKey::statusChanged, this, &ComputerSettings::changed);
    // The two shortcut answers may differ from those given before the hot key was known, so
    // listeners are told at once.
    emit changed();
}
void AppComputerSettings::recheck() {
    model_.refresh();
    // Emitted whether or not the refresh made the model report a change.
    emit changed();
}

}  // namespace tarnu

namespace tarnu {

AppComputerSettings::UninstallWait AppComputerSettings::uninstallWait() const { return Uninstall::waitOf(model_); }

// Returns whether the uninstall ran. A refusal because of something to wait for leaves the flag
// unset, so it can be asked for again once the wait is over.
bool AppComputerSettings::uninstall() {
    // Once is enough: the application ends at the end of it.
    if (uninstalling_ || uninstallWait().any()) return false;
    // Set before the run, so a second call made while the steps are under way is refused too.
    uninstalling_ = true;
    Uninstall::run(model_, uninstallSteps_);
    return true;
}

}  // namespace tarnu
