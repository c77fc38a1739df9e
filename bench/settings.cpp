// The settings panes' catalogue statistics over generated catalogues of
// 10,000 and 100,000 entries (folders five deep, a Proxy folder, every
// state) and a labels file of 20,000 entries. The baseline, measured in the
// same iterations, is parsing the same two files with nlohmann::json, the
// least any reading must do: the target is a load within 1.5x of it, and at
// most 11x from 10k to 100k entries. Each figure is the CPU of the thread
// that runs it (load_cpu_ms, parse_cpu_ms, load_vs_parse). The reader's tick
// reports the main thread's share (main_us: starting the read and taking its
// result), the target under 1 ms; the read itself runs on a worker.
#include <benchmark/benchmark.h>
#include <time.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Settings/Kit/CatalogStats.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveLabels.h"

namespace {

using tarnu::DriveEntry;
using State = DriveEntry::State;

double threadCPU() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Files {
    std::filesystem::path catalog;
    std::filesystem::path labels;
};

std::filesystem::path folder() {
    static const std::filesystem::path made = [] {
        auto path = std::filesystem::temp_directory_path() / ("tarnu-bench-settings-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return made;
}

const Files& filesOf(std::size_t count) {
    static std::map<std::size_t, Files> made;
    auto found = made.find(count);
    if (found != made.end()) return found->second;
    std::mt19937 random(7);
    tarnu::DriveCatalog catalog;
    catalog.entries.reserve(count);
    const tarnu::StoreDate now{};
    // Chains of folders five deep; one chain's third folder is a Proxy folder.
    std::vector<tarnu::UUID> leaves;
    for (int chain = 0; chain < 40 && catalog.entries.size() + 5 < count; ++chain) {
        std::optional<tarnu::UUID> parent;
        for (int depth = 0; depth < 5; ++depth) {
            const std::string name = chain == 0 && depth == 2 ? "Proxy" : "folder " + std::to_string(depth);
            auto entry = DriveEntry::newFolder(tarnu::UUID::random(), name, parent, now);
            parent = entry.fileId;
            catalog.entries.push_back(std::move(entry));
        }
        leaves.push_back(*parent);
    }
    static constexpr State states[] = {State::uploaded, State::uploaded, State::uploaded, State::uploaded,
                                       State::pending,  State::writing,  State::deleting, State::localOnly};
    while (catalog.entries.size() < count) {
        auto entry =
            DriveEntry::newFile(tarnu::UUID::random(), "clip " + std::to_string(catalog.entries.size()) + ".mov",
                                leaves[random() % leaves.size()], now);
        entry.state = states[random() % std::size(states)];
        entry.size = random() % 50'000'000;
        entry.contentId = tarnu::UUID::random();
        entry.chunkSize = DriveEntry::newFileChunkSize;
        catalog.entries.push_back(std::move(entry));
    }
    Files files{folder() / ("catalog-" + std::to_string(count) + ".json"), folder() / "labels.json"};
    std::ofstream(files.catalog, std::ios::binary) << catalog.encode();
    if (!std::filesystem::exists(files.labels)) {
        tarnu::DriveLabels labels;
        for (int i = 0; i < 20'000; ++i) {
            tarnu::DriveLabels::Entry entry;
            if (i % 3 != 0) entry.labels = {"beach", "sky", "sunset"};
            if (i % 5 == 0) entry.text = "receipt total 12.50";
            labels.entries[tarnu::UUID::random().lowercased()] = entry;
        }
        std::ofstream(files.labels, std::ios::binary) << labels.encode();
    }
    return made.emplace(count, files).first->second;
}

std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_CatalogStatsLoad(benchmark::State& state) {
    const Files& files = filesOf(static_cast<std::size_t>(state.range(0)));
    double load = 0, parse = 0;
    for (auto _ : state) {
        double start = threadCPU();
        auto stats = tarnu::CatalogStats::load(files.catalog, files.labels);
        benchmark::DoNotOptimize(stats);
        load += threadCPU() - start;
        start = threadCPU();
        auto catalog = nlohmann::json::parse(readWhole(files.catalog));
        auto labels = nlohmann::json::parse(readWhole(files.labels));
        benchmark::DoNotOptimize(catalog);
        benchmark::DoNotOptimize(labels);
        parse += threadCPU() - start;
        if (stats.uploadedFiles == 0 || stats.proxyBytes == 0) state.SkipWithError("the catalogue was not read");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["load_cpu_ms"] = load / n * 1e3;
    state.counters["parse_cpu_ms"] = parse / n * 1e3;
    state.counters["load_vs_parse"] = load / parse;
}
BENCHMARK(BM_CatalogStatsLoad)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// One tick of a pane's reader on the main thread: the start of the read and,
// once the worker is done, the delivery of its result.
void BM_ReaderTickMainThread(benchmark::State& state) {
    const Files& files = filesOf(static_cast<std::size_t>(state.range(0)));
    tarnu::ManualViewClock clock;
    tarnu::ViewClock::setShared(&clock);
    std::atomic<int> done{0};
    tarnu::CatalogStatsReader reader(nullptr, [&] {
        auto stats = tarnu::CatalogStats::load(files.catalog, files.labels);
        done.fetch_add(1);
        return stats;
    });
    auto deliver = [&](int reads) {
        while (done.load() < reads) std::this_thread::sleep_for(std::chrono::microseconds(200));
        double start = threadCPU();
        while (reader.completedReads() < reads) QCoreApplication::processEvents();
        return threadCPU() - start;
    };
    reader.appear();
    deliver(1);
    double main = 0;
    int reads = 1;
    for (auto _ : state) {
        double start = threadCPU();
        clock.advance(tarnu::CatalogStatsReader::interval);
        main += threadCPU() - start;
        main += deliver(++reads);
    }
    reader.disappear();
    tarnu::ViewClock::setShared(nullptr);
    state.counters["main_us"] = main / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_ReaderTickMainThread)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(folder());
    return 0;
}
