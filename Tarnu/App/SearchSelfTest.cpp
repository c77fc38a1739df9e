/*
 * Takes a launcher model through searching, saving, opening and deleting, and gathers a text
 * report on the way. One shared Run passes from searchNext, which comes back to itself for the
 * next word, to saveCollection, reportOpened and finish, in that order. Between steps control goes
 * back to the event loop, and a timer or waitForLauncherRows picks the chain up again. The
 * callbacks hold the shared pointer, so the state lives as long as a step is pending. The model is
 * held weakly: once it is destroyed the chain stops and no report is delivered.
 */
#include "Tarnu/App/SearchSelfTest.h"

#include <QPointer>
#include <QTimer>
#include <memory>

namespace tarnu {

namespace {

constexpr std::size_t summarisedRows = 8;

std::string screenName(LauncherScreen::Case which) {
    switch (which) {
        case LauncherScreen::Case::collection:
            return "collection";
        case LauncherScreen::Case::page:
            return "page";
        case LauncherScreen::Case::search:
            return "search";
        case LauncherScreen::Case::move:
            return "move";
        case LauncherScreen::Case::activity:
            return "activity";
        case LauncherScreen::Case::naming:
            return "naming";
    }
    return "search";
}

// One wait for new rows: the polls left, then the settling pause.
struct RowsPoll {
    QPointer<LauncherModel> model;
    std::vector<LauncherRow> before;
    std::function<void()> done;
    RowsWait wait;
    // Counts down from wait.polls. At zero the wait goes on to the settling pause even though the
    // rows never changed.
    int left = 0;
};

// Looks once, then hands the same state to a timer for the next look, so the event loop keeps
// running in between. With the defaults, 200 polls 100 ms apart last about 20 seconds. Running out
// of polls calls done as a change does, so the callback must read the rows itself to learn what
// happened.
void pollRows(const std::shared_ptr<RowsPoll>& poll) {
    if (!poll->model) return;
    if (poll->left > 0 && poll->model->rows() == poll->before) {
        --poll->left;
        // The model is the timer's context object, so Qt drops the pending call when the model is
        // destroyed.
        QTimer::singleShot(poll->wait.interval, poll->model.data(), [poll] { pollRows(poll); });
        return;
    }
    // Polling ends at the first difference, which may come before the rows are complete; the pause
    // gives the rest time to arrive.
    QTimer::singleShot(poll->wait.settle, poll->model.data(), [poll] {
        if (poll->model && poll->done) poll->done();
    });
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The run's state, kept alive by the steps that hand it on.
struct Run {
    QPointer<LauncherModel> model;
    std::vector<std::string> words;
    // Index of the next word to search; when it equals words.size(), saving is due.
    std::size_t next = 0;
    std::vector<std::string> lines{"search:"};
    std::function<void(std::vector<std::string>)> done;
    RowsWait wait;
};

void finish(const std::shared_ptr<Run>& run) {
    if (run->done) run->done(run->lines);
}

void reportOpened(const std::shared_ptr<Run>& run) {
    // Dereferenced without a check here, so callers must make sure the model still exists.
    LauncherModel& model = *run->model;
    const auto& screen = model.screen();
    const Collections::Item* item = screen.which == LauncherScreen::Case::collection && screen.collection
                                        ? model.collections().item(*screen.collection)
                                        : nullptr;
    if (!item) {
        run->lines.push_back("  no collection opened (screen " + screenName(screen.which) + ")");
        return finish(run);
    }
    const auto rows = model.rows();
    run->lines.push_back("  opened " + quoted(item->title) + " note " + quoted(item->note) + ": " +
                         std::to_string(rows.size()) + " rows");
    for (auto& line : launcherRowsSummary(rows)) run->lines.push_back(std::move(line));
    // The id is copied because the collection is removed in a later timer call, when the item
    // pointer may no longer be valid.
    const UUID id = item->id;
    model.showSearch();
    // A short pause lets the home list settle before it is read.
    QTimer::singleShot(std::chrono::milliseconds(300), run->model.data(), [run, id] {
        if (!run->model) return;
        LauncherModel& model = *run->model;
        std::vector<LauncherRow> saved;
        // The home list can hold other kinds of row; dropping them first keeps them from using up
        // the eight summarised lines.
        for (const auto& row : model.rows())
            if (row.kind == LauncherRow::Kind::collection) saved.push_back(row);
        for (const auto& line : launcherRowsSummary(saved)) run->lines.push_back("  home:" + line);
        model.collections().remove(id);
        run->lines.push_back("  deleted; collections left: " + std::to_string(model.collections().items().size()));
        finish(run);
    });
}

// Saves the last search in two commits: the first accepts the title as proposed, the second takes
// the note typed in between.
void saveCollection(const std::shared_ptr<Run>& run) {
    LauncherModel& model = *run->model;
    model.startSavingCollection();
    run->lines.push_back("  save: screen " + screenName(model.screen().which) + ", title " +
                         quoted(model.draft().title));
    model.commitDraftStep();
    model.setFieldText("Self-test note");
    // Taken before the second commit, so that rows changed during that call already count as
    // different.
    auto before = model.rows();
    model.commitDraftStep();
    waitForLauncherRows(
        std::move(before), model,
        [run] {
            if (run->model) reportOpened(run);
        },
        run->wait);
}

void searchNext(const std::shared_ptr<Run>& run) {
    if (!run->model) return;
    // Words are used up in order; an empty list gets here on the first call and goes straight to
    // saving.
    if (run->next == run->words.size()) return saveCollection(run);
    LauncherModel& model = *run->model;
    const std::string word = run->words[run->next++];
    // The snapshot must come before the search starts. Taken afterwards, it could already hold the
    // new rows, and the wait would then run through all its polls.
    auto before = model.rows();
    // The same query again searches again; a new one searches as typed.
    if (model.query() == word)
        model.runSearch();
    else
        model.setQuery(word);
    waitForLauncherRows(
        std::move(before), model,
        [run, word] {
            if (!run->model) return;
            const auto rows = run->model->rows();
            run->lines.push_back("  " + quoted(word) + ": " + std::to_string(rows.size()) +
                                 " rows, drive content matches first-listed:");
            // The count above covers all rows, but the lines list those with a detail: 12 rows of
            // which 3 have one give "12 rows" and three lines.
            std::vector<LauncherRow> described;
            for (const auto& row : rows)
                if (row.detail) described.push_back(row);
            for (auto& line : launcherRowsSummary(described)) run->lines.push_back(std::move(line));
            searchNext(run);
        },
        run->wait);
}

}  // namespace

std::vector<std::string> launcherRowsSummary(const std::vector<LauncherRow>& rows) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < rows.size() && i < summarisedRows; ++i) {
        const auto& row = rows[i];
        std::string line = "    " + row.title + " \u00b7 " + row.detail.value_or(row.location());
        if (row.trailing) line += " \u00b7 " + *row.trailing;
        lines.push_back(std::move(line));
    }
    return lines;
}

void waitForLauncherRows(std::vector<LauncherRow> before, LauncherModel& model, std::function<void()> done,
                         RowsWait wait) {
    // The braces fill RowsPoll in field order, so a field added or moved there must be matched
    // here.
    pollRows(std::make_shared<RowsPoll>(RowsPoll{&model, std::move(before), std::move(done), wait, wait.polls}));
}

void runSearchSelfTest(LauncherModel& model, std::vector<std::string> words,
                       std::function<void(std::vector<std::string>)> done, RowsWait wait) {
    auto run = std::make_shared<Run>();
    run->model = &model;
    run->words = std::move(words);
    run->done = std::move(done);
    run->wait = wait;
    model.prepareForShow();
    // The zero timer starts the first step from the event loop, so done is not called before this
    // function has returned.
    QTimer::singleShot(0, &model, [run] { searchNext(run); });
}

}  // namespace tarnu
