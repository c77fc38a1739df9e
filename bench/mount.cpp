// A stored file read through a real mount: tarnu-fs serves a drive whose
// catalogue holds one uploaded 1 GiB file, sealed in 4 MiB chunks and served
// by a loopback nginx at the entry's stored link (no credentials, nobody
// signed in, so the link is used as it stands). Each phase runs on a new
// mount and is judged against a baseline measured just before it in the same
// run:
//
// - Sequential: dd with 1 MiB blocks, once with an empty chunk cache (cold)
//   and once over the cache the first read filled (warm); each as a ratio to
//   a plain libcurl GET of the same stored bytes (above 1 is faster than the
//   GET), with the CPU seconds tarnu-fs spent per GB read.
// - Four readers: four dd at the four quarters of the file at once, cold,
//   over four plain ranged GETs of those quarters at once.
// - Random: 4 KiB preads at offsets in distinct chunks, in random order, with
//   an empty cache (cold), over a plain ranged GET of one stored chunk on a
//   warm connection (a cold 4 KiB read cannot be answered before its whole
//   chunk is in and opened), and the p99 over the p50; then the same offsets
//   in another order on a new mount over the cache they filled (warm), over
//   one chunk's open in memory (a cached chunk is still checked whole).
//
// The peak RSS of tarnu-fs is the largest of all phases. Needs root (the
// mount), /dev/fuse, fusermount3 and nginx. Everything lives in a temporary
// folder with its own container (TARNU_CONTAINER), removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"
#include "bench/LoopbackNginx.h"

#ifndef TARNU_FS_PROGRAM
#define TARNU_FS_PROGRAM ""
#endif

namespace fs = std::filesystem;
using namespace tarnu;
using bench::quantile;
using bench::seconds;

namespace {

constexpr std::uint64_t objectSize = 1ull << 30;
constexpr std::int64_t chunkSize = 4 << 20;
constexpr int randomReads = 200;

const fs::path root = fs::temp_directory_path() / ("tarnu-bench-mount-" + UUID::random().lowercased());
const fs::path container = root / "container";
const fs::path source = root / "source";
const fs::path mountPoint = root / "mnt";
const std::string fileName = "big.bin";
bench::LoopbackNginx server(root);
std::uint64_t storedSize = 0;
std::optional<ChunkCipher> cipher;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The drive: the vault key in the container's key store, the sealed object
// at nginx, and a catalogue entry whose stored link leads there.
void prepareDrive() {
    fs::create_directories(container);
    fs::create_directories(source);
    fs::create_directories(mountPoint);
    ::setenv("TARNU_CONTAINER", container.c_str(), 1);
    auto master = SymmetricKey::generate();
    if (SharedKeychain(container).write(Bytes(master.bytes().begin(), master.bytes().end()), personalKeyAccount) != 0)
        throw std::runtime_error("cannot store the vault key");
    auto contentId = UUID::random();
    ChunkLayout layout(objectSize, chunkSize);
    storedSize = layout.ciphertextSize();
    cipher.emplace(Vault(master).fileKey(contentId), contentId, layout);
    bench::sealObject(server.objects() / "object", *cipher, {}, 1);
    server.start("object");

    auto now = std::chrono::system_clock::now();
    auto entry = DriveEntry::newFile(UUID::random(), fileName, std::nullopt, now);
    entry.state = DriveEntry::State::uploaded;
    entry.size = objectSize;
    entry.chunkSize = chunkSize;
    entry.contentId = contentId;
    entry.url = server.url("object");
    entry.urlExpires = now + std::chrono::hours(24);
    DriveCatalog{{entry}}.save(DriveScope::main);
}

void emptyCache() { fs::remove_all(container / "Library" / "Caches" / "TarnuChunks"); }

// One serving tarnu-fs, from mount to unmount.
class Mount {
  public:
    Mount() {
        shell(std::string(TARNU_FS_PROGRAM) + " " + quoted(source) + " " + quoted(mountPoint));
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream file(entry.path() / "cmdline");
            std::string cmdline((std::istreambuf_iterator<char>(file)), {});
            if (cmdline.find("tarnu-fs") != std::string::npos && cmdline.find(mountPoint.string()) != std::string::npos)
                pid_ = std::atoi(entry.path().filename().c_str());
        }
        if (pid_ <= 0) throw std::runtime_error("no tarnu-fs serves the mount");
    }
    ~Mount() {
        std::system(("fusermount3 -u " + quoted(mountPoint)).c_str());
        for (int attempt = 0; attempt < 600 && ::kill(pid_, 0) == 0; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // User and system CPU seconds of tarnu-fs so far.
    double cpuSeconds() const { return (statField(14) + statField(15)) / static_cast<double>(::sysconf(_SC_CLK_TCK)); }
    // Minor page faults of tarnu-fs so far: fresh memory is slow to fault in
    // on a virtual machine.
    double pageFaults() const { return statField(10); }
    double peakRSSMiB() const {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(file, line);) {
            if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
        }
        return 0;
    }

  private:
    // Field `index` (from 1, as in proc(5)) of /proc/<pid>/stat.
    double statField(int index) const {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), {});
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; fields >> field; ++i) {
            if (i == index) return std::stod(field);
        }
        return 0;
    }

    pid_t pid_ = -1;
};

struct Sequential {
    double ratio = 0;
    double megabytesPerSecond = 0;
    double cpuPerGB = 0;
    double faultsPerGB = 0;
    double peakRSS = 0;
};

Sequential readSequentially() {
    double curlSeconds = seconds([] {
        if (bench::plainGET(server.url("object")) != storedSize) throw std::runtime_error("plain GET was short");
    });
    Mount mount;
    double cpu = mount.cpuSeconds();
    double faults = mount.pageFaults();
    double ddSeconds = seconds(
        [] { shell("dd if=" + quoted(mountPoint / fileName) + " of=/dev/null bs=1M status=none iflag=fullblock"); });
    Sequential result;
    result.ratio = curlSeconds / ddSeconds;
    result.megabytesPerSecond = static_cast<double>(objectSize) / ddSeconds / 1e6;
    result.cpuPerGB = (mount.cpuSeconds() - cpu) / (static_cast<double>(objectSize) / 1e9);
    result.faultsPerGB = (mount.pageFaults() - faults) / (static_cast<double>(objectSize) / 1e9);
    result.peakRSS = mount.peakRSSMiB();
    return result;
}

// The stored bytes [lower, upper) with one plain libcurl GET, discarded.
void rangedGET(CURL* curl, std::uint64_t lower, std::uint64_t upper) {
    std::uint64_t received = 0;
    const std::string wanted = std::to_string(lower) + "-" + std::to_string(upper - 1);
    curl_easy_setopt(curl, CURLOPT_URL, server.url("object").c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void* total) {
            *static_cast<std::uint64_t*>(total) += size * count;
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_RANGE, wanted.c_str());
    if (curl_easy_perform(curl) != CURLE_OK || received != upper - lower) throw std::runtime_error("ranged GET failed");
}

struct Parallel {
    double ratio = 0;
    double megabytesPerSecond = 0;
    double peakRSS = 0;
};

// Four readers at the four quarters of the file at once, against four plain
// ranged GETs of the same stored quarters at once.
Parallel readInQuarters() {
    const ChunkLayout layout(objectSize, chunkSize);
    const std::uint64_t quarter = layout.chunkCount() / 4;
    double curlSeconds = seconds([&] {
        std::vector<std::thread> gets;
        std::vector<std::exception_ptr> errors(4);
        for (std::uint64_t q = 0; q < 4; ++q) {
            gets.emplace_back([&, q] {
                CURL* curl = curl_easy_init();
                try {
                    rangedGET(curl, layout.ciphertextRange(q * quarter).lower,
                              layout.ciphertextRange((q + 1) * quarter - 1).upper);
                } catch (...) {
                    errors[q] = std::current_exception();
                }
                curl_easy_cleanup(curl);
            });
        }
        for (auto& get : gets) get.join();
        for (auto& error : errors)
            if (error) std::rethrow_exception(error);
    });
    Mount mount;
    const std::uint64_t blocks = quarter * (chunkSize >> 20);
    std::string command = "set -e; ";
    for (std::uint64_t q = 0; q < 4; ++q)
        command += "dd if=" + quoted(mountPoint / fileName) +
                   " of=/dev/null bs=1M status=none iflag=fullblock skip=" + std::to_string(q * blocks) +
                   " count=" + std::to_string(blocks) + " & p" + std::to_string(q) + "=$!; ";
    command += "wait $p0; wait $p1; wait $p2; wait $p3";
    double ddSeconds = seconds([&] { shell(command); });
    Parallel result;
    result.ratio = curlSeconds / ddSeconds;
    result.megabytesPerSecond = static_cast<double>(objectSize) / ddSeconds / 1e6;
    result.peakRSS = mount.peakRSSMiB();
    return result;
}

struct Random {
    std::vector<double> latencies;  // sorted
    double faultsPerRead = 0;
    double peakRSS = 0;
};

// 4 KiB preads at `offsets` in that order on a new mount.
Random readAt(const std::vector<std::uint64_t>& offsets) {
    Mount mount;
    UniqueFd file(::open((mountPoint / fileName).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw std::runtime_error("cannot open the mounted file");
    char buffer[4096];
    const double faults = mount.pageFaults();
    Random result;
    for (auto offset : offsets) {
        result.latencies.push_back(seconds([&] {
            if (::pread(file.get(), buffer, sizeof(buffer), static_cast<off_t>(offset)) != sizeof(buffer))
                throw std::runtime_error("short random read");
        }));
    }
    result.faultsPerRead = (mount.pageFaults() - faults) / static_cast<double>(offsets.size());
    result.peakRSS = mount.peakRSSMiB();
    std::sort(result.latencies.begin(), result.latencies.end());
    return result;
}

// Plain ranged GETs of single stored chunks on one warm connection.
std::vector<double> chunkGETs() {
    const ChunkLayout layout(objectSize, chunkSize);
    CURL* curl = curl_easy_init();
    std::vector<double> times;
    for (int i = 0; i < randomReads; ++i) {
        const auto range = layout.ciphertextRange(static_cast<std::uint64_t>(i));
        times.push_back(seconds([&] { rangedGET(curl, range.lower, range.upper); }));
    }
    curl_easy_cleanup(curl);
    std::sort(times.begin(), times.end());
    return times;
}

// Opens of one stored chunk held in memory into a reused buffer, on one
// thread: what checking and decrypting a cached chunk costs at least.
std::vector<double> chunkOpens() {
    const ChunkLayout layout(objectSize, chunkSize);
    const auto range = layout.ciphertextRange(1);
    Bytes sealed(range.count());
    std::ifstream stored(server.objects() / "object", std::ios::binary);
    stored.seekg(static_cast<std::streamoff>(range.lower));
    stored.read(reinterpret_cast<char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    if (!stored) throw std::runtime_error("cannot read a stored chunk");
    Bytes plain(layout.plaintextLength(1));
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) times.push_back(seconds([&] { cipher->open(sealed, 1, plain); }));
    std::sort(times.begin(), times.end());
    return times;
}

void BM_MountRead(benchmark::State& state) {
    for (auto _ : state) {
        emptyCache();
        auto cold = readSequentially();
        auto warm = readSequentially();
        emptyCache();
        auto four = readInQuarters();

        std::vector<std::uint64_t> chunks(objectSize / chunkSize);
        std::iota(chunks.begin(), chunks.end(), 0);
        std::mt19937_64 random(7);
        std::shuffle(chunks.begin(), chunks.end(), random);
        std::vector<std::uint64_t> offsets;
        for (int i = 0; i < randomReads; ++i)
            offsets.push_back(chunks[i] * chunkSize + (random() % (chunkSize / 4096)) * 4096);
        emptyCache();
        auto gets = chunkGETs();
        auto coldRandom = readAt(offsets);
        std::shuffle(offsets.begin(), offsets.end(), random);
        auto opens = chunkOpens();
        auto warmRandom = readAt(offsets);

        const double getP50 = quantile(gets, 0.5);
        const double coldP50 = quantile(coldRandom.latencies, 0.5);
        const double openP50 = quantile(opens, 0.5);
        const double warmP50 = quantile(warmRandom.latencies, 0.5);
        state.SetIterationTime(1);
        state.counters["cold_ratio"] = cold.ratio;
        state.counters["warm_ratio"] = warm.ratio;
        state.counters["four_ratio"] = four.ratio;
        state.counters["cold_MBps"] = cold.megabytesPerSecond;
        state.counters["warm_MBps"] = warm.megabytesPerSecond;
        state.counters["four_MBps"] = four.megabytesPerSecond;
        state.counters["cold_fs_cpu_s_per_GB"] = cold.cpuPerGB;
        state.counters["warm_fs_cpu_s_per_GB"] = warm.cpuPerGB;
        state.counters["cold_fs_faults_per_GB"] = cold.faultsPerGB;
        state.counters["warm_fs_faults_per_GB"] = warm.faultsPerGB;
        state.counters["rand4k_fs_faults_per_read"] = coldRandom.faultsPerRead;
        state.counters["fs_peak_rss_MiB"] =
            std::max({cold.peakRSS, warm.peakRSS, four.peakRSS, coldRandom.peakRSS, warmRandom.peakRSS});
        state.counters["rand4k_p50_ms"] = coldP50 * 1e3;
        state.counters["rand4k_p99_ms"] = quantile(coldRandom.latencies, 0.99) * 1e3;
        state.counters["chunk_get_p50_ms"] = getP50 * 1e3;
        state.counters["rand4k_p50_over_chunk_get"] = coldP50 / getP50;
        state.counters["rand4k_p99_over_p50"] = quantile(coldRandom.latencies, 0.99) / coldP50;
        state.counters["warm4k_p50_ms"] = warmP50 * 1e3;
        state.counters["chunk_open_p50_ms"] = openP50 * 1e3;
        state.counters["warm4k_p50_over_open"] = warmP50 / openP50;
    }
}
BENCHMARK(BM_MountRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    int status = 0;
    if (!*TARNU_FS_PROGRAM || ::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "mount benchmark: needs root, /dev/fuse and a built tarnu-fs\n");
        return 1;
    }
    try {
        prepareDrive();
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "mount benchmark: %s\n", error.what());
        status = 1;
    }
    std::system(("fusermount3 -uz " + quoted(mountPoint) + " 2>/dev/null").c_str());
    server.stop();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (fs::exists(root)) {
        std::fprintf(stderr, "mount benchmark: %s was left behind\n", root.c_str());
        status = 1;
    }
    return status;
}
