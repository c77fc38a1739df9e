/*
 * Stands in for the drives, the application and the desktop around the launcher. A test fills the
 * public fields, the launcher reads them through the overridden queries, and its commands leave a
 * text line in `calls` or a value in a field of their own. FakeHost hands out its FakeDrives by
 * reference or pointer, so a test can change a drive list while the launcher is using it. Each of
 * these objects keeps its own `calls`, so the order of calls across two of them is not recorded.
 * Commands that take a completion run it before they return, so a test needs no event loop to see
 * their result.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Store/FinderRequest.h"

// The application and the desktop as the launcher reaches them, in memory:
// for the launcher's tests and for the program the typing trial runs.
namespace tarnu::test {

// A drive list whose answers a test sets field by field.
class FakeDrives final : public LauncherDrives {
  public:
    // Empty does not mean no drives: drives() then answers with the main drive alone.
    std::vector<DriveInfo> list;
    // Openable drives; all of `list` when unset.
    std::optional<std::vector<DriveInfo>> canOpen;
    // Keyed by drive id, and independent of each other and of `calls`: mounting or ejecting
    // through this class leaves `mounted` as the test set it.
    std::set<UUID> mounted, busy, readOnly;
    bool viewer = false;
    std::vector<std::string> calls;

    std::vector<DriveInfo> drives() const override {
        return list.empty() ? std::vector<DriveInfo>{DriveInfo::main("Tarnu")} : list;
    }
    // An empty vector in `canOpen` means nothing can be opened, which differs from leaving it
    // unset.
    std::vector<DriveInfo> openable() const override { return canOpen ? *canOpen : drives(); }
    bool isMounted(const DriveInfo& d) const override { return mounted.count(d.id) > 0; }
    bool isBusy(const DriveInfo& d) const override { return busy.count(d.id) > 0; }
    bool isReadOnly(const DriveInfo& d) const override { return readOnly.count(d.id) > 0; }
    bool isViewer() const override { return viewer; }
    std::string volumeName(const DriveInfo& d) const override { return d.name; }
    void open(const DriveInfo& d) override { calls.push_back("open " + d.name); }
    void eject(const DriveInfo& d) override { calls.push_back("eject " + d.name); }
    void mount(const DriveInfo& d) override { calls.push_back("mount " + d.name); }
    // Mounting through the completion mounts at once, at `mountAt` when set.
    std::map<UUID, std::filesystem::path>* mounts = nullptr;
    std::optional<std::filesystem::path> mountAt;
    // Logs the same line as the plain mount, so `calls` does not tell the two apart. The path is
    // stored before `done` runs, so a completion that looks the drive up finds it. With `mounts`
    // pointed at FakeHost::mounts, driveMounts() reports the new path too. If either `mounts` or
    // `mountAt` is unset, `done` still runs and no path appears, as after a mount that came to
    // nothing.
    void mount(const DriveInfo& d, std::function<void()> done) override {
        calls.push_back("mount " + d.name);
        if (mounts && mountAt) (*mounts)[d.id] = *mountAt;
        done();
    }
    void reveal(const DriveInfo& d) override { calls.push_back("reveal " + d.name); }
    // The fork's answer; a made fork joins the list under its name.
    bool forkSucceeds = true;
    // The copy gets a fresh id, so it can be mounted or marked busy apart from its source. An
    // empty list is first filled with the default drive, otherwise the fork would replace it:
    // forking "Tarnu" as "Copy" leaves Tarnu and Copy. The list is complete before `done` reports,
    // and a failed fork leaves it untouched.
    void fork(const DriveInfo& d, const std::string& name, std::function<void(bool)> done) override {
        calls.push_back("fork " + d.name + " as " + name);
        if (forkSucceeds) {
            DriveInfo copy = d;
            copy.id = UUID::random();
            copy.name = name;
            if (list.empty()) list = drives();
            list.push_back(copy);
        }
        done(forkSucceeds);
    }
};

// The application as the launcher sees it, all in memory.
class FakeHost final : public LauncherHost {
  public:
    FakeDrives personal;
    // Keyed by team id, apart from `teamList`: a workspace listed there has no drives until it
    // gets an entry here, and teamDrives() answers null for it.
    std::map<std::string, FakeDrives> teams;
    std::vector<TeamWorkspace> teamList;
    std::map<std::string, std::vector<TeamMember>> memberLists;
    std::map<std::string, std::vector<TeamInvite>> inviteLists;
    std::optional<Me> signedIn;
    std::vector<std::pair<std::string, TeamSetupNext>> setups;
    std::map<std::string, std::vector<CollabRules::ActivityLine>> activity;
    // The key is drive id, then file id. A missing pair reads as an unknown total, not as zero.
    std::map<std::pair<UUID, UUID>, int> comments;
    bool mainMounted = false;
    std::map<UUID, std::filesystem::path> mounts;
    std::optional<std::filesystem::path> source;
    std::vector<ChecklistItem> checklist;
    // Stays unset until setMovedFile is called, so a test can tell "never called" from "called
    // with false".
    std::optional<bool> movedFile;
    bool hinting = true;
    bool canCheck = false;
    std::vector<std::string> calls;
    CollabRules::Calendar zone{"UTC", "en_US"};
    // 480,000 hours is exactly 20,000 days after the Unix epoch, midnight UTC on 4 October 2024.
    // The clock stands still unless a test moves it, so ages and day boundaries come out the same
    // on each run.
    std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point(std::chrono::hours(480'000));

    LauncherDrives& personalDrives() override { return personal; }
    LauncherDrives* teamDrives(const std::string& id) override {
        auto found = teams.find(id);
        return found == teams.end() ? nullptr : &found->second;
    }
    bool isMainMounted() const override { return mainMounted; }
    std::map<UUID, std::filesystem::path> driveMounts() const override { return mounts; }
    std::optional<std::filesystem::path> mounterSource() const override { return source; }
    std::vector<TeamWorkspace> workspaces() const override { return teamList; }
    // No entry answers nullopt, while an entry with an empty vector answers an empty team.
    // invites() makes no such difference and gives an empty list for both.
    std::optional<std::vector<TeamMember>> members(const std::string& id) const override {
        auto found = memberLists.find(id);
        if (found == memberLists.end()) return std::nullopt;
        return found->second;
    }
    std::vector<TeamInvite> invites(const std::string& id) const override {
        auto found = inviteLists.find(id);
        return found == inviteLists.end() ? std::vector<TeamInvite>{} : found->second;
    }
    std::optional<Me> me() const override { return signedIn; }
    std::vector<std::pair<std::string, TeamSetupNext>> teamSetups() const override { return setups; }
    // Fetches nothing: whatever the completion should find must already be in `memberLists` and
    // `inviteLists`.
    void loadPeople(const TeamWorkspace& team, std::function<void()> done) override {
        calls.push_back("people " + team.id);
        done();
    }
    std::vector<CollabRules::ActivityLine> activityLines(const std::string& id) const override {
        auto found = activity.find(id);
        return found == activity.end() ? std::vector<CollabRules::ActivityLine>{} : found->second;
    }
    void loadActivity(const TeamWorkspace& team, double maxAge, std::function<void()> done) override {
        // The age is cut to whole seconds or whatever unit it is in, so 59.9 is logged as 59.
        calls.push_back("activity " + team.id + " " + std::to_string(static_cast<int>(maxAge)));
        done();
    }
    std::optional<int> commentTotal(const DriveScope& drive, const UUID& file) const override {
        auto found = comments.find({drive.id, file});
        if (found == comments.end()) return std::nullopt;
        return found->second;
    }
    // The team is ignored and the drive's own id is the scope, so `comments` for a team drive is
    // keyed by that plain id.
    UUID teamDriveScope(const std::string&, const UUID& drive) const override { return drive; }
    void showTeamSettings(const std::string& id, TeamPaneFocus focus) override {
        // The focus is logged as its enum number, so reordering TeamPaneFocus changes the expected
        // lines.
        calls.push_back("settings " + id + " " + std::to_string(static_cast<int>(focus)));
    }
    void openComments(const DriveScope& drive, const UUID& file) override {
        calls.push_back("comments " + drive.id.uppercased() + " " + file.uppercased());
    }
    void openTeamSetup(const std::string& id, bool onboarding) override {
        calls.push_back(std::string(onboarding ? "onboarding " : "setup ") + id);
    }
    std::vector<ChecklistItem> remainingChecklist() const override { return checklist; }
    void setMovedFile(bool value) override { movedFile = value; }
    void setChecklistHinting(bool value) override { hinting = value; }
    bool canCheckForUpdates() const override { return canCheck; }

    bool signInNeeded = false;
    std::optional<std::filesystem::path> mainPoint;
    std::map<UUID, std::filesystem::path> planned;
    // What connecting the main drive does before it reports back.
    std::function<void()> connecting;
    bool needsSignIn() const override { return signInNeeded; }
    void openOnboarding() override { calls.push_back("onboarding"); }
    std::optional<std::filesystem::path> mainMountPoint() const override { return mainPoint; }
    std::optional<std::filesystem::path> plannedMountPoint(const DriveScope& d) const override {
        auto found = planned.find(d.id);
        if (found == planned.end()) return std::nullopt;
        return found->second;
    }
    void connectMain(std::function<void()> done) override {
        calls.push_back("connect main");
        // Runs before `done`, so a test can set `mainMounted` or `mainPoint` here and the
        // completion already sees the drive connected.
        if (connecting) connecting();
        done();
    }
    void ejectMain() override { calls.push_back("eject main"); }
    void openMainDrive() override { calls.push_back("open main"); }
    // The application's pass, copy service included.
    std::vector<std::pair<std::vector<UUID>, DriveScope>> copied;
    // In place of the pass, when set.
    std::function<void()> processRequestsOverride;
    // The call is logged even when the override takes over. Otherwise the real request pass runs
    // with only the copy handler set, and its copies land in `copied` beside those made directly
    // through copyToMine().
    void processRequests() override {
        calls.push_back("requests");
        if (processRequestsOverride) return processRequestsOverride();
        FinderRequestHandlers handlers;
        handlers.copyToMine = [this](const std::vector<UUID>& files, const DriveScope& drive) {
            copied.emplace_back(files, drive);
        };
        FinderRequestProcessing::processRequests(handlers);
    }
    std::vector<std::pair<std::vector<DriveFile>, std::optional<std::string>>> shared;
    void share(const std::vector<DriveFile>& files, const std::optional<std::string>& title) override {
        shared.emplace_back(files, title);
    }
    void copyToMine(const std::vector<UUID>& files, const DriveScope& drive) override {
        copied.emplace_back(files, drive);
    }
    void openSettingsPane(SettingsPane pane) override {
        calls.push_back("pane " + std::to_string(static_cast<int>(pane)));
    }
    void runChecklist(ChecklistItem item) override { calls.push_back("checklist " + std::string(rawValue(item))); }
    void uploadWaitingAnyway() override { calls.push_back("upload anyway"); }
    const CollabRules::Calendar& calendar() const override { return zone; }
    std::chrono::system_clock::time_point now() const override { return clock; }
};

// For literals in tests: the text has to be a well-formed UUID.
inline UUID uuid(const char* text) { return *UUID::parse(text); }

// The desktop as the launcher's actions reach it, written down.
struct RecordingPlatform {
    std::vector<std::string> calls;
    std::string clipboard;
    int beeps = 0;

    // The callbacks hold a pointer to this recorder, so it must stay in place and outlive the
    // returned platform and its copies.
    LauncherPlatform make() {
        LauncherPlatform platform;
        platform.open = [this](const std::filesystem::path& p) { calls.push_back("open " + p.string()); };
        // One call makes one line however many items it has: /a and /b give "reveal /a /b".
        platform.reveal = [this](const std::vector<std::filesystem::path>& items) {
            std::string line = "reveal";
            for (const auto& item : items) line += " " + item.string();
            calls.push_back(line);
        };
        platform.launchApplication = [this](const std::filesystem::path& p) {
            calls.push_back("launch " + p.string());
        };
        // Keeps only the latest text and adds nothing to `calls`.
        platform.setClipboard = [this](const std::string& text) { clipboard = text; };
        platform.beep = [this] { ++beeps; };
        platform.removeOnlyFromMounts = false;  // the drives here are plain folders
        return platform;
    }
};

}  // namespace tarnu::test
