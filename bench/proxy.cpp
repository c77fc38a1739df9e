// Making one editing proxy: a 4K camera clip made by the ffmpeg program in
// the run (3840 x 2160, 10 s, 100 Mb/s H.264 with audio) turned into its
// 1080p proxy by ProxyMaker, against the baseline measured in the same run,
// the ffmpeg program doing the same work:
//
//   ffmpeg -i clip -vf scale=1920:1080 -c:v libx264 -b:v 8M -g <fps/2> -c:a copy
//
// Counters: ratio (ProxyMaker's wall time / the baseline's, target at most
// 1.15), cpu_ms_per_frame of each (ProxyMaker's own CPU; the baseline's from
// its child's usage).
//
//   bench_proxy --benchmark_counters_tabular=true; uptime

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Tarnu/Proxies/Transcoder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

constexpr int framesPerSecond = 24;
constexpr int seconds = 10;

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto value = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return value(usage.ru_utime) + value(usage.ru_stime);
}

double wallSeconds(const std::chrono::steady_clock::time_point& since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void ProxyOf4KClip(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("tarnu-bench-proxy-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const fs::path clip = root / "clip.mov";
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=3840x2160:rate=" + std::to_string(framesPerSecond) +
        ":duration=" + std::to_string(seconds) + " -f lavfi -i sine=duration=" + std::to_string(seconds) +
        " -c:v libx264 -preset ultrafast -b:v 100M -minrate 100M -maxrate 100M -bufsize 8M"
        " -x264-params nal-hrd=cbr -c:a aac " +
        clip.string();
    if (std::system(make.c_str()) != 0) {
        state.SkipWithError("the ffmpeg program could not make the clip");
        return;
    }
    const double frames = framesPerSecond * seconds;
    double ours = 0, ourCPU = 0, theirs = 0, theirCPU = 0;
    for (auto _ : state) {
        const int fd = ::open(clip.c_str(), O_RDONLY | O_CLOEXEC);
        const double cpu = cpuSeconds(RUSAGE_SELF);
        const auto began = std::chrono::steady_clock::now();
        const auto bytes = ProxyMaker::make(fd, root / "proxy.mov", {});
        ours = wallSeconds(began);
        ourCPU = cpuSeconds(RUSAGE_SELF) - cpu;
        ::close(fd);
        benchmark::DoNotOptimize(bytes);

        state.PauseTiming();
        const double childCPU = cpuSeconds(RUSAGE_CHILDREN);
        const auto baseline = std::chrono::steady_clock::now();
        std::system(("ffmpeg -v error -y -i " + clip.string() + " -vf scale=1920:1080 -c:v libx264 -b:v 8M -g " +
                     std::to_string(framesPerSecond / 2) + " -c:a copy " + (root / "baseline.mov").string())
                        .c_str());
        theirs = wallSeconds(baseline);
        theirCPU = cpuSeconds(RUSAGE_CHILDREN) - childCPU;
        state.ResumeTiming();
    }
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["cpu_ms_per_frame"] = ourCPU * 1000 / frames;
    state.counters["baseline_cpu_ms_per_frame"] = theirCPU * 1000 / frames;
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

BENCHMARK(ProxyOf4KClip)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tarnu

BENCHMARK_MAIN();
