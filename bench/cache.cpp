// The disk chunk cache when full: put (which evicts) and get at 100k entries,
// and the index rebuild over 100k chunk files. Each result carries `ratio`, its
// time per operation over a baseline of the bare file-system work measured in
// the same run (write + rename + unlink for put, open + read for get, a plain
// lstat walk for rebuild), so the cache's own overhead shows whatever the disk.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCrypto/UUID.h"

namespace fs = std::filesystem;
using namespace tarnu;

namespace {

constexpr std::uint64_t entries = 100'000;
constexpr std::size_t chunkSize = 1024;
const fs::path root = fs::temp_directory_path() / ("tarnu-bench-cache-" + UUID::random().lowercased());
const Bytes chunk(chunkSize, 0x5a);
// One past the newest chunk index put into the full cache.
std::uint64_t nextIndex = entries;

double secondsOf(auto&& work, int repeat) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) work(i);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeat;
}

void writeFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, chunk.data(), chunk.size()));
    ::close(fd);
}

// Bare file-system cost of one placement that replaces an old file.
double baselinePut() {
    fs::path dir = root / "baseline";
    fs::create_directories(dir);
    return secondsOf(
        [&](int i) {
            fs::path staged = dir / "staged";
            writeFile(staged);
            ::rename(staged.c_str(), (dir / std::to_string(i)).c_str());
            if (i > 0) ::unlink((dir / std::to_string(i - 1)).c_str());
        },
        5000);
}

double baselineGet(const fs::path& file) {
    Bytes buffer(chunkSize);
    return secondsOf(
        [&](int) {
            int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
            ::close(fd);
        },
        20000);
}

double baselineScan(const fs::path& dir) {
    return secondsOf(
        [&](int) {
            struct stat info {};
            for (auto& folder : fs::directory_iterator(dir))
                if (folder.is_directory())
                    for (auto& file : fs::directory_iterator(folder))
                        benchmark::DoNotOptimize(::lstat(file.path().c_str(), &info));
        },
        1);
}

ObjectID objectOf(std::uint64_t i) { return ObjectID("object-" + std::to_string(i / 64)); }

// One full cache shared by the benchmarks, built once.
DiskChunkCache& fullCache() {
    static auto cache = [] {
        auto made = std::make_unique<DiskChunkCache>(root / "cache", CacheLimits{entries * chunkSize, chunkSize});
        for (std::uint64_t i = 0; i < entries; ++i) made->put(objectOf(i), i % 64, chunk, CacheClass::normal);
        return made;
    }();
    return *cache;
}

void PutWhenFull(benchmark::State& state) {
    auto& cache = fullCache();
    double baseline = baselinePut();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        cache.put(objectOf(nextIndex), nextIndex % 64, chunk, CacheClass::normal);
        ++nextIndex;
    }
    double each = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
    state.counters["ratio"] = each / baseline;
    state.counters["entries"] = static_cast<double>(cache.usage().normal / chunkSize);
}

void GetWhenFull(benchmark::State& state) {
    auto& cache = fullCache();
    auto usage = cache.usage();
    std::mt19937_64 random(1);
    // The chunks still held are the newest ones put.
    std::uint64_t last = nextIndex - 1;
    double baseline = baselineGet(root / "cache" / DiskChunkCache::folderName(objectOf(last)) /
                                  (std::to_string(last % 64) + ".normal"));
    auto start = std::chrono::steady_clock::now();
    std::int64_t hits = 0;
    for (auto _ : state) {
        std::uint64_t i = nextIndex - 1 - random() % (usage.normal / chunkSize);
        hits += cache.get(objectOf(i), i % 64).has_value();
    }
    double each = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
    state.counters["ratio"] = each / baseline;
    state.counters["hitRate"] = static_cast<double>(hits) / state.iterations();
}

void RebuildAt100kFiles(benchmark::State& state) {
    fs::path dir = root / "rebuild";
    {
        DiskChunkCache cache(dir, {entries * chunkSize, 0});
        for (std::uint64_t i = 0; i < entries; ++i) cache.put(objectOf(i), i % 64, chunk, CacheClass::normal);
    }
    double baseline = baselineScan(dir);
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        DiskChunkCache cache(dir, {entries * chunkSize, 0});
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(cache.usage());
    }
    state.counters["ratio"] = total / state.iterations() / baseline;
}

}  // namespace

BENCHMARK(PutWhenFull)->Iterations(entries);
BENCHMARK(GetWhenFull);
BENCHMARK(RebuildAt100kFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
