// The launcher's keystroke and its drive index.
//
// Keystroke: 1M drive names, 100k local files and 300 applications. Reports
// the search worker's part (the three index searches, the merge and the
// file badges) against the landed index's own keystroke over the same names
// measured in the same iteration (ratio, target at most 1.3), and the main
// thread's part, the rows (rows_ms, target at most 2), and the file badges
// inside the search worker's part (badges_ms: a chunk-cache listing per file
// found). KeystrokeParts: each index searched alone beside the baseline.
//
// Refresh: with nothing changed a refresh decodes no catalogue and reads one
// modification time per source plus labels.json (decoded, stats per refresh).
// A 1M-entry rebuild against decoding, the documents and the index build
// measured alone (ratio, target at most 1.5); the longest the main thread
// was held meanwhile (main_max_ms, target at most 16); the process's peak
// resident memory after the build (peak_mb).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Tarnu/Launcher/LauncherModel.h"

namespace {

using namespace tarnu;
using Clock = std::chrono::steady_clock;

// Converts straight to a double count of milliseconds, so fractions survive: 1,500 microseconds
// give 1.5. The steady clock does not jump when the system time is set.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One personal drive, named "Tarnu" like the source the corpus indexes. Opening, ejecting and
// mounting do nothing, so a benchmark never touches a real mount.
class BenchDrives final : public LauncherDrives {
  public:
    std::vector<DriveInfo> drives() const override { return {DriveInfo::main("Tarnu")}; }
    std::vector<DriveInfo> openable() const override { return drives(); }
    bool isMounted(const DriveInfo&) const override { return false; }
    bool isBusy(const DriveInfo&) const override { return false; }
    bool isReadOnly(const DriveInfo&) const override { return false; }
    bool isViewer() const override { return false; }
    std::string volumeName(const DriveInfo& d) const override { return d.name; }
    void open(const DriveInfo&) override {}
    void eject(const DriveInfo&) override {}
    void mount(const DriveInfo&) override {}
};

// A host with a single personal drive and no team: the team questions answer empty, nullopt or
// null, so nothing in the rows comes from a network or an account.
class BenchHost final : public LauncherHost {
  public:
    BenchDrives personal;
    // Fixed rather than taken from the machine, so that time zone and locale are the same on each
    // host the benchmark runs on.
    CollabRules::Calendar zone{"UTC", "en_US"};
    LauncherDrives& personalDrives() override { return personal; }
    LauncherDrives* teamDrives(const std::string&) override { return nullptr; }
    bool isMainMounted() const override { return true; }
    std::map<UUID, std::filesystem::path> driveMounts() const override { return {}; }
    std::optional<std::filesystem::path> mounterSource() const override { return std::nullopt; }
    std::vector<TeamWorkspace> workspaces() const override { return {}; }
    std::optional<std::vector<TeamMember>> members(const std::string&) const override { return std::nullopt; }
    std::vector<TeamInvite> invites(const std::string&) const override { return {}; }
    std::optional<Me> me() const override { return std::nullopt; }
    std::vector<std::pair<std::string, TeamSetupNext>> teamSetups() const override { return {}; }
    // Calls `done` before returning, as loadActivity does: a caller sees its callback run inside
    // the call, and must pass one that is not empty.
    void loadPeople(const TeamWorkspace&, std::function<void()> done) override { done(); }
    std::vector<CollabRules::ActivityLine> activityLines(const std::string&) const override { return {}; }
    void loadActivity(const TeamWorkspace&, double, std::function<void()> done) override { done(); }
    std::optional<int> commentTotal(const DriveScope&, const UUID&) const override { return std::nullopt; }
    UUID teamDriveScope(const std::string&, const UUID& drive) const override { return drive; }
    void showTeamSettings(const std::string&, TeamPaneFocus) override {}
    void openComments(const DriveScope&, const UUID&) override {}
    void openTeamSetup(const std::string&, bool) override {}
    std::vector<ChecklistItem> remainingChecklist() const override { return {}; }
    void setMovedFile(bool) override {}
    void setChecklistHinting(bool) override {}
    bool canCheckForUpdates() const override { return false; }
    const CollabRules::Calendar& calendar() const override { return zone; }
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// Joins one to three words with spaces or underscores, then a number with no separator before it,
// then an extension: two words, "_", 42 and ".jpg" may give "beach_sunset42.jpg". The draws come
// in a fixed order, one statement after another, so a draw added or moved changes the names that
// follow it, and figures taken before and after no longer describe the same corpus.
std::string generatedName(std::mt19937& random) {
    // The typed queries below count on some of these: "beach", "sunset" and "report" must stay
    // here, or the longer queries find little and the timings shrink for no good reason.
    static const char* words[] = {"report",  "Quarterly", "vacation",   "photo",   "IMG",     "budget",
                                  "final",   "draft",     "Screenshot", "invoice", "beach",   "sunset",
                                  "meeting", "notes",     "Résumé",     "plan",    "2024",    "scan",
                                  "project", "video",     "family",     "tax",     "receipt", "design"};
    static const char* extensions[] = {".pdf", ".jpg", ".png", ".mov", ".txt", ".docx", ".HEIC", ""};
    std::string name;
    int parts = 1 + static_cast<int>(random() % 3);
    for (int p = 0; p < parts; ++p) {
        if (p) name += (random() % 2) ? " " : "_";
        name += words[random() % std::size(words)];
    }
    name += std::to_string(random() % 10000);
    name += extensions[random() % std::size(extensions)];
    return name;
}

// The seed is fixed and the generator's sequence is set by the C++ standard, so a given count
// gives the same names on each run, and a smaller count gives the first part of a larger one. The
// ids are random and differ from run to run.
std::vector<DriveEntry> generatedEntries(std::size_t count) {
    std::mt19937 random(42);
    std::vector<DriveEntry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto entry = DriveEntry::newFile(UUID::random(), generatedName(random), std::nullopt, StoreDate{});
        // Entries 0, 3, 6 and so on are pending and the two between them uploaded, so the badge
        // step meets both states: 333,334 pending among 1,000,000.
        entry.state = (i % 3) ? DriveEntry::State::uploaded : DriveEntry::State::pending;
        entry.size = 1000 + i;
        entry.chunkSize = DriveEntry::newFileChunkSize;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The three indexes and the drive lookup, built once.
struct Corpus {
    std::shared_ptr<const SearchIndex> drive, local, apps;
    // The same names in one landed index: the baseline.
    std::shared_ptr<const SearchIndex> all;
    // Keyed by document id and taken from the drive's own documents, so the fixed documents added
    // to the same index are not in it. The keystroke relies on that to tell files from the rest.
    LauncherIndex::Lookup lookup;
    std::map<std::string, Mover::Candidate> localLookup;
    std::map<std::string, Applications::App> appLookup;

    Corpus() {
        std::vector<DriveSearch::Source> sources{{DriveScope::main, "Tarnu", {generatedEntries(1'000'000)}}};
        auto made = DriveSearch::documents(sources, {}, std::chrono::system_clock::now());
        auto fixed = LauncherIndex::fixedDocuments({DriveInfo::main("Tarnu")});
        made.documents.insert(made.documents.end(), fixed.begin(), fixed.end());
        // Copied before the next line moves the documents away. The local files and applications
        // are likewise copied into it before their own indexes take them, so both sides search
        // equal names.
        std::vector<SearchDocument> everything = made.documents;
        drive = std::make_shared<const SearchIndex>(std::move(made.documents));
        lookup = std::move(made.found);
        // A seed apart from the drive's 42, so the local and application names are not a repeat of
        // the first drive names.
        std::mt19937 random(7);
        std::vector<SearchDocument> localDocs, appDocs;
        for (int i = 0; i < 100'000; ++i) {
            Mover::Candidate candidate{"/home/me/Movies/" + generatedName(random), 1u << 30, {}};
            // The id comes from the path, so two files given the same name share one id: both stay
            // in the documents, while the map keeps one entry, whose path is the same.
            std::string id = "local:" + candidate.url.string();
            localDocs.push_back({id, candidate.url.filename().string(), 0, {}, {}});
            localLookup[id] = candidate;
        }
        for (int i = 0; i < 300; ++i) {
            std::string name = generatedName(random);
            std::string id = "app:/usr/share/applications/" + std::to_string(i) + ".desktop";
            appDocs.push_back({id, name, Applications::boost, {}, {}});
            // Drops the four characters of "app:", so "app:/usr/share/applications/17.desktop"
            // leaves "/usr/share/applications/17.desktop". The counter in the path keeps these ids
            // unique.
            appLookup[id] = {name, id.substr(4)};
        }
        everything.insert(everything.end(), localDocs.begin(), localDocs.end());
        everything.insert(everything.end(), appDocs.begin(), appDocs.end());
        all = std::make_shared<const SearchIndex>(std::move(everything));
        local = std::make_shared<const SearchIndex>(std::move(localDocs));
        apps = std::make_shared<const SearchIndex>(std::move(appDocs));
    }
};

// Built on the first call and kept until the process ends. Call it before the timed loop, as both
// keystroke benchmarks do, or the first iteration pays for building the indexes.
const Corpus& corpus() {
    static Corpus made;
    return made;
}

void BM_Keystroke(benchmark::State& state) {
    const auto& c = corpus();
    BenchHost host;
    LauncherModel::Options options;
    // No folders to look in and no scan at the start: the applications and local files searched
    // are the corpus's, not the machine's.
    options.applications = std::make_shared<Applications>(std::vector<std::filesystem::path>{});
    options.scanAtStart = false;
    LauncherModel model(host, options);
    // Ten queries, taken in turn, so 50 iterations run each five times. Another iteration count
    // should be a multiple of ten, or the means lean towards the first queries.
    const char* typed[] = {"b", "be", "bea", "beac", "beach", "beach s", "beach su", "rep", "report 20", "sunset"};
    double launcher = 0, baseline = 0, rows = 0, badges = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        std::string query = typed[i % std::size(typed)];
        // Alternate which runs first, so neither gains from the other's warm caches.
        auto runBaseline = [&] {
            auto start = Clock::now();
            auto base = c.all->search(query, 40);
            baseline += msSince(start);
            benchmark::DoNotOptimize(base);
        };
        // The two tests around this one increment make the baseline run exactly once per
        // iteration. With i at 0 the launcher goes first, i becomes 1 and the later test runs the
        // baseline; with i at 1 the baseline goes first, i becomes 2 and the later test skips it.
        if (i++ % 2) runBaseline();
        auto start = Clock::now();
        // The three indexes share one type, so the compiler does not notice them swapped: drive,
        // applications, local files.
        auto matches = LauncherModel::findMatches(query, nullptr, *c.drive, *c.apps, *c.local);
        auto found = Clock::now();
        LauncherModel::States states;
        for (const auto& match : matches) {
            auto known = c.lookup.find(match.document.id);
            // Local files and applications are not in the lookup and get no state here.
            if (known != c.lookup.end()) states[match.document.id] = LauncherModel::state(known->second.entry);
        }
        badges += msSince(found);
        // Counted from before the search, so it includes the badges just added: badges_ms is a
        // part of launcher_ms, not an addition to it.
        launcher += msSince(start);
        if (i % 2) runBaseline();

        // The main thread's part: the rows of the matches.
        start = Clock::now();
        std::vector<LauncherRow> list = model.pageEntries(query);
        auto team = model.teamCommandRows(query);
        list.insert(list.end(), team.begin(), team.end());
        for (const auto& match : matches) {
            const auto& id = match.document.id;
            if (auto found = c.lookup.find(id); found != c.lookup.end()) {
                // The state was stored above for each match found in this same lookup, so the
                // subscript finds it and does not insert an empty one.
                list.push_back(model.fileRow(found->second, match.terms, states[id]));
            } else if (auto local = c.localLookup.find(id); local != c.localLookup.end()) {
                list.push_back(model.localRow(local->second));
            } else if (auto app = c.appLookup.find(id); app != c.appLookup.end()) {
                list.push_back(model.applicationRow(id, app->second));
            } else if (auto row = model.row(match, states)) {
                // What is left are matches no lookup knows, such as the fixed documents; one for
                // which the model makes no row is left out.
                list.push_back(std::move(*row));
            }
        }
        rows += msSince(start);
        benchmark::DoNotOptimize(list);
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["launcher_ms"] = launcher / n;
    state.counters["baseline_ms"] = baseline / n;
    state.counters["ratio"] = launcher / baseline;
    state.counters["rows_ms"] = rows / n;
    state.counters["badges_ms"] = badges / n;
}
// The library's own time spans the whole loop body, baseline and rows included, so read the
// counters instead.
BENCHMARK(BM_Keystroke)->Unit(benchmark::kMillisecond)->Iterations(50);

// Where the keystroke's time goes, apart from its own run so that its figures
// stay as they were: the drive index searched alone (drive_ms), the
// applications and the local files one after the other (others_ms), at the
// launcher's limits, beside the landed index over all the names (baseline_ms).
void BM_KeystrokeParts(benchmark::State& state) {
    const auto& c = corpus();
    // Keep equal to the list in BM_Keystroke, or the two benchmarks' figures stop being
    // comparable.
    const char* typed[] = {"b", "be", "bea", "beac", "beach", "beach s", "beach su", "rep", "report 20", "sunset"};
    double baseline = 0, drive = 0, others = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        std::string query = typed[i++ % std::size(typed)];
        auto start = Clock::now();
        // The result is a temporary freed at the end of this statement, so freeing it is timed
        // too, for each of the searches here alike. BM_Keystroke reads the clock before its
        // baseline result is freed.
        benchmark::DoNotOptimize(c.all->search(query, 40));
        baseline += msSince(start);
        start = Clock::now();
        benchmark::DoNotOptimize(c.drive->search(query, 40));
        drive += msSince(start);
        start = Clock::now();
        benchmark::DoNotOptimize(c.apps->search(query, 8));
        benchmark::DoNotOptimize(c.local->search(query, 40));
        others += msSince(start);
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["baseline_ms"] = baseline / n;
    state.counters["drive_ms"] = drive / n;
    state.counters["others_ms"] = others / n;
}
BENCHMARK(BM_KeystrokeParts)->Unit(benchmark::kMillisecond)->Iterations(50);

// The kernel's high-water mark of resident memory, which does not fall when memory is freed, so
// what earlier benchmarks in the process held can count in it. Gives 0 where the file or the line
// is absent.
long peakKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// A container of its own holding one catalogue of `count` entries.
struct Container {
    std::filesystem::path folder;
    explicit Container(std::size_t count) {
        // The process id keeps two runs at once apart. Within a process the path is the same each
        // time, so only one Container may live at a time.
        folder = std::filesystem::temp_directory_path() / ("tarnu-bench-launcher-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder / "Drive");
        ::setenv("TARNU_CONTAINER", folder.c_str(), 1);
        DriveCatalog catalog;
        catalog.entries = generatedEntries(count);
        catalog.save(DriveScope::main);
    }
    ~Container() {
        // Taking an error code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// Turns the event loop until the build is over. `longest` is only ever raised, so it carries the
// maximum across calls. The 5 ms limit does not interrupt a handler: one that runs for 20 ms shows
// up as at least 20, which is the stall being looked for. The sleep falls outside that figure, yet
// inside the caller's rebuild time.
void waitForIndex(LauncherModel& model, double& longest) {
    while (model.indexBuilding()) {
        auto start = Clock::now();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        longest = std::max(longest, msSince(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void BM_RefreshUnchanged(benchmark::State& state) {
    // Declared before the model, so destroyed after it: the folder outlasts whatever the model
    // still does with it.
    Container container(10'000);
    BenchHost host;
    LauncherModel::Options options;
    options.applications = std::make_shared<Applications>(std::vector<std::filesystem::path>{});
    options.scanAtStart = false;
    LauncherModel model(host, options);
    double longest = 0;
    // The first build happens here, untimed and before the counters are read, so that the
    // refreshes in the loop find their sources unchanged.
    model.refreshIndex();
    waitForIndex(model, longest);
    auto decoded = LauncherIndex::decodedCatalogues().load();
    auto reads = LauncherIndex::modificationReads().load();
    // Does not wait for a build: the time is that of the call alone, on the main thread.
    for (auto _ : state) model.refreshIndex();
    auto n = static_cast<double>(state.iterations());
    // The counts run on for the whole process, so the earlier value is subtracted: 2,000 more
    // reads over 1,000 refreshes give 2.
    state.counters["decoded"] = static_cast<double>(LauncherIndex::decodedCatalogues().load() - decoded) / n;
    state.counters["stats"] = static_cast<double>(LauncherIndex::modificationReads().load() - reads) / n;
}
BENCHMARK(BM_RefreshUnchanged)->Unit(benchmark::kMicrosecond);

void BM_Rebuild(benchmark::State& state) {
    auto count = static_cast<std::size_t>(state.range(0));
    Container container(count);
    BenchHost host;
    LauncherModel::Options options;
    options.applications = std::make_shared<Applications>(std::vector<std::filesystem::path>{});
    options.scanAtStart = false;
    LauncherModel model(host, options);
    auto personal = host.personal.drives();
    auto sources = model.indexSources();
    double alone = 0, rebuild = 0, longest = 0;
    for (auto _ : state) {
        // The parts measured alone.
        auto start = Clock::now();
        auto catalog = DriveCatalog::load(DriveScope::main);
        auto labels = DriveLabels::load();
        // A catalogue that does not load becomes an empty one.
        std::vector<DriveSearch::Source> drives{
            {DriveScope::main, "Tarnu", catalog ? std::move(*catalog) : DriveCatalog{}}};
        auto made = DriveSearch::documents(drives, labels.entries, std::chrono::system_clock::now());
        // Frees the decoded entries before the index is built, so the two are not held together;
        // the freeing is timed.
        drives.clear();
        SearchIndex index(std::move(made.documents));
        alone += msSince(start);
        benchmark::DoNotOptimize(index);

        // The model's rebuild, on its worker, with the main thread turning its loop meanwhile.
        model.clearCatalogStamp();
        // The catalogue on disk is the same in each iteration, so without this a later refresh
        // would find nothing changed and time no rebuild.
        start = Clock::now();
        auto called = Clock::now();
        model.refreshIndex();
        // The call itself runs on the main thread, so it counts as a possible stall along with the
        // turns of the loop that follow.
        longest = std::max(longest, msSince(called));
        waitForIndex(model, longest);
        rebuild += msSince(start);
    }
    state.counters["alone_ms"] = alone / static_cast<double>(state.iterations());
    state.counters["rebuild_ms"] = rebuild / static_cast<double>(state.iterations());
    state.counters["ratio"] = rebuild / alone;
    // The worst case over all the iterations, not a mean like the times above.
    state.counters["main_max_ms"] = longest;
    state.counters["peak_mb"] = static_cast<double>(peakKilobytes()) / 1024.0;
}
// With the iterations fixed, the million-entry container is written once. BM_RefreshUnchanged
// leaves the count to the library, which may call it several times and so repeat its setup.
BENCHMARK(BM_Rebuild)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    // Must exist before the benchmarks run, since waitForIndex turns its event loop. Qt and then
    // the library take the arguments they know; any left over ends the run with 1.
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
