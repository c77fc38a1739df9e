// The launcher's result list on screen: search results of many files (eight
// types in fifty folders, a few with a state chip) in the real LauncherView
// over the launcher tests' stand-in host, drawn off screen. Each figure is set
// against a baseline measured in the same run.
//
// BM_Redraw/N: one redraw as a change of selection makes it (the view's items
// from the model's rows, the window, the visible rows bound and painted into
// an image), against the item pass alone (listItems over the same rows) in
// the same iteration. ratio = redraw / items; target at most 1.5 at 10,000.
// The same iteration also times the drawing alone (draw_ms: built items given
// to the list, the window laid out and its rows painted) and the painting
// alone (paint_ms), and one copy of the model's rows (rows_copy_ms, what
// each reader of LauncherModel::rows() pays). The 10,000 run reports
// draw_flat = draw_ms(10,000) / draw_ms(1,000) (and paint_flat likewise):
// flat means near 1.
//
// BM_RedrawLive/N: the same change of selection in a view shown as a
// person sees it (a real top-level window of the off-screen platform), its
// redraw ending once the window's backing store has been painted: only what
// the change marked for repainting is painted, as on screen. ratio =
// redraw / items, as above (the item pass timed in the same iteration);
// rows_painted counts the row views painted per redraw (the median), and
// full_ratio = (items + draw) / items is BM_Redraw's redraw with every
// visible row painted (from the same run's BM_Redraw at that size).
//
// BM_JumpToLast/N: the selection moved from the first row to the last in one
// step (the model's moveSelection), with the redraws it sets off (the
// selection, then the top the list asks for) and the window painted
// (jump_ms); target at most 16 ms at 10,000.
//
// Every figure is the median of the run's iterations (jump_max_ms the
// longest). Every case counts, after its last iteration, the row cells the
// list has made (cells), those drawn (drawn), the row views alive under it
// (row_views), every widget under the list (widgets) and the most items the
// window can hold (window_max): all but widgets stay within window_max
// whatever the number of rows.
//
//   nice -n 10 ninja -C build-bench1 bench_launcherview
//   build-bench1/bench/bench_launcherview --benchmark_counters_tabular=true
//   (QT_QPA_PLATFORM=offscreen is set inside; note `uptime` beside the figures)

#include "Tarnu/Launcher/LauncherView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Launcher/LauncherRowView.h"
#include "Tarnu/Launcher/LauncherSections.h"
#include "Tarnu/Launcher/WindowedList.h"
#include "TarnuLauncher/LauncherTest.h"

namespace tarnu {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The middle of a run's samples: one slow iteration on a shared machine
// does not move it.
double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

// The launcher as its tests make it: a private container and home, no
// installed applications, the desktop written down, the rows shown as a
// search's results.
struct Launcher {
    test::TemporaryFolder folder;
    test::EnvironmentValue container{"TARNU_CONTAINER", (folder.path() / "container").string()};
    test::EnvironmentValue home{"HOME", (folder.path() / "home").string()};
    test::FakeHost host;
    test::RecordingPlatform desktop;
    std::unique_ptr<LauncherModel> model;
    std::unique_ptr<LauncherView> view;
    QImage image;

    // `live`: shown as a window of its own rather than kept off the screen.
    explicit Launcher(int count, bool live = false) {
        std::filesystem::create_directories(folder.path() / "container" / "Drive");
        std::filesystem::create_directories(folder.path() / "home");
        std::filesystem::create_directories(folder.path() / "applications");
        LauncherModel::Options options;
        options.applications =
            std::make_shared<Applications>(std::vector<std::filesystem::path>{folder.path() / "applications"});
        options.scanAtStart = false;
        options.platform = desktop.make();
        model = std::make_unique<LauncherModel>(host, options);

        static const char* const types[] = {"jpg", "pdf", "txt", "mov", "png", "docx", "zip", "key"};
        std::vector<LauncherModel::PreviewFile> files;
        files.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            auto entry = DriveEntry::newFile(UUID::random(), "kyoto " + std::to_string(i) + "." + types[i % 8],
                                             std::nullopt, StoreDate{});
            entry.state = DriveEntry::State::uploaded;
            const std::string path = "Trips/Day " + std::to_string(i % 50) + "/" + entry.name;
            std::optional<Badge> state;
            if (i % 7 == 3) state = Badge::uploading;
            if (i % 11 == 5) state = Badge::local;
            files.push_back({{std::move(entry), path, DriveScope::main, "Tarnu"}, state});
        }
        model->showPreview(LauncherScreen::search(), "kyoto", files, {});
        test::drain();

        view = std::make_unique<LauncherView>(*model, [] {});
        // A live panel is an opened one (drawn at full scale and opacity).
        if (live) model->setPresented(true);
        if (!live) view->setAttribute(Qt::WA_DontShowOnScreen);
        view->show();
        test::drain();
        if (live) {
            for (int i = 0; i < 1000 && !(view->windowHandle() && view->windowHandle()->isExposed()); ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            flush();
        }
        image = QImage(list()->size(), QImage::Format_ARGB32_Premultiplied);
        paint();
    }
    ~Launcher() {
        view.reset();
        model.reset();
        test::drain();
    }

    WindowedList* list() const { return view->list(); }

    // Paints what is marked for repainting into the window's backing store,
    // as the event loop would before the next frame.
    void flush() { QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest); }

    // The window's rows painted as the backing store would get them.
    void paint() {
        image.fill(Qt::transparent);
        list()->render(&image);
    }

    bool painted() const {
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2)
                if (qAlpha(image.pixel(x, y)) > 0) return true;
        return false;
    }

    // Made, drawn and all live widgets under the list, and the most items
    // the window holds: rows of the shortest height, 2 apart, filling it.
    void count(benchmark::State& state) const {
        constexpr double spacing = 2;
        state.counters["cells"] = list()->cellCount();
        state.counters["drawn"] = list()->drawnCount();
        state.counters["row_views"] = static_cast<double>(list()->findChildren<LauncherRowView*>().size());
        state.counters["widgets"] = static_cast<double>(list()->findChildren<QWidget*>().size());
        state.counters["window_max"] = std::floor((LauncherView::listHeight + spacing) / (compactRowHeight + spacing));
        state.counters["rows"] = static_cast<double>(model->rows().size());
    }
};

// The drawing figures of the 1,000-row run, for the 10,000-row run's ratios.
std::map<int, std::pair<double, double>> drawing;

void BM_Redraw(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Launcher launcher(count);
    if (!launcher.painted()) {
        state.SkipWithError("the list painted nothing");
        return;
    }
    const std::vector<LauncherRow> rows = launcher.model->rows();
    WindowedList* list = launcher.list();
    std::vector<double> itemsTimes, copyTimes, redrawTimes, drawTimes, paintTimes;
    int flip = 0;
    for (auto _ : state) {
        // The item pass alone.
        auto start = Clock::now();
        auto items = listItems(rows, false);
        const double itemPass = msSince(start);
        benchmark::DoNotOptimize(items.data());

        // One copy of the model's rows, as each of its readers gets them:
        // the redraw's work beside the window is counted in these.
        start = Clock::now();
        benchmark::DoNotOptimize(launcher.model->rows().data());
        const double copy = msSince(start);

        // The redraw a change of selection makes, inside the window.
        flip = 1 - flip;
        start = Clock::now();
        launcher.model->setSelection(1 + flip);
        launcher.paint();
        const double redraw = msSince(start);

        // The drawing alone: the same items (built above) given to the list.
        const std::optional<int> selected = 1 + flip;
        start = Clock::now();
        list->setItems(std::move(items), selected, launcher.model->listTop());
        const auto painting = Clock::now();
        launcher.paint();
        const double paint = msSince(painting);
        const double draw = msSince(start);

        itemsTimes.push_back(itemPass);
        copyTimes.push_back(copy);
        redrawTimes.push_back(redraw);
        drawTimes.push_back(draw);
        paintTimes.push_back(paint);
        state.SetIterationTime(redraw / 1000);
    }
    const double items = median(itemsTimes), redraw = median(redrawTimes);
    state.counters["items_ms"] = items;
    state.counters["rows_copy_ms"] = median(copyTimes);
    state.counters["redraw_ms"] = redraw;
    state.counters["ratio"] = redraw / items;
    drawing[count] = {median(drawTimes), median(paintTimes)};
    state.counters["draw_ms"] = drawing[count].first;
    state.counters["paint_ms"] = drawing[count].second;
    if (count == 10'000 && drawing.count(1'000)) {
        state.counters["draw_flat"] = drawing[10'000].first / drawing[1'000].first;
        state.counters["paint_flat"] = drawing[10'000].second / drawing[1'000].second;
    }
    launcher.count(state);
}
BENCHMARK(BM_Redraw)->Arg(1'000)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// Counts paint events of the row views under a list.
struct PaintCounter : QObject {
    int painted = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++painted;
        return false;
    }
};

void BM_RedrawLive(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Launcher launcher(count, true);
    WindowedList* list = launcher.list();
    if (!launcher.view->windowHandle() || !launcher.view->windowHandle()->isExposed()) {
        state.SkipWithError("the window is not exposed");
        return;
    }
    PaintCounter counter;
    for (auto* row : list->findChildren<LauncherRowView*>()) row->installEventFilter(&counter);
    const std::vector<LauncherRow> rows = launcher.model->rows();
    std::vector<double> itemsTimes, redrawTimes, paintedCounts;
    int flip = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto items = listItems(rows, false);
        const double itemPass = msSince(start);
        benchmark::DoNotOptimize(items.data());

        flip = 1 - flip;
        counter.painted = 0;
        start = Clock::now();
        launcher.model->setSelection(1 + flip);
        launcher.flush();
        const double redraw = msSince(start);
        if (launcher.model->selection() != 1 + flip || list->cellFor(1 + flip) == nullptr) {
            state.SkipWithError("the selected row is not drawn");
            return;
        }
        itemsTimes.push_back(itemPass);
        redrawTimes.push_back(redraw);
        paintedCounts.push_back(counter.painted);
        state.SetIterationTime(redraw / 1000);
    }
    const double items = median(itemsTimes), redraw = median(redrawTimes);
    state.counters["items_ms"] = items;
    state.counters["redraw_ms"] = redraw;
    state.counters["ratio"] = redraw / items;
    state.counters["rows_painted"] = median(paintedCounts);
    if (drawing.count(count)) state.counters["full_ratio"] = (items + drawing[count].first) / items;
    launcher.count(state);
}
BENCHMARK(BM_RedrawLive)->Arg(1'000)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_JumpToLast(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Launcher launcher(count);
    LauncherModel& model = *launcher.model;
    WindowedList* list = launcher.list();
    const int last = static_cast<int>(model.rows().size()) - 1;
    std::vector<double> jumps;
    for (auto _ : state) {
        // Back at the first row, the window at the top (untimed).
        model.setSelection(0);
        model.setListTop(0);
        launcher.paint();
        if (list->cellFor(0) == nullptr) {
            state.SkipWithError("the first row is not drawn after the reset");
            return;
        }
        const auto start = Clock::now();
        model.moveSelection(last);
        launcher.paint();
        const double jump = msSince(start);
        if (model.selection() != last || list->cellFor(static_cast<int>(list->items().size()) - 1) == nullptr) {
            state.SkipWithError("the last row is not drawn after the jump");
            return;
        }
        jumps.push_back(jump);
        state.SetIterationTime(jump / 1000);
    }
    state.counters["jump_ms"] = median(jumps);
    state.counters["jump_max_ms"] = jumps.empty() ? 0 : *std::max_element(jumps.begin(), jumps.end());
    state.counters["top"] = model.listTop();
    launcher.count(state);
}
BENCHMARK(BM_JumpToLast)->Arg(1'000)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
}  // namespace tarnu

int main(int argc, char** argv) {
    // Before the application: the view is drawn into images, never on a screen.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
