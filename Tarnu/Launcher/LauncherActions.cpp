/*
 * Decides which actions a launcher row offers and carries out the chosen one. rowActions builds
 * the list from the row's kind and state, actions adapts it to picked rows and to the current
 * screen, and runSelection takes the entry to run from a freshly built list and passes it to
 * perform. perform sends the action to the platform, the host, the mover or another method of the
 * model, by the type of data the row holds. Deleting a collection is first stored in confirming_
 * and runs when confirm is called.
 */
#include <QPointer>
#include <algorithm>

#include "Tarnu/Launcher/LauncherModel.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/SharedDefaults.h"

// The row actions: what each row offers, running the highlighted one, the
// dispatch of an action on a row, and the confirmation destructive ones wait for.
namespace tarnu {

namespace {

using Action = LauncherAction;
using Kind = LauncherRow::Kind;

// The getting-started and set-up marks live in the application group's
// defaults, which the checklist reads at each call; they are only ever set.
void setSharedFlag(const std::string& key) {
    // Without a shared container the mark is dropped silently and the action that set it goes on.
    auto container = sharedContainerURL();
    if (!container) return;
    SharedDefaults(*container).setBool(key, true);
}

bool isUploaded(const LauncherRow& row) {
    const auto* entry = row.as<DriveEntry>();
    return entry && entry->state == DriveEntry::State::uploaded;
}

}  // namespace

std::string_view title(LauncherAction action) {
    switch (action) {
        case Action::open:
            return "Open";
        case Action::reveal:
            return "Show in file manager";
        case Action::copyPath:
            return "Copy path";
        case Action::copyShareLink:
            return "Copy share link";
        case Action::keep:
            return "Keep on this computer";
        case Action::freeUp:
            return "Free up space";
        case Action::removeFromCloud:
            return "Remove from cloud";
        case Action::copyToMine:
            return "Make a copy in my drive";
        case Action::comments:
            return "Comments";
        case Action::run:
            return "Run";
        case Action::moveToTarnu:
            return "Move to Tarnu";
        case Action::openHere:
            return "Open";
        case Action::hideChecklist:
            return "Hide Get started";
        case Action::saveCollection:
            return "Save as collection";
        case Action::openCollection:
            return "Open";
        case Action::editNote:
            return "Edit note";
        case Action::shareCollection:
            return "Share collection";
        case Action::deleteCollection:
            return "Delete collection";
        case Action::connect:
            return "Connect";
        case Action::eject:
            return "Eject";
        case Action::fork:
            return "Fork";
        case Action::showInSettings:
            return "Open in Settings";
        case Action::copyEmail:
            return "Copy email";
    }
    return "";
}

// Text for display; the empty string means no hint. An action added to the enum gets none until it
// is listed here.
std::string_view shortcutHint(LauncherAction action) {
    switch (action) {
        case Action::open:
        case Action::run:
        case Action::openHere:
        case Action::openCollection:
        case Action::connect:
        case Action::showInSettings:
            return "↵";
        case Action::reveal:
            return "Ctrl+↵";
        case Action::copyPath:
            return "Ctrl+Shift+C";
        case Action::removeFromCloud:
            return "Ctrl+⌫";
        case Action::moveToTarnu:
            return "Shift+↵";
        case Action::saveCollection:
            return "Ctrl+S";
        case Action::editNote:
            return "Ctrl+E";
        default:
            return "";
    }
}

// True needs a drive record that says so: a drive without a source or a readable record counts as
// writable. The record is asked for anew at each call, so the answer can change while the launcher
// is open. The main drive is answered without a read.
bool LauncherModel::isReadOnly(const Row& row) const {
    if (row.drive.id == DriveScope::main.id) return false;
    auto source = host_.mounterSource();
    if (!source) return false;
    auto record = MountedDrive::read(*source / "Drives" / row.drive.id.lowercased() / "drive.json");
    return record && record->isReadOnly();
}

// The first entry is what runSelection runs while the action list is closed, so the order is more
// than looks.
std::vector<LauncherAction> LauncherModel::rowActions(const Row& row) const {
    switch (row.kind) {
        case Kind::file:
        case Kind::folder: {
            const bool file = row.kind == Kind::file;
            const bool readOnly = isReadOnly(row);
            const bool uploaded = isUploaded(row);
            // An uploaded file in a read-only team drive gets open, reveal, copyPath, comments,
            // copyToMine, copyShareLink, keep and freeUp. A file not yet uploaded, on a writable
            // drive, gets open, reveal, copyPath and removeFromCloud.
            std::vector<Action> list{Action::open};
            if (file) list.push_back(Action::reveal);
            list.push_back(Action::copyPath);
            if (isTeamDriveRow(row) && (!file || uploaded)) list.push_back(Action::comments);
            if (readOnly) list.push_back(Action::copyToMine);
            // A file not yet in the cloud has no link to share and nothing
            // to keep or free.
            if (!file || uploaded) list.insert(list.end(), {Action::copyShareLink, Action::keep, Action::freeUp});
            if (!readOnly) list.push_back(Action::removeFromCloud);
            return list;
        }
        case Kind::local:
            return {Action::openHere, Action::moveToTarnu, Action::reveal, Action::copyPath};
        case Kind::command:
        case Kind::drive:
            return {Action::run};
        case Kind::team: {
            // The set-up command can be hidden as well as run; other team commands can just be
            // run.
            const auto* command = row.as<LauncherTeamCommand>();
            if (command && command->action == LauncherTeamCommand::Action::setUp)
                return {Action::run, Action::hideChecklist};
            return {Action::run};
        }
        case Kind::setup:
            return {Action::run, Action::hideChecklist};
        case Kind::application:
            return {Action::open, Action::reveal, Action::copyPath};
        case Kind::settings:
        case Kind::page:
            return {Action::open};
        case Kind::collection:
            return {Action::openCollection, Action::editNote, Action::shareCollection, Action::deleteCollection};
        case Kind::item:
            if (const auto* item = row.as<PageItem>()) return pageItemActions(*item);
            return {};
    }
    return {};
}

std::vector<LauncherAction> LauncherModel::actions(const Row& row) const {
    // Picked rows replace the row's own list by actions that work on a group. A single read-only
    // row among them takes removeFromCloud away for all, and with the list closed the first entry,
    // reveal, is what runs.
    if (auto picked = pickedRows(row)) {
        std::vector<Action> list{Action::reveal, Action::copyPath, Action::keep, Action::freeUp};
        if (std::none_of(picked->begin(), picked->end(), [&](const Row& r) { return isReadOnly(r); }))
            list.push_back(Action::removeFromCloud);
        return list;
    }
    auto list = rowActions(row);
    // Appended at the end so the row's own first action stays the default. At most one of these
    // two applies: saving needs the search screen, a shown collection needs the collection screen.
    if (canSaveCollection()) list.push_back(Action::saveCollection);
    if (shownCollection()) list.insert(list.end(), {Action::editNote, Action::shareCollection});
    return list;
}

void LauncherModel::toggleActions() {
    if (!selectedRow()) return;
    setShowingActions(!showingActions_);
    // Reset on closing too, so the next opening starts at the top.
    setActionSelection(0);
}

void LauncherModel::runSelection() {
    auto row = selectedRow();
    if (!row) return;
    // Built anew at each run, as perform must act on what the row offers now and not on what was
    // drawn.
    auto list = actions(*row);
    if (list.empty()) return;
    std::size_t index = 0;
    if (showingActions_) {
        // The list can shrink while it is open (a drive record changed, the
        // pick changed): a highlight past its end runs nothing and goes back
        // to the top rather than running whichever action now sits there.
        if (actionSelection_ < 0 || static_cast<std::size_t>(actionSelection_) >= list.size()) {
            setActionSelection(0);
            return;
        }
        index = static_cast<std::size_t>(actionSelection_);
    }
    perform(list[index], *row);
}

void LauncherModel::confirm() {
    if (!confirming_) return;
    // Moved out before confirming_ is cleared, since clearing destroys the closure. Clearing
    // before the call lets `run` put up a confirmation of its own, and a second confirm finds
    // nothing to run.
    auto run = std::move(confirming_->run);
    setConfirming(std::nullopt);
    if (run) run();
}

void LauncherModel::perform(Action action, const Row& row) {
    // Cleared first; a branch that keeps the launcher open sets the flag again after this.
    setStaysOpen(false);
    // These five actions are taken for the whole group, the same five that actions can offer for
    // it; another action goes on below with `row` alone.
    if (auto picked = pickedRows(row)) {
        switch (action) {
            case Action::reveal:
            case Action::copyPath:
            case Action::keep:
            case Action::freeUp:
            case Action::removeFromCloud:
                return performOnPicked(action, *picked);
            default:
                break;
        }
    }
    // Follows the group branch, so acting on picked rows does not set this mark here; neither does
    // a file opened while the default rows are shown.
    if ((action == Action::open || action == Action::reveal) && row.kind == Kind::file && !showingDefaults_)
        setSharedFlag("checklistFoundFile");

    const bool driveItem = row.kind == Kind::file || row.kind == Kind::folder;
    const auto* entry = row.as<DriveEntry>();
    // Item rows leave here, so the switch below deals with the other kinds only.
    if (row.kind == Kind::item) return performOnItem(action, row);

    switch (action) {
        case Action::open:
            // as gives null unless the row holds that type, so the checks find the row's type one
            // by one. What remains is taken to be on a drive and needs its mounted location first.
            if (const auto* pane = row.as<SettingsPane>()) return host_.openSettingsPane(*pane);
            if (const auto* app = row.as<Applications::App>()) return platform_.launchApplication(app->url);
            if (const auto* page = row.as<LauncherPage>()) return openPage(*page);
            return withMountedURL(row, [this](const std::filesystem::path& url) { platform_.open(url); });
        case Action::reveal:
            if (const auto* candidate = row.as<Mover::Candidate>()) return platform_.reveal({candidate->url});
            if (const auto* app = row.as<Applications::App>()) return platform_.reveal({app->url});
            return withMountedURL(row, [this](const std::filesystem::path& url) { platform_.reveal({url}); });
        case Action::copyPath:
            if (const auto* candidate = row.as<Mover::Candidate>()) return platform_.setClipboard(candidate->url);
            if (const auto* app = row.as<Applications::App>()) return platform_.setClipboard(app->url);
            if (auto path = fullPath(row)) platform_.setClipboard(*path);
            return;
        case Action::copyShareLink:
            if (driveItem && entry) host_.share({DriveFile{row.drive, entry->fileId}}, std::nullopt);
            return;
        case Action::keep:
        case Action::freeUp:
            return keepOrFreeUp(row, action == Action::freeUp);
        case Action::removeFromCloud:
            if (driveItem) confirmRemoveFromCloud({row});
            return;
        case Action::copyToMine:
            if (driveItem && entry) host_.copyToMine({entry->fileId}, row.drive);
            return;
        case Action::comments:
            if (driveItem && entry) host_.openComments(row.drive, entry->fileId);
            return;
        case Action::run:
            // Four types of data can be behind Run: a launcher command, a drive command, a team
            // command or a checklist step. Each is tried in turn, and a row with none of them does
            // nothing.
            if (const auto* command = row.as<LauncherCommand>()) {
                switch (*command) {
                    case LauncherCommand::openDrive:
                    case LauncherCommand::connect:
                        return host_.openMainDrive();
                    case LauncherCommand::disconnect:
                        return host_.ejectMain();
                    case LauncherCommand::moveBigFiles:
                        return showMove();
                    case LauncherCommand::uploadActivity:
                        return showActivity();
                    case LauncherCommand::showOnboarding:
                        return host_.openOnboarding();
                    case LauncherCommand::checkForUpdates:
                        return host_.checkForUpdates();
                    case LauncherCommand::quit:
                        return host_.quit();
                }
                return;
            }
            if (const auto* drive = row.as<Row::DriveAction>()) {
                auto& drives = host_.personalDrives();
                switch (drive->first) {
                    case DriveCommand::open:
                        return drives.open(drive->second);
                    case DriveCommand::eject:
                        return drives.eject(drive->second);
                    case DriveCommand::fork:
                        return forkAndOpen(drives, drive->second);
                }
                return;
            }
            if (const auto* command = row.as<LauncherTeamCommand>()) return runTeamCommand(*command);
            if (const auto* item = row.as<ChecklistItem>()) {
                switch (*item) {
                    case ChecklistItem::firstMove:
                        showMove();
                        break;
                    case ChecklistItem::findFile:
                        host_.setChecklistHinting(true);
                        break;
                    default:
                        host_.runChecklist(*item);
                        break;
                }
                // findFile only turns on the hint, so the launcher has to stay open for it; for
                // the other steps the flag goes false.
                setStaysOpen(*item == ChecklistItem::findFile);
            }
            return;
        case Action::moveToTarnu:
            if (const auto* candidate = row.as<Mover::Candidate>()) {
                mover_->move({*candidate});
                showMove();
            }
            return;
        case Action::openHere:
            if (const auto* candidate = row.as<Mover::Candidate>()) platform_.open(candidate->url);
            return;
        case Action::hideChecklist:
            // A team row hides its own workspace's set-up, under a key such as teamSetupHidden.w1
            // for workspace w1, and sets nothing when the workspace is not found. Any other row
            // sets the general checklist mark.
            if (const auto* command = row.as<LauncherTeamCommand>(); row.kind == Kind::team && command) {
                if (workspace(command->workspaceId)) setSharedFlag("teamSetupHidden." + command->workspaceId);
            } else {
                setSharedFlag("checklistHidden");
            }
            setStaysOpen(true);
            // Searches after the mark is set, so that the new rows can take it into account.
            return runSearch();
        case Action::saveCollection:
            return startSavingCollection();
        case Action::openCollection:
            if (const auto* item = row.as<Collections::Item>()) openCollection(item->id);
            return;
        case Action::editNote:
            // A highlighted collection comes before the one whose screen is open; a file row on
            // that screen holds no Collections::Item and so falls to the second line.
            if (const auto* item = row.as<Collections::Item>()) return startEditingNote(item->id);
            if (const auto* shown = shownCollection()) startEditingNote(shown->id);
            return;
        case Action::shareCollection:
            if (const auto* item = row.as<Collections::Item>()) return shareCollection(*item);
            if (const auto* shown = shownCollection()) shareCollection(*shown);
            return;
        case Action::deleteCollection:
            if (const auto* item = row.as<Collections::Item>(); row.kind == Kind::collection && item) {
                setShowingActions(false);
                setStaysOpen(true);
                // Nothing is deleted yet: the closure waits in confirming_. It copies the id, as
                // the row may be gone when the person answers, and its QPointer is null once the
                // model is destroyed.
                setConfirming(Confirm{"Delete “" + item->title + "”?",
                                      "The collection goes from every computer. The files in it stay on your drive.",
                                      "Delete", [guard = QPointer<LauncherModel>(this), id = item->id] {
                                          if (!guard) return;
                                          guard->collections_.remove(id);
                                          guard->runSearch();
                                      }});
            }
            return;
        // rowActions itself lists none of these, and item rows have already left for
        // performOnItem, so there is nothing to do here.
        case Action::connect:
        case Action::eject:
        case Action::fork:
        case Action::showInSettings:
        case Action::copyEmail:
            return;
    }
}

}  // namespace tarnu
