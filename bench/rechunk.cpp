// Re-chunking one file stored in 4 MiB chunks on a loopback store (the
// built tarnu-store): the worker's download, staged-copy check, upload in
// 1 MiB chunks and read-back, against the baseline measured in the same run,
// DriveClient::read of the file plus an EncryptedUploader upload of it in
// 1 MiB chunks.
//
// 1 GiB by default; TARNU_BENCH_RECHUNK_GIB=10 for 10 GiB. Counters: ratio
// (re-chunk time / baseline time, target at most 1.25), cpu_s_per_GB of the
// re-chunk and base_cpu_s_per_GB of the baseline with cpu_ratio between them
// (the figure to trust on a loaded machine, where wall times of a minute
// vary by half), peak_rss_MiB after the re-chunk (before the baseline runs),
// and CPU seconds per GB of the steps: download_cpu, check_cpu, upload_cpu
// (with the read-back) against base_read_cpu and base_upload_cpu.
//
//   bench_rechunk --benchmark_counters_tabular=true; uptime

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "Tarnu/Proxies/RechunkWorker.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/ObjectStore/R2Client.h"

#ifdef TARNU_STORE_PROGRAM
#include "StoreProcess.h"
#endif

namespace tarnu {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t MiB = 1'048'576;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peakMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

#ifdef TARNU_STORE_PROGRAM
void Rechunk(benchmark::State& state) {
    const char* gib = std::getenv("TARNU_BENCH_RECHUNK_GIB");
    const std::uint64_t size = static_cast<std::uint64_t>(gib ? std::max(1, std::atoi(gib)) : 1) << 30;
    const fs::path root = fs::temp_directory_path() / ("tarnu-bench-rechunk-" + std::to_string(::getpid()));
    fs::create_directories(root);
    bench::StoreProcess process(root / "store");
    auto store = std::make_shared<R2Client>(process.credentials());
    const Vault vault{SymmetricKey::generate()};

    // The file, stored in 4 MiB chunks.
    const fs::path plain = root / "plain";
    {
        std::ofstream out(plain, std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block(MiB / 8);
        for (std::uint64_t done = 0; done < size; done += MiB) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), MiB);
        }
    }
    const UUID oldContent = UUID::random();
    const std::string oldKey = "v/" + oldContent.lowercased();
    EncryptedUploader(plain, vault.cipher(oldContent, size, 4 * MiB), store, oldKey, root / "old-state.json", 2, 3)
        .upload();
    fs::remove(plain);

    for (auto _ : state) {
        RechunkJob job;
        job.fileId = UUID::random();
        job.path = "bench.mov";
        job.size = size;
        job.oldContentId = oldContent;
        job.oldChunkSize = 4 * MiB;
        job.newContentId = UUID::random();
        job.newChunkSize = MiB;
        const fs::path staged = root / "staged";
        fs::remove(staged);

        const double cpuBefore = cpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        RechunkWorker worker({.job = job,
                              .staged = staged,
                              .stateURL = root / "new-state.json",
                              .oldObjectKey = oldKey,
                              .newObjectKey = "v/" + job.newContentId.lowercased(),
                              .oldVaults = {vault},
                              .newVault = vault,
                              .store = store,
                              .pacer = nullptr});
        worker.download(0, [](const std::string&) {}, {});
        const double afterDownload = cpuSeconds();
        worker.checkStaged();
        const double afterCheck = cpuSeconds();
        worker.upload({});
        const double afterUpload = cpuSeconds();
        benchmark::DoNotOptimize(worker.outcome(worker.readBack({})));
        const double rechunkSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double rechunkCPU = cpuSeconds() - cpuBefore;
        const double peak = peakMiB();
        fs::remove(staged);

        // Baseline: a plain read of the file and an upload of it in 1 MiB chunks.
        const double baseCPUBefore = cpuSeconds();
        const auto baseStarted = std::chrono::steady_clock::now();
        const fs::path copy = root / "copy";
        {
            std::ofstream out(copy, std::ios::binary);
            DriveClient client(store, vault, SyncDevice{"bench", "bench", std::nullopt}, std::nullopt,
                               std::string(DriveClient::mainManifestKey));
            SyncItem item;
            item.id = job.fileId;
            item.name = job.path;
            item.contentId = oldContent;
            item.size = size;
            item.chunkSize = 4 * MiB;
            client.read(item, 0, std::nullopt, 4, 3, [&](ByteView piece) {
                out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
            });
        }
        const double baseReadCPU = cpuSeconds() - baseCPUBefore;
        const UUID baseContent = UUID::random();
        EncryptedUploader(copy, vault.cipher(baseContent, size, MiB), store, "v/" + baseContent.lowercased(),
                          root / "base-state.json", RechunkWorker::chunksPerPart(size, MiB),
                          RechunkWorker::partsInFlight)
            .upload();
        const double baseSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - baseStarted).count();
        const double baseCPU = cpuSeconds() - baseCPUBefore;
        fs::remove(copy);

        state.SetIterationTime(rechunkSeconds);
        state.counters["ratio"] = rechunkSeconds / baseSeconds;
        state.counters["baseline_s"] = baseSeconds;
        state.counters["cpu_s_per_GB"] = rechunkCPU / (static_cast<double>(size) / 1e9);
        state.counters["base_cpu_s_per_GB"] = baseCPU / (static_cast<double>(size) / 1e9);
        state.counters["cpu_ratio"] = rechunkCPU / baseCPU;
        state.counters["peak_rss_MiB"] = peak;
        // CPU seconds per GB of each step, to tell the design's extra work
        // (the digests, the staged copy read again) from the common part.
        const double gb = static_cast<double>(size) / 1e9;
        state.counters["download_cpu"] = (afterDownload - cpuBefore) / gb;
        state.counters["check_cpu"] = (afterCheck - afterDownload) / gb;
        state.counters["upload_cpu"] = (afterUpload - afterCheck) / gb;
        state.counters["base_read_cpu"] = baseReadCPU / gb;
        state.counters["base_upload_cpu"] = (baseCPU - baseReadCPU) / gb;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
BENCHMARK(Rechunk)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
#endif

}  // namespace
}  // namespace tarnu

BENCHMARK_MAIN();
