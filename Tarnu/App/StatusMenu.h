#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/App/AppModel.h"

namespace tarnu {

class Updater;

// The content of the tray icon's menu as plain values: a pure function of
// the root model's state, rebuilt whenever a value it reads changes, so it is
// tested without a display and drawn by whatever shows the menu.
namespace StatusMenu {

// What an entry does when chosen; `target` names the notification, team or
// drive position it acts on.
struct Action {
    enum class Kind {
        none,
        showLauncher,
        showActivity,
        // The drop panel, which takes dragged files into a drive.
        openDropPanel,
        openNotification,
        markAllRead,
        openDrive,
        revealDrive,
        ejectDrive,
        connectDrive,
        openExtensionSettings,
        openSettings,
        openOnboarding,
        openDrivesPane,
        selectTeam,
        inviteToTeam,
        checkForUpdates,
        quit,
    };
    Kind kind = Kind::none;
    std::string target;
    bool operator==(const Action&) const = default;
};

struct Entry {
    // A plain text entry is a disabled item; a group is a submenu.
    enum class Kind { item, separator, submenu };
    Kind kind = Kind::item;
    std::string title;
    bool enabled = true;
    // "Ctrl+," or "Ctrl+Q"; empty for none.
    std::string shortcut;
    // A submenu's own primary action, or the item's.
    Action action;
    std::vector<Entry> children;
    bool operator==(const Entry&) const = default;
};

// One notification as the collaboration model hands it over: its menu text
// (title and body, or a phrase by its kind) before shortening.
struct Notification {
    std::string id;
    std::string text;
    bool unread = false;
};

struct Drive {
    // The drive's id, which the drive commands act on.
    std::string id;
    std::string volumeName;
    bool readOnly = false;
};

struct RestrictingDrive {
    std::string name;
    bool startedElsewhere = false;
    std::optional<std::string> error;
    // "1.2 of 3 GB"
    std::string amountText;
};

// The team records of the signed-in person.
enum class TeamRecords { ok, notSetUp, missing, rolledBack, elsewhere };

struct Team {
    std::string id;
    std::string name;
    // owner or admin
    bool canManage = false;
    // The title of the team's trust status, when it has one to show.
    std::optional<std::string> trustTitle;
    // Files waiting on this computer for the team's keys.
    int waitingFiles = 0;
    // The emails of the people waiting to join, in order.
    std::vector<std::string> approvals;
};

// Everything the menu reads.
struct State {
    std::string version;
    bool needsSignIn = false;
    bool onboarded = false;
    bool hasAccount = false;
    bool isOtherAccount = false;
    AppModel::LauncherShortcut launcherShortcut = AppModel::LauncherShortcut::optionSpace;
    bool fskitEnabled = false;
    VaultState vaultState = VaultState::none;
    bool keysRejected = false;
    bool mainDriveMounted = false;
    std::vector<Notification> notifications;
    bool hasUnread = false;
    // Personal drives first, then team drives.
    std::vector<Drive> connectedDrives;
    std::vector<RestrictingDrive> restrictingDrives;
    TeamRecords records = TeamRecords::notSetUp;
    std::vector<Team> teams;
    std::optional<std::string> updateStatusLine;
    bool canCheckForUpdates = false;
    // What keeps uploads from being stored: the file list's conflicts, or
    // the store being away.
    std::optional<std::string> uploadTrouble;
};

struct SetupStep {
    std::string title;
    Action action;
    bool operator==(const SetupStep&) const = default;
};

// The one set-up step still missing, the first rule that holds.
std::optional<SetupStep> setupItem(const State& state);

// The entries top to bottom.
std::vector<Entry> entries(const State& state);

// "Search", or "Search (Alt+Space)" and friends.
std::string searchTitle(AppModel::LauncherShortcut shortcut);
// Longer than 72 characters: the first 71 and "…"; an unread one begins "● ".
std::string notificationTitle(const Notification& notification);

// The state as the root model and the update driver have it now. Groups
// whose models do not offer their values yet stay empty.
State stateOf(AppModel& model, const Updater& updater);

}  // namespace StatusMenu
}  // namespace tarnu
