// One sync of a drive: three-way merge, encode and seal of catalogues of 1k,
// 10k and 100k items with 1% of the items changed (half on this computer,
// half on another). Each size after the first reports its time against the
// size ten times smaller (timeRatio) and what n log n growth would allow
// (nlognRatio); growthVsNLogN = timeRatio / nlognRatio stays near or below 1
// when the cost grows no worse than n log n. The same figures over the
// process's CPU time (cpuMsPerSync, cpuGrowthVsNLogN) are the ones to trust on
// a loaded machine; the targets are under 1 s at 100k (cpuVsGoal, CPU time
// over that second, stays below 1) and growth within n log n.
//
// appSync is the sync the application runs: the stored catalogue opened and
// read together with the keys in it that this version does not know
// (decodeKeepingUnknownFields), merged, and sealed keeping those keys
// (sealKeepingUnknownFields). Its merge and seal (mergeSealCpuMs, cpuVsGoal)
// are judged by the same second; openReadCpuMs is what opening and reading
// the stored copy costs on top, and syncCpuMs the whole, judged at 100k by
// the second too (syncVsGoal). With unknownKeys set, every item of the
// stored copy carries a key this version does not know, as a newer version
// would write it.
//
// A running program syncs again and again, so the figures are those of a
// sync after a first one: the first sync of a process also pays for growing
// the heap to the catalogue's size, which at 100k items costs about half as
// much again on a loaded virtual machine. firstSyncCpuMs reports that sync
// on its own.
//
//   build/bench/bench_merge --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "TarnuCore/Catalog/CatalogMerge.h"
#include "TarnuCore/Platform/HugePages.h"
#include "TarnuCrypto/Manifest.h"
#include "TarnuCrypto/Vault.h"

namespace {

using namespace tarnu;
using Clock = std::chrono::steady_clock;

// Sealed and opened catalogues get huge pages here as they do in the
// application, so the figures match what a sync costs there.
[[maybe_unused]] const bool hugePages = (installHugePageHint(), true);

UUID numbered(std::uint32_t kind, std::uint32_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", kind, n);
    return *UUID::parse(text);
}

SyncItem itemAt(std::uint32_t n, bool folder, std::optional<UUID> parent) {
    SyncItem item;
    item.id = numbered(1, n);
    item.parentId = parent;
    item.name = (folder ? "Folder " : "File ") + std::to_string(n) + (folder ? "" : ".jpg");
    item.folder = folder;
    if (!folder) {
        item.contentId = numbered(2, n);
        item.size = 1'000'000 + n;
        item.chunkSize = 4'194'304;
    }
    item.modified = catalogTime(700'000'000 + n);
    item.device = "D1";
    item.deviceName = "Studio Mac";
    return item;
}

// Folders of 50 items, folders nested three deep.
SyncItems drive(std::uint32_t size) {
    SyncItems items;
    std::uint32_t folder = 0;
    for (std::uint32_t n = 0; n < size; ++n) {
        if (n % 50 == 0) {
            std::optional<UUID> parent;
            if (folder % 4) parent = numbered(1, n - 50 * (folder % 4));
            items.emplace(numbered(1, n), itemAt(n, true, parent));
            ++folder;
            continue;
        }
        items.emplace(numbered(1, n), itemAt(n, false, numbered(1, n - n % 50)));
    }
    return items;
}

void change(SyncItems& items, std::uint32_t every, std::uint32_t offset, std::uint32_t tag, double at) {
    for (auto& [id, item] : items) {
        auto n = item.size - 1'000'000;
        if (item.folder || n % every != offset) continue;
        item.contentId = numbered(tag, std::uint32_t(n));
        item.modified = catalogTime(at);
    }
}

std::map<std::int64_t, double> secondsPerSync;
std::map<std::int64_t, double> cpuSecondsPerSync;
std::map<std::int64_t, double> firstSyncCPUSeconds;

// CPU seconds of the whole process so far, every thread included.
double processCPUSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void mergeEncodeSeal(benchmark::State& state) {
    auto size = std::uint32_t(state.range(0));
    auto base = drive(size);
    // 1% changed: every 200th item here, every 200th (other) item there.
    auto local = base, remote = base;
    change(local, 200, 7, 3, 800'000'000);
    change(remote, 200, 107, 4, 800'000'000);
    SyncManifest baseCatalogue{base, std::nullopt}, remoteCatalogue{remote, std::nullopt};
    SyncDevice device{"D2", "Laptop", std::nullopt};
    auto vault = Vault::generate();
    auto now = catalogTime(800'000'100);
    std::size_t bytes = 0;
    // The framework calls this more than once per size; only the first
    // call's first sync finds the heap smaller than the catalogue.
    auto firstStarted = processCPUSeconds();
    {
        auto outcome = DriveSync::merge(baseCatalogue, local, {}, remoteCatalogue, device, {}, now);
        benchmark::DoNotOptimize(outcome.manifest.seal(vault));
    }
    firstSyncCPUSeconds.try_emplace(size, processCPUSeconds() - firstStarted);
    state.counters["firstSyncCpuMs"] = firstSyncCPUSeconds.at(size) * 1e3;
    auto started = Clock::now();
    auto cpuStarted = processCPUSeconds();
    for (auto _ : state) {
        auto outcome = DriveSync::merge(baseCatalogue, local, {}, remoteCatalogue, device, {}, now);
        auto sealed = outcome.manifest.seal(vault);
        bytes = sealed.size();
        benchmark::DoNotOptimize(sealed);
    }
    auto seconds = std::chrono::duration<double>(Clock::now() - started).count() / double(state.iterations());
    auto cpuSeconds = (processCPUSeconds() - cpuStarted) / double(state.iterations());
    secondsPerSync[size] = seconds;
    cpuSecondsPerSync[size] = cpuSeconds;
    state.counters["items"] = size;
    state.counters["cpuMsPerSync"] = cpuSeconds * 1e3;
    state.counters["sealedBytes"] = double(bytes);
    state.counters["msPerSync"] = seconds * 1e3;
    if (auto smaller = secondsPerSync.find(size / 10); smaller != secondsPerSync.end()) {
        auto nlogn = [](double n) { return n * std::log2(n); };
        double timeRatio = seconds / smaller->second;
        double allowed = nlogn(size) / nlogn(size / 10.0);
        state.counters["timeRatio"] = timeRatio;
        state.counters["nlognRatio"] = allowed;
        state.counters["growthVsNLogN"] = timeRatio / allowed;
        state.counters["cpuGrowthVsNLogN"] = cpuSeconds / cpuSecondsPerSync.at(size / 10) / allowed;
    }
    if (size == 100'000) state.counters["cpuVsGoal"] = cpuSeconds / 1.0;
}

// Every item of the document with `"zNext":1` added, a key no version writes.
Bytes withUnknownKeys(const Bytes& document) {
    std::string text(document.begin(), document.end());
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    const std::string marker = "\"deviceName\":";
    auto items = text.find("\"items\":[");
    std::size_t copied = 0;
    for (auto at = text.find(marker, items); at != std::string::npos; at = text.find(marker, at + 1)) {
        // The items here keep no versions, so the first '}' after the key
        // closes the item; no name holds one.
        auto end = text.find('}', at);
        out.append(text, copied, end - copied);
        out += ",\"zNext\":1";
        copied = end;
    }
    out.append(text, copied, std::string::npos);
    return Bytes(out.begin(), out.end());
}

std::map<std::pair<std::int64_t, std::int64_t>, double> appCPUSecondsPerSync;

void appSync(benchmark::State& state) {
    auto size = std::uint32_t(state.range(0));
    bool unknownKeys = state.range(1) != 0;
    auto base = drive(size);
    auto local = base, remote = base;
    change(local, 200, 7, 3, 800'000'000);
    change(remote, 200, 107, 4, 800'000'000);
    SyncManifest baseCatalogue{base, std::nullopt};
    SyncDevice device{"D2", "Laptop", std::nullopt};
    auto vault = Vault::generate();
    auto now = catalogTime(800'000'100);
    auto document = SyncManifest{remote, std::nullopt}.encode();
    if (unknownKeys) document = withUnknownKeys(document);
    auto stored = Manifest::seal(document, vault);
    double openRead = 0, mergeSeal = 0;
    std::size_t bytes = 0;
    auto cpuStarted = processCPUSeconds();
    for (auto _ : state) {
        auto started = processCPUSeconds();
        auto opened = Manifest::openJSON(stored, vault);
        auto remoteCatalogue = SyncManifest::decodeKeepingUnknownFields(opened);
        auto read = processCPUSeconds();
        auto outcome = DriveSync::merge(baseCatalogue, local, {}, remoteCatalogue.manifest, device, {}, now);
        auto sealed = outcome.manifest.sealKeepingUnknownFields(vault, remoteCatalogue.unknown);
        mergeSeal += processCPUSeconds() - read;
        openRead += read - started;
        bytes = sealed.size();
        benchmark::DoNotOptimize(sealed);
    }
    auto iterations = double(state.iterations());
    auto cpuSeconds = (processCPUSeconds() - cpuStarted) / iterations;
    appCPUSecondsPerSync[{size, state.range(1)}] = mergeSeal / iterations;
    state.counters["items"] = size;
    state.counters["unknownKeys"] = unknownKeys;
    state.counters["syncCpuMs"] = cpuSeconds * 1e3;
    state.counters["openReadCpuMs"] = openRead / iterations * 1e3;
    state.counters["mergeSealCpuMs"] = mergeSeal / iterations * 1e3;
    state.counters["sealedBytes"] = double(bytes);
    if (auto smaller = appCPUSecondsPerSync.find({size / 10, state.range(1)}); smaller != appCPUSecondsPerSync.end()) {
        auto nlogn = [](double n) { return n * std::log2(n); };
        state.counters["cpuGrowthVsNLogN"] =
            mergeSeal / iterations / smaller->second / (nlogn(size) / nlogn(size / 10.0));
    }
    if (size == 100'000) {
        state.counters["cpuVsGoal"] = mergeSeal / iterations / 1.0;
        state.counters["syncVsGoal"] = cpuSeconds / 1.0;
    }
}

// Long enough for several syncs at 100k, so that one noisy sync does not
// make the figure.
BENCHMARK(mergeEncodeSeal)->Arg(1'000)->Arg(10'000)->Arg(100'000)->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(appSync)
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->ArgNames({"items", "unknownKeys"})
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
