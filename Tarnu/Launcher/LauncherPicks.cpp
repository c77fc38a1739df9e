/*
 * Builds the move screen's rows from the mover's items and candidates, keeps the checked paths and
 * hands files to the mover; separately, it turns clicks and steps into a pick of several rows. A
 * pick is two pieces of state: an anchor index, whose range runs to the moving `selection_`, and a
 * set of toggled row ids. The picked rows themselves are not stored: pickedRows() works them out
 * on each call, so moving the selection is enough to grow or shrink the range.
 */
#include <QPointer>
#include <QString>
#include <algorithm>

#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"

// The move screen over the mover's lists, and picking several rows of the
// search and collection screens.
namespace tarnu {

namespace {

// QString folds case beyond ASCII, which a bytewise lowercase of UTF-8 would miss.
std::string lowered(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

bool pickKind(const LauncherRow& row) {
    return row.kind == LauncherRow::Kind::file || row.kind == LauncherRow::Kind::folder;
}

}  // namespace

// ---- The move screen

std::vector<LauncherModel::MoveRow> LauncherModel::moveRows() const {
    // Items already with the mover come first and carry a step; candidates follow without one. On
    // this screen `selection_` indexes the filtered result.
    std::vector<MoveRow> list;
    for (const auto& item : mover_->items()) list.push_back({item.candidate, item.step, false});
    for (const auto& candidate : mover_->candidates())
        list.push_back({candidate, std::nullopt, checked_.count(candidate.url.string()) > 0});
    auto filter = lowered(trimWhitespace(query_));
    if (filter.empty()) return list;
    // Only the file name is matched: "rep" keeps /a/Report.pdf but drops /reports/x.txt.
    std::erase_if(list, [&](const MoveRow& row) {
        return lowered(row.candidate.url.filename().string()).find(filter) == std::string::npos;
    });
    return list;
}

// Walks the candidates rather than `checked_`, so a checked path the mover no longer offers is
// left out, while one hidden by the query still counts.
std::vector<Mover::Candidate> LauncherModel::checkedMoves() const {
    std::vector<Mover::Candidate> list;
    for (const auto& candidate : mover_->candidates())
        if (checked_.count(candidate.url.string())) list.push_back(candidate);
    return list;
}

void LauncherModel::toggleCheck(const std::optional<std::string>& path) {
    auto rows = moveRows();
    const MoveRow* row = nullptr;
    if (path) {
        for (const auto& candidate : rows)
            if (candidate.candidate.url.string() == *path) {
                row = &candidate;
                break;
            }
    } else if (selection_ >= 0 && static_cast<std::size_t>(selection_) < rows.size()) {
        row = &rows[static_cast<std::size_t>(selection_)];
    }
    // A row with a step is already with the mover and takes no check.
    if (!row || row->step) return;
    auto key = row->candidate.url.string();
    // erase() returns how many it removed, so 0 means the path was unchecked and is now added.
    if (!checked_.erase(key)) checked_.insert(key);
    emit checkedChanged();
}

void LauncherModel::toggleAll() {
    std::vector<std::string> paths;
    for (const auto& row : moveRows())
        if (!row.step) paths.push_back(row.candidate.url.string());
    if (paths.empty()) return;
    // One of three rows checked gives false, so all three end up checked; the next call clears
    // them. Checks on rows the query hides stay as they are.
    const bool all = std::all_of(paths.begin(), paths.end(), [&](const auto& p) { return checked_.count(p) > 0; });
    for (const auto& path : paths) {
        if (all)
            checked_.erase(path);
        else
            checked_.insert(path);
    }
    emit checkedChanged();
}

void LauncherModel::startMove() {
    auto files = checkedMoves();
    if (files.empty()) {
        auto rows = moveRows();
        if (selection_ < 0 || static_cast<std::size_t>(selection_) >= rows.size()) return;
        const auto& selected = rows[static_cast<std::size_t>(selection_)];
        if (selected.step) return;
        files.push_back(selected.candidate);
    }
    bool changed = false;
    // `|=` does not short-circuit, so each file loses its check even after `changed` is true.
    for (const auto& file : files) changed |= checked_.erase(file.url.string()) > 0;
    if (changed) emit checkedChanged();
    mover_->move(files);
    setSelection(0);
}

void LauncherModel::confirmTrashOriginals() {
    const auto n = mover_->movedItems().size();
    if (n == 0) return;
    const auto bytes = mover_->movedBytes();
    Confirm confirm;
    confirm.title = n == 1 ? std::string("Move 1 original to the Trash?")
                           : "Move " + std::to_string(n) + " originals to the Trash?";
    confirm.detail = "They're on Tarnu and checked. This frees " + (bytes == 0 ? "0 bytes" : byteCountText(bytes)) +
                     " here; the Trash keeps them until you empty it.";
    confirm.button = "Move to Trash";
    // The closure may outlive the model; the QPointer then reads null and the run does nothing.
    confirm.run = [guard = QPointer<LauncherModel>(this)] {
        if (guard) guard->mover_->trashMovedOriginals();
    };
    setConfirming(std::move(confirm));
}

// ---- Picks

bool LauncherModel::pickable() const {
    if (screen_.which == Screen::Case::search) return true;
    return screen_.which == Screen::Case::collection && shownCollection();
}

std::vector<LauncherModel::Row> LauncherModel::pickedRows() const {
    if (!pickAnchor_ && pickToggled_.empty()) return {};
    const auto shared = rowsSnapshot();
    const auto& list = *shared;
    std::set<std::string> ids = pickToggled_;
    if (pickAnchor_ && !list.empty()) {
        const int count = static_cast<int>(list.size());
        // Both ends are clamped because the list can be shorter than when the anchor was set:
        // anchor 8, selection 3 and 5 rows give 3 to 4.
        const int hi = std::min(count - 1, std::max(*pickAnchor_, selection_));
        const int lo = std::min(count - 1, std::max(0, std::min(*pickAnchor_, selection_)));
        for (int i = lo; i <= hi; ++i) ids.insert(list[static_cast<std::size_t>(i)].id);
    }
    std::vector<Row> picked;
    for (const auto& row : list)
        if (ids.count(row.id) && pickKind(row)) picked.push_back(row);
    // Fewer than two rows is no pick, even if an anchor or a toggled id exists.
    if (picked.size() < 2) return {};
    return picked;
}

std::optional<std::vector<LauncherModel::Row>> LauncherModel::pickedRows(const Row& containing) const {
    auto picked = pickedRows();
    // none_of is true for an empty pick too, so a returned list has at least two rows,
    // `containing` among them.
    if (std::none_of(picked.begin(), picked.end(), [&](const Row& row) { return row.id == containing.id; }))
        return std::nullopt;
    return picked;
}

std::string LauncherModel::actionsTitle(const Row& row) const {
    if (auto picked = pickedRows(row)) return std::to_string(picked->size()) + " items";
    return row.title;
}

void LauncherModel::click(int index, int modifiers) {
    const auto shared = rowsSnapshot();
    const auto& list = *shared;
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return;
    const bool shiftHeld = (modifiers & shift) != 0;
    const bool commandHeld = (modifiers & command) != 0;
    if (!pickable() || (!shiftHeld && !commandHeld)) {
        clearPick();
        setSelection(index);
        return;
    }
    if (shiftHeld) {
        // An anchor already set stays, so repeated Shift clicks measure from the same row.
        if (!pickAnchor_) pickAnchor_ = selection_;
    } else {
        const int count = static_cast<int>(list.size());
        if (!pickAnchor_ && pickToggled_.empty()) {
            // The first Command click also takes in the row selected before it, which makes two
            // picked rows.
            if (selection_ >= 0 && selection_ < count)
                pickToggled_.insert(list[static_cast<std::size_t>(selection_)].id);
        } else if (pickAnchor_) {
            // The range is turned into ids before the anchor goes, since it depends on
            // `selection_`, which is about to move. With anchor 1 and selection 3, a Command click
            // on row 2 stores rows 1 to 3, then removes 2.
            for (int i = std::min(*pickAnchor_, selection_); i <= std::max(*pickAnchor_, selection_); ++i)
                if (i >= 0 && i < count) pickToggled_.insert(list[static_cast<std::size_t>(i)].id);
            pickAnchor_.reset();
        }
        const auto& id = list[static_cast<std::size_t>(index)].id;
        if (!pickToggled_.erase(id)) pickToggled_.insert(id);
    }
    emit pickChanged();
    // Comes last because the steps above read the old selection.
    setSelection(index);
}

void LauncherModel::extendPick(int step) {
    if (showingActions_) return moveSelection(step);
    const int count = static_cast<int>(rowsSnapshot()->size());
    if (count == 0 || !pickable()) return moveSelection(step);
    // The anchor must be set before the selection moves, or the starting row would drop out of the
    // range.
    if (!pickAnchor_) {
        pickAnchor_ = selection_;
        emit pickChanged();
    }
    setSelection(std::min(count - 1, std::max(0, selection_ + step)));
}

}  // namespace tarnu
