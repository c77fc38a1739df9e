#pragma once

#include <map>
#include <memory>
#include <string>

#include "Tarnu/App/AppEngines.h"
#include "Tarnu/App/Checklist.h"
#include "Tarnu/Launcher/LauncherHost.h"
#include "Tarnu/Launcher/LauncherHotKey.h"
#include "Tarnu/Launcher/LauncherModel.h"

namespace tarnu {

class AppModel;
class WorkspaceDrives;

// The launcher's host over the root model: the personal and team drive
// lists, the team and collaboration models, the mounter and the checklist.
// Everything is read when the launcher asks, on the main thread.
class AppLauncherHost final : public LauncherHost {
  public:
    explicit AppLauncherHost(AppModel& model);
    ~AppLauncherHost() override;

    Checklist& checklist() { return checklist_; }

    LauncherDrives& personalDrives() override;
    LauncherDrives* teamDrives(const std::string& workspaceId) override;
    bool isMainMounted() const override;
    std::map<UUID, std::filesystem::path> driveMounts() const override;
    std::optional<std::filesystem::path> mounterSource() const override;
    std::vector<TeamWorkspace> workspaces() const override;
    std::optional<std::vector<TeamMember>> members(const std::string& workspaceId) const override;
    std::vector<TeamInvite> invites(const std::string& workspaceId) const override;
    std::optional<Me> me() const override;
    std::vector<std::pair<std::string, TeamSetupNext>> teamSetups() const override;
    void loadPeople(const TeamWorkspace& team, std::function<void()> done) override;
    std::vector<CollabRules::ActivityLine> activityLines(const std::string& workspaceId) const override;
    void loadActivity(const TeamWorkspace& team, double maxAge, std::function<void()> done) override;
    std::optional<int> commentTotal(const DriveScope& drive, const UUID& fileId) const override;
    UUID teamDriveScope(const std::string& workspaceId, const UUID& drive) const override;
    void showTeamSettings(const std::string& workspaceId, TeamPaneFocus focus) override;
    void openComments(const DriveScope& drive, const UUID& fileId) override;
    void openTeamSetup(const std::string& workspaceId, bool onboarding) override;
    std::vector<ChecklistItem> remainingChecklist() const override;
    void setMovedFile(bool value) override;
    void setChecklistHinting(bool value) override;
    bool checklistHinting() const override { return checklist_.hinting(); }
    bool canCheckForUpdates() const override { return false; }
    bool needsSignIn() const override;
    void openOnboarding() override;
    std::optional<std::filesystem::path> mainMountPoint() const override;
    std::optional<std::filesystem::path> plannedMountPoint(const DriveScope& drive) const override;
    void connectMain(std::function<void()> done) override;
    void ejectMain() override;
    void openMainDrive() override;
    void processRequests() override;
    void share(const std::vector<DriveFile>& files, const std::optional<std::string>& title) override;
    void copyToMine(const std::vector<UUID>& files, const DriveScope& drive) override;
    void openSettingsPane(SettingsPane pane) override;
    void runChecklist(ChecklistItem item) override;
    void uploadWaitingAnyway() override;
    LauncherUploads uploads() const override;
    void checkForUpdates() override;
    void quit() override;

    // Opens the comments panel for a file; set by whoever builds that panel,
    // and until then nothing opens.
    std::function<void(const DriveFile&)> commentsOpener;
    // Switches the launcher to its move screen (a checklist step); set by the launcher.
    std::function<void()> showMove;
    const CollabRules::Calendar& calendar() const override { return calendar_; }
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }

  private:
    AppModel& model_;
    Checklist checklist_;
    CollabRules::Calendar calendar_ = CollabRules::Calendar::current();
    std::unique_ptr<LauncherDrives> personal_;
    std::map<std::string, std::unique_ptr<LauncherDrives>> teams_;
};

// The host comes before the controller that reads it, and goes after it.
struct AppLauncherHostHolder {
    explicit AppLauncherHostHolder(AppModel& model) : launcherHost(model) {}
    AppLauncherHost launcherHost;
};

// The launcher as the root model holds it: its controller over the host.
// The model and the panel are made by `setUp()`, on a normal launch and by
// the developer switches that show the launcher.
class AppLauncher final : private AppLauncherHostHolder, public LauncherController {
  public:
    explicit AppLauncher(AppModel& model);
    ~AppLauncher() override;
    AppLauncherHost& host() { return launcherHost; }

    // Binds the global hot key from the "launcherShortcut" setting, replacing
    // the one bound before; called once the launcher is set up, and again on
    // every change of the setting. Runs that never set the launcher up bind
    // nothing until the setting changes.
    void bindHotKey();
    // The hot key; none before the first binding.
    LauncherHotKey* hotKey() const { return hotKey_.get(); }

  private:
    AppModel& root_;
    std::unique_ptr<LauncherHotKey> hotKey_;
};

}  // namespace tarnu
