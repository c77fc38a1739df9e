/*
 * Builds the rows the launcher lists before anything is typed, and refreshes them while they are
 * on screen. `defaultRows` joins the groups in a fixed order; `refreshDefaults` swaps the list and
 * keeps the selection on the same row. `refreshTeamActivity` loads the teams' feeds one by one and
 * then has the search run again, provided the home list is still showing.
 */
#include <QPointer>
#include <algorithm>
#include <memory>

#include "Tarnu/Launcher/LauncherModel.h"

// The home list an empty query shows, and keeping it current while shown.
namespace tarnu {

namespace {

std::string checklistTitle(ChecklistItem item) {
    switch (item) {
        case ChecklistItem::driveExtension:
            return "Turn on the drive extension";
        case ChecklistItem::vault:
            return "Create your vault";
        case ChecklistItem::firstMove:
            return "Move your first file";
        case ChecklistItem::findFile:
            return "Find a file";
        case ChecklistItem::shortcut:
            return "Set your shortcut";
    }
    return {};
}

}  // namespace

std::vector<LauncherModel::Row> LauncherModel::checklistRows() const {
    std::vector<Row> list;
    for (auto item : host_.remainingChecklist()) {
        Row row;
        row.id = "setup:" + std::string(rawValue(item));
        row.kind = Row::Kind::setup;
        row.payload = item;
        row.title = checklistTitle(item);
        list.push_back(std::move(row));
    }
    return list;
}

// Called once with true and once with false, it splits the available commands into two groups
// without losing or repeating one; `defaultRows` puts the page entries between them.
std::vector<LauncherModel::Row> LauncherModel::commandRows(bool driveCommands) const {
    std::vector<Row> list;
    for (auto command : availableCommands())
        if (isDriveCommand(command) == driveCommands) list.push_back(commandRow(command));
    return list;
}

std::vector<LauncherModel::Row> LauncherModel::defaultRows() const {
    auto list = checklistRows();
    auto append = [&](std::vector<Row> more) {
        list.insert(list.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    append(teamSetUpRows());
    for (const auto& item : collections_.items()) list.push_back(collectionRow(item));
    append(commandRows(true));
    append(pageEntryRows());
    append(commandRows(false));
    for (auto pane : allSettingsPanes) list.push_back(settingsRow(pane));
    // `apps` holds pointers into this map, so it has to stay in place until the last application
    // row is built.
    auto lookup = applications_->lookup();
    std::vector<const std::pair<const std::string, Applications::App>*> apps;
    for (const auto& entry : lookup) apps.push_back(&entry);
    std::stable_sort(apps.begin(), apps.end(),
                     [](const auto* a, const auto* b) { return localizedLess(a->second.name, b->second.name); });
    for (const auto* entry : apps) list.push_back(applicationRow(entry->first, entry->second));
    return list;
}

void LauncherModel::refreshDefaults() {
    // With a query typed, the default rows are not what is shown, so the search is run again
    // instead.
    if (!showingDefaults_) {
        runSearch();
        return;
    }
    // Read before `setResults` replaces the list. The row is then found by id, since its place can
    // shift: when a finished checklist item above it goes, row 3 becomes row 2. A row that is gone
    // leaves the selection at 0.
    auto selected = selectedRow();
    setResults(defaultRows());
    int index = 0;
    if (selected) {
        const auto shared = rowsSnapshot();
        const auto& list = *shared;
        auto found = std::find_if(list.begin(), list.end(), [&](const Row& row) { return row.id == selected->id; });
        if (found != list.end()) index = static_cast<int>(found - list.begin());
    }
    setSelection(index);
}

void LauncherModel::refreshTeamActivity() {
    // One team after another; what the model shows is read again after the last.
    struct Walk {
        std::vector<TeamWorkspace> teams;
        std::size_t next = 0;
    };
    auto walk = std::make_shared<Walk>();
    walk->teams = host_.workspaces();
    // The function holds itself only weakly, since a strong pointer would form a cycle and never
    // be freed. The posted task and then each pending callback keep it alive.
    auto step = std::make_shared<std::function<void()>>();
    *step = [guard = QPointer<LauncherModel>(this), walk, weak = std::weak_ptr<std::function<void()>>(step)] {
        if (!guard) return;
        if (walk->next < walk->teams.size()) {
            // `next` advances before the load starts, so a callback that runs at once already sees
            // the following team. With two teams the step runs three times: two loads, then the
            // final check.
            const auto& team = walk->teams[walk->next++];
            auto again = weak.lock();
            guard->host_.loadActivity(team, 60, [again] {
                if (again) (*again)();
            });
            return;
        }
        // The user may have typed or changed screen during the loads, so both conditions are
        // tested only now. With no teams this is reached on the first run.
        if (guard->showingDefaults_ && guard->screen_.which == Screen::Case::search) guard->runSearch();
    };
    // Started as a task of its own: it runs after the opening that asked for it.
    queue_.post([step] { (*step)(); });
}

}  // namespace tarnu
