// Selecting a folder for a share link, as the share sheet does when it opens:
// the drive's catalog.json read and decoded, the path index built, the
// picked folder expanded into its files, sorted and named. The catalogue has
// 100,000 entries (folders four deep); the picked folder holds 2,000 uploaded
// files in two levels. The baseline, measured in the same iterations, is
// reading and decoding that catalog.json alone; the target is the selection
// within 1.5x of it. Each figure is the CPU of the thread that runs it
// (decode_cpu_ms, select_cpu_ms, select_vs_decode).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "Tarnu/Share/ShareBuilder.h"
#include "Tarnu/Share/ShareSheetModel.h"
#include "Tarnu/Store/DriveCatalog.h"

namespace {

using tarnu::DriveEntry;
using State = DriveEntry::State;

double threadCPU() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Made {
    std::filesystem::path catalog;
    tarnu::UUID folder;
};

// Written once into a container of its own.
const Made& made() {
    static const Made result = [] {
        const auto container =
            std::filesystem::temp_directory_path() / ("tarnu-bench-share-" + std::to_string(::getpid()));
        std::filesystem::create_directories(container);
        ::setenv("TARNU_CONTAINER", container.c_str(), 1);
        std::mt19937 random(11);
        tarnu::DriveCatalog catalog;
        catalog.entries.reserve(100'000);
        const tarnu::StoreDate now{};
        auto file = [&](const std::string& name, const tarnu::UUID& parent) {
            auto entry = DriveEntry::newFile(tarnu::UUID::random(), name, parent, now);
            entry.state = State::uploaded;
            entry.size = random() % 5'000'000;
            entry.chunkSize = DriveEntry::newFileChunkSize;
            entry.contentId = tarnu::UUID::random();
            entry.url = "https://store.example/v/" + entry.contentId->lowercased();
            catalog.entries.push_back(std::move(entry));
        };
        auto folder = [&](const std::string& name, std::optional<tarnu::UUID> parent) {
            catalog.entries.push_back(DriveEntry::newFolder(tarnu::UUID::random(), name, parent, now));
            return catalog.entries.back().fileId;
        };
        // The picked folder: 40 subfolders of 50 photos each.
        const auto picked = folder("Trip", folder("Photos", std::nullopt));
        for (int sub = 0; sub < 40; ++sub) {
            const auto day = folder("Day " + std::to_string(sub + 1), picked);
            for (int i = 0; i < 50; ++i) file("IMG_" + std::to_string(sub * 100 + i) + ".jpg", day);
        }
        // The rest of the drive.
        while (catalog.entries.size() < 100'000) {
            const auto top = folder("Project " + std::to_string(catalog.entries.size()), std::nullopt);
            for (int a = 0; a < 4 && catalog.entries.size() < 100'000; ++a) {
                const auto mid = folder("part " + std::to_string(a), top);
                const auto deep = folder("notes", mid);
                for (int i = 0; i < 60 && catalog.entries.size() < 100'000; ++i)
                    file("document " + std::to_string(i) + ".txt", i % 2 ? mid : deep);
            }
        }
        catalog.save(tarnu::DriveScope::main);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(tarnu::DriveScope::main.folder()->parent_path(), ignored);
        });
        return Made{*tarnu::DriveScope::main.catalogURL(), picked};
    }();
    return result;
}

tarnu::DriveCatalog decodeAlone(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return tarnu::DriveCatalog::decode(nlohmann::json::parse(text));
}

void SelectFolderOf100k(benchmark::State& state) {
    const auto& files = made();
    double decode = 0;
    double select = 0;
    for (auto _ : state) {
        double start = threadCPU();
        auto catalog = decodeAlone(files.catalog);
        decode += threadCPU() - start;
        benchmark::DoNotOptimize(catalog);

        start = threadCPU();
        auto pick =
            tarnu::ShareSheetModel::pick(tarnu::DriveScope::main, {files.folder}, [](const tarnu::DriveScope& drive) {
                return tarnu::DriveCatalog::load(drive).value_or(tarnu::DriveCatalog{});
            });
        auto selection = tarnu::ShareBuilder::selection({std::move(pick)}, std::nullopt);
        select += threadCPU() - start;
        if (selection.files.size() != 2000) state.SkipWithError("the folder did not give 2,000 files");
        benchmark::DoNotOptimize(selection);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["decode_cpu_ms"] = decode / runs * 1000;
    state.counters["select_cpu_ms"] = select / runs * 1000;
    state.counters["select_vs_decode"] = select / decode;
}
BENCHMARK(SelectFolderOf100k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
