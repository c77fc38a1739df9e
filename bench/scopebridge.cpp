// Agent folder bridge rounds over a drive of 100,000 items whose given
// folder holds 10,000, on the tests' store in memory.
//
// idleRound is a round with nothing to do (the agent's catalogue is the one
// last shown): it reads the scope list, the drive list, the scope catalogue,
// the bridge state and the drive catalogue (the last three as conditional
// reads after an earlier idle round) and writes nothing.
// idleRoundDriveRewritten is one after the drive catalogue was stored again:
// it decodes the three catalogues and projects the folder. decodeBoth is the baseline of the same run: opening and
// reading the two catalogues alone. The target: idleRound within 1.5x of decodeBoth (compare their CPU times, the
// figures to trust on a loaded machine).
//
// apply/N applies N new-folder puts of an agent to the drive's 100,000 items
// (a copy of the map per iteration, measured in applyCopy alone); with the
// children index built once the cost should grow near linearly in N on top
// of the fixed passes over the drive.
//
//   build-rel/bench/bench_scopebridge --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <memory>

#include "TarnuCore/ScopeBridge/ScopeBridgeRound.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCrypto/Manifest.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace tarnu;

constexpr int driveItems = 100'000;
constexpr int folderItems = 10'000;

struct World {
    std::shared_ptr<test::InMemoryObjectStore> store = std::make_shared<test::InMemoryObjectStore>();
    Vault vault = Vault::generate();
    Workspace owner{store, vault};
    DriveInfo drive = owner.drive(std::nullopt);
    UUID scope = UUID::random();
    UUID folder = UUID::random();
    SymmetricKey scopeKey = SymmetricKey::generate();
    test::TemporaryFolder state;
    SyncManifest catalogue;

    World() {
        const CatalogTime when = CatalogClock::fromSys(std::chrono::system_clock::now());
        SyncItem top;
        top.id = folder;
        top.name = "Given";
        top.folder = true;
        top.modified = when;
        catalogue.items[folder] = top;
        std::vector<UUID> folders{folder};
        for (int i = 0; i < driveItems; ++i) {
            SyncItem item;
            item.id = UUID::random();
            const bool inside = i < folderItems;
            item.folder = i % 10 == 0;
            item.parentId =
                inside ? std::optional<UUID>(folders[static_cast<std::size_t>(i / 10) % folders.size()]) : std::nullopt;
            item.name = "item " + std::to_string(i) + (item.folder ? "" : ".txt");
            if (!item.folder) {
                item.contentId = UUID::random();
                item.size = 1000;
                item.chunkSize = 4 << 20;
            }
            item.modified = when;
            item.device = "owner";
            if (inside && item.folder) folders.push_back(item.id);
            catalogue.items[item.id] = item;
        }
        store->putObject("manifest.enc", catalogue.seal(vault), std::nullopt);

        ScopeRecord record;
        record.id = scope;
        record.driveId = drive.id;
        record.folderId = folder;
        record.access = ScopeAccess::write;
        record.keys = {{1, Bytes(scopeKey.bytes().begin(), scopeKey.bytes().end())}};
        record.granted = {1};
        record.agent = ScopeRecord::Agent{"bench", Bytes(32, 1), Bytes(32, 2), {}};
        record.pairKey = Bytes(32, 3);
        record.confirmed = true;
        ScopeBridge::updateScopeList(owner, [&](ScopeList& list) { list.scopes.push_back(record); });
        // The first round shows the folder; the next ones find nothing to do.
        round();
    }

    ScopeBridge::BridgeResult round() {
        return ScopeBridge::bridge(owner, scope, SyncDevice{"owner", "Owner"}, nullptr, state.path(), std::nullopt,
                                   false, std::chrono::system_clock::now());
    }
};

World& world() {
    static World instance;
    return instance;
}

void idleRound(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto result = w.round();
        if (result.down) state.SkipWithError("the round wrote");
        benchmark::DoNotOptimize(result);
    }
}

// An idle round after the drive catalogue was written again with the same
// items (sealed anew, so the store's tag differs): everything is read and
// decoded, the folder projected and found unchanged. The round an owner's
// edit elsewhere in the drive causes.
void idleRoundDriveRewritten(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        w.store->putObject("manifest.enc", w.catalogue.seal(w.vault), std::nullopt);
        state.ResumeTiming();
        auto result = w.round();
        if (result.down) state.SkipWithError("the round wrote");
        benchmark::DoNotOptimize(result);
    }
}

void decodeBoth(benchmark::State& state) {
    World& w = world();
    const Bytes drive = *w.store->contents("manifest.enc");
    const Bytes scope = *w.store->contents(FolderScope::listKey(w.scope));
    const Vault scopeVault(w.scopeKey);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SyncManifest::open(drive, w.vault));
        benchmark::DoNotOptimize(SyncManifest::decode(Manifest::openJSON(scope, scopeVault)));
    }
}

std::vector<ScopeChange> newFolders(int count) {
    std::vector<ScopeChange> changes;
    for (int i = 0; i < count; ++i) {
        SyncItem put;
        put.id = UUID::random();
        put.name = "agent folder " + std::to_string(i);
        put.folder = true;
        changes.push_back(ScopeChange::put(put));
    }
    return changes;
}

void applyCopy(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        SyncItems items = w.catalogue.items;
        benchmark::DoNotOptimize(items);
    }
}

void apply(benchmark::State& state) {
    World& w = world();
    const auto changes = newFolders(static_cast<int>(state.range(0)));
    const CatalogTime now = CatalogClock::fromSys(std::chrono::system_clock::now());
    for (auto _ : state) {
        SyncItems items = w.catalogue.items;
        ScopeProjection::apply(changes, items, w.folder, {}, SyncManifest{}, now);
        benchmark::DoNotOptimize(items);
    }
    state.SetComplexityN(state.range(0));
}

BENCHMARK(decodeBoth)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(idleRound)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(idleRoundDriveRewritten)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(applyCopy)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(apply)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
