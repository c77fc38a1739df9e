// The big-file mover's first walk of a home folder and its live updates.
//
// Walk: a generated home of TARNU_BENCH_MOVER_FOLDERS folders (default
// 100,000) holding TARNU_BENCH_MOVER_FILES files (default 1,000,000), made
// once under TARNU_BENCH_MOVER_ROOT (default the temporary folder) and kept
// for later runs. Each iteration walks it with a fresh mover, watches
// included, against `find HOME -printf '%s %T@\n'` over the same tree in the
// same iteration (ratio, target at most 1.5); the watches made (watches).
//
// Event: after the walk, a file made in a watched folder until it is listed
// (event_ms, target at most 2000 with the mover's 1 s batching). A tree with
// more folders than /proc/sys/fs/inotify/max_user_watches allows is walked
// unwatched (watching 0) and has no event time.
#include "Tarnu/Mover/Mover.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace tarnu;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::size_t setting(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

double msSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Ten folders under each of the first tenth, so the tree is a few levels deep.
fs::path home() {
    const char* rootSetting = std::getenv("TARNU_BENCH_MOVER_ROOT");
    const fs::path root = rootSetting && *rootSetting ? fs::path(rootSetting) : fs::temp_directory_path();
    const std::size_t folders = setting("TARNU_BENCH_MOVER_FOLDERS", 100'000);
    const std::size_t files = setting("TARNU_BENCH_MOVER_FILES", 1'000'000);
    const fs::path home = root / ("tarnu-bench-mover-" + std::to_string(folders) + "-" + std::to_string(files));
    if (fs::exists(home / ".complete")) return home;
    fs::remove_all(home);
    std::vector<fs::path> made{home};
    fs::create_directories(home);
    for (std::size_t i = 1; i < folders; ++i) {
        made.push_back(made[(i - 1) / 10] / ("folder " + std::to_string(i)));
        fs::create_directory(made.back());
    }
    for (std::size_t i = 0; i < files; ++i) {
        const auto path = made[i % made.size()] / ("file " + std::to_string(i) + ".dat");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)::ftruncate(fd, static_cast<off_t>(i % 4096));
            ::close(fd);
        }
    }
    ::close(::open((home / ".complete").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    return home;
}

void waitFor(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_FirstWalk(benchmark::State& state) {
    const fs::path tree = home();
    double walkMs = 0, findMs = 0, eventMs = 0;
    std::size_t listed = 0;
    bool watching = false;
    int rounds = 0;
    // Both sides read a warm tree: one untimed pass first.
    const std::string command = "find '" + tree.string() + "' -printf '%s %T@\\n' > /dev/null";
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    for (auto _ : state) {
        auto start = Steady::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
        findMs += msSince(start);

        Mover::Environment environment;
        environment.home = tree;
        environment.container = tree / ".container";
        environment.log = [](std::string_view) {};
        Mover mover(nullptr, nullptr, environment);
        start = Steady::now();
        mover.scan(true);
        waitFor([&] { return !mover.scanning(); });
        walkMs += msSince(start);
        listed = mover.localFiles().size();
        watching = mover.watching();
        if (!watching) {
            ++rounds;
            continue;
        }

        const fs::path fresh = tree / "folder 1" / ("fresh " + std::to_string(rounds) + ".dat");
        start = Steady::now();
        ::close(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        // Looked for once per replaced list, not on every turn of the loop.
        bool found = false;
        QObject::connect(&mover, &Mover::localFilesAtChanged, [&] {
            for (const auto& file : mover.localFiles())
                if (file.url == fresh) found = true;
        });
        waitFor([&] { return found; });
        eventMs += msSince(start);
        fs::remove(fresh);
        ++rounds;
    }
    state.counters["walk_ms"] = walkMs / rounds;
    state.counters["find_ms"] = findMs / rounds;
    state.counters["ratio"] = walkMs / findMs;
    state.counters["event_ms"] = eventMs / rounds;
    state.counters["files"] = static_cast<double>(listed);
    // 0 when the system's max_user_watches is below the tree's folders: the
    // mover then walks every 600 s instead, and no event time is measured.
    state.counters["watching"] = watching ? 1 : 0;
}
BENCHMARK(BM_FirstWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
