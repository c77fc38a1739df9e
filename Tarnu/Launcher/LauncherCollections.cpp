/*
 * Takes a search through naming to a saved collection, and opens, edits and shares such
 * collections. startSavingCollection and startEditingNote fill draft_ and show the naming screen;
 * commitDraftStep moves from title to note, then stores the result and opens it, while leaveNaming
 * goes back without storing. The draft's id tells the two uses apart: it is set when the note of
 * an existing collection is edited.
 */
#include <QPointer>
#include <algorithm>

#include "Tarnu/Launcher/LauncherModel.h"

// Saving a search as a collection through the two-step naming screen,
// opening, editing the note of and sharing saved collections.
namespace tarnu {

const Collections::Item* LauncherModel::shownCollection() const {
    if (screen_.which != Screen::Case::collection || !screen_.collection) return nullptr;
    return collections_.item(*screen_.collection);
}

bool LauncherModel::canSaveCollection() const {
    if (screen_.which != Screen::Case::search || showingDefaults_) return false;
    return std::any_of(results_->begin(), results_->end(),
                       [](const Row& row) { return row.kind == Row::Kind::file || row.kind == Row::Kind::folder; });
}

void LauncherModel::startSavingCollection() {
    if (!canSaveCollection()) return;
    auto query = trimHorizontal(query_);
    // A fresh Draft carries no id, which is what makes commitDraftStep create a collection.
    Draft next;
    next.title = Collections::suggestedTitle(query);
    next.query = std::move(query);
    if (next != draft_) {
        draft_ = std::move(next);
        emit draftChanged();
    }
    setScreen(Screen::of(Screen::Case::naming));
    setShowingActions(false);
    setStaysOpen(true);
}

void LauncherModel::startEditingNote(const UUID& id) {
    const auto* item = collections_.item(id);
    if (!item) return;
    Draft next{id, item->query, item->title, item->note, Draft::Step::note};
    if (next != draft_) {
        draft_ = std::move(next);
        emit draftChanged();
    }
    setScreen(Screen::of(Screen::Case::naming));
    setShowingActions(false);
    setStaysOpen(true);
}

void LauncherModel::commitDraftStep() {
    if (draft_.step == Draft::Step::title) {
        // A title of blanks only keeps the person on the title step.
        if (trimHorizontal(draft_.title).empty()) return;
        draft_.step = Draft::Step::note;
        emit draftChanged();
        return;
    }
    auto note = trimWhitespace(draft_.note);
    if (draft_.id) {
        if (const auto* held = collections_.item(*draft_.id)) {
            // Edited as a copy and handed back whole to update, so the title, query and date stay
            // as they were.
            auto item = *held;
            item.note = std::move(note);
            collections_.update(std::move(item));
            return openCollection(*draft_.id);
        }
    }
    // New, or deleted on another computer while its note was edited: the
    // note is kept as a new collection rather than lost.
    Collections::Item item;
    item.id = UUID::random();
    item.title = trimHorizontal(draft_.title);
    item.note = std::move(note);
    item.query = draft_.query;
    item.created = host_.now();
    // Kept aside because the item is moved away before openCollection needs its id.
    auto id = item.id;
    auto& items = collections_.mutableItems();
    items.insert(items.begin(), std::move(item));
    collections_.save();
    openCollection(id);
}

void LauncherModel::leaveNaming() {
    if (draft_.id) return openCollection(*draft_.id);
    setScreen(Screen::search());
    setQuery(draft_.query);
    runSearch();
}

void LauncherModel::openCollection(const UUID& id) {
    setScreen(Screen::collectionScreen(id));
    setQuery("");
    setStaysOpen(true);
    runSearch();
}

void LauncherModel::shareCollection(const Collections::Item& item) {
    // Shares the files the saved query finds now, not those found when it was saved.
    host_.share(files(item.query, *index_, *lookup_), item.title);
}

}  // namespace tarnu
