// The file-manager extension's two steady costs. The idle refresh of 10,000
// shown uploaded files whose chunks are all cached, against the least a
// refresh that notices chunk changes must do, one stat of each file's cache
// folder (target: within 2x; refresh_vs_stat). For comparison, listing each
// folder, what re-evaluating without remembering the listings costs
// (list_vs_stat). And reindexing after catalog.json changed, at 100,000 and
// 1,000,000 entries, against decoding the file alone (target: within 1.5x;
// reindex_vs_decode). Figures are CPU time: the refresh runs on the core's
// worker, so it is the process's, the baselines the calling thread's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveIndex.h"
#include "TarnuFinderSync/FinderSync.h"

namespace {

namespace fs = std::filesystem;
using tarnu::DriveEntry;
using tarnu::DriveScope;
using tarnu::FinderSync;

double cpu(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The function-local static makes the folder and sets TARNU_CONTAINER once, on the first call;
// later calls return the same path. The process id in the name keeps runs at the same time apart.
const fs::path& container() {
    static const fs::path made = [] {
        auto path = fs::temp_directory_path() / ("tarnu-bench-finder-" + std::to_string(::getpid()));
        fs::create_directories(path / "Tarnu");
        ::setenv("TARNU_CONTAINER", path.c_str(), 1);
        return path;
    }();
    return made;
}

// Distinct numbers give distinct ids, since the last group holds all of n while it fits twelve hex
// digits. For n = (1 << 30) + 5 the text is 00000400-0000-4000-8000-000040000005.
tarnu::UUID idOf(std::size_t n) {
    char text[64];
    std::snprintf(text, sizeof text, "%08zx-0000-4000-8000-%012zx", n >> 20, n);
    return *tarnu::UUID::parse(text);
}

// Each folder entry precedes its files. Folder ids start at 1 << 30, so they stay clear of the
// file ids as long as count is below that. File 250, for example, goes into "folder 2", whose id
// is idOf((1 << 30) + 2).
std::vector<DriveEntry> entries(std::size_t count) {
    std::vector<DriveEntry> made;
    made.reserve(count + count / 100);
    // A hundred files a folder.
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 100 == 0)
            made.push_back(DriveEntry::newFolder(idOf((1u << 30) + i / 100), "folder " + std::to_string(i / 100),
                                                 std::nullopt, {}));
        auto entry = DriveEntry::newFile(idOf(i), "file " + std::to_string(i) + ".txt", idOf((1u << 30) + i / 100), {});
        entry.state = DriveEntry::State::uploaded;
        // 3 MiB in 1 MiB chunks makes three chunks, matching the three chunk files BM_IdleRefresh
        // writes for each entry.
        entry.size = 3 * 1'048'576;
        entry.chunkSize = 1'048'576;
        made.push_back(std::move(entry));
    }
    return made;
}

std::unique_ptr<FinderSync> core() {
    tarnu::FinderSyncOptions options;
    options.mainCandidates = {container() / "Tarnu"};
    // The table reports a mount at the container's folder, so no real FUSE mount is needed. The
    // lambda captures nothing and can be called after core() has returned.
    options.mountTable = [] {
        return std::vector<tarnu::MountInfoEntry>{{"tarnu", (container() / "Tarnu").string(), "fuse.tarnu", 0}};
    };
    options.interval = std::chrono::hours(1);
    return std::make_unique<FinderSync>(std::move(options));
}

void BM_IdleRefresh(benchmark::State& state) {
    const std::size_t count = 10'000;
    auto files = entries(count);
    tarnu::DriveCatalog{files}.save(DriveScope::main);
    std::vector<fs::path> folders;
    const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    for (const auto& entry : files) {
        if (entry.state != DriveEntry::State::uploaded) continue;
        auto folder = *tarnu::chunkFolder(entry.cacheName());
        fs::create_directories(folder);
        // Creating the files updates the folder's modification time, so the times are set back an
        // hour only after the last one is written.
        for (int chunk = 0; chunk < 3; ++chunk) std::ofstream(folder / (std::to_string(chunk) + ".c")) << "x";
        ::utimensat(AT_FDCWD, folder.c_str(), old, 0);
        folders.push_back(folder);
    }
    auto sync = core();
    std::vector<std::future<void>> answers;
    for (std::size_t i = 0; i < count; ++i) {
        auto path =
            container() / "Tarnu" / ("folder " + std::to_string(i / 100)) / ("file " + std::to_string(i) + ".txt");
        // The shared pointer lets the callback be copied, which a lambda owning the move-only
        // promise could not be, and keeps the promise alive until it is answered. The callback may
        // run only once, as a second set_value throws.
        auto done = std::make_shared<std::promise<void>>();
        answers.push_back(done->get_future());
        sync->requestBadgeIdentifier(path.string(), path, [done](const std::string&) { done->set_value(); });
    }
    // Every file has its first badge before timing starts, so the loop measures repeat refreshes
    // only.
    for (auto& answer : answers) answer.wait();
    double refresh = 0, stat = 0, list = 0;
    for (auto _ : state) {
        double start = cpu(CLOCK_PROCESS_CPUTIME_ID);
        sync->refresh(false);
        // The clock is read again only after settling; otherwise work still running on the worker
        // would be missed.
        sync->settle(std::chrono::minutes(5));
        refresh += cpu(CLOCK_PROCESS_CPUTIME_ID) - start;

        start = cpu(CLOCK_THREAD_CPUTIME_ID);
        // The local total named stat hides the system's names, hence struct stat and ::stat.
        for (const auto& folder : folders) {
            struct stat status {};
            benchmark::DoNotOptimize(::stat(folder.c_str(), &status));
        }
        stat += cpu(CLOCK_THREAD_CPUTIME_ID) - start;

        start = cpu(CLOCK_THREAD_CPUTIME_ID);
        for (const auto& entry : files)
            if (entry.state == DriveEntry::State::uploaded) benchmark::DoNotOptimize(tarnu::isFullyCached(entry));
        list += cpu(CLOCK_THREAD_CPUTIME_ID) - start;
    }
    // The times are averaged per iteration, so 0.4 s over 20 iterations shows as 20 ms. The ratios
    // use the totals, as the iteration count cancels out.
    auto n = static_cast<double>(state.iterations());
    state.counters["refresh_cpu_ms"] = refresh / n * 1e3;
    state.counters["stat_cpu_ms"] = stat / n * 1e3;
    state.counters["refresh_vs_stat"] = refresh / stat;
    state.counters["list_vs_stat"] = list / stat;
    // The core is destroyed before the folders it reads are removed.
    sync.reset();
    fs::remove_all(container() / "Library");
}
// A fixed count keeps the library from rerunning the function, with its costly setup, to find one.
BENCHMARK(BM_IdleRefresh)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Reindex(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const tarnu::DriveCatalog catalog{entries(count)};
    const auto text = catalog.encode();
    auto file = *DriveScope::main.catalogURL();
    fs::create_directories(file.parent_path());
    auto write = [&] {
        auto temporary = file;
        temporary += ".new";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the rename puts it in place.
        std::ofstream(temporary, std::ios::binary) << text;
        fs::rename(temporary, file);  // a new inode, as the file-system program's saves
    };
    write();
    auto sync = core();
    // The first indexing finishes here and is not charged to the first iteration.
    sync->settle(std::chrono::minutes(10));
    double reindex = 0, decode = 0;
    for (auto _ : state) {
        // Replacing the file comes before the clock is read, so writing it does not count as
        // reindexing.
        write();
        double start = cpu(CLOCK_PROCESS_CPUTIME_ID);
        sync->refresh(false);
        sync->settle(std::chrono::minutes(10));
        reindex += cpu(CLOCK_PROCESS_CPUTIME_ID) - start;

        start = cpu(CLOCK_THREAD_CPUTIME_ID);
        benchmark::DoNotOptimize(tarnu::DriveCatalog::load(DriveScope::main));
        decode += cpu(CLOCK_THREAD_CPUTIME_ID) - start;
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["reindex_cpu_ms"] = reindex / n * 1e3;
    state.counters["decode_cpu_ms"] = decode / n * 1e3;
    state.counters["reindex_vs_decode"] = reindex / decode;
    sync.reset();
}
// The arguments count files; with the folders, 1,000,000 makes 1,010,000 entries.
BENCHMARK(BM_Reindex)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // BM_IdleRefresh saves its catalogue before it calls container() itself, so this call is what
    // sets the variable in time.
    container();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(container());
    return 0;
}
