// The Recently deleted sheet's gathering of one drive: sync-base.json read
// into a catalogue and its deletions counted, against decoding the same bytes
// alone in the same run. One tenth of the items are deleted: one folder of
// half of them deleted together, the other half single files.
#include <benchmark/benchmark.h>

#include <chrono>

#include "Tarnu/DrivesPane/RecentlyDeletedModel.h"

namespace tarnu {
namespace {

Bytes catalogue(int count) {
    SyncManifest manifest;
    const CatalogTime now = CatalogClock::now();
    std::vector<UUID> folders;
    auto add = [&](std::optional<UUID> parent, bool folder, bool deleted, CatalogTime at) {
        SyncItem item;
        item.id = UUID::random();
        item.parentId = parent;
        item.name = "item " + std::to_string(manifest.items.size());
        item.folder = folder;
        item.deleted = deleted;
        item.modified = at;
        item.device = "d";
        item.deviceName = "desk";
        if (!folder) {
            item.contentId = UUID::random();
            item.size = 4096;
            item.chunkSize = 1 << 20;
        }
        manifest.items[item.id] = item;
        return item.id;
    };
    const int deleted = count / 10;
    // A tree of live folders 3 deep, 20 children each.
    for (int i = 0; i < 50; ++i)
        folders.push_back(add(folders.empty() ? std::nullopt : std::optional(folders[i / 20]), true, false, now));
    const auto gone = add(folders[3], true, true, now);
    for (int i = 0; i < deleted / 2; ++i) add(gone, false, true, now + std::chrono::duration<double>(i % 200));
    for (int i = 0; i < deleted / 2; ++i)
        add(folders[i % folders.size()], false, true, now - std::chrono::duration<double>(1000 + i * 400));
    while (static_cast<int>(manifest.items.size()) < count)
        add(folders[manifest.items.size() % folders.size()], false, false, now);
    return manifest.encode();
}

void GatherAgainstDecode(benchmark::State& state) {
    const auto bytes = catalogue(static_cast<int>(state.range(0)));
    using Clock = std::chrono::steady_clock;
    double decoding = 0, gathering = 0;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto decoded = SyncManifest::decode(bytes);
        benchmark::DoNotOptimize(decoded);
        auto middle = Clock::now();
        auto entries = RecentlyDeletedModel::gather(SyncManifest::decode(bytes), DriveScope::main, std::nullopt);
        benchmark::DoNotOptimize(entries);
        auto end = Clock::now();
        rows = entries.size();
        decoding += std::chrono::duration<double>(middle - start).count();
        gathering += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
    }
    state.counters["vs_decode"] = gathering / decoding;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["ns_per_item"] =
        gathering * 1e9 / static_cast<double>(state.iterations()) / static_cast<double>(state.range(0));
}
BENCHMARK(GatherAgainstDecode)->Arg(10'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnu

BENCHMARK_MAIN();
