// The activity pane over a feed of 10,000 events (runs of one to six like
// changes by eight people in three drives over 14 days), each against a
// baseline measured in the same iteration:
//
// BM_FirstShow: the pane made, laid out and painted once, against the
// feed's lines (CollabModel::lines) and their day sections alone.
// ratio = pane / (lines + sections); target at most 2.
//
// BM_ScrollStep: one scroll step of the list repainted, against drawing the
// same visible rows' texts as plain text. ratio target at most 2.
//
// BM_FilterChange: choosing another person, against computing that
// person's lines alone. ratio target at most 1.5.
//
//   build-rel/bench/bench_activityfeed --benchmark_counters_tabular=true
//   (QT_QPA_PLATFORM=offscreen is set for it; note `uptime` beside the figures)

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Collaboration/Screens/ActivityPane.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Demo/PreviewCollaborationService.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "support/IdleMounter.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using Kind = ActivityEvent::Kind;

constexpr int events = 10'000;
// A fixed instant that the event times, the services' clock and the model's now all start from, so
// the day sections do not depend on when the benchmark runs.
const Date now = Date(std::chrono::seconds(1'736'942'400));

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One team of eight people with its feed loaded into a collaboration model.
struct Feed {
    // Builds everything the benchmarks read, in order of need: folders and environment, seeded
    // services, then the two models, which load from those services. Loads finish through
    // callbacks, so each is waited for by pumping Qt's events; a QApplication must therefore exist
    // already.
    Feed() {
        folder = fs::temp_directory_path() / ("bench-activityfeed-" + UUID::random().lowercased());
        fs::create_directories(folder / "shared");
        fs::create_directories(folder / "container");
        // Set before the services and models are made, so that a lookup of the variable while they
        // are built finds the temporary folder.
        setenv("TARNU_CONTAINER", (folder / "container").c_str(), 1);
        mounter = std::make_unique<test::IdleMounter>(folder / "source");
        auto clock = std::make_shared<TestClock>(now);
        teamService = std::make_shared<PreviewTeamService>(PreviewTeamService::Me{"user-0", "person0@example.com"},
                                                           PreviewTeamService::Options{.clock = clock});
        std::vector<TeamMember> people;
        for (int p = 0; p < 8; ++p)
            people.push_back(TeamMember{.id = "user-" + std::to_string(p),
                                        .email = "person" + std::to_string(p) + "@example.com",
                                        .role = p == 0 ? TeamWorkspace::Role::owner : TeamWorkspace::Role::member});
        ws = teamService->seed("Northwind", TeamWorkspace::Role::owner, "person0@example.com", people);
        collabService = std::make_shared<PreviewCollaborationService>("user-0", clock);
        collabService->seed(ws, people);
        // A fixed seed repeats the same kinds, people, folders and times in each run, which keeps
        // figures comparable; only the UUIDs differ.
        std::mt19937 random(11);
        std::vector<std::pair<ActivityEvent, Trust>> feed;
        const std::vector<UUID> drives{DriveInfo::mainId, UUID::random(), UUID::random()};
        const Kind kinds[] = {Kind::add, Kind::edit, Kind::move, Kind::remove, Kind::rename, Kind::restore};
        Date at = now - std::chrono::minutes(1);
        while (static_cast<int>(feed.size()) < events) {
            // The events of a run share kind, person, drive and folder, which makes them like
            // changes. The inner loop also checks the total, so the last run is cut short at
            // exactly 10,000 events.
            const int run = 1 + int(random() % 6);
            const Kind kind = kinds[random() % 6];
            const std::string by = "user-" + std::to_string(random() % 8);
            const UUID drive = drives[random() % 3];
            const std::string folderName = "Folder " + std::to_string(random() % 20);
            for (int i = 0; i < run && static_cast<int>(feed.size()) < events; ++i) {
                const std::string name = "File " + std::to_string(feed.size()) + ".txt";
                feed.push_back({ActivityEvent{.kind = kind,
                                              .itemId = UUID::random(),
                                              .driveId = drive,
                                              .name = name,
                                              .path = folderName + "/" + name,
                                              .by = by,
                                              .at = at},
                                random() % 10 ? Trust::verified : Trust::unconfirmed});
                // The feed is built newest first, each event 1 to 120 seconds older than the one
                // before. At about 60 seconds on average, 10,000 events reach back roughly seven
                // days.
                at -= std::chrono::seconds(1 + random() % 120);
            }
        }
        collabService->addActivity(feed, ws);

        TeamsModel::Places places;
        places.defaults = folder / "shared";
        places.arguments = {"tarnu", "--bench"};
        teams = std::make_unique<TeamsModel>(*mounter, teamService, std::move(places));
        teams->setMe(TeamsModel::Me{"user-0", "person0@example.com"});
        // One flag serves all three loads. It is captured by reference, so each load is waited out
        // before the flag is reset for the next.
        bool done = false;
        teams->refresh([&] { done = true; });
        while (!done) QCoreApplication::processEvents();
        done = false;
        teams->loadPeople(ws, [&] { done = true; });
        while (!done) QCoreApplication::processEvents();
        CollabModel::Options options;
        options.launchedWithFlags = true;
        options.commentsURL = std::nullopt;
        // The fixed time, zone and locale keep sections and their texts the same on every
        // computer.
        options.now = [] { return now; };
        options.calendar = {"UTC", "en_GB"};
        model = std::make_unique<CollabModel>(*teams, options);
        // Put in place before loadActivity, so that the load can draw on the service seeded above.
        model->setOverride(CollabService::of(collabService));
        done = false;
        model->loadActivity(ws, 0, [&] { done = true; });
        while (!done) QCoreApplication::processEvents();
    }
    // The model was built on *teams and goes first. Both are gone before their folder is removed,
    // and the error code keeps a failed removal from throwing out of the destructor.
    ~Feed() {
        model.reset();
        teams.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    fs::path folder;
    std::unique_ptr<test::IdleMounter> mounter;
    std::shared_ptr<PreviewTeamService> teamService;
    std::shared_ptr<PreviewCollaborationService> collabService;
    TeamWorkspace ws;
    std::unique_ptr<TeamsModel> teams;
    std::unique_ptr<CollabModel> model;
};

// Built on the first call and shared by the three benchmarks. Each calls it ahead of its timing
// loop, so the loading is in no figure.
Feed& feed() {
    static Feed made;
    return made;
}

// What a load on show would bring is the same feed; it is left queued, so
// only the pane's own work is timed.
std::unique_ptr<ActivityPane> shownPane(Feed& f) {
    // Does at once what Qt would otherwise spread over later events: doItemsLayout lays out
    // without waiting for the list's delayed layout, and render paints into an image before
    // returning. The attribute lets show() do its work without a window on the screen. The caller
    // owns the pane.
    auto pane = std::make_unique<ActivityPane>(*f.model, f.ws);
    pane->resize(640, 720);
    pane->setAttribute(Qt::WA_DontShowOnScreen);
    pane->show();
    pane->list()->doItemsLayout();
    QImage image(pane->size(), QImage::Format_ARGB32_Premultiplied);
    pane->render(&image);
    return pane;
}

// Times the bare lines and sections first, then a whole new pane over the same model, so both
// sides meet the same machine conditions. Only the pane's time is reported as the iteration's.
void BM_FirstShow(benchmark::State& state) {
    Feed& f = feed();
    double paneTotal = 0, baseTotal = 0;
    std::size_t lines = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto computed = f.model->lines(f.ws, std::nullopt, std::nullopt);
        // The sections are not used further; DoNotOptimize keeps their computation from being
        // dropped.
        benchmark::DoNotOptimize(ActivityPane::sections(computed, f.model->now(), f.model->calendar()));
        const double base = since(start);
        lines = computed.size();
        start = std::chrono::steady_clock::now();
        auto pane = shownPane(f);
        const double shown = since(start);
        // Destroying the pane and draining the events it left queued happen after its time is
        // taken, so neither counts here or slows the next round.
        pane.reset();
        QCoreApplication::processEvents();
        paneTotal += shown;
        baseTotal += base;
        state.SetIterationTime(shown);
    }
    // A ratio of totals, not a mean of ratios: 150 ms of panes over 100 ms of baseline gives 1.5.
    state.counters["ratio"] = paneTotal / baseTotal;
    state.counters["base_ms"] = 1000 * baseTotal / double(state.iterations());
    state.counters["lines"] = double(lines);
}
BENCHMARK(BM_FirstShow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One pane serves all steps, so making it is not timed. Each iteration scrolls and repaints, then
// draws the rows now visible as plain text into the same image.
void BM_ScrollStep(benchmark::State& state) {
    Feed& f = feed();
    auto pane = shownPane(f);
    // Scrolling comes after the rows are laid out, batch by batch.
    for (int i = 0; i < 500; ++i) QCoreApplication::processEvents();
    QListView* list = pane->list();
    QScrollBar* bar = list->verticalScrollBar();
    QWidget* viewport = list->viewport();
    QImage image(viewport->size(), QImage::Format_ARGB32_Premultiplied);
    const QFont font = designFont(13.5, QFont::Normal);
    const int step = 48 * 3;
    double paneTotal = 0, plainTotal = 0;
    int position = 0;
    for (auto _ : state) {
        // Wraps round before the end of the range: with a maximum of 1000 the positions run 144,
        // 288 up to 864, then 1008 becomes 8. The max keeps the remainder from dividing by zero
        // when nothing can scroll.
        position = (position + step) % std::max(1, bar->maximum());
        auto start = std::chrono::steady_clock::now();
        bar->setValue(position);
        viewport->render(&image);
        const double scrolled = since(start);
        // The same rows' texts drawn as plain text.
        start = std::chrono::steady_clock::now();
        {
            // The braces end the painter before the clock is read, and free the image for the next
            // render.
            QPainter painter(&image);
            painter.setFont(font);
            // Starts at the row under the viewport's top edge, or row 0 when no item is there, and
            // stops at the first row that begins below the bottom. The baseline thus grows with
            // the visible rows, not the whole feed.
            const QModelIndex top = list->indexAt(QPoint(10, 1));
            for (int row = top.isValid() ? top.row() : 0; row < pane->listModel()->rowCount(); ++row) {
                const QRect box = list->visualRect(pane->listModel()->index(row));
                if (box.top() > viewport->height()) break;
                painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                                 pane->listModel()->data(pane->listModel()->index(row), Qt::DisplayRole).toString());
            }
        }
        const double plain = since(start);
        paneTotal += scrolled;
        plainTotal += plain;
        state.SetIterationTime(scrolled);
    }
    state.counters["ratio"] = paneTotal / plainTotal;
    state.counters["plain_ms"] = 1000 * plainTotal / double(state.iterations());
    // Tells whether the list had room to scroll; at 0 every step would have stayed at the top.
    state.counters["range"] = bar->maximum();
}
BENCHMARK(BM_ScrollStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// Computes a person's lines alone, then has the pane choose that same person. The second timing
// covers the filter and the list's layout, not painting.
void BM_FilterChange(benchmark::State& state) {
    Feed& f = feed();
    auto pane = shownPane(f);
    double paneTotal = 0, linesTotal = 0;
    int which = 0;
    for (auto _ : state) {
        // Goes through user-1 to user-7 and starts again, so ten iterations end on user-3.
        // Neighbouring iterations never repeat a person, so each one really changes the filter.
        const std::string person = "user-" + std::to_string(1 + (which++ % 7));
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(f.model->lines(f.ws, person, std::nullopt));
        const double lines = since(start);
        start = std::chrono::steady_clock::now();
        pane->setPerson(person);
        // Without this the layout could wait for a later event and fall outside the timing.
        pane->list()->doItemsLayout();
        const double chosen = since(start);
        paneTotal += chosen;
        linesTotal += lines;
        state.SetIterationTime(chosen);
    }
    state.counters["ratio"] = paneTotal / linesTotal;
    state.counters["lines_ms"] = 1000 * linesTotal / double(state.iterations());
}
BENCHMARK(BM_FilterChange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace tarnu

// Written out instead of BENCHMARK_MAIN because the panes need a QApplication that outlives the
// benchmark runs.
int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform when constructed. The last 0 leaves
    // a value the caller has already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt takes its own options out of argv first, then the benchmark library takes its own;
    // anything still left over ends the program with 1.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
