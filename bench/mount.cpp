// A stored file read through a real mount: tarnu-fs serves a drive whose
// catalogue holds one uploaded 1 GiB file, sealed in 4 MiB chunks and served
// by a loopback nginx at the entry's stored link (no credentials, nobody
// signed in, so the link is used as it stands).
//
// Sequential: dd with 1 MiB blocks, once with an empty chunk cache (cold) and
// once from a new mount over the cache the first read filled (warm); each as
// a ratio to a plain libcurl GET of the same stored bytes made just before it
// in the same run (above 1 is faster than the GET), with the CPU seconds
// tarnu-fs spent per GB read and its peak RSS. Random: 4 KiB preads at
// offsets in distinct chunks, in random order, on a new mount with an empty
// cache; p50 and p99 of their latency, and the p50 over that of a plain
// ranged libcurl GET of one stored chunk on a warm connection (a cold 4 KiB
// read cannot be answered before its whole chunk is in and opened).
//
// Needs root (the mount), /dev/fuse, fusermount3 and nginx. Everything lives
// in a temporary folder with its own container (TARNU_CONTAINER), removed at
// the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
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
    bench::sealObject(server.objects() / "object", ChunkCipher(Vault(master).fileKey(contentId), contentId, layout), {},
                      1);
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

void BM_MountRead(benchmark::State& state) {
    for (auto _ : state) {
        emptyCache();
        auto cold = readSequentially();
        auto warm = readSequentially();

        emptyCache();
        std::vector<double> latencies;
        double randomRSS = 0;
        double randomFaults = 0;
        {
            Mount mount;
            UniqueFd file(::open((mountPoint / fileName).c_str(), O_RDONLY | O_CLOEXEC));
            if (!file) throw std::runtime_error("cannot open the mounted file");
            std::vector<std::uint64_t> chunks(objectSize / chunkSize);
            std::iota(chunks.begin(), chunks.end(), 0);
            std::mt19937_64 random(7);
            std::shuffle(chunks.begin(), chunks.end(), random);
            char buffer[4096];
            const double faults = mount.pageFaults();
            for (int i = 0; i < randomReads; ++i) {
                auto offset = chunks[i] * chunkSize + (random() % (chunkSize / 4096)) * 4096;
                latencies.push_back(seconds([&] {
                    if (::pread(file.get(), buffer, sizeof(buffer), static_cast<off_t>(offset)) != sizeof(buffer))
                        throw std::runtime_error("short random read");
                }));
            }
            randomFaults = (mount.pageFaults() - faults) / randomReads;
            randomRSS = mount.peakRSSMiB();
        }
        std::vector<double> chunkGETs;
        {
            const ChunkLayout layout(objectSize, chunkSize);
            CURL* curl = curl_easy_init();
            std::uint64_t received = 0;
            curl_easy_setopt(curl, CURLOPT_URL, server.url("object").c_str());
            curl_easy_setopt(
                curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void* total) {
                    *static_cast<std::uint64_t*>(total) += size * count;
                    return size * count;
                });
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
            for (int i = 0; i < randomReads; ++i) {
                const auto range = layout.ciphertextRange(i);
                const std::string wanted = std::to_string(range.lower) + "-" + std::to_string(range.upper - 1);
                curl_easy_setopt(curl, CURLOPT_RANGE, wanted.c_str());
                received = 0;
                chunkGETs.push_back(seconds([&] {
                    if (curl_easy_perform(curl) != CURLE_OK || received != range.count())
                        throw std::runtime_error("ranged GET failed");
                }));
            }
            curl_easy_cleanup(curl);
        }
        std::sort(chunkGETs.begin(), chunkGETs.end());

        std::sort(latencies.begin(), latencies.end());
        state.SetIterationTime(1);
        state.counters["cold_ratio"] = cold.ratio;
        state.counters["warm_ratio"] = warm.ratio;
        state.counters["cold_MBps"] = cold.megabytesPerSecond;
        state.counters["warm_MBps"] = warm.megabytesPerSecond;
        state.counters["cold_fs_cpu_s_per_GB"] = cold.cpuPerGB;
        state.counters["warm_fs_cpu_s_per_GB"] = warm.cpuPerGB;
        state.counters["cold_fs_faults_per_GB"] = cold.faultsPerGB;
        state.counters["warm_fs_faults_per_GB"] = warm.faultsPerGB;
        state.counters["rand4k_fs_faults_per_read"] = randomFaults;
        state.counters["fs_peak_rss_MiB"] = std::max({cold.peakRSS, warm.peakRSS, randomRSS});
        state.counters["rand4k_p50_ms"] = quantile(latencies, 0.5) * 1e3;
        state.counters["rand4k_p99_ms"] = quantile(latencies, 0.99) * 1e3;
        state.counters["chunk_get_p50_ms"] = quantile(chunkGETs, 0.5) * 1e3;
        state.counters["rand4k_p50_over_chunk_get"] = quantile(latencies, 0.5) / quantile(chunkGETs, 0.5);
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
