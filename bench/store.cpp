// This computer's store, tarnu-store, against what the same machine does
// without it, in the same run:
//
// - BM_RangedGets: ranged 4 MiB GETs at random 4 MiB-aligned offsets of one
//   256 MiB object, from four threads on warm connections (libcurl, one
//   handle per thread), through a presigned link from tarnu-store and as a
//   plain static file from a loopback nginx serving the same bytes (sendfile
//   on, two workers). Rounds alternate between the two; each reports its
//   median. `ratio` is tarnu-store's throughput over nginx's (target at least
//   0.8); `store_cpu_s_per_GB` and `nginx_cpu_s_per_GB` are the servers' own
//   CPU seconds (user and system, from /proc) per GB served. Every answer is
//   compared byte for byte with the object as it arrives, from both servers.
// - BM_Puts: 32 MiB PUTs, signed as the store client sends them to this
//   computer, each object whole on disk before its answer, against plain
//   PUTs of the same bytes to the loopback nginx (WebDAV, two workers), from
//   one stream (`ratio`, the store's throughput over nginx's; target at
//   least 0.8) and from four (`ratio4`), and as many upload parts from one
//   stream (`part_ratio`, over nginx's one stream). The cases alternate
//   within each iteration, each after a syncfs of the disk (outside the
//   clock: nginx does not sync, and what it left to write back would
//   otherwise slow the case after it), and every object is read back from both servers
//   and compared before any figure. `*_cpu_s_per_GB` are each server's own
//   CPU seconds per GB taken. `complete_s_per_GB`: the time a
//   CompleteMultipartUpload of as many parts takes, per GB of the object.
//   Where one PUT's time goes: `put_ms` and `nginx_put_ms` per object from
//   one stream, and `client_hash_ms`, the SHA-256 of one object the client
//   signs before its first byte leaves (nginx's PUTs carry none);
//   `client_cpu_s_per_GB` and `nginx_client_cpu_s_per_GB`, the clients' CPU
//   (this process's) per GB sent from one stream: the store client's, hash
//   included, and plain libcurl's.
//   With TARNU_BENCH_BASELINE_STORE naming another tarnu-store program (a
//   build of an earlier version), that one runs the one- and four-stream
//   cases too, alternated with the rest: `base_put_MBps`, `base_put4_MBps`,
//   `base_ratio`, `base_ratio4` and its CPU, beside the same nginx.
// - BM_ListPage: ListObjectsV2 pages of a 100,000-object bucket against the
//   same pages of a 1,000-object one, served by the same store in the same
//   run: a page of 1,000 keys and the store check's page of one key, each
//   after a random key. `ratio_page` and `ratio_one` are the large bucket's
//   median time over the small one's (target at most 2); a page of the small
//   bucket holds only the keys after its random start (`small_page_keys`), so
//   `ratio_per_key` compares the time a key listed; `store_cpu_ms_per_page`
//   is the store's CPU per large page; `first_list_ms` is the large
//   bucket's first listing, which reads its names once. Its objects live in
//   /dev/shm where there is one (430 MB for the while).
//
// The benchmark makes its own folder, keys (mode 0600) and bucket, starts
// tarnu-store on port 0 and nginx on a free port, and stops both at the end.
// The page cache holds the object for both servers after the first round.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackNginx.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ObjectStore/SigV4.h"
#include "bench/StoreProcess.h"

namespace tarnu::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t objectSize = 256 * MiB;
constexpr std::uint64_t rangeSize = 4 * MiB;
constexpr int threads = 4;
constexpr int getsPerRound = 1024;  // 4 GiB a round
constexpr int rounds = 5;
constexpr std::uint64_t putSize = 32 * MiB;
constexpr int putsPerRound = 8;

const std::string& bucket = bench::storeBucket;
const std::string key = "bench/object";

// CPU seconds (user and system) a process has used so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) {
            stime = std::stoul(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// This process's CPU seconds (user and system) so far: the clients' side.
double ownCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// nginx's master and its workers.
std::vector<pid_t> nginxProcesses(const fs::path& root) {
    std::ifstream pidFile(root / "nginx.pid");
    pid_t master = 0;
    pidFile >> master;
    std::vector<pid_t> found{master};
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == master) found.push_back(std::stoi(name));
    }
    return found;
}

using bench::StoreProcess;

Bytes randomBytes(std::uint64_t size, std::uint64_t seed) {
    Bytes bytes(size);
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void* total) {
    *static_cast<std::uint64_t*>(total) += size * count;
    return size * count;
}

// One ranged GET's answer, compared with the object's bytes at its range as
// it arrives: a server that answers the right length with the wrong bytes
// fails the benchmark. Both servers' answers are checked alike, so the check
// costs both the same.
struct CheckedRange {
    const Bytes* object = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t received = 0;
    bool differs = false;
};

std::size_t compareRange(char* data, std::size_t size, std::size_t count, void* sink) {
    auto& range = *static_cast<CheckedRange*>(sink);
    const std::size_t n = size * count;
    if (range.received + n > rangeSize ||
        std::memcmp(range.object->data() + range.offset + range.received, data, n) != 0)
        range.differs = true;
    range.received += n;
    return n;
}

// `getsPerRound` ranged GETs of `url` from `threads` threads; the seconds
// they took. Every answer must be 206 with the whole range, byte for byte
// the object's.
double rangedGets(const std::string& url, const Bytes& object, std::uint64_t seed) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    const auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            CURL* curl = curl_easy_init();
            std::mt19937_64 random(seed * 31 + static_cast<std::uint64_t>(t));
            CheckedRange answer;
            answer.object = &object;
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, compareRange);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
            for (int i = t; i < getsPerRound; i += threads) {
                const std::uint64_t offset = (random() % (objectSize / rangeSize)) * rangeSize;
                const std::string range = std::to_string(offset) + "-" + std::to_string(offset + rangeSize - 1);
                curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
                answer.offset = offset;
                answer.received = 0;
                answer.differs = false;
                long status = 0;
                if (curl_easy_perform(curl) != CURLE_OK ||
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 206 ||
                    answer.received != rangeSize || answer.differs)
                    failed = true;
            }
            curl_easy_cleanup(curl);
        });
    }
    for (auto& worker : workers) worker.join();
    if (failed) throw std::runtime_error("a ranged GET did not answer 206 with the range's bytes");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_RangedGets(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("tarnu-bench-store-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const Bytes object = randomBytes(objectSize, 7);
    double ratio = 0;
    {
        StoreProcess store(root / "store");
        R2Client client(store.credentials());
        const std::string uploadId = client.createMultipartUpload(key);
        std::vector<CompletedPart> parts;
        constexpr std::uint64_t partSize = 64 * MiB;
        for (std::uint64_t offset = 0; offset < objectSize; offset += partSize) {
            const int number = static_cast<int>(offset / partSize) + 1;
            parts.push_back(
                {number, client.uploadPart(key, uploadId, number, ByteView(object.data() + offset, partSize))});
        }
        client.completeMultipartUpload(key, uploadId, parts);
        LoopbackNginx nginx(root / "nginx");
        fs::create_directories(nginx.objects());
        std::ofstream(nginx.objects() / "object", std::ios::binary)
            .write(reinterpret_cast<const char*>(object.data()), static_cast<std::streamsize>(object.size()));
        nginx.start("object");
        const std::string storeURL = client.presignedGET(key, 3600);
        const std::string nginxURL = nginx.url("object");
        const auto nginxPids = nginxProcesses(root / "nginx");
        auto nginxCPU = [&] {
            double sum = 0;
            for (pid_t pid : nginxPids) sum += cpuSeconds(pid);
            return sum;
        };
        const double bytesPerRound = static_cast<double>(getsPerRound) * static_cast<double>(rangeSize);
        std::vector<double> storeRates, nginxRates;
        double storeCPU = 0, nginxCPUUsed = 0;
        // A wrong answer ends the case with its error, and nginx is stopped
        // on the way out as well (the store stops with its process object).
        std::optional<std::string> failure;
        try {
            rangedGets(storeURL, object, 1);  // warms the page cache and the connections' paths
            rangedGets(nginxURL, object, 1);
            for (auto _ : state) {
                for (int round = 0; round < rounds; ++round) {
                    double before = nginxCPU();
                    nginxRates.push_back(bytesPerRound / rangedGets(nginxURL, object, 10 + round));
                    nginxCPUUsed += nginxCPU() - before;
                    before = cpuSeconds(store.pid());
                    storeRates.push_back(bytesPerRound / rangedGets(storeURL, object, 10 + round));
                    storeCPU += cpuSeconds(store.pid()) - before;
                }
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
        nginx.stop();
        if (failure) {
            state.SkipWithError(failure->c_str());
        } else {
            const double gigabytes = bytesPerRound * static_cast<double>(storeRates.size()) / 1e9;
            ratio = median(storeRates) / median(nginxRates);
            state.counters["store_GBps"] = median(storeRates) / 1e9;
            state.counters["nginx_GBps"] = median(nginxRates) / 1e9;
            state.counters["ratio"] = ratio;
            state.counters["store_cpu_s_per_GB"] = storeCPU / gigabytes;
            state.counters["nginx_cpu_s_per_GB"] = nginxCPUUsed / gigabytes;
        }
    }
    double load[1];
    if (::getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
    fs::remove_all(root);
}

// The body of a libcurl PUT, read from memory.
struct Upload {
    ByteView bytes;
    std::size_t sent = 0;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* context) {
    auto* upload = static_cast<Upload*>(context);
    const std::size_t n = std::min(size * count, upload->bytes.size() - upload->sent);
    std::memcpy(buffer, upload->bytes.data() + upload->sent, n);
    upload->sent += n;
    return n;
}

// A plain PUT of `bytes` to `url` on `curl` (kept for its connection); nginx
// answers 201 or 204.
void plainPUT(CURL* curl, const std::string& url, ByteView bytes) {
    Upload upload{bytes};
    std::uint64_t ignored = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ignored);
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK || curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        (status != 201 && status != 204))
        throw std::runtime_error("nginx did not take a PUT: " + std::to_string(status));
}

Bytes plainGETBytes(const std::string& url) {
    Bytes got;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* into) {
            auto* bytes = static_cast<Bytes*>(into);
            bytes->insert(bytes->end(), data, data + size * count);
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    long status = 0;
    const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    curl_easy_cleanup(curl);
    if (!ok) throw std::runtime_error("nginx did not give back what was put");
    return got;
}

void BM_Puts(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("tarnu-bench-store-" + std::to_string(::getpid()));
    fs::create_directories(root);
    // One object per stream, each its own bytes, so a mix-up shows.
    std::vector<Bytes> objects;
    for (int s = 0; s < threads; ++s) objects.push_back(randomBytes(putSize, 9 + static_cast<std::uint64_t>(s)));
    {
        StoreProcess store(root / "store");
        std::optional<StoreProcess> baseline;
        if (const char* program = std::getenv("TARNU_BENCH_BASELINE_STORE"); program && *program)
            baseline.emplace(root / "baseline", program);
        LoopbackNginx nginx(root / "nginx");
        nginx.acceptPuts();
        fs::create_directories(nginx.objects());
        std::ofstream(nginx.objects() / "probe") << "probe";
        nginx.start("probe");
        const auto nginxPids = nginxProcesses(root / "nginx");
        auto nginxCPU = [&] {
            double sum = 0;
            for (pid_t pid : nginxPids) sum += cpuSeconds(pid);
            return sum;
        };
        auto putKey = [](int stream, int i) { return "bench/put-" + std::to_string(stream) + "-" + std::to_string(i); };
        // Each of `streams` threads puts `putsPerRound` objects of its own bytes.
        auto storePuts = [&](const StoreProcess& server, int streams) {
            std::vector<std::thread> workers;
            for (int s = 0; s < streams; ++s)
                workers.emplace_back([&, s] {
                    R2Client client(server.credentials());
                    for (int i = 0; i < putsPerRound; ++i) client.putObject(putKey(s, i), objects[s]);
                });
            for (auto& worker : workers) worker.join();
        };
        auto nginxPuts = [&](int streams) {
            std::vector<std::thread> workers;
            std::atomic<bool> failed{false};
            for (int s = 0; s < streams; ++s)
                workers.emplace_back([&, s] {
                    CURL* curl = curl_easy_init();
                    try {
                        for (int i = 0; i < putsPerRound; ++i) plainPUT(curl, nginx.url(putKey(s, i)), objects[s]);
                    } catch (const std::exception& error) {
                        std::fprintf(stderr, "%s\n", error.what());
                        failed = true;
                    }
                    curl_easy_cleanup(curl);
                });
            for (auto& worker : workers) worker.join();
            if (failed) throw std::runtime_error("nginx did not take a PUT");
        };
        auto parts = [&] {
            R2Client client(store.credentials());
            const std::string uploadId = client.createMultipartUpload("bench/parts");
            for (int i = 0; i < putsPerRound; ++i) client.uploadPart("bench/parts", uploadId, i + 1, objects[0]);
            client.abortMultipartUpload("bench/parts", uploadId);
        };
        // A completion of as many parts, timed alone; the object must read
        // back as its parts in order.
        auto completion = [&] {
            R2Client client(store.credentials());
            const std::string uploadId = client.createMultipartUpload("bench/completed");
            std::vector<CompletedPart> done;
            for (int i = 0; i < putsPerRound; ++i)
                done.push_back({i + 1, client.uploadPart("bench/completed", uploadId, i + 1, objects[i % threads])});
            const int rootFolder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::syncfs(rootFolder);
            ::close(rootFolder);
            const double took = seconds([&] { client.completeMultipartUpload("bench/completed", uploadId, done); });
            const Bytes got = client.getObject("bench/completed", std::nullopt).data;
            if (got.size() != putSize * putsPerRound) throw std::runtime_error("the completed object is not whole");
            for (int i = 0; i < putsPerRound; ++i)
                if (std::memcmp(got.data() + putSize * i, objects[i % threads].data(), putSize) != 0)
                    throw std::runtime_error("the completed object does not hold its parts");
            return took;
        };
        // What each side kept must be what was put, before any figure.
        auto verify = [&](int streams) {
            R2Client client(store.credentials());
            std::optional<R2Client> baseClient;
            if (baseline) baseClient.emplace(baseline->credentials());
            for (int s = 0; s < streams; ++s)
                for (int i = 0; i < putsPerRound; ++i) {
                    if (client.getObject(putKey(s, i), std::nullopt).data != objects[s])
                        throw std::runtime_error("tarnu-store did not give back what was put");
                    if (baseClient && baseClient->getObject(putKey(s, i), std::nullopt).data != objects[s])
                        throw std::runtime_error("the baseline tarnu-store did not give back what was put");
                    if (plainGETBytes(nginx.url(putKey(s, i))) != objects[s])
                        throw std::runtime_error("nginx did not give back what was put");
                }
        };
        const double bytes = static_cast<double>(putSize) * putsPerRound;
        std::vector<double> putRates, nginxRates, put4Rates, nginx4Rates, partRates, completions, hashes;
        std::vector<double> basePutRates, basePut4Rates;
        double clientCPU = 0, nginxClientCPU = 0;
        double putCPU = 0, put4CPU = 0, partCPU = 0, nginxCPUUsed = 0, nginx4CPUUsed = 0, basePutCPU = 0,
               basePut4CPU = 0;
        auto timed = [&](std::vector<double>& rates, double& cpu, auto cpuNow, double moved, auto&& work) {
            const double before = cpuNow();
            rates.push_back(moved / seconds(work));
            cpu += cpuNow() - before;
        };
        auto storeCPUNow = [&] { return cpuSeconds(store.pid()); };
        auto baseCPUNow = [&] { return cpuSeconds(baseline->pid()); };
        // nginx leaves what it took to the kernel's writeback, which would
        // otherwise land in the next case's time: every case starts with
        // nothing of the folder's disk left to write, outside the clock.
        const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        auto settled = [&](auto&& work) {
            ::syncfs(rootFd);
            work();
        };
        for (auto _ : state) {
            hashes.push_back(seconds([&] { benchmark::DoNotOptimize(SigV4::sha256Hex(objects[0])); }));
            settled([&] {
                const double own = ownCPUSeconds();
                timed(putRates, putCPU, storeCPUNow, bytes, [&] { storePuts(store, 1); });
                clientCPU += ownCPUSeconds() - own;
            });
            settled([&] {
                const double own = ownCPUSeconds();
                timed(nginxRates, nginxCPUUsed, nginxCPU, bytes, [&] { nginxPuts(1); });
                nginxClientCPU += ownCPUSeconds() - own;
            });
            if (baseline)
                settled([&] { timed(basePutRates, basePutCPU, baseCPUNow, bytes, [&] { storePuts(*baseline, 1); }); });
            settled(
                [&] { timed(put4Rates, put4CPU, storeCPUNow, bytes * threads, [&] { storePuts(store, threads); }); });
            settled([&] { timed(nginx4Rates, nginx4CPUUsed, nginxCPU, bytes * threads, [&] { nginxPuts(threads); }); });
            if (baseline)
                settled([&] {
                    timed(basePut4Rates, basePut4CPU, baseCPUNow, bytes * threads,
                          [&] { storePuts(*baseline, threads); });
                });
            settled([&] { timed(partRates, partCPU, storeCPUNow, bytes, parts); });
            verify(threads);
            completions.push_back(completion());
        }
        ::close(rootFd);
        nginx.stop();
        const double gigabytes = bytes * static_cast<double>(putRates.size()) / 1e9;
        state.counters["put_MBps"] = median(putRates) / 1e6;
        state.counters["nginx_put_MBps"] = median(nginxRates) / 1e6;
        state.counters["ratio"] = median(putRates) / median(nginxRates);
        state.counters["put4_MBps"] = median(put4Rates) / 1e6;
        state.counters["nginx_put4_MBps"] = median(nginx4Rates) / 1e6;
        state.counters["ratio4"] = median(put4Rates) / median(nginx4Rates);
        state.counters["part_MBps"] = median(partRates) / 1e6;
        state.counters["part_ratio"] = median(partRates) / median(nginxRates);
        state.counters["complete_s_per_GB"] = median(completions) / (bytes / 1e9);
        state.counters["store_cpu_s_per_GB"] = putCPU / gigabytes;
        state.counters["store4_cpu_s_per_GB"] = put4CPU / (gigabytes * threads);
        state.counters["store_part_cpu_s_per_GB"] = partCPU / gigabytes;
        state.counters["nginx_cpu_s_per_GB"] = nginxCPUUsed / gigabytes;
        state.counters["nginx4_cpu_s_per_GB"] = nginx4CPUUsed / (gigabytes * threads);
        state.counters["put_ms"] = 1e3 * static_cast<double>(putSize) / median(putRates);
        state.counters["nginx_put_ms"] = 1e3 * static_cast<double>(putSize) / median(nginxRates);
        state.counters["client_hash_ms"] = 1e3 * median(hashes);
        state.counters["client_cpu_s_per_GB"] = clientCPU / gigabytes;
        state.counters["nginx_client_cpu_s_per_GB"] = nginxClientCPU / gigabytes;
        if (baseline) {
            state.counters["base_put_MBps"] = median(basePutRates) / 1e6;
            state.counters["base_put4_MBps"] = median(basePut4Rates) / 1e6;
            state.counters["base_ratio"] = median(basePutRates) / median(nginxRates);
            state.counters["base_ratio4"] = median(basePut4Rates) / median(nginx4Rates);
            state.counters["base_cpu_s_per_GB"] = basePutCPU / gigabytes;
            state.counters["base4_cpu_s_per_GB"] = basePut4CPU / (gigabytes * threads);
        }
    }
    double load[1];
    if (::getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
    fs::remove_all(root);
}

// Signed ListObjectsV2 of `bucket` after `startAfter`; the seconds it took.
// The time a listing page took; `keys`, when given, gets how many keys it held.
double listPage(const StoreProcess& store, const std::string& bucket, const std::string& startAfter, int maxKeys,
                int* keys = nullptr) {
    HTTPRequest request;
    request.url = store.credentials().endpoint() + "/" + bucket + "?list-type=2&max-keys=" + std::to_string(maxKeys) +
                  "&start-after=" + SigV4::uriEncode(startAfter, false);
    store.signer().sign(request, SigV4::emptyPayloadSHA256());
    const auto started = std::chrono::steady_clock::now();
    HTTPResponse response = HTTPSession::shared().send(std::move(request));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (response.status != 200) throw std::runtime_error("a listing did not answer 200");
    const std::string body(response.body.begin(), response.body.end());
    if (maxKeys > 1 && body.find("<KeyCount>" + std::to_string(maxKeys) + "</KeyCount>") == std::string::npos &&
        body.find("<IsTruncated>false</IsTruncated>") == std::string::npos)
        throw std::runtime_error("a listing page came back short");
    if (keys) {
        const auto at = body.find("<KeyCount>");
        *keys = at == std::string::npos ? 0 : std::atoi(body.c_str() + at + 10);
    }
    return took;
}

std::string listKey(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "files/%07d", i);
    return name;
}

void BM_ListPage(benchmark::State& state) {
    // In memory where the machine has it: a listing reads names and headers
    // from the page cache either way, and filling 100,000 objects then costs
    // no disk syncs.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path root = base / ("tarnu-bench-list-" + std::to_string(::getpid()));
    fs::create_directories(root);
    constexpr int smallCount = 1000, largeCount = 100000, pages = 40;
    {
        StoreProcess store(root / "store");
        R2Credentials small = store.credentials(), large = store.credentials();
        small.bucket = "list-small";
        large.bucket = "list-large";
        for (const std::string& bucket : {small.bucket, large.bucket}) {
            HTTPRequest request;
            request.method = "PUT";
            request.url = store.credentials().endpoint() + "/" + bucket;
            store.signer().sign(request, SigV4::emptyPayloadSHA256());
            if (HTTPSession::shared().send(std::move(request)).status != 200)
                throw std::runtime_error("tarnu-store did not make a bucket");
        }
        // Filled from eight writers, in no order.
        auto fill = [](const R2Credentials& credentials, int count) {
            R2Client client(credentials);
            std::vector<std::thread> writers;
            for (int w = 0; w < 8; ++w)
                writers.emplace_back([&, w] {
                    for (int i = w; i < count; i += 8)
                        client.putObject(listKey(static_cast<int>((static_cast<std::uint64_t>(i) * 7919) % count)),
                                         toBytes("listed object"));
                });
            for (auto& writer : writers) writer.join();
        };
        fill(small, smallCount);
        fill(large, largeCount);
        // Nothing has listed the buckets yet: the first listing reads the names.
        const auto firstStarted = std::chrono::steady_clock::now();
        listPage(store, large.bucket, "", 1);
        const double firstList = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstStarted).count();
        listPage(store, small.bucket, "", 1);

        std::mt19937_64 random(5);
        std::vector<double> smallPages, largePages, smallOnes, largeOnes, smallKeys;
        double largeCPU = 0;
        for (auto _ : state) {
            for (int page = 0; page < pages; ++page) {
                int keys = 0;
                smallPages.push_back(
                    listPage(store, small.bucket, listKey(static_cast<int>(random() % smallCount)), 1000, &keys));
                smallKeys.push_back(keys);
                const double before = cpuSeconds(store.pid());
                largePages.push_back(
                    listPage(store, large.bucket, listKey(static_cast<int>(random() % largeCount)), 1000));
                largeCPU += cpuSeconds(store.pid()) - before;
                smallOnes.push_back(listPage(store, small.bucket, listKey(static_cast<int>(random() % smallCount)), 1));
                largeOnes.push_back(listPage(store, large.bucket, listKey(static_cast<int>(random() % largeCount)), 1));
            }
        }
        state.counters["small_page_ms"] = median(smallPages) * 1e3;
        state.counters["large_page_ms"] = median(largePages) * 1e3;
        state.counters["ratio_page"] = median(largePages) / median(smallPages);
        // A page of the small bucket starts at a random key of its 1,000, so
        // it holds half as many keys as the large bucket's full pages: the
        // cost of a key listed, beside the cost of a page.
        state.counters["small_page_keys"] = median(smallKeys);
        state.counters["ratio_per_key"] = (median(largePages) / 1000) / (median(smallPages) / median(smallKeys));
        state.counters["small_one_ms"] = median(smallOnes) * 1e3;
        state.counters["large_one_ms"] = median(largeOnes) * 1e3;
        state.counters["ratio_one"] = median(largeOnes) / median(smallOnes);
        state.counters["store_cpu_ms_per_page"] = largeCPU * 1e3 / static_cast<double>(largePages.size());
        state.counters["first_list_ms"] = firstList * 1e3;
    }
    double load[1];
    if (::getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
    fs::remove_all(root);
}

BENCHMARK(BM_RangedGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Puts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ListPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tarnu::bench

BENCHMARK_MAIN();
