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
// The original's download (OriginalDownload, with a built tarnu-store): a
// clip of TARNU_BENCH_PROXY_DOWNLOAD_MIB MiB (default 512) of random bytes
// stored in 4 MiB chunks on a tarnu-store started in the run, written into a
// local file by ProxySource::download (ranged GETs of about 8 MiB through a
// presigned link, every chunk authenticated and decrypted), against plain
// ranged GETs of the same byte ranges of the same link in the same order on
// one kept-alive libcurl connection, bodies counted and thrown away (no
// decryption, no file). Counters: ratio (download wall time / the GETs',
// both medians of the iterations), cpu_ms_per_MB of each (this process's
// user + system CPU per 10^6 plaintext bytes; the store's CPU is not
// counted), download_MBps.
//
//   bench_proxy --benchmark_counters_tabular=true; uptime
//   bench_proxy --benchmark_filter=OriginalDownload --benchmark_counters_tabular=true; uptime

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Tarnu/Proxies/ProxySource.h"
#include "Tarnu/Proxies/Transcoder.h"
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/ObjectStore/R2Client.h"

#ifdef TARNU_STORE_PROGRAM
#include "StoreProcess.h"
#endif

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

#ifdef TARNU_STORE_PROGRAM
constexpr std::uint64_t MiB = 1'048'576;
constexpr std::int64_t chunkSize = 4 * 1'048'576;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The ciphertext ranges the download asks for, window by window, as it
// computes them: whole chunks covering each 8 MiB of plaintext.
std::vector<std::pair<std::uint64_t, std::uint64_t>> windows(std::uint64_t size) {
    const ChunkLayout layout(size, chunkSize);
    const auto chunk = static_cast<std::uint64_t>(chunkSize);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::uint64_t offset = 0; offset < size;) {
        const std::uint64_t end = size - offset > ProxySource::windowBytes ? offset + ProxySource::windowBytes : size;
        const std::uint64_t first = offset / chunk, last = (end - 1) / chunk;
        ranges.emplace_back(layout.ciphertextRange(first).lower, layout.ciphertextRange(last).upper);
        offset = (last + 1) * chunk;
    }
    return ranges;
}

// The bytes [lower, upper) of `url` with one plain ranged GET, counted and
// thrown away; false when the answer is short or not a 206.
bool plainRangedGET(CURL* curl, const std::string& url, std::uint64_t lower, std::uint64_t upper) {
    std::uint64_t received = 0;
    const std::string wanted = std::to_string(lower) + "-" + std::to_string(upper - 1);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void* total) {
            *static_cast<std::uint64_t*>(total) += size * count;
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_RANGE, wanted.c_str());
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) return false;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return (status == 206 || (status == 200 && lower == 0)) && received == upper - lower;
}

void OriginalDownload(benchmark::State& state) {
    const char* mib = std::getenv("TARNU_BENCH_PROXY_DOWNLOAD_MIB");
    const std::uint64_t size = (mib && *mib ? std::max(1ULL, std::strtoull(mib, nullptr, 10)) : 512) * MiB;
    const fs::path root = fs::temp_directory_path() / ("tarnu-bench-proxy-download-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::optional<bench::StoreProcess> process;
    process.emplace(root / "store");
    auto store = std::make_shared<R2Client>(process->credentials());
    const Vault vault{SymmetricKey::generate()};
    const UUID content = UUID::random();
    const std::string key = "v/" + content.lowercased();
    {
        const fs::path plain = root / "plain";
        std::ofstream out(plain, std::ios::binary);
        std::mt19937_64 random(5);
        std::vector<std::uint64_t> block(MiB / 8);
        for (std::uint64_t done = 0; done < size; done += MiB) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(MiB));
        }
        out.close();
        EncryptedUploader(plain, vault.cipher(content, size, chunkSize), store, key, root / "state.json", 2, 3)
            .upload();
        fs::remove(plain);
    }
    const fs::path destination = root / "original";
    const auto ranges = windows(size);
    CURL* curl = curl_easy_init();
    std::vector<double> ours, theirs;
    double ourCPU = 0, theirCPU = 0;
    for (auto _ : state) {
        std::ofstream(destination).close();
        ProxySource::Download download;
        download.key = key;
        download.fileId = content;
        download.plaintextSize = size;
        download.chunkSize = chunkSize;
        download.vaults = {vault};
        download.store = store;
        download.destination = destination;
        double cpu = cpuSeconds(RUSAGE_SELF);
        auto began = std::chrono::steady_clock::now();
        ProxySource::download(download, {}, {});
        ours.push_back(wallSeconds(began));
        ourCPU += cpuSeconds(RUSAGE_SELF) - cpu;

        state.PauseTiming();
        const std::string link = store->downloadURL(key, ProxySource::linkLifetime);
        cpu = cpuSeconds(RUSAGE_SELF);
        began = std::chrono::steady_clock::now();
        for (const auto& [lower, upper] : ranges)
            if (!plainRangedGET(curl, link, lower, upper)) {
                state.SkipWithError("a plain ranged GET failed");
                break;
            }
        theirs.push_back(wallSeconds(began));
        theirCPU += cpuSeconds(RUSAGE_SELF) - cpu;
        fs::remove(destination);
        state.ResumeTiming();
    }
    curl_easy_cleanup(curl);
    const double megabytes = static_cast<double>(size) / 1e6 * static_cast<double>(ours.size());
    state.counters["ratio"] = median(ours) / median(theirs);
    state.counters["cpu_ms_per_MB"] = ourCPU * 1000 / megabytes;
    state.counters["get_cpu_ms_per_MB"] = theirCPU * 1000 / megabytes;
    state.counters["download_MBps"] = static_cast<double>(size) / 1e6 / median(ours);
    state.counters["get_MBps"] = static_cast<double>(size) / 1e6 / median(theirs);
    state.counters["MiB"] = static_cast<double>(size / MiB);
    process.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

BENCHMARK(OriginalDownload)->Unit(benchmark::kSecond)->Iterations(5)->UseRealTime();
#endif

}  // namespace
}  // namespace tarnu

BENCHMARK_MAIN();
