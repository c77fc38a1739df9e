// Opening the comment thread of one file of a big team drive.
//
// BM_Load: CommentsModel::load() of a file deep in a 100,000-entry
// catalog.json (2,000 folders of 49 files), over stand-in team and comment
// services that answer at once, until the load has ended; against decoding
// the same catalogue and building the file's path alone. vsDecode = load /
// decode alone (target at most 1.5). mainMs is how long the main thread was
// busy inside load() itself, which must stay small: the catalogue is read on
// a worker.
//
//   build-rel/bench/bench_commentspanel --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>

#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCollaboration/CommentThreadFakes.h"
#include "support/IdleMounter.h"

namespace fs = std::filesystem;
using namespace tarnu;
using namespace tarnu::test;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Load(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / ("bench-commentspanel-" + UUID::random().lowercased());
    for (const char* made : {"container", "source"}) fs::create_directories(folder / made);
    ::setenv("TARNU_CONTAINER", (folder / "container").c_str(), 1);

    const DriveFile file{DriveScope{TeamRules::driveScopeID("t1", DriveInfo::mainId)}, UUID::random()};
    DriveCatalog catalog;
    catalog.entries.reserve(100'000);
    std::optional<UUID> parent;
    for (int f = 0; f < 2'000; ++f) {
        // Folders nest ten deep, then start again at the root.
        const UUID id = UUID::random();
        catalog.entries.push_back(
            DriveEntry::newFolder(id, "Folder " + std::to_string(f), f % 10 ? parent : std::nullopt, {}));
        parent = id;
        for (int i = 0; i < 49; ++i) {
            const bool target = f == 1'999 && i == 48;
            DriveEntry entry = DriveEntry::newFile(target ? file.fileId : UUID::random(),
                                                   "File " + std::to_string(i) + ".txt", id, {});
            entry.state = DriveEntry::State::uploaded;
            entry.size = 1'000'000;
            catalog.entries.push_back(std::move(entry));
        }
    }
    catalog.save(file.drive);

    auto people = std::make_shared<PeopleService>();
    TeamWorkspace team;
    team.id = "t1";
    team.name = "Design";
    people->teams = {team};
    people->people["t1"] = {};
    auto service = std::make_shared<ThreadService>();
    IdleMounter mounter(folder / "source");
    ThreadApp app(folder, folder / "container", mounter, people, std::make_shared<FolderMounts>(folder / "source"),
                  TeamsModel::Me{"u-me", "me@example.com"});
    app.collab->setOverride(CollabService::of(service));

    std::chrono::steady_clock::duration load{}, decode{}, main{};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        CommentsModel::Options modelOptions;
        modelOptions.thumbnailer = nullptr;
        auto model = CommentsModel::make(file, app.host, modelOptions);
        bool done = false;
        model->load([&] { done = true; });
        auto t1 = std::chrono::steady_clock::now();
        if (!runUntil([&] { return done; }, std::chrono::seconds(60))) state.SkipWithError("the load did not end");
        auto t2 = std::chrono::steady_clock::now();
        std::optional<DriveCatalog> read = DriveCatalog::load(file.drive);
        std::optional<std::string> path;
        for (const auto& entry : read->entries)
            if (entry.fileId == file.fileId) path = DriveCatalog::path(entry, read->entries);
        benchmark::DoNotOptimize(path);
        auto t3 = std::chrono::steady_clock::now();
        load += t2 - t0;
        main += t1 - t0;
        decode += t3 - t2;
    }
    const double n = double(state.iterations());
    state.counters["loadMs"] = seconds(load) / n * 1e3;
    state.counters["decodeMs"] = seconds(decode) / n * 1e3;
    state.counters["mainMs"] = seconds(main) / n * 1e3;
    state.counters["vsDecode"] = seconds(load) / seconds(decode);
    fs::remove_all(folder);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
