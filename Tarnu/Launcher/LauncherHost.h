#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tarnu/Collaboration/CollabRules.h"
#include "Tarnu/Settings/Kit/SettingsPane.h"
#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCrypto/UUID.h"

// What the launcher reads of the application: the shell implements these
// over its root model, the team model, the drive lists, the collaboration
// model and the checklist, so the launcher never reaches above itself. Every
// call is made on the main thread and answers from memory.
namespace tarnu {

// The getting-started steps, in the order they are listed.
enum class ChecklistItem { driveExtension, vault, firstMove, findFile, shortcut };
std::string_view rawValue(ChecklistItem item);

// What the uploader is doing, as the launcher's activity screen and footer
// read it: a copy taken on the main thread, so a screen never reaches into
// the upload engine.
struct LauncherUploads {
    struct Job {
        std::string id;
        std::string name;
        std::uint64_t total = 0;
        std::uint64_t done = 0;
        double bytesPerSecond = 0;
        bool operator==(const Job&) const = default;
    };
    struct Recent {
        std::string id;
        std::string name;
        // The file's path inside the main drive.
        std::string path;
        std::uint64_t size = 0;
        std::chrono::system_clock::time_point uploaded{};
        bool operator==(const Recent&) const = default;
    };
    std::vector<Job> jobs;
    // Held back on a metered network.
    std::vector<Job> waitingForWiFi;
    std::vector<Recent> recent;
    int uploadedCount = 0;
    bool keysRejected = false;
    std::optional<std::string> lastError;
    // Bytes the chunk cache holds, and its limit.
    std::uint64_t cacheUsage = 0;
    std::uint64_t cacheLimit = 0;
    bool operator==(const LauncherUploads&) const = default;
};

// The next set-up step of a team still being set up.
enum class TeamSetupNext { invite, ready };

// One workspace's drive list.
class LauncherDrives {
  public:
    virtual ~LauncherDrives() = default;
    // The live drives of the list, or the main drive alone while no list is loaded.
    virtual std::vector<DriveInfo> drives() const = 0;
    // The live drives I can open; the main drive alone while not loaded.
    virtual std::vector<DriveInfo> openable() const = 0;
    virtual bool isMounted(const DriveInfo& drive) const = 0;
    // Connecting or ejecting now.
    virtual bool isBusy(const DriveInfo& drive) const = 0;
    virtual bool isReadOnly(const DriveInfo& drive) const = 0;
    // A team workspace where my team role is viewer.
    virtual bool isViewer() const = 0;
    virtual std::string volumeName(const DriveInfo& drive) const = 0;
    // Connects when needed and opens the drive in the file manager.
    virtual void open(const DriveInfo& drive) = 0;
    virtual void eject(const DriveInfo& drive) = 0;
    virtual void mount(const DriveInfo& drive) = 0;
    // Mounts when the person may open the drive; `done` runs once the attempt
    // has ended, mounted or not.
    virtual void mount(const DriveInfo& drive, std::function<void()> done) {
        mount(drive);
        done();
    }
    // Shows the drive's folder selected in the file manager.
    virtual void reveal(const DriveInfo&) {}
    // Copies the drive into a new drive of that name; `done` gets whether the
    // copy was made and listed. Failures are the list's own to report.
    virtual void fork(const DriveInfo&, const std::string&, std::function<void(bool)> done) { done(false); }
};

class LauncherHost {
  public:
    virtual ~LauncherHost() = default;

    // ---- Drives and mounts
    virtual LauncherDrives& personalDrives() = 0;
    // The drive list of a team workspace (made on first use); null for an unknown team.
    virtual LauncherDrives* teamDrives(const std::string& workspaceId) = 0;
    virtual bool isMainMounted() const = 0;
    // The connected drives other than the main drive, by id.
    virtual std::map<UUID, std::filesystem::path> driveMounts() const = 0;
    // The drive record folder of the mounter (holding Drives/<id>/drive.json).
    virtual std::optional<std::filesystem::path> mounterSource() const = 0;

    // ---- Teams (names, e-mails and activity texts come from other people)
    virtual std::vector<TeamWorkspace> workspaces() const = 0;
    // None while the team's members are not loaded.
    virtual std::optional<std::vector<TeamMember>> members(const std::string& workspaceId) const = 0;
    virtual std::vector<TeamInvite> invites(const std::string& workspaceId) const = 0;
    struct Me {
        std::string id;
        std::string email;
    };
    virtual std::optional<Me> me() const = 0;
    // The teams still being set up, in order, with their next step.
    virtual std::vector<std::pair<std::string, TeamSetupNext>> teamSetups() const = 0;
    virtual void loadPeople(const TeamWorkspace& team, std::function<void()> done) = 0;
    // The team's recent activity, newest first.
    virtual std::vector<CollabRules::ActivityLine> activityLines(const std::string& workspaceId) const = 0;
    // Loads the team's feed unless it was read less than `maxAge` seconds ago.
    virtual void loadActivity(const TeamWorkspace& team, double maxAge, std::function<void()> done) = 0;
    // The comment total of a file of a team drive; none when unknown or not a team drive.
    virtual std::optional<int> commentTotal(const DriveScope& drive, const UUID& fileId) const = 0;
    // The local drive scope of a team drive.
    virtual UUID teamDriveScope(const std::string& workspaceId, const UUID& drive) const = 0;

    // ---- Where team commands lead
    enum class TeamPaneFocus { invite, activity, people };
    // Selects the team, focuses the pane as asked and opens the team settings.
    virtual void showTeamSettings(const std::string& workspaceId, TeamPaneFocus focus) = 0;
    virtual void openComments(const DriveScope& drive, const UUID& fileId) = 0;
    // Opens the team set-up window for the team, for its onboarding or to finish it.
    virtual void openTeamSetup(const std::string& workspaceId, bool onboarding) = 0;

    // ---- The checklist and the rest of the shell
    // The getting-started items not yet done, in order; empty once hidden.
    virtual std::vector<ChecklistItem> remainingChecklist() const = 0;
    virtual void setMovedFile(bool value) = 0;
    virtual void setChecklistHinting(bool value) = 0;
    // While on, the search field's prompt says how to find a file.
    virtual bool checklistHinting() const { return false; }
    virtual bool canCheckForUpdates() const = 0;

    // ---- What the launcher's actions reach. The defaults do nothing, so a
    // host that only lists (the benchmark's) needs none of them.
    // Sign-in is needed: the launcher opens the onboarding instead.
    virtual bool needsSignIn() const { return false; }
    virtual void openOnboarding() {}
    // Where the main drive is mounted, or would be once it connects.
    virtual std::optional<std::filesystem::path> mainMountPoint() const { return std::nullopt; }
    // Where the mounter would mount a drive that is not mounted now.
    virtual std::optional<std::filesystem::path> plannedMountPoint(const DriveScope&) const { return std::nullopt; }
    // Connects the main drive; `done` runs once the attempt has ended.
    virtual void connectMain(std::function<void()> done) { done(); }
    virtual void ejectMain() {}
    // Connects the main drive when needed and opens it in the file manager.
    virtual void openMainDrive() {}
    // Carries out the waiting request files now, with the copy into the own
    // drive, as the application's own pass does.
    virtual void processRequests() {}
    virtual void share(const std::vector<DriveFile>&, const std::optional<std::string>&) {}
    virtual void copyToMine(const std::vector<UUID>&, const DriveScope&) {}
    virtual void openSettingsPane(SettingsPane) {}
    // The getting-started steps the shell carries out (the drive extension,
    // the vault, the shortcut); the launcher runs the others itself.
    virtual void runChecklist(ChecklistItem) {}
    // Files held for an unmetered network upload now.
    virtual void uploadWaitingAnyway() {}
    // The uploader's state now; the shell tells the model when it changes.
    virtual LauncherUploads uploads() const { return {}; }
    virtual void checkForUpdates() {}
    virtual void quit() {}
    virtual const CollabRules::Calendar& calendar() const = 0;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

}  // namespace tarnu
