#pragma once

#include <QObject>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SearchIndex/SearchIndex.h"
#include "Tarnu/Launcher/LauncherHost.h"
#include "Tarnu/Launcher/LauncherIndex.h"
#include "Tarnu/Launcher/LauncherPlatform.h"
#include "Tarnu/Launcher/LauncherRows.h"
#include "Tarnu/Launcher/LauncherWorker.h"
#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Mover/Mover.h"
#include "Tarnu/Store/Applications.h"
#include "Tarnu/Store/Collections.h"
#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/DriveSearch.h"

namespace tarnu {

// What a row offers, the first being what Return does; the order is each
// action's raw value.
enum class LauncherAction {
    open,
    reveal,
    copyPath,
    copyShareLink,
    keep,
    freeUp,
    removeFromCloud,
    copyToMine,
    comments,
    run,
    moveToTarnu,
    openHere,
    hideChecklist,
    saveCollection,
    openCollection,
    editNote,
    shareCollection,
    deleteCollection,
    connect,
    eject,
    fork,
    showInSettings,
    copyEmail
};
// The label in the actions list.
std::string_view title(LauncherAction action);
// The keys the panel maps to the action, as this system writes them; empty for none.
std::string_view shortcutHint(LauncherAction action);

// The state behind the launcher panel: the screen, the search text, the
// rows and the selection, the list window, and the launcher's own indexes.
// A main-thread QObject (QtCore only); each observable field's signal fires
// only on a real change. Searches run on a worker and come back by queued
// call tagged with a generation, so an older search never replaces a newer
// one's rows; the drive index and the local-file index are rebuilt on a
// low-priority worker and swapped in when done.
class LauncherModel : public QObject {
    Q_OBJECT
  public:
    using Screen = LauncherScreen;
    using Row = LauncherRow;
    using Command = LauncherCommand;
    using Action = LauncherAction;

    // A destructive action waiting for Return; Escape drops it.
    struct Confirm {
        std::string title;
        std::string detail;
        std::string button;
        std::function<void()> run;
    };

    // The collection being named, or whose note is being edited.
    struct Draft {
        enum class Step { title, note };
        // Absent for a new collection.
        std::optional<UUID> id;
        std::string query;
        std::string title;
        std::string note;
        Step step = Step::title;
        bool operator==(const Draft&) const = default;
    };

    // One row of the move screen.
    struct MoveRow {
        Mover::Candidate candidate;
        // Absent for a file that is not being moved.
        std::optional<Mover::Step> step;
        bool checked = false;
    };

    // One more than a share link holds, so that a collection too large for a
    // link is refused as such instead of being cut short.
    static constexpr std::size_t collectionLimit = 2001;
    // Wheel distance per row step.
    static constexpr double wheelStep = 30.0;

    struct Options {
        // The installed applications; the XDG folders' when null.
        std::shared_ptr<Applications> applications;
        // Off for the screenshot renderer ("--render-launcher").
        bool scanAtStart = true;
        // The mover of the move screen; one that finds files but moves none when unset.
        std::shared_ptr<Mover> mover;
        // The desktop the actions reach; the session's own when unset.
        std::optional<LauncherPlatform> platform;
    };

    explicit LauncherModel(LauncherHost& host, QObject* parent = nullptr);
    LauncherModel(LauncherHost& host, Options options, QObject* parent = nullptr);
    ~LauncherModel() override;

    // The files the collection's query finds, in result order: at most
    // `collectionLimit` results, those the lookup does not know dropped.
    // Any thread.
    static std::vector<DriveFile> files(std::string_view matching, const SearchIndex& index,
                                        const std::map<std::string, DriveSearch::Found>& lookup);

    LauncherHost& host() { return host_; }
    Mover& mover() { return *mover_; }
    Collections& collections() { return collections_; }
    Applications& applications() { return *applications_; }

    // ---- Observable state
    const Screen& screen() const { return screen_; }
    const std::string& query() const { return query_; }
    // Stores the text and runs a search when it differs from the last.
    void setQuery(const std::string& text);
    void applyQuery(const std::string& text) { setQuery(text); }
    const std::vector<Row>& results() const { return *results_; }
    bool showingDefaults() const { return showingDefaults_; }
    int selection() const { return selection_; }
    void setSelection(int value);
    int listTop() const { return listTop_; }
    int listTopLimit() const { return listTopLimit_; }
    // Written by the panel view from its height and row heights; the top
    // also when the view keeps the selection in its window.
    void setListTop(int value);
    void setListTopLimit(int value);
    double wheel() const { return wheel_; }
    bool showingActions() const { return showingActions_; }
    void setShowingActions(bool value);
    int actionSelection() const { return actionSelection_; }
    void setActionSelection(int value);
    const std::optional<int>& pickAnchor() const { return pickAnchor_; }
    const std::set<std::string>& pickToggled() const { return pickToggled_; }
    const std::set<std::string>& checked() const { return checked_; }
    int openCount() const { return openCount_; }
    bool presented() const { return presented_; }
    void setPresented(bool value);
    bool staysOpen() const { return staysOpen_; }
    void setStaysOpen(bool value);
    bool previewing() const { return previewing_; }

    // ---- Screens, query and selection
    // The rows of the current screen: a page's rows for its query (built on
    // each call), else `results`, shared rather than copied: ten thousand
    // results cost a copy of milliseconds, and the views read them on every
    // change of selection. The snapshot stays whole whatever the model does
    // after it was taken.
    std::shared_ptr<const std::vector<Row>> rowsSnapshot() const;
    // The same rows, copied.
    std::vector<Row> rows() const { return *rowsSnapshot(); }
    std::optional<Row> selectedRow() const;
    std::string fieldText() const;
    void setFieldText(const std::string& text);
    void runSearch();
    // Resets the model each time the panel opens.
    void prepareForShow();
    void showSearch();
    void showActivity();
    void showMove();
    void moveSelection(int step);
    void scroll(double delta);
    bool closesAfterRun() const;

    // ---- Row actions
    // What the row offers now, the first being what Return does.
    std::vector<Action> actions(const Row& row) const;
    // What the row's kind offers.
    std::vector<Action> rowActions(const Row& row) const;
    // The drive record says read-only; the main drive never is.
    bool isReadOnly(const Row& row) const;
    void toggleActions();
    // Runs the highlighted action (list open) or the first (list closed) on
    // the selected row.
    void runSelection();
    void perform(Action action, const Row& row);
    const std::optional<Confirm>& confirming() const { return confirming_; }
    void setConfirming(std::optional<Confirm> value);
    // Runs the pending confirmation, cleared first.
    void confirm();
    LauncherPlatform& platform() { return platform_; }

    // ---- File and drive actions
    // The item's path under its drive's mount point (or where the drive
    // would be mounted), without connecting anything; none for a name that
    // cannot be a path under it.
    std::optional<std::string> fullPath(const Row& row) const;
    // Connects the main drive or mounts a personal drive when needed, then
    // locates the item; `done` gets none when there is no mount point or a
    // name on the way is unsafe.
    void mountedURL(const Row& row, std::function<void(std::optional<std::filesystem::path>)> done);
    void withMountedURL(const Row& row, std::function<void(const std::filesystem::path&)> action);
    // Writes one request for the row's uploaded files and has it carried out now.
    void keepOrFreeUp(const Row& row, bool freeUp);
    void confirmRemoveFromCloud(const std::vector<Row>& rows);
    // Deletes the items through their mounts one at a time, longest path
    // first; one alert sound when any failed; then the index and the search
    // are refreshed. `done` (tests) runs after the refresh has started.
    void removeFromCloud(std::vector<Row> rows, std::function<void()> done = {});
    void performOnPicked(Action action, const std::vector<Row>& rows);
    void revealAll(const std::vector<Row>& rows);
    // Shows a recent upload of the main drive (its path inside the drive),
    // connecting the drive first when needed.
    void revealRecentUpload(const std::string& path);
    void forkAndOpen(LauncherDrives& drives, const DriveInfo& drive);
    void performOnItem(Action action, const Row& row);

    // ---- The move screen and picks
    std::vector<MoveRow> moveRows() const;
    std::vector<Mover::Candidate> checkedMoves() const;
    void toggleCheck(const std::optional<std::string>& path = std::nullopt);
    void toggleAll();
    void startMove();
    void confirmTrashOriginals();
    // The picked rows in list order; empty for fewer than two.
    std::vector<Row> pickedRows() const;
    std::optional<std::vector<Row>> pickedRows(const Row& containing) const;
    std::string actionsTitle(const Row& row) const;
    // A click on a row with the click's modifiers.
    enum Modifier { shift = 1, command = 2 };
    void click(int index, int modifiers);
    void extendPick(int step);
    bool pickable() const;
    // Back to no pick: no anchor, nothing toggled.
    void clearPick();

    // ---- Collections and the naming screen
    const Draft& draft() const { return draft_; }
    bool canSaveCollection() const;
    void startSavingCollection();
    void startEditingNote(const UUID& id);
    void commitDraftStep();
    void leaveNaming();
    void openCollection(const UUID& id);
    void shareCollection(const Collections::Item& item);
    // The collection the screen shows, while it still exists.
    const Collections::Item* shownCollection() const;

    // ---- The drive index
    const std::shared_ptr<const SearchIndex>& index() const { return index_; }
    const std::shared_ptr<const LauncherIndex::Lookup>& lookup() const { return lookup_; }
    const std::optional<std::string>& catalogStamp() const { return catalogStamp_; }
    const std::optional<double>& labelsStamp() const { return labelsStamp_; }
    const std::string& drivesStamp() const { return drivesStamp_; }
    // Makes the next refresh rebuild whatever the other stamps say.
    void clearCatalogStamp() { catalogStamp_.reset(); }
    std::vector<LauncherIndex::Source> indexSources() const;
    // Compares the stamps here; rebuilds on the low-priority worker when one
    // changed. Until the new index is swapped in, searches use the previous one.
    void refreshIndex();
    // A rebuild is under way.
    bool indexBuilding() const { return indexGeneration_ != indexApplied_; }

    // ---- The local-file index
    const std::shared_ptr<const SearchIndex>& localIndex() const { return localIndex_; }
    const std::map<std::string, Mover::Candidate>& localLookup() const { return localLookup_; }
    void refreshLocalIndex();
    void buildLocalIndex(std::vector<Mover::Candidate> candidates);

    // ---- Search sources and rows
    // A file row's badge, decided on the search worker (reading the chunk cache).
    using States = std::map<std::string, std::optional<Badge>>;
    static std::vector<SearchMatch> findMatches(const std::string& query, const Collections::Item* collection,
                                                const SearchIndex& index, const SearchIndex& applicationIndex,
                                                const SearchIndex& localIndex);
    static std::optional<Badge> state(const DriveEntry& entry);
    void showMatches(const std::vector<SearchMatch>& matches, const std::string& query, const States& states = {});
    std::optional<Row> row(const SearchMatch& match, const States& states = {}) const;
    std::vector<Command> availableCommands() const;
    std::string title(Command command) const;
    Row commandRow(Command command) const;
    std::vector<DriveCommand> driveCommands(const DriveInfo& drive) const;
    Row driveRow(DriveCommand command, const DriveInfo& drive) const;
    Row localRow(const Mover::Candidate& candidate) const;
    Row applicationRow(const std::string& id, const Applications::App& app) const;
    Row settingsRow(SettingsPane pane) const;
    Row fileRow(const DriveSearch::Found& found, const std::vector<std::string>& terms,
                std::optional<Badge> state) const;
    Row collectionRow(const Collections::Item& item) const;
    int fileCount(const Collections::Item& item) const;

    // ---- Team and drive pages
    LauncherDrives* drivesModel(const std::optional<std::string>& workspaceId) const;
    Row pageRow(const std::optional<std::string>& team) const;
    std::vector<Row> pageEntryRows() const;
    std::vector<Row> pageEntries(const std::string& query) const;
    std::vector<Row> pageRows(const LauncherPage& page, const std::string& query) const;
    std::vector<Row> teamPageRows(const TeamWorkspace& team) const;
    std::vector<Row> driveItemRows(LauncherDrives& drives, const std::optional<std::string>& workspaceId,
                                   bool drivesPage) const;
    std::optional<std::string> pageSubtitle() const;
    std::vector<LauncherAction> pageItemActions(const PageItem& item) const;
    std::vector<LauncherTeamCommand> teamCommands() const;
    std::vector<Row> teamCommandRows(const std::string& query) const;
    std::vector<Row> teamSetUpRows() const;
    Row teamRow(const LauncherTeamCommand& command) const;
    void runTeamCommand(const LauncherTeamCommand& command);
    std::optional<std::string> commentCountText(const DriveScope& drive, const UUID& fileId) const;
    bool isTeamDriveRow(const Row& row) const;
    void openPage(const LauncherPage& page);
    // Every query word starts a word of the text (or, past three letters,
    // is the word with a plural "s"); a query without words matches nothing.
    static bool matches(std::string_view text, std::string_view query);

    // ---- Home rows
    std::vector<Row> defaultRows() const;
    void refreshDefaults();
    // Reads the teams' feeds (each at most once a minute), then re-lists.
    void refreshTeamActivity();

    // ---- The uploader, as the activity screen and the footer read it
    // The preview's uploads while one is set, else the host's.
    LauncherUploads uploads() const;
    // The shell calls this whenever the uploader or the cache use changed.
    void noteUploadsChanged() { emit uploadsChanged(); }
    // Demo uploads for the screenshot renderer: shown by the views only,
    // never handed to the upload engine.
    void setPreviewUploads(std::optional<LauncherUploads> value);

    // ---- Preview for the screenshot renderer
    struct PreviewFile {
        DriveSearch::Found found;
        std::optional<Badge> state;
    };
    void showPreview(const Screen& screen, const std::string& query, const std::vector<PreviewFile>& files,
                     const std::set<std::string>& checked);

    // Called on the search worker before each search with its generation;
    // tests hold a search back with it.
    std::function<void(std::uint64_t)> searchStarting;

  signals:
    void screenChanged();
    void queryChanged();
    void resultsChanged();
    void showingDefaultsChanged();
    void selectionChanged();
    void listTopChanged();
    void listTopLimitChanged();
    void showingActionsChanged();
    void actionSelectionChanged();
    void openCountChanged();
    void presentedChanged();
    void staysOpenChanged();
    void previewingChanged();
    void checkedChanged();
    void confirmingChanged();
    void draftChanged();
    void pickChanged();
    // The mover's lists changed, and with them the move screen's rows.
    void moveRowsChanged();
    // The drive index or the local-file index was swapped in.
    void indexChanged();
    void localIndexChanged();
    void uploadsChanged();

  private:
    struct RemovalRun;
    void removeNext(std::shared_ptr<RemovalRun> run);
    // The drive's mount point now; none while it is not mounted.
    std::optional<std::filesystem::path> mountBase(const DriveScope& drive) const;
    void setScreen(Screen value);
    void setResults(std::vector<Row> value);
    void setShowingDefaults(bool value);
    std::vector<Row> checklistRows() const;
    std::vector<Row> commandRows(bool driveCommands) const;
    std::vector<Row> memberRows(const TeamWorkspace& team) const;
    std::vector<Row> recentRows(const TeamWorkspace& team) const;
    Row itemRow(std::string id, PageItem item, std::string title, std::optional<std::string> trailing,
                std::optional<std::string> heading) const;
    std::optional<TeamWorkspace> workspace(const std::string& id) const;

    LauncherHost& host_;
    std::shared_ptr<Mover> mover_;
    Collections collections_;
    std::shared_ptr<Applications> applications_;
    // The applications the home rows were last re-listed for.
    std::map<std::string, Applications::App> applicationsSeen_;

    Screen screen_;
    std::set<std::string> checked_;
    std::string query_;
    // Replaced whole, never changed in place: snapshots handed out share it.
    std::shared_ptr<const std::vector<Row>> results_ = std::make_shared<const std::vector<Row>>();
    bool showingDefaults_ = true;
    int selection_ = 0;
    int listTop_ = 0;
    int listTopLimit_ = 0;
    double wheel_ = 0;
    bool showingActions_ = false;
    int actionSelection_ = 0;
    std::optional<int> pickAnchor_;
    std::set<std::string> pickToggled_;
    int openCount_ = 0;
    bool presented_ = false;
    bool staysOpen_ = false;
    bool previewing_ = false;
    std::optional<Confirm> confirming_;
    std::optional<LauncherUploads> previewUploads_;
    Draft draft_;
    LauncherPlatform platform_;

    std::shared_ptr<const SearchIndex> index_;
    std::shared_ptr<const LauncherIndex::Lookup> lookup_;
    std::optional<std::string> catalogStamp_;
    std::optional<double> labelsStamp_;
    std::string drivesStamp_;
    std::uint64_t indexGeneration_ = 0;
    std::uint64_t indexApplied_ = 0;

    std::shared_ptr<const SearchIndex> localIndex_;
    std::map<std::string, Mover::Candidate> localLookup_;
    std::optional<std::chrono::system_clock::time_point> localStamp_;
    std::uint64_t localGeneration_ = 0;

    // The search whose rows may be shown; a result of any other is dropped.
    std::uint64_t searchGeneration_ = 0;

    // Declared last: closed and joined first, so no queued call or job
    // outlives what it reaches.
    LauncherWorker searchWorker_{false};
    LauncherWorker indexWorker_{true};
    // Deletions of a removal from the cloud, one item at a time.
    LauncherWorker removeWorker_{false};
    MainQueue queue_;
};

}  // namespace tarnu
