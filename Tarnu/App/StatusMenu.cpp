/*
 * Builds the tray menu in two steps: stateOf copies what the menu needs out of the live models
 * into a State, and entries turns that State into an ordered list without reading a model again.
 * TarnuApp::rebuildMenu runs both and refills the menu only when the new list differs from the
 * last, so equal state has to give equal entries. Nothing is carried out here: an entry just holds
 * an Action, which TarnuApp::runMenuAction performs once it is chosen. Optional groups that start
 * with a separator add it only along with an entry, so an empty group leaves no stray line.
 */
#include "Tarnu/App/StatusMenu.h"

#include "MountHelper/Common/MountHelperProtocol.h"
#include "Tarnu/App/Updater.h"
#include "Tarnu/Uploads/UploadRules.h"

namespace tarnu::StatusMenu {

namespace {

using Kind = Action::Kind;

Entry item(std::string title, Action action, bool enabled = true) {
    Entry entry;
    entry.title = std::move(title);
    entry.action = std::move(action);
    entry.enabled = enabled;
    return entry;
}

// The empty Action has Kind::none, so the line does nothing even if a caller were to trigger it.
Entry text(std::string title) { return item(std::move(title), {}, false); }

Entry separator() {
    Entry entry;
    entry.kind = Entry::Kind::separator;
    return entry;
}

// Built through item, so a submenu is enabled and keeps an action of its own beside its children.
Entry submenu(std::string title, Action primary, std::vector<Entry> children) {
    Entry entry = item(std::move(title), std::move(primary));
    entry.kind = Entry::Kind::submenu;
    entry.children = std::move(children);
    return entry;
}

// The number of UTF-8 code points, and the first `count` of them.
std::size_t codePoints(const std::string& text) {
    // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts code
    // points, so the three bytes of "…" count once.
    std::size_t count = 0;
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80) ++count;
    return count;
}

std::string firstCodePoints(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Position i is the first byte of the code point after the wanted ones, so the cut
            // never splits a sequence. Text with `count` code points or fewer never gets here and
            // is returned whole.
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// Returns its entries with their leading separator, or an empty list. Trouble with the records
// replaces the per-team lines by one line, since it concerns the account and not a single team.
std::vector<Entry> teamGroup(const State& state) {
    std::vector<Entry> group;
    const bool recordsTrouble = state.records != TeamRecords::ok && state.records != TeamRecords::notSetUp;
    if (recordsTrouble) {
        // The line below needs a team to select, and front() on an empty vector is undefined.
        if (state.teams.empty()) return group;
        const std::string title = state.records == TeamRecords::elsewhere
                                      ? "This account already has Teams keys on another computer…"
                                      : "Tarnu can't find your Teams keys for this account…";
        group.push_back(separator());
        group.push_back(item(title, {Kind::selectTeam, state.teams.front().id}));
        return group;
    }
    for (const auto& team : state.teams) {
        if (!team.trustTitle) continue;
        // With the title "Waiting for keys", 1 waiting file gives "Waiting for keys (1 file)…", 2
        // give "(2 files)", and 0 adds no brackets.
        std::string title = *team.trustTitle;
        if (team.waitingFiles >= 1)
            title += " (" + std::to_string(team.waitingFiles) + " file" + (team.waitingFiles == 1 ? "" : "s") + ")";
        if (group.empty()) group.push_back(separator());
        group.push_back(item(title + "…", {Kind::selectTeam, team.id}));
    }
    return group;
}

}  // namespace

std::string searchTitle(AppModel::LauncherShortcut shortcut) {
    using S = AppModel::LauncherShortcut;
    switch (shortcut) {
        case S::optionSpace:
            return "Search (Alt+Space)";
        case S::controlOptionSpace:
            return "Search (Ctrl+Alt+Space)";
        case S::shiftOptionSpace:
            return "Search (Shift+Alt+Space)";
        case S::off:
            break;
    }
    return "Search";
}

std::string notificationTitle(const Notification& notification) {
    std::string text = notification.text;
    // 72 code points stay as they are; 73 become 71 plus "…", which is 72 again. The unread mark
    // is added afterwards and is not counted, so an unread title can reach 74.
    if (codePoints(text) > 72) text = firstCodePoints(text, 71) + "…";
    return notification.unread ? "● " + text : text;
}

// The order of the tests is the priority, as only the first match is shown: rejected keys come
// before unfinished set-up, and connecting the drive is offered only when nothing earlier stands
// in its way.
std::optional<SetupStep> setupItem(const State& state) {
    if (state.keysRejected) return SetupStep{"Fix R2 Keys…", {Kind::openSettings}};
    if (!state.onboarded) return SetupStep{"Finish Setting Up…", {Kind::openOnboarding}};
    if (state.needsSignIn) return SetupStep{"Sign In…", {Kind::openOnboarding}};
    if (!state.fskitEnabled) return SetupStep{"Turn On the Drive…", {Kind::openExtensionSettings}};
    if (state.vaultState == VaultState::locked) return SetupStep{"Unlock Vault…", {Kind::openSettings}};
    if (!state.mainDriveMounted) return SetupStep{"Connect Drive", {Kind::connectDrive}};
    return std::nullopt;
}

std::vector<Entry> entries(const State& state) {
    std::vector<Entry> menu;
    menu.push_back(text("Tarnu " + state.version));
    menu.push_back(separator());
    if (!state.needsSignIn) menu.push_back(item(searchTitle(state.launcherShortcut), {Kind::showLauncher}));
    if (auto step = setupItem(state)) menu.push_back(item(step->title, step->action));

    if (!state.notifications.empty()) {
        std::vector<Entry> children;
        for (const auto& notification : state.notifications)
            children.push_back(item(notificationTitle(notification), {Kind::openNotification, notification.id}));
        children.push_back(separator());
        children.push_back(item("Mark All as Read", {Kind::markAllRead}, state.hasUnread));
        // The parent's own action is empty: only the children do something.
        menu.push_back(submenu(state.hasUnread ? "Notifications ●" : "Notifications", {}, std::move(children)));
    }

    if (!state.connectedDrives.empty() && !state.needsSignIn) {
        menu.push_back(separator());
        for (const auto& drive : state.connectedDrives) {
            const std::string title = drive.volumeName + (drive.readOnly ? " · View only" : "");
            // The submenu's own action equals its "Open" child, so a menu that cannot trigger a
            // parent still offers it.
            menu.push_back(submenu(
                title, {Kind::openDrive, drive.id},
                {item("Open", {Kind::openDrive, drive.id}), item("Show in File Manager", {Kind::revealDrive, drive.id}),
                 item("Eject", {Kind::ejectDrive, drive.id})}));
        }
    }

    if (!state.restrictingDrives.empty()) {
        menu.push_back(separator());
        for (const auto& drive : state.restrictingDrives) {
            // A start elsewhere wins over an error, and the progress text appears only when
            // neither holds.
            std::string title;
            if (drive.startedElsewhere)
                title = "Making " + drive.name + " private needs your attention…";
            else if (drive.error)
                title = "Couldn't finish making " + drive.name + " private. Retry…";
            else
                title = "Making " + drive.name + " private: " + drive.amountText;
            menu.push_back(item(title, {Kind::openDrivesPane}));
        }
    }

    for (auto& entry : teamGroup(state)) menu.push_back(std::move(entry));

    // The flag outlives the team loop, so one separator precedes the approvals of all teams
    // together.
    bool approvalsShown = false;
    for (const auto& team : state.teams) {
        for (const auto& email : team.approvals) {
            if (!approvalsShown) menu.push_back(separator());
            approvalsShown = true;
            menu.push_back(item(email + " is waiting to join " + team.name + "…", {Kind::selectTeam, team.id}));
        }
    }

    bool invitesShown = false;
    for (const auto& team : state.teams) {
        if (!team.canManage) continue;
        if (!invitesShown) menu.push_back(separator());
        invitesShown = true;
        menu.push_back(item("Invite to " + team.name + "…", {Kind::inviteToTeam, team.id}));
    }

    menu.push_back(separator());
    if (state.uploadTrouble) menu.push_back(text(*state.uploadTrouble));
    menu.push_back(item("Upload Activity…", {Kind::showActivity}));
    // No tray here takes a drag, so the panel that does opens from the menu.
    if (!state.needsSignIn) menu.push_back(item("Drop files…", {Kind::openDropPanel}));
    // The person's own store keys need no account for the settings window.
    if (!state.isOtherAccount && (state.hasAccount || !state.needsSignIn)) {
        // While sign-in is needed, this is reached only if an account is present.
        Entry settings = item("Settings…", {Kind::openSettings});
        settings.shortcut = "Ctrl+,";
        menu.push_back(std::move(settings));
    }
    // Cannot double the "Sign In…" from setupItem: that one requires needsSignIn, this one
    // requires its opposite.
    if (!state.hasAccount && state.onboarded && !state.needsSignIn)
        menu.push_back(item("Sign In…", {Kind::openOnboarding}));
    // A status line takes the place of the check entry, so the two never appear together.
    if (state.updateStatusLine)
        menu.push_back(text(*state.updateStatusLine));
    else
        menu.push_back(item("Check for Updates…", {Kind::checkForUpdates}, state.canCheckForUpdates));
    menu.push_back(separator());
    Entry quit = item("Quit Tarnu", {Kind::quit});
    quit.shortcut = "Ctrl+Q";
    menu.push_back(std::move(quit));
    return menu;
}

State stateOf(AppModel& model, const Updater& updater) {
    State state;
    state.version = appVersionString();
    state.needsSignIn = model.needsSignIn();
    state.onboarded = model.onboarded();
    state.hasAccount = model.account().has_value();
    state.isOtherAccount = model.isOtherAccount();
    state.launcherShortcut = model.launcherShortcut();
    state.fskitEnabled = model.fskitEnabled();
    state.vaultState = model.vaultState();
    state.keysRejected = model.uploader().keysRejected();
    state.mainDriveMounted = model.mounter().isMounted();

    // The mounter answers for the main drive from its own mount, so a team's
    // list, which names the main id too, only adds its other drives.
    auto addMounted = [&](DrivesEngine& drives, bool personal) {
        for (const auto& drive : drives.drives()) {
            const bool main = drive.id == DriveInfo::mainId;
            if ((main && !personal) || !drives.isMounted(drive)) continue;
            // The id is stored as text because an Action's target is a string; runMenuAction
            // parses it back into a UUID. The main drive gets the fixed volume name, not the name
            // in its list.
            state.connectedDrives.push_back(
                {drive.id.lowercased(), main ? std::string(mainVolumeName) : drive.name, drives.isReadOnly(drive)});
        }
    };
    // entries keeps the order of this list, so the personal drives must be added before the teams'
    // drives.
    addMounted(model.drives(), true);
    for (const auto& id : model.teams().workspaceIds())
        if (auto* drives = model.teams().drives(id)) addMounted(*drives, false);

    state.updateStatusLine = updater.statusLine();
    state.canCheckForUpdates = updater.canCheck();
    // One snapshot serves both tests. A list conflict hides the store being away, as the menu has
    // room for one trouble line.
    const auto activity = model.uploader().activity();
    if (activity.listConflict)
        state.uploadTrouble = activity.listConflict;
    else if (activity.storeAway)
        state.uploadTrouble = UploadRules::waitingForStoreText(*activity.storeAway);
    return state;
}

}  // namespace tarnu::StatusMenu
