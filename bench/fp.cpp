// The file-provider stand-in read through a real mount: tarnu-fp shows one
// 64 MiB file served by a loopback nginx. Each round mounts anew (nothing
// kept), reads the file once front to back with 1 MiB reads, and unmounts;
// just before it, a plain libcurl GET of the same bytes from the same server
// is the baseline. Reported: the ratio of the GET's time to the mount's
// (above 1 is faster than the GET; a read through the mount makes one ranged
// GET per 4 MiB window, one after another, so below 1 is expected), both
// rates, and the CPU seconds tarnu-fp spent per GB read. Needs root, /dev/fuse,
// fusermount3 and nginx; everything lives in a temporary folder (its own
// container and runtime folder), removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCore/Platform/UniqueFd.h"
#include "bench/LoopbackNginx.h"

#ifndef TARNU_FP_PROGRAM
#define TARNU_FP_PROGRAM ""
#endif

namespace fs = std::filesystem;
using namespace tarnu;
using bench::seconds;

namespace {

constexpr std::size_t fileSize = 64u << 20;
constexpr int rounds = 5;

fs::path root;
fs::path point;
std::optional<bench::LoopbackNginx> server;

// CPU seconds the tarnu-fp serving `point` has used so far (user + system).
double providerCPU() {
    for (auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(cmdline)), {});
        if (line.find("tarnu-fp") == std::string::npos || line.find(point.string()) == std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::vector<std::string> values((std::istream_iterator<std::string>(fields)), {});
        if (values.size() < 13) return 0;
        return (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return 0;
}

void mount() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(TARNU_FP_PROGRAM, TARNU_FP_PROGRAM, point.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("tarnu-fp did not mount");
}

void unmount() {
    std::system(("fusermount3 -u '" + point.string() + "' 2>/dev/null").c_str());
    for (int i = 0; i < 200 && providerCPU() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void BM_ProviderRead(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> ratios, mountRates, getRates, cpu;
        for (int round = 0; round < rounds; ++round) {
            const double get = seconds([] {
                if (bench::plainGET(server->url("clip.mov")) != fileSize) throw std::runtime_error("short GET");
            });
            mount();
            std::size_t total = 0;
            double before = 0;
            const double through = seconds([&] {
                UniqueFd fd(::open((point / "clip.mov").c_str(), O_RDONLY));
                before = providerCPU();
                std::vector<char> buffer(1 << 20);
                for (ssize_t got; (got = ::read(fd.get(), buffer.data(), buffer.size())) > 0;)
                    total += static_cast<std::size_t>(got);
            });
            const double used = providerCPU() - before;
            unmount();
            if (total != fileSize) throw std::runtime_error("short read through the mount");
            ratios.push_back(get / through);
            mountRates.push_back(fileSize / through / 1e6);
            getRates.push_back(fileSize / get / 1e6);
            cpu.push_back(used / (fileSize / 1e9));
        }
        auto median = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        state.SetIterationTime(1);
        state.counters["ratio_get_over_mount"] = median(ratios);
        state.counters["mount_MBps"] = median(mountRates);
        state.counters["get_MBps"] = median(getRates);
        state.counters["fp_cpu_s_per_GB"] = median(cpu);
    }
}
BENCHMARK(BM_ProviderRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!*TARNU_FP_PROGRAM || ::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "fp benchmark: needs root, /dev/fuse and a built tarnu-fp\n");
        return 1;
    }
    std::string pattern = (fs::temp_directory_path() / "tarnu-fp-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    root = pattern;
    // nginx started by root serves with workers of an unprivileged user.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    point = root / "Tarnu";
    int status = 0;
    try {
        fs::create_directories(root / "container");
        fs::create_directories(root / "runtime");
        fs::create_directories(point);
        ::setenv("TARNU_CONTAINER", (root / "container").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        server.emplace(root / "nginx");
        fs::create_directories(server->objects());
        {
            std::ofstream out(server->objects() / "clip.mov", std::ios::binary);
            std::mt19937_64 random(3);
            std::vector<std::uint64_t> block(1 << 17);
            for (std::size_t written = 0; written < fileSize; written += block.size() * 8) {
                for (auto& word : block) word = random();
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
            }
        }
        server->start("clip.mov");
        std::ofstream(root / "container" / "fp-config.json")
            << R"({"filename":"clip.mov","size":)" << fileSize << R"(,"url":")" << server->url("clip.mov") << "\"}";
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fp benchmark: %s\n", error.what());
        status = 1;
    }
    std::system(("fusermount3 -uz '" + point.string() + "' 2>/dev/null").c_str());
    if (server) server->stop();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
