// The object reader over HTTP: a sequential read of a 1 GiB encrypted object
// served by a loopback nginx (objects as static files, ranges on), reported as
// a ratio to a plain libcurl GET of the same bytes in the same run, with CPU
// seconds per GB and the process's peak RSS; and the time to the first byte
// after a random seek, with a cold cache and with the chunk cached.
//
// The benchmark writes its own nginx.conf into a temporary folder, starts
// nginx there on a free loopback port (-p, -c) and stops it at the end.
// Reads are 1 MiB, the largest a FUSE read hands over, issued by four
// threads in file order the way the kernel keeps several reads in flight.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCore/Reader/ObjectReader.h"
#include "TarnuCrypto/UUID.h"

namespace fs = std::filesystem;
using namespace tarnu;

namespace {

constexpr std::uint64_t objectSize = 1ull << 30;
constexpr std::uint64_t readSize = 1 << 20;
constexpr int readerThreads = 4;

const fs::path root = fs::temp_directory_path() / ("tarnu-bench-read-" + UUID::random().lowercased());
int port = 0;
std::optional<ChunkCipher> cipher;

double seconds(auto&& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto toSeconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

double peakRSSMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string objectURL() { return "http://127.0.0.1:" + std::to_string(port) + "/object"; }

// The object sealed chunk by chunk straight to the served file, so the
// plaintext is never held whole.
void writeObject() {
    ChunkLayout layout(objectSize, ChunkLayout::defaultChunkSize);
    cipher.emplace(SymmetricKey::generate(), UUID::random(), layout);
    fs::create_directories(root / "objects");
    std::ofstream out(root / "objects" / "object", std::ios::binary);
    std::mt19937_64 random(1);
    Bytes plain;
    for (std::uint64_t i = 0; i < layout.chunkCount(); ++i) {
        plain.resize(layout.plaintextLength(i));
        for (std::size_t j = 0; j + 8 <= plain.size(); j += 8) {
            std::uint64_t word = random();
            std::memcpy(plain.data() + j, &word, 8);
        }
        Bytes sealed = cipher->seal(plain, i);
        out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    }
}

void nginx(const std::string& arguments) {
    std::string command = "nginx -e " + (root / "error.log").string() + " -p " + root.string() + " -c " +
                          (root / "nginx.conf").string() + " " + arguments;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("nginx failed: " + command);
}

void startNginx() {
    port = freePort();
    std::ofstream conf(root / "nginx.conf");
    conf << "worker_processes 2;\n"
         << "pid " << (root / "nginx.pid").string() << ";\n"
         << "error_log " << (root / "error.log").string() << ";\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
         << "  client_body_temp_path " << (root / "tmp").string() << ";\n"
         << "  proxy_temp_path " << (root / "tmp").string() << ";\n"
         << "  fastcgi_temp_path " << (root / "tmp").string() << ";\n"
         << "  uwsgi_temp_path " << (root / "tmp").string() << ";\n"
         << "  scgi_temp_path " << (root / "tmp").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << (root / "objects").string()
         << ";\n  }\n}\n";
    conf.close();
    fs::create_directories(root / "tmp");
    nginx("");
    // Ready once it answers.
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            HTTPRequest request;
            request.method = "HEAD";
            request.url = objectURL();
            if (HTTPSession::shared().send(request).status == 200) return;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("nginx did not come up");
}

// Ranged GETs through the process's HTTP engine.
class RangeFetcher : public ChunkFetcher {
  public:
    Bytes fetch(ByteRange range, std::stop_token stop) override {
        HTTPRequest request;
        request.url = objectURL();
        request.headers.emplace_back("Range",
                                     "bytes=" + std::to_string(range.lower) + "-" + std::to_string(range.upper - 1));
        HTTPResponse response = session_.send(std::move(request), stop);
        if (response.status != 206 || response.body.size() != range.count())
            throw std::runtime_error("bad range answer " + std::to_string(response.status));
        return std::move(response.body);
    }

  private:
    HTTPSession session_;
};

struct Setup {
    std::shared_ptr<RangeFetcher> fetcher = std::make_shared<RangeFetcher>();
    std::shared_ptr<LineSpeed> lineSpeed =
        std::make_shared<LineSpeed>(67108864, 8388608, [] { return ContinuousClock::now(); });

    std::shared_ptr<ObjectReader> reader(const std::shared_ptr<ChunkCache>& cache) const {
        ChunkLayout layout(objectSize, ChunkLayout::defaultChunkSize);
        auto config = ReaderConfig::fromBytes(layout.chunkSize(), 16 << 20, 32 << 20, 4 << 20, 4 << 20, 8 << 20);
        return ObjectReader::make(ObjectDescriptor(ObjectID("bench-object"), "object.bin", layout, cipher), fetcher,
                                  cache, nullptr, config, lineSpeed, std::make_shared<ReadActivity>(),
                                  [] { return ContinuousClock::now(); });
    }
    std::shared_ptr<DiskChunkCache> freshCache(const std::string& name) const {
        // Bounded: the cache keeps at most 256 MiB of this run.
        return std::make_shared<DiskChunkCache>(root / name, CacheLimits{256ull << 20, 64ull << 20});
    }
};

std::size_t discard(char*, std::size_t size, std::size_t count, void* received) {
    *static_cast<std::uint64_t*>(received) += size * count;
    return size * count;
}

void BM_SequentialRead(benchmark::State& state) {
    Setup setup;
    const std::uint64_t storedSize = ChunkLayout(objectSize, ChunkLayout::defaultChunkSize).ciphertextSize();
    for (auto _ : state) {
        std::uint64_t received = 0;
        double curlCPU = cpuSeconds();
        double curlSeconds = seconds([&] {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, objectURL().c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
            if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("plain GET failed");
            curl_easy_cleanup(curl);
        });
        curlCPU = cpuSeconds() - curlCPU;
        if (received != storedSize) throw std::runtime_error("plain GET was short");

        auto cache = setup.freshCache("sequential");
        auto reader = setup.reader(cache);
        std::atomic<std::uint64_t> next{0};
        std::atomic<std::uint64_t> delivered{0};
        double readerCPU = cpuSeconds();
        double readerSeconds = seconds([&] {
            std::vector<std::jthread> threads;
            for (int t = 0; t < readerThreads; ++t) {
                threads.emplace_back([&] {
                    for (;;) {
                        std::uint64_t offset = next.fetch_add(readSize);
                        if (offset >= objectSize) return;
                        Bytes bytes = reader->read(offset, readSize);
                        benchmark::DoNotOptimize(bytes.data());
                        delivered += bytes.size();
                    }
                });
            }
        });
        readerCPU = cpuSeconds() - readerCPU;
        if (delivered != objectSize) throw std::runtime_error("reader was short");

        state.SetIterationTime(readerSeconds);
        state.counters["ratio"] = curlSeconds / readerSeconds;
        state.counters["reader_MBps"] = static_cast<double>(objectSize) / readerSeconds / 1e6;
        state.counters["curl_MBps"] = static_cast<double>(storedSize) / curlSeconds / 1e6;
        state.counters["cpu_s_per_GB"] = readerCPU / (static_cast<double>(objectSize) / 1e9);
        state.counters["curl_cpu_s_per_GB"] = curlCPU / (static_cast<double>(storedSize) / 1e9);
        state.counters["peak_rss_MiB"] = peakRSSMiB();
        state.counters["fetches"] = static_cast<double>(reader->stats().fetches);
    }
}
BENCHMARK(BM_SequentialRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FirstByteAfterSeek(benchmark::State& state) {
    Setup setup;
    std::mt19937_64 random(9);
    for (auto _ : state) {
        auto cache = setup.freshCache("seek");
        std::vector<double> cold, cached;
        for (int i = 0; i < 20; ++i) {
            std::uint64_t offset = random() % objectSize;
            // A new reader per seek, as when a player opens the file again.
            cold.push_back(seconds([&] { setup.reader(cache)->read(offset, 4096); }));
            cached.push_back(seconds([&] { setup.reader(cache)->read(offset, 4096); }));
        }
        std::sort(cold.begin(), cold.end());
        std::sort(cached.begin(), cached.end());
        state.SetIterationTime(cold[cold.size() / 2]);
        state.counters["cold_median_ms"] = cold[cold.size() / 2] * 1e3;
        state.counters["cached_median_ms"] = cached[cached.size() / 2] * 1e3;
        state.counters["cold_max_ms"] = cold.back() * 1e3;
        state.counters["cached_max_ms"] = cached.back() * 1e3;
    }
}
BENCHMARK(BM_FirstByteAfterSeek)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    int status = 0;
    try {
        writeObject();
        startNginx();
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "read benchmark: %s\n", error.what());
        status = 1;
    }
    if (port != 0) {
        try {
            nginx("-s stop");
        } catch (const std::exception&) {
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
