/*
 * Tracks which first steps a person has done and starts the one they pick. Whether a step is done
 * comes from three places: the model's state in Progress, a flag in this object, and stored flags
 * written elsewhere. A pending preview replaces these results in both remaining and doneCount.
 */
#include "Tarnu/App/Checklist.h"

#include <algorithm>

#include "Tarnu/App/AppModel.h"

namespace tarnu {

// The order here is the order in which remaining returns the open steps.
const std::vector<Checklist::Item>& Checklist::allItems() {
    static const std::vector<Item> items = {Item::driveExtension, Item::vault, Item::firstMove, Item::findFile,
                                            Item::shortcut};
    return items;
}

std::string_view Checklist::rawValue(Item item) {
    switch (item) {
        case Item::driveExtension:
            return "driveExtension";
        case Item::vault:
            return "vault";
        case Item::firstMove:
            return "firstMove";
        case Item::findFile:
            return "findFile";
        case Item::shortcut:
            return "shortcut";
    }
    return "";
}

Checklist::Progress Checklist::progressOf(const AppModel& model) { return {model.fskitEnabled(), model.vaultState()}; }

// Without a container there are no stored flags, and flag answers false for any key.
Checklist::Checklist(std::optional<std::filesystem::path> container, QObject* parent) : QObject(parent) {
    if (container) defaults_.emplace(*container);
}

void Checklist::setMovedFile(bool value) {
    if (value == movedFile_) return;
    movedFile_ = value;
    emit movedFileChanged();
}

void Checklist::setHinting(bool value) {
    if (value == hinting_) return;
    hinting_ = value;
    emit hintingChanged();
}

// Passing nothing ends the preview; an empty list is a preview with no steps left.
void Checklist::setPreviewPending(std::optional<std::vector<Item>> value) {
    if (value == previewPending_) return;
    previewPending_ = std::move(value);
    emit previewPendingChanged();
}

bool Checklist::flag(std::string_view key) const {
    // Read at each call: the launcher writes them from elsewhere.
    return defaults_ && defaults_->getBool(key).value_or(false);
}

bool Checklist::isDone(Item item, const Progress& progress) const {
    switch (item) {
        case Item::driveExtension:
            return progress.fskitEnabled;
        case Item::vault:
            // A locked vault counts as done too: the step is about having one.
            return progress.vaultState != VaultState::none;
        case Item::firstMove:
            return movedFile_;
        case Item::findFile:
            return flag(foundFileKey);
        case Item::shortcut:
            return flag(usedShortcutKey);
    }
    return false;
}

std::vector<Checklist::Item> Checklist::remaining(const Progress& progress) const {
    // The preview comes before the hidden flag, so it shows even when the person has hidden the
    // list.
    if (previewPending_) return *previewPending_;
    if (flag(hiddenKey)) return {};
    std::vector<Item> items;
    for (Item item : allItems())
        if (!isDone(item, progress)) items.push_back(item);
    return items;
}

// Unlike remaining, this ignores the hidden flag. With 5 steps, a preview of 2 pending ones gives
// 3 done.
int Checklist::doneCount(const Progress& progress) const {
    const int total = static_cast<int>(allItems().size());
    if (previewPending_) return total - static_cast<int>(previewPending_->size());
    return static_cast<int>(
        std::count_if(allItems().begin(), allItems().end(), [&](Item item) { return isDone(item, progress); }));
}

// Starts a step without marking it done; that shows once the state behind isDone changes.
void Checklist::perform(Item item, AppModel& model, const std::function<void()>& showMove) {
    switch (item) {
        case Item::driveExtension:
            openExtensionSettings();
            break;
        case Item::vault:
            openOnboarding();
            break;
        case Item::firstMove:
            if (showMove) showMove();
            break;
        case Item::findFile:
            setHinting(true);
            break;
        case Item::shortcut:
            // Chosen before the window opens, so that it opens on this pane.
            model.setSettingsPane(AppModel::SettingsPane::general);
            openSettings();
            break;
    }
}

}  // namespace tarnu
