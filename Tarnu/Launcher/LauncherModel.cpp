/*
 * Carries the launcher panel from typed text to listed rows. A changed query leads to `runSearch`,
 * which either fills the home rows at once or hands index snapshots to a worker and shows the
 * matches once they are posted back to the main thread. Searches, drive index rebuilds and
 * local-file index rebuilds have a counter apiece, raised when work starts and compared when it
 * returns, so a late result is dropped. A swapped-in index can start a new search, so stamps are
 * recorded before a rebuild is posted. Methods that switch screens set the screen before the
 * query, because the search reads it.
 */
#include "Tarnu/Launcher/LauncherModel.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <QPointer>
#include <algorithm>
#include <utility>

#include "Tarnu/Store/DriveLabels.h"

namespace tarnu {

namespace {

// Stores before it emits, so a slot that reads the model back sees the new value. An equal value
// emits nothing, which also ends loops where a view writes back what it was just told.
template <typename T, typename Signal>
void assign(LauncherModel* model, T& field, T value, Signal signal) {
    if (field == value) return;
    field = std::move(value);
    emit(model->*signal)();
}

// Stands in wherever no index has been built yet, so the search worker can dereference its indexes
// without testing for null.
const auto emptyIndex = std::make_shared<const SearchIndex>();

}  // namespace

std::string trimHorizontal(std::string_view text) { return trimWhere(text, false); }
std::string trimWhitespace(std::string_view text) { return trimWhere(text, true); }

// Trims whole code points from both ends of UTF-8 text: "  ab " has 5 bytes, start stops at 2 and
// end at 4, which leaves "ab". For text that is all blank, start reaches the length, the second
// loop does not run and the result is empty. A malformed byte reads as U+FFFD, which is not blank,
// so trimming stops there and keeps it.
std::string trimWhere(std::string_view text, bool lineBreaks) {
    // `u_isblank` covers spaces and tabs but no line breaks, so the horizontal form leaves a
    // trailing newline in place.
    auto blank = [lineBreaks](UChar32 c) { return lineBreaks ? u_isUWhiteSpace(c) != 0 : u_isblank(c) != 0; };
    auto bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, next, length, c);
        if (!blank(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV_OR_FFFD(bytes, 0, previous, c);
        if (!blank(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

LauncherModel::LauncherModel(LauncherHost& host, QObject* parent) : LauncherModel(host, Options(), parent) {}

// The indexes and the lookup start out empty but never null, since `refreshIndex` and the searches
// dereference them before the first build has finished.
LauncherModel::LauncherModel(LauncherHost& host, Options options, QObject* parent)
    : QObject(parent),
      host_(host),
      mover_(options.mover ? options.mover : std::make_shared<Mover>()),
      applications_(options.applications ? options.applications : std::make_shared<Applications>()),
      platform_(options.platform ? std::move(*options.platform) : LauncherPlatform::standard()),
      index_(emptyIndex),
      lookup_(std::make_shared<const LauncherIndex::Lookup>()),
      localIndex_(emptyIndex),
      queue_(this) {
    host_.setChecklistHinting(false);
    collections_.reloadIfChanged();
    // The mover connects its target drive through the personal drive list.
    mover_->connect = [guard = QPointer<LauncherModel>(this)](const DriveScope& scope) {
        // The mover is shared and may outlive this model, so the callback holds a guarded pointer.
        // A scope whose id matches no personal drive mounts nothing.
        if (!guard) return;
        auto& drives = guard->host_.personalDrives();
        for (const auto& drive : drives.drives())
            if (drive.id == scope.id) return drives.mount(drive);
    };
    QObject::connect(mover_.get(), &Mover::itemsChanged, this, &LauncherModel::moveRowsChanged);
    QObject::connect(mover_.get(), &Mover::candidatesChanged, this, &LauncherModel::moveRowsChanged);
    if (options.scanAtStart) mover_->scan(false);
}

// The body runs before any member is destroyed, so the queue is closed while the workers that post
// to it still exist.
LauncherModel::~LauncherModel() { queue_.close(); }

// ---- Fields

void LauncherModel::setScreen(Screen value) { assign(this, screen_, std::move(value), &LauncherModel::screenChanged); }
// An equal list keeps the current pointer and emits nothing. A different one gets a new vector, so
// a snapshot taken earlier keeps its old rows.
void LauncherModel::setResults(std::vector<Row> value) {
    if (*results_ == value) return;
    results_ = std::make_shared<const std::vector<Row>>(std::move(value));
    emit resultsChanged();
}
void LauncherModel::setShowingDefaults(bool value) {
    assign(this, showingDefaults_, value, &LauncherModel::showingDefaultsChanged);
}
// Takes any number: `moveSelection` does the clamping, and `selectedRow` checks the range when it
// reads.
void LauncherModel::setSelection(int value) { assign(this, selection_, value, &LauncherModel::selectionChanged); }
void LauncherModel::setListTop(int value) { assign(this, listTop_, value, &LauncherModel::listTopChanged); }
// Does not pull `listTop_` back when the limit drops below it; `scroll` allows for a top beyond
// the limit.
void LauncherModel::setListTopLimit(int value) {
    assign(this, listTopLimit_, value, &LauncherModel::listTopLimitChanged);
}
void LauncherModel::setShowingActions(bool value) {
    assign(this, showingActions_, value, &LauncherModel::showingActionsChanged);
}
void LauncherModel::setActionSelection(int value) {
    assign(this, actionSelection_, value, &LauncherModel::actionSelectionChanged);
}
void LauncherModel::setPresented(bool value) { assign(this, presented_, value, &LauncherModel::presentedChanged); }
void LauncherModel::setStaysOpen(bool value) { assign(this, staysOpen_, value, &LauncherModel::staysOpenChanged); }

void LauncherModel::clearPick() {
    if (!pickAnchor_ && pickToggled_.empty()) return;
    pickAnchor_.reset();
    pickToggled_.clear();
    emit pickChanged();
}

// Unchanged text starts no search, so a caller that needs fresh rows either way must call
// `runSearch` itself, as `prepareForShow` and `showSearch` do.
void LauncherModel::setQuery(const std::string& text) {
    if (text == query_) return;
    query_ = text;
    emit queryChanged();
    runSearch();
}

// ---- Rows and the field

std::shared_ptr<const std::vector<LauncherModel::Row>> LauncherModel::rowsSnapshot() const {
    if (screen_.which == Screen::Case::page && screen_.page)
        return std::make_shared<const std::vector<Row>>(pageRows(*screen_.page, query_));
    return results_;
}

// Returns a copy, so the row stays valid after the next search replaces the list. An empty list or
// a selection past its end gives none.
std::optional<LauncherModel::Row> LauncherModel::selectedRow() const {
    const auto list = rowsSnapshot();
    if (selection_ < 0 || static_cast<std::size_t>(selection_) >= list->size()) return std::nullopt;
    return (*list)[static_cast<std::size_t>(selection_)];
}

std::string LauncherModel::fieldText() const {
    switch (screen_.which) {
        case Screen::Case::page:
        case Screen::Case::search:
        case Screen::Case::move:
            return query_;
        case Screen::Case::naming:
            return draft_.step == Draft::Step::title ? draft_.title : draft_.note;
        case Screen::Case::collection:
        case Screen::Case::activity:
            return {};
    }
    return {};
}

void LauncherModel::setFieldText(const std::string& text) {
    switch (screen_.which) {
        case Screen::Case::page:
        case Screen::Case::search:
        case Screen::Case::move:
            setQuery(text);
            return;
        case Screen::Case::naming: {
            // Edits a copy so that `assign` can compare whole drafts: setting the text the draft
            // already holds emits nothing.
            auto next = draft_;
            (next.step == Draft::Step::title ? next.title : next.note) = text;
            assign(this, draft_, std::move(next), &LauncherModel::draftChanged);
            return;
        }
        default:
            return;
    }
}

// ---- Search

void LauncherModel::runSearch() {
    // `showPreview` sets its own rows; a search started by its `setQuery` would replace them.
    if (previewing_) return;
    // Whatever search runs is cancelled: its rows will be dropped, also
    // behind a page, where none starts.
    ++searchGeneration_;
    clearPick();
    setSelection(0);
    setListTop(0);
    setShowingActions(false);
    // A page needs no worker: `rowsSnapshot` builds its rows from the query on each read.
    if (screen_.which == Screen::Case::page) return;
    // A rebuild started here finishes later, so this search still uses the previous local index;
    // `buildLocalIndex` searches again once the new one is in.
    refreshLocalIndex();
    applications_->refresh([post = queue_.poster(), guard = QPointer<LauncherModel>(this)] {
        post([guard] {
            if (!guard) return;
            // The application folders are scanned again on every search while
            // none holds an application; re-listing for a scan that found the
            // same would search again, and so on without end.
            auto lookup = guard->applications_->lookup();
            if (lookup == guard->applicationsSeen_) return;
            guard->applicationsSeen_ = std::move(lookup);
            guard->refreshDefaults();
        });
    });

    // Copied, because the worker reads it later, when the collection may have been edited or
    // deleted. If the collection is already gone, the typed query is used instead.
    std::optional<Collections::Item> shown;
    if (screen_.which == Screen::Case::collection && screen_.collection)
        if (const auto* item = collections_.item(*screen_.collection)) shown = *item;
    std::string text = trimHorizontal(shown ? shown->query : query_);
    // Text of blanks alone counts as empty. The generation was raised above, so a search still
    // running cannot overwrite these home rows.
    if (text.empty()) {
        setShowingDefaults(true);
        setResults(defaultRows());
        return;
    }
    auto generation = searchGeneration_;
    auto applicationIndex = applications_->index();
    if (!applicationIndex) applicationIndex = emptyIndex;
    // The job captures copies and shared pointers, so swapping an index on the main thread during
    // the search neither changes nor frees what it reads.
    searchWorker_.post(
        [generation, shown, text, index = index_, lookup = lookup_, applicationIndex, localIndex = localIndex_,
         starting = searchStarting, post = queue_.poster(),
         guard = QPointer<LauncherModel>(this)](std::stop_token stop) {
            if (starting) starting(generation);
            if (stop.stop_requested()) return;
            auto matches = findMatches(text, shown ? &*shown : nullptr, *index, *applicationIndex, *localIndex);
            // A file row's badge lists the chunk cache: done here, not on the main thread.
            States states;
            for (const auto& match : matches) {
                auto found = lookup->find(match.document.id);
                // Only ids in the drive lookup get a state; other matches have no entry in the
                // map.
                if (found != lookup->end()) states[match.document.id] = state(found->second.entry);
            }
            post([guard, generation, matches = std::move(matches), states = std::move(states), text] {
                // Checked on the main thread, where the counter is raised, so no newer search can
                // slip in between the test and the update. A result tagged 7 that arrives when the
                // counter is at 8 is dropped.
                if (!guard || generation != guard->searchGeneration_) return;
                guard->showMatches(matches, text, states);
            });
        },
        true);
}

// `Confirm` holds a function and cannot be compared, so every new confirmation emits; only
// clearing an already empty one stays silent.
void LauncherModel::setConfirming(std::optional<Confirm> value) {
    if (!value && !confirming_) return;
    confirming_ = std::move(value);
    emit confirmingChanged();
}

void LauncherModel::prepareForShow() {
    clearPick();
    setConfirming(std::nullopt);
    refreshIndex();
    collections_.reloadIfChanged();
    mover_->scan(false);
    refreshTeamActivity();
    // Must come before the query and the search: with a page still on screen, `runSearch` would
    // return without listing anything.
    setScreen(Screen::search());
    setQuery("");
    setShowingActions(false);
    host_.setChecklistHinting(false);
    // Needed although `setQuery` searches too, since that happens only if the text changed. When
    // both run, the second supersedes the first.
    runSearch();
    // Raised last, so whoever reacts to the signal finds the model already reset.
    ++openCount_;
    emit openCountChanged();
}

void LauncherModel::showSearch() {
    setConfirming(std::nullopt);
    setScreen(Screen::search());
    setQuery("");
    runSearch();
}

void LauncherModel::showActivity() {
    setScreen(Screen::of(Screen::Case::activity));
    setQuery("");
    setShowingActions(false);
}

void LauncherModel::showMove() {
    setScreen(Screen::of(Screen::Case::move));
    setQuery("");
    // `setQuery` resets these through `runSearch` only when the text changed; after an empty query
    // they would otherwise keep their old values.
    setSelection(0);
    setListTop(0);
    setShowingActions(false);
    mover_->scan(false);
}

void LauncherModel::moveSelection(int step) {
    if (screen_.which == Screen::Case::move) {
        // The pick belongs to the search screens and stays.
        auto count = static_cast<int>(moveRows().size());
        if (count == 0) return;
        setSelection(std::min(count - 1, std::max(0, selection_ + step)));
        return;
    }
    // With the actions list open the step moves within it; if no row is selected, control falls
    // through to the rows below.
    if (showingActions_) {
        if (auto row = selectedRow()) {
            auto n = static_cast<int>(actions(*row).size());
            // A row offering no action has nothing to highlight.
            if (n == 0) return;
            // Wraps around at both ends. The added n is needed because % keeps the sign in C++:
            // with 3 actions, stepping -1 from 0 gives (-1 + 3) % 3 = 2.
            setActionSelection(((actionSelection_ + step) % n + n) % n);
            return;
        }
    }
    auto count = static_cast<int>(rowsSnapshot()->size());
    if (count == 0) return;
    clearPick();
    // Stops at the ends instead of wrapping: with 5 rows, stepping 1 from row 4 stays at 4.
    setSelection(std::min(count - 1, std::max(0, selection_ + step)));
}

// Collects wheel distance until it makes a whole row and carries the rest over: two deltas of -20
// reach -40, which moves the top down one row and leaves -10. Distance is used up at the ends of
// the list too, so turning back responds without delay.
void LauncherModel::scroll(double delta) {
    wheel_ += delta;
    int top = listTop_;
    while (wheel_ <= -wheelStep) {
        top = std::min(top + 1, listTopLimit_);
        wheel_ += wheelStep;
    }
    while (wheel_ >= wheelStep) {
        // Clamps before stepping: if the limit fell to 8 while the top was at 20, one step up
        // gives 7, not 19.
        top = std::max(0, std::min(top, listTopLimit_) - 1);
        wheel_ -= wheelStep;
    }
    setListTop(top);
}

bool LauncherModel::closesAfterRun() const {
    switch (screen_.which) {
        case Screen::Case::collection:
        case Screen::Case::page:
        case Screen::Case::search:
            return !staysOpen_;
        case Screen::Case::move:
        case Screen::Case::activity:
        case Screen::Case::naming:
            return false;
    }
    return false;
}

// ---- The drive index

std::vector<LauncherIndex::Source> LauncherModel::indexSources() const {
    return LauncherIndex::sources(host_.personalDrives().drives(), host_.driveMounts());
}

void LauncherModel::refreshIndex() {
    auto sources = indexSources();
    auto catalog = LauncherIndex::catalogStamp(sources);
    auto labels = LauncherIndex::modificationSeconds(DriveLabels::url());
    // Copied once, so the stamp and the build below describe the same drive list.
    auto personal = host_.personalDrives().drives();
    auto drives = LauncherIndex::drivesStamp(personal);
    bool same = catalogStamp_ == catalog && labelsStamp_ == labels && drivesStamp_ == drives;
    // A rebuild under way for these stamps will bring them; an index without
    // any file is tried again on every opening.
    if (same && (indexBuilding() || !lookup_->empty())) return;
    // Recorded when the rebuild starts, not when it ends, so opening the panel again meanwhile
    // does not queue a second one for the same stamps.
    catalogStamp_ = catalog;
    labelsStamp_ = labels;
    drivesStamp_ = drives;
    auto generation = ++indexGeneration_;
    indexWorker_.post([generation, sources = std::move(sources), personal = std::move(personal), post = queue_.poster(),
                       guard = QPointer<LauncherModel>(this)](std::stop_token stop) {
        auto built = LauncherIndex::build(sources, personal, std::chrono::system_clock::now(), stop);
        // Without a result nothing is posted, and searches go on with the current index.
        if (!built) return;
        post([guard, generation, built = std::move(*built)]() mutable {
            if (!guard) return;
            auto& model = *guard;
            // A newer rebuild supersedes this one; its index may be the only
            // reference left, and goes on the worker too.
            if (generation != model.indexGeneration_) {
                model.indexWorker_.post([gone = std::move(built)](std::stop_token) mutable { gone = {}; });
                return;
            }
            // Ends `indexBuilding()` before `indexChanged` is emitted, so listeners see the
            // rebuild as finished.
            model.indexApplied_ = generation;
            // Freeing a million entries takes longer than a frame: the old
            // index goes on the worker.
            model.indexWorker_.post([old = std::make_pair(std::exchange(model.index_, built.index),
                                                          std::exchange(model.lookup_, built.lookup))](
                                        std::stop_token) mutable { old = {}; });
            model.host_.setMovedFile(built.movedFile);
            emit model.indexChanged();
            if (model.screen_.which != Screen::Case::page && !model.showingDefaults_) model.runSearch();
            // The home rows count the files of the collections from the index.
            if (model.showingDefaults_ && model.screen_.which == Screen::Case::search) model.refreshDefaults();
        });
    });
}

// ---- The local-file index

void LauncherModel::refreshLocalIndex() {
    if (mover_->localFilesAt() == localStamp_) return;
    // Recorded before building: the finished index runs a search, which calls this method again,
    // and the equal stamp keeps that from rebuilding without end.
    localStamp_ = mover_->localFilesAt();
    buildLocalIndex(mover_->localFiles());
}

void LauncherModel::buildLocalIndex(std::vector<Mover::Candidate> candidates) {
    auto generation = ++localGeneration_;
    indexWorker_.post([generation, candidates = std::move(candidates), post = queue_.poster(),
                       guard = QPointer<LauncherModel>(this)](std::stop_token) {
        std::map<std::string, Mover::Candidate> lookup;
        std::vector<SearchDocument> documents;
        for (const auto& candidate : candidates) {
            SearchDocument document;
            // The document and the lookup entry share this id, which is how a match leads back to
            // its candidate. "/home/user/plan.txt" becomes "local:/home/user/plan.txt" with the
            // name "plan.txt".
            document.id = "local:" + candidate.url.string();
            document.name = candidate.url.filename().string();
            lookup[document.id] = candidate;
            documents.push_back(std::move(document));
        }
        auto index = std::make_shared<const SearchIndex>(std::move(documents));
        post([guard, generation, index, lookup = std::move(lookup)]() mutable {
            // Index and lookup are replaced in one main-thread step, so a new search never pairs
            // one with an older version of the other.
            if (!guard || generation != guard->localGeneration_) return;
            guard->localIndex_ = index;
            guard->localLookup_ = std::move(lookup);
            emit guard->localIndexChanged();
            // With nothing typed there is no text search to repeat.
            if (!trimHorizontal(guard->query_).empty()) guard->runSearch();
        });
    });
}

// ---- Uploads

LauncherUploads LauncherModel::uploads() const { return previewUploads_ ? *previewUploads_ : host_.uploads(); }

void LauncherModel::setPreviewUploads(std::optional<LauncherUploads> value) {
    if (value == previewUploads_) return;
    previewUploads_ = std::move(value);
    emit uploadsChanged();
}

// ---- Preview

void LauncherModel::showPreview(const Screen& screen, const std::string& query, const std::vector<PreviewFile>& files,
                                const std::set<std::string>& checked) {
    // Set first, because the `setQuery` below would otherwise start a real search.
    assign(this, previewing_, true, &LauncherModel::previewingChanged);
    setScreen(screen);
    setQuery(query);
    assign(this, checked_, checked, &LauncherModel::checkedChanged);
    setShowingActions(false);
    setShowingDefaults(query.empty());
    setSelection(0);
    setListTop(0);
    std::vector<Row> list;
    if (query.empty()) {
        list = checklistRows();
        auto setups = teamSetUpRows();
        list.insert(list.end(), setups.begin(), setups.end());
        auto drive = commandRows(true), own = commandRows(false);
        list.insert(list.end(), drive.begin(), drive.end());
        list.insert(list.end(), own.begin(), own.end());
        for (auto pane : allSettingsPanes) list.push_back(settingsRow(pane));
    } else {
        // The badge comes from the caller's data, so no chunk cache is read; the empty term list
        // means no search words are passed to the row.
        for (const auto& file : files) list.push_back(fileRow(file.found, {}, file.state));
    }
    setResults(std::move(list));
}

}  // namespace tarnu
