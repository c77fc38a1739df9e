// Making a drive private in place against what the same objects cost to
// move with the existing ranged read and uploader, all on a loopback tarnu-store started here.
//
// LargeFiles: TARNU_BENCH_REENCRYPT_GIB (default 4) GiB in 64 files of 4 MiB
// chunks, stored under the team key. Baselines in the same run: the landed
// ranged read of every object (4 chunks per request, 3 in flight) into a
// file, and the landed EncryptedUploader of those files. Counters:
// vs_read_plus_upload (the re-encryption's wall time over the two
// baselines' together; target at most 1.25), cpu_vs_baselines (its CPU per
// byte over theirs; target at most 1.5; tarnu-store's CPU is not counted on
// either side), peak_rss_MiB.
//
// SmallFiles: TARNU_BENCH_REENCRYPT_FILES (default 10,000) files of 16 KiB.
// Baseline: HEAD, GET and PUT per object, one object at a time. Counter:
// vs_sequential (objects per second over the baseline's; target at least
// 0.5), objects_per_second.
//
// Every run ends with load_1min, the machine's load average: read the
// figures against it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ObjectStore/SigV4.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Reencryption/ContentRef.h"
#include "TarnuCore/Reencryption/DriveReencryption.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Manifest.h"
#include "bench/StoreProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnu;
using Clock = std::chrono::steady_clock;

const std::string& bucket = bench::storeBucket;

using bench::StoreProcess;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double peakRssMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}
double load() {
    double avg[1] = {0};
    return ::getloadavg(avg, 1) == 1 ? avg[0] : -1;
}
std::uint64_t envNumber(const char* name, std::uint64_t fallback, std::uint64_t most) {
    const char* text = std::getenv(name);
    if (!text) return fallback;
    const std::uint64_t value = std::strtoull(text, nullptr, 10);
    return value == 0 ? fallback : std::min(value, most);
}

// A team drive just marked private whose files are all under the team key.
struct Drive {
    fs::path root = fs::temp_directory_path() / ("tarnu-bench-reencrypt-" + std::to_string(::getpid()));
    StoreProcess process{root / "store"};
    std::shared_ptr<ObjectStore> store = std::make_shared<R2Client>(process.credentials());
    Workspace team = Workspace::shared("team-bench", store, {{1, Bytes(32, 7)}});
    DriveInfo created = team.create("Bench", std::chrono::system_clock::now());
    Workspace withKey = team.adding(SymmetricKey(Bytes(32, 9)), 1, created.id);
    DriveInfo drive = withKey.beginRestricting(created);
    std::vector<ContentRef> refs;

    ~Drive() {
        process.stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void seed(std::size_t files, std::uint64_t size, std::int64_t chunkSize) {
        SyncManifest manifest;
        Bytes plain(size);
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + 7);
        for (std::size_t f = 0; f < files; ++f) {
            SyncItem item;
            item.id = UUID::random();
            item.name = "f" + std::to_string(f);
            item.contentId = UUID::random();
            item.size = size;
            item.chunkSize = chunkSize;
            const ChunkLayout layout(size, chunkSize);
            const ChunkCipher cipher(team.vault.fileKey(*item.contentId), *item.contentId, layout);
            Bytes object;
            for (std::uint64_t c = 0; c < layout.chunkCount(); ++c) {
                auto sealed = cipher.seal(
                    ByteView(plain).subspan(c * static_cast<std::uint64_t>(chunkSize), layout.plaintextLength(c)), c);
                object.insert(object.end(), sealed.begin(), sealed.end());
            }
            store->putObject(team.objectKey(*item.contentId), object);
            refs.push_back({*item.contentId, item.contentKey(), size, chunkSize});
            manifest.items.emplace(item.id, std::move(item));
        }
        store->putObject(team.manifestKey(drive.id),
                         Manifest::seal(manifest.encode(), *DriveKeys{drive, withKey}.sealing()));
    }
    bool reencrypt() {
        fs::create_directories(root / "container");
        DriveListSightings sightings(std::make_shared<SharedDefaults>(root / "container"));
        return DriveReencryption::reencrypt(withKey, drive, root / "Reencrypt", std::nullopt, {}, {}, sightings,
                                            [](const ReencryptionProgress&) {});
    }
};

void LargeFiles(benchmark::State& state) {
    const std::uint64_t gib = envNumber("TARNU_BENCH_REENCRYPT_GIB", 4, 100);
    constexpr std::size_t files = 64;
    constexpr std::int64_t chunk = 4 << 20;
    const std::uint64_t size = (gib << 30) / files;
    for (auto _ : state) {
        Drive drive;
        drive.seed(files, size, chunk);
        const fs::path scratch = drive.root / "scratch";
        fs::create_directories(scratch);

        // Baselines: the landed ranged read, then the landed uploader.
        double cpu0 = cpuSeconds();
        auto t0 = Clock::now();
        for (const auto& ref : drive.refs)
            drive.team.downloadPlaintext(ref, drive.team.vault, drive.team.objectKey(ref.id),
                                         scratch / (ref.id.lowercased() + ".plain"));
        auto t1 = Clock::now();
        for (const auto& ref : drive.refs) {
            const ChunkCipher cipher(drive.team.vault.fileKey(ref.id), ref.id, ChunkLayout(ref.size, ref.chunkSize));
            EncryptedUploader(scratch / (ref.id.lowercased() + ".plain"), cipher, drive.store,
                              "baseline/" + ref.id.lowercased(), scratch / (ref.id.lowercased() + ".state"),
                              DriveClient::chunksPerPart(chunk), 3)
                .upload();
            fs::remove(scratch / (ref.id.lowercased() + ".plain"));
        }
        auto t2 = Clock::now();
        const double baselineCpu = cpuSeconds() - cpu0;
        const double baseline = std::chrono::duration<double>(t2 - t0).count();

        cpu0 = cpuSeconds();
        auto t3 = Clock::now();
        if (!drive.reencrypt()) state.SkipWithError("the sweep could not finish");
        const double wall = std::chrono::duration<double>(Clock::now() - t3).count();
        const double cpu = cpuSeconds() - cpu0;
        state.counters["read_s"] = std::chrono::duration<double>(t1 - t0).count();
        state.counters["upload_s"] = std::chrono::duration<double>(t2 - t1).count();
        state.counters["reencrypt_s"] = wall;
        state.counters["vs_read_plus_upload"] = wall / baseline;
        state.counters["cpu_vs_baselines"] = cpu / baselineCpu;
        state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(size * files) / 1e9);
        state.counters["peak_rss_MiB"] = peakRssMiB();
        state.counters["load_1min"] = load();
    }
}

void SmallFiles(benchmark::State& state) {
    const std::uint64_t files = envNumber("TARNU_BENCH_REENCRYPT_FILES", 10'000, 100'000);
    for (auto _ : state) {
        Drive drive;
        drive.seed(files, 16 << 10, 4 << 20);

        auto t0 = Clock::now();
        for (const auto& ref : drive.refs) {
            const std::string to = "baseline/" + ref.id.lowercased();
            drive.store->headObject(to);
            auto object = drive.store->getObject(drive.team.objectKey(ref.id), std::nullopt);
            drive.store->putObject(to, object.data);
        }
        const double baseline = std::chrono::duration<double>(Clock::now() - t0).count();

        auto t1 = Clock::now();
        if (!drive.reencrypt()) state.SkipWithError("the sweep could not finish");
        const double wall = std::chrono::duration<double>(Clock::now() - t1).count();
        const double count = static_cast<double>(files);
        state.counters["objects_per_second"] = count / wall;
        state.counters["baseline_objects_per_second"] = count / baseline;
        state.counters["vs_sequential"] = baseline / wall;
        state.counters["load_1min"] = load();
    }
}

}  // namespace

BENCHMARK(LargeFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(SmallFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
