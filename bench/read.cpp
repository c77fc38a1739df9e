// The object reader over HTTP: a sequential read of a 1 GiB encrypted object
// (or as many GiB as TARNU_BENCH_READ_GIB says), sealed in the product's
// 1 MiB chunks (TARNU_BENCH_CHUNK_MIB=4 for the 4 MiB case, which every
// object here then uses), served by a loopback nginx (objects as static
// files, ranges on) and, in BM_SequentialReadStore, by the built tarnu-store
// on links presigned for each fetch, reported as a ratio to a plain
// libcurl GET of the same bytes in the same run (`ratio`, target at least
// 0.9), with CPU seconds per GB against a budget measured in the same run
// (twice the plain GET's, plus opening every chunk once on one thread:
// `cpu_over_budget`, target at most 1), minor page faults per GB (fresh
// memory the reader touched) and the process's peak RSS; the same read over
// https (BM_SequentialReadTLS: nginx with a self-signed certificate made by
// `openssl req` at start, which the reader's engine trusts explicitly and
// the plain GET is given; `ratio` against a plain https GET, target at least
// 0.8); and the time to the
// first byte after a random seek into a chunk the cache lacks, and again with
// that chunk cached, against what one chunk costs at the least in the same
// run (a ranged GET of that chunk on a warm connection, and opening it).
//
// Every chunk cache the benchmark makes is closed before its folder is
// removed, so fetches still running then write nothing; the benchmark says
// so on stderr when anything is left behind.
//
// The benchmark writes its own nginx.conf into a temporary folder, starts
// nginx there on a free loopback port (-p, -c) and stops it at the end.
// Reads are 1 MiB, the largest a FUSE read hands over, issued by four
// threads in file order the way the kernel keeps several reads in flight,
// and taken as the mount takes them for its replies (`readShared`).
//
// The playback trace plays a 384 MiB .mp4 object (a movie box at its head
// describes the whole file as one video track with a keyframe every two
// seconds, so the reader treats it as media and builds its keyframe index)
// at a set bitrate, in 512 KiB reads, through a line of 200 Mbit/s and 20 ms
// per request that the bench's fetcher imposes, so that what the reader
// fetches ahead decides whether playback runs dry. The trace: open and play
// from the start, seek to the middle and play, scrub around the middle
// (keyframe reads at jumping offsets), and, on a fresh open with a cold cache,
// two players at different offsets of the one file. It reports the read
// amplification (bytes the reader fetched per byte the players read), stalls
// and stall seconds of a player with a two-second buffer, and the startup,
// seek and scrub latencies.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCore/Reader/HTTPRangeFetcher.h"
#include "TarnuCore/Reader/MediaIndex.h"
#include "TarnuCore/Reader/ObjectReader.h"
#include "TarnuCrypto/UUID.h"
#include "bench/LoopbackNginx.h"
#ifdef TARNU_STORE_PROGRAM
#include "TarnuCore/ObjectStore/R2Client.h"
#include "bench/StoreProcess.h"
#endif

namespace fs = std::filesystem;
using namespace tarnu;
using bench::quantile;
using bench::seconds;

namespace {

// 1 GiB, or TARNU_BENCH_READ_GIB whole GiB: the peak RSS must not grow with it.
std::uint64_t objectSize = 1ull << 30;

void takeObjectSizeFromEnvironment() {
    const char* gib = std::getenv("TARNU_BENCH_READ_GIB");
    if (!gib || !*gib) return;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(gib, &end, 10);
    if (*end != '\0' || value == 0 || value > 64) throw std::invalid_argument("TARNU_BENCH_READ_GIB wants 1 to 64");
    objectSize = value << 30;
}

// The product's 1 MiB chunks, or 4 MiB with TARNU_BENCH_CHUNK_MIB=4.
std::int64_t chosenChunkSize() {
    const char* mib = std::getenv("TARNU_BENCH_CHUNK_MIB");
    if (!mib || !*mib || std::string(mib) == "1") return 1 << 20;
    if (std::string(mib) == "4") return 4 << 20;
    throw std::invalid_argument("TARNU_BENCH_CHUNK_MIB is 1 or 4");
}
const std::int64_t benchChunkSize = chosenChunkSize();

constexpr std::uint64_t readSize = 1 << 20;
constexpr int readerThreads = 4;

const fs::path root = fs::temp_directory_path() / ("tarnu-bench-read-" + UUID::random().lowercased());
bench::LoopbackNginx server(root);
std::optional<ChunkCipher> cipher;
const ObjectID object("bench-object");

// Every cache made, to be closed before its folder goes.
std::mutex cachesLock;
std::vector<std::shared_ptr<DiskChunkCache>> caches;

void closeCaches() {
    std::lock_guard guard(cachesLock);
    for (const auto& cache : caches) cache->close();
}

// Closes the cache, then removes its folder.
void dropCache(const std::shared_ptr<DiskChunkCache>& cache) {
    cache->close();
    std::error_code ignored;
    fs::remove_all(cache->directory(), ignored);
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto toSeconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Minor page faults of the process so far: fresh memory touched for the first time.
double minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

double peakRSSMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string objectURL(const std::string& file = "object") { return server.url(file); }

// An object of `size` random bytes that begin with `head` (and end with
// `tail`), under a new key.
ChunkCipher sealObject(const std::string& file, std::uint64_t size, ByteView head, std::uint64_t seed,
                       ByteView tail = {}) {
    ChunkCipher sealer(SymmetricKey::generate(), UUID::random(), ChunkLayout(size, benchChunkSize));
    if (tail.empty()) {
        bench::sealObject(server.objects() / file, sealer, head, seed);
        return sealer;
    }
    if (head.size() + tail.size() > size) throw std::logic_error("head and tail overlap");
    const auto& layout = sealer.layout();
    std::ofstream out(server.objects() / file, std::ios::binary);
    std::mt19937_64 random(seed);
    Bytes plain;
    std::uint64_t position = 0;
    const std::uint64_t tailStart = size - tail.size();
    for (std::uint64_t i = 0; i < layout.chunkCount(); ++i) {
        plain.resize(layout.plaintextLength(i));
        for (std::size_t j = 0; j + 8 <= plain.size(); j += 8) {
            std::uint64_t word = random();
            std::memcpy(plain.data() + j, &word, 8);
        }
        for (std::size_t j = 0; j < plain.size(); ++j) {
            const std::uint64_t at = position + j;
            if (at < head.size()) plain[j] = head[at];
            if (at >= tailStart) plain[j] = tail[at - tailStart];
        }
        position += plain.size();
        Bytes sealed = sealer.seal(plain, i);
        out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    }
    if (!out.flush()) throw std::runtime_error("could not write " + file);
    return sealer;
}

void writeObject() { cipher.emplace(sealObject("object", objectSize, {}, 1)); }

// CPU seconds per GB of opening every chunk of the object once, one after
// another on one thread: what the reader's decryption costs at the least,
// on this machine as it is loaded now.
double decryptCPUPerGB() {
    const ChunkLayout layout(objectSize, benchChunkSize);
    std::ifstream file(server.objects() / "object", std::ios::binary);
    Bytes stored, opened;
    double spent = 0;
    for (std::uint64_t chunk = 0; chunk < layout.chunkCount(); ++chunk) {
        const auto range = layout.ciphertextRange(chunk);
        stored.resize(range.count());
        file.seekg(static_cast<std::streamoff>(range.lower));
        file.read(reinterpret_cast<char*>(stored.data()), static_cast<std::streamsize>(range.count()));
        if (!file) throw std::runtime_error("cannot read the stored object");
        opened.resize(layout.plaintextLength(chunk));
        const double before = threadCPUSeconds();
        cipher->open(stored, chunk, opened);
        spent += threadCPUSeconds() - before;
        benchmark::DoNotOptimize(opened.data());
    }
    return spent / (static_cast<double>(objectSize) / 1e9);
}

// What the file-system extension gives a reader of a file with chunks of
// `chunkSize` bytes.
ReaderConfig extensionConfig(std::uint64_t chunkSize) {
    return ReaderConfig::fromBytes(chunkSize, 16 << 20, 32 << 20, 4 << 20, 4 << 20, 8 << 20);
}

struct Setup {
    explicit Setup(std::string url = objectURL())
        : fetcher(std::make_shared<HTTPRangeFetcher>(url, std::nullopt, nullptr)) {}
    explicit Setup(std::shared_ptr<HTTPRangeFetcher> fetcher) : fetcher(std::move(fetcher)) {}

    // The engine's own ranged fetcher, as a mounted drive has it.
    std::shared_ptr<HTTPRangeFetcher> fetcher;
    std::shared_ptr<LineSpeed> lineSpeed =
        std::make_shared<LineSpeed>(67108864, 8388608, [] { return ContinuousClock::now(); });

    std::shared_ptr<ObjectReader> reader(const std::shared_ptr<ChunkCache>& cache) const {
        ChunkLayout layout(objectSize, benchChunkSize);
        return ObjectReader::make(ObjectDescriptor(object, "object.bin", layout, cipher), fetcher, cache, nullptr,
                                  extensionConfig(layout.chunkSize()), lineSpeed, std::make_shared<ReadActivity>(),
                                  [] { return ContinuousClock::now(); });
    }
    std::shared_ptr<DiskChunkCache> freshCache(const std::string& name) const {
        // Bounded: the cache keeps at most 256 MiB of this run.
        auto cache = std::make_shared<DiskChunkCache>(root / name, CacheLimits{256ull << 20, 64ull << 20});
        std::lock_guard guard(cachesLock);
        caches.push_back(cache);
        return cache;
    }
};

// The sequential read from `url`, against a plain GET of the same URL
// (verified against `certificate` for https).
void sequentialRead(benchmark::State& state, const std::string& url, const fs::path& certificate,
                    std::shared_ptr<HTTPRangeFetcher> fetcher = nullptr) {
    Setup setup = fetcher ? Setup(std::move(fetcher)) : Setup(url);
    const std::uint64_t storedSize = ChunkLayout(objectSize, benchChunkSize).ciphertextSize();
    for (auto _ : state) {
        std::uint64_t received = 0;
        double curlCPU = cpuSeconds();
        double curlSeconds = seconds([&] { received = bench::plainGET(url, certificate); });
        curlCPU = cpuSeconds() - curlCPU;
        if (received != storedSize) throw std::runtime_error("plain GET was short");

        auto cache = setup.freshCache("sequential");
        auto reader = setup.reader(cache);
        std::atomic<std::uint64_t> next{0};
        std::atomic<std::uint64_t> delivered{0};
        double readerCPU = cpuSeconds();
        double readerFaults = minorFaults();
        double readerSeconds = seconds([&] {
            std::vector<std::jthread> threads;
            for (int t = 0; t < readerThreads; ++t) {
                threads.emplace_back([&] {
                    for (;;) {
                        std::uint64_t offset = next.fetch_add(readSize);
                        if (offset >= objectSize) return;
                        SharedBytes bytes = reader->readShared(offset, readSize);
                        benchmark::DoNotOptimize(bytes.data());
                        delivered += bytes.size();
                    }
                });
            }
        });
        readerCPU = cpuSeconds() - readerCPU;
        readerFaults = minorFaults() - readerFaults;
        if (delivered != objectSize) throw std::runtime_error("reader was short");
        const double decryptCPU = decryptCPUPerGB();
        const double curlCPUPerGB = curlCPU / (static_cast<double>(storedSize) / 1e9);
        const double readerCPUPerGB = readerCPU / (static_cast<double>(objectSize) / 1e9);

        state.SetIterationTime(readerSeconds);
        state.counters["ratio"] = curlSeconds / readerSeconds;
        state.counters["reader_MBps"] = static_cast<double>(objectSize) / readerSeconds / 1e6;
        state.counters["curl_MBps"] = static_cast<double>(storedSize) / curlSeconds / 1e6;
        state.counters["cpu_s_per_GB"] = readerCPUPerGB;
        state.counters["curl_cpu_s_per_GB"] = curlCPUPerGB;
        state.counters["decrypt_cpu_s_per_GB"] = decryptCPU;
        state.counters["cpu_over_budget"] = readerCPUPerGB / (2 * curlCPUPerGB + decryptCPU);
        state.counters["peak_rss_MiB"] = peakRSSMiB();
        state.counters["page_faults_per_GB"] = readerFaults / (static_cast<double>(objectSize) / 1e9);
        state.counters["fetches"] = static_cast<double>(reader->stats().fetches);
        dropCache(cache);
    }
}

void BM_SequentialRead(benchmark::State& state) { sequentialRead(state, objectURL(), {}); }
BENCHMARK(BM_SequentialRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same over https: nginx's own certificate, which the reader's engine
// trusts explicitly (trustAdditionalCertificates) and the plain GET is given.
void BM_SequentialReadTLS(benchmark::State& state) {
    sequentialRead(state, server.tlsURL("object"), server.certificate());
}
BENCHMARK(BM_SequentialReadTLS)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

#ifdef TARNU_STORE_PROGRAM
// The same from this computer's tarnu-store: the object stored there by a
// multipart upload, every fetch on a link the reader presigns for it as a
// drive with store keys does, the plain GET on one such link.
void BM_SequentialReadStore(benchmark::State& state) {
    bench::StoreProcess store(root / "store");
    auto client = std::make_shared<R2Client>(store.credentials());
    const std::string key = "bench/object";
    const fs::path sealed = server.objects() / "object";
    const std::uint64_t size = fs::file_size(sealed);
    constexpr std::uint64_t partSize = 16 << 20;
    const auto parts = static_cast<int>((size + partSize - 1) / partSize);
    const std::string uploadId = client->createMultipartUpload(key, size, parts);
    std::ifstream in(sealed, std::ios::binary);
    std::vector<CompletedPart> done;
    Bytes part;
    for (int i = 0; i < parts; ++i) {
        part.resize(std::min<std::uint64_t>(partSize, size - static_cast<std::uint64_t>(i) * partSize));
        in.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(part.size()));
        if (!in) throw std::runtime_error("cannot read the stored object");
        done.push_back({i + 1, client->uploadPart(key, uploadId, i + 1, part)});
    }
    client->completeMultipartUpload(key, uploadId, done);
    if (client->headObject(key) != size) throw std::runtime_error("tarnu-store holds another size");
    auto fetcher = std::make_shared<HTTPRangeFetcher>(
        std::nullopt, nullptr,
        [client, key](bool, std::stop_token) -> std::optional<std::string> { return client->presignedGET(key, 3600); });
    sequentialRead(state, client->presignedGET(key, 3600), {}, fetcher);
    closeCaches();
}
BENCHMARK(BM_SequentialReadStore)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
#endif

void BM_FirstByteAfterSeek(benchmark::State& state) {
    Setup setup;
    const ChunkLayout layout(objectSize, benchChunkSize);
    std::mt19937_64 random(9);
    // The baseline's connection stays warm, as the reader's do.
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, objectURL().c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        auto cache = setup.freshCache("seek");
        std::vector<double> cold, cached, chunkGET, chunkOpen;
        // Enough seeks that the 99th percentile is not simply the slowest one.
        for (int i = 0; i < 200; ++i) {
            // Cold: a chunk the cache does not hold. Earlier seeks' read-ahead
            // left chunks there, and a seek into one of them reads the disk.
            std::uint64_t offset = random() % objectSize;
            while (cache->contains(object, offset / layout.chunkSize())) offset = random() % objectSize;
            const std::uint64_t chunk = offset / layout.chunkSize();
            // One chunk at the least: its ranged GET, then opening it.
            const auto range = layout.ciphertextRange(chunk);
            const std::string wanted = std::to_string(range.lower) + "-" + std::to_string(range.upper - 1);
            curl_easy_setopt(curl, CURLOPT_RANGE, wanted.c_str());
            body.clear();
            chunkGET.push_back(seconds([&] {
                if (curl_easy_perform(curl) != CURLE_OK || body.size() != range.count())
                    throw std::runtime_error("ranged GET failed");
            }));
            Bytes opened(layout.plaintextLength(chunk));
            chunkOpen.push_back(chunkGET.back() + seconds([&] { cipher->open(asBytes(body), chunk, opened); }));
            benchmark::DoNotOptimize(opened.data());
            // A new reader per seek, as when a player opens the file again.
            cold.push_back(seconds([&] { setup.reader(cache)->read(offset, 4096); }));
            // The cold read's fetch writes the cache after handing the chunk
            // over: wait for that, or the second read fetches it again.
            for (int wait = 0; wait < 1000 && !cache->contains(object, chunk); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            cached.push_back(seconds([&] { setup.reader(cache)->read(offset, 4096); }));
        }
        for (auto* samples : {&cold, &cached, &chunkGET, &chunkOpen}) std::sort(samples->begin(), samples->end());
        const double median = quantile(cold, 0.5);
        state.SetIterationTime(median);
        state.counters["cold_median_ms"] = median * 1e3;
        state.counters["cold_p99_ms"] = quantile(cold, 0.99) * 1e3;
        state.counters["cold_p99_over_median"] = quantile(cold, 0.99) / median;
        state.counters["chunk_get_median_ms"] = quantile(chunkGET, 0.5) * 1e3;
        state.counters["chunk_get_open_median_ms"] = quantile(chunkOpen, 0.5) * 1e3;
        state.counters["chunk_get_open_p99_ms"] = quantile(chunkOpen, 0.99) * 1e3;
        state.counters["cold_over_chunk_get_open"] = median / quantile(chunkOpen, 0.5);
        // The same tail measured on the baseline: on a shared machine the
        // plain ranged GET has one too, and the reader's tail reads against it.
        state.counters["chunk_get_open_p99_over_median"] = quantile(chunkOpen, 0.99) / quantile(chunkOpen, 0.5);
        state.counters["cold_p99_over_chunk_get_open_p99"] = quantile(cold, 0.99) / quantile(chunkOpen, 0.99);
        state.counters["cached_median_ms"] = quantile(cached, 0.5) * 1e3;
        state.counters["cached_p99_ms"] = quantile(cached, 0.99) * 1e3;
        dropCache(cache);
    }
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_FirstByteAfterSeek)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The playback trace.

constexpr std::uint64_t movieSize = 384ull << 20;
// What a player asks of the file system at a time.
constexpr std::uint64_t pieceSize = 512 << 10;
// The most one FUSE read hands over.
constexpr std::uint64_t largestRead = 1 << 20;
constexpr double playSeconds = 6.0;
constexpr double bufferSeconds = 2.0;
constexpr double lineBytesPerSecond = 200e6 / 8;
constexpr std::chrono::milliseconds lineLatency{20};

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

SteadyClock::duration lasting(double seconds) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

void put32(Bytes& out, std::uint64_t value) {
    if (value > 0xffffffffu) throw std::logic_error("movie field beyond 32 bits");
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t fourCC(std::string_view type) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(type[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(type[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(type[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(type[3]));
}

Bytes words(std::initializer_list<std::uint64_t> values) {
    Bytes out;
    for (std::uint64_t value : values) put32(out, value);
    return out;
}

Bytes box(std::string_view type, std::initializer_list<Bytes> parts) {
    std::uint64_t size = 8;
    for (const Bytes& part : parts) size += part.size();
    Bytes out;
    put32(out, size);
    out.insert(out.end(), type.begin(), type.end());
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A video track of `bytesPerSecond` on average as the reader's keyframe index
// sees it: 25 frames a second, a keyframe every two seconds eleven times the
// size of the frames between. The head is the file-type box, a movie box with
// only the sample tables the index reads (sample sizes, samples per chunk,
// chunk offsets, sync samples; one chunk per group of pictures), and the
// header of the media-data box that runs to the end of the file. A camera's
// file (`movieAtEnd`) has the media data first and the movie box as its tail.
// Nothing could decode the frames, and nothing is asked to.
struct Movie {
    static constexpr std::uint32_t framesPerGroup = 50;

    std::uint64_t frameBytes = 0;
    std::uint64_t keyframeBytes = 0;
    std::uint64_t groupBytes = 0;
    std::uint64_t groups = 0;
    std::uint64_t dataStart = 0;
    Bytes head;
    Bytes tail;

    Movie(double bytesPerSecond, std::uint64_t size, bool movieAtEnd = false) {
        frameBytes = static_cast<std::uint64_t>(2 * bytesPerSecond / (framesPerGroup + 10));
        keyframeBytes = 11 * frameBytes;
        groupBytes = keyframeBytes + (framesPerGroup - 1) * frameBytes;
        // The tables grow with the groups and the groups shrink with the head.
        groups = size / groupBytes;
        if (movieAtEnd) {
            head = box("ftyp", {words({fourCC("isom"), 0x200, fourCC("isom"), fourCC("mp41")})});
            dataStart = head.size() + 8;
            for (;;) {
                tail = movie(dataStart);
                if (dataStart + groups * groupBytes + tail.size() <= size) break;
                groups -= 1;
            }
            put32(head, size - tail.size() - head.size());
            for (char c : std::string_view("mdat")) head.push_back(static_cast<std::uint8_t>(c));
            return;
        }
        for (;;) {
            dataStart = build(size, 0).size();
            if (dataStart + groups * groupBytes <= size) break;
            groups -= 1;
        }
        head = build(size, dataStart);
    }

    MediaIndex::Range keyframe(std::uint64_t group) const {
        std::uint64_t lower = dataStart + group * groupBytes;
        return {lower, lower + keyframeBytes};
    }

  private:
    Bytes movie(std::uint64_t start) const {
        Bytes sizes = words({0, 0, groups * framesPerGroup});
        Bytes offsets = words({0, groups});
        Bytes syncs = words({0, groups});
        for (std::uint64_t group = 0; group < groups; ++group) {
            put32(sizes, keyframeBytes);
            for (std::uint32_t frame = 1; frame < framesPerGroup; ++frame) put32(sizes, frameBytes);
            put32(offsets, start + group * groupBytes);
            put32(syncs, group * framesPerGroup + 1);
        }
        Bytes table = box("stbl", {box("stsz", {sizes}), box("stsc", {words({0, 1, 1, framesPerGroup, 1})}),
                                   box("stco", {offsets}), box("stss", {syncs})});
        Bytes handler = box("hdlr", {words({0, 0, fourCC("vide"), 0, 0, 0}), Bytes{0}});
        return box("moov", {box("trak", {box("mdia", {handler, box("minf", {table})})})});
    }

    Bytes build(std::uint64_t size, std::uint64_t start) const {
        Bytes out = box("ftyp", {words({fourCC("isom"), 0x200, fourCC("isom"), fourCC("mp41")})});
        Bytes moov = movie(start);
        out.insert(out.end(), moov.begin(), moov.end());
        put32(out, size - out.size());
        for (char c : std::string_view("mdat")) out.push_back(static_cast<std::uint8_t>(c));
        return out;
    }
};

// The line between the reader and nginx: every request waits the latency,
// then its bytes cross at the line's rate, shared evenly with every other
// transfer crossing at the same time (as TCP flows on one bottleneck roughly
// share it). The loopback GET adds only its own small time.
class Line {
  public:
    Line(double bytesPerSecond, std::chrono::milliseconds latency) : rate_(bytesPerSecond), latency_(latency) {}

    // Throws CancellationError once `stop` is requested.
    void carry(std::uint64_t bytes, std::stop_token stop) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, stop, latency_, [] { return false; });
        if (stop.stop_requested()) throw CancellationError();
        advance();
        double remaining = static_cast<double>(bytes);
        transfers_.push_back(&remaining);
        changed();
        while (remaining > 0) {
            // Until the transfer nearest its end would finish at today's share.
            double nearest = std::numeric_limits<double>::infinity();
            std::size_t crossing = 0;
            for (const double* transfer : transfers_) {
                if (*transfer <= 0) continue;
                crossing += 1;
                nearest = std::min(nearest, *transfer);
            }
            const std::uint64_t seen = generation_;
            changed_.wait_for(guard, stop, lasting(nearest * static_cast<double>(crossing) / rate_),
                              [&] { return generation_ != seen; });
            advance();
            if (stop.stop_requested()) {
                std::erase(transfers_, &remaining);
                changed();
                throw CancellationError();
            }
        }
        std::erase(transfers_, &remaining);
        changed();
    }

  private:
    // With lock_ held: drains what crossed since the last look, step by step
    // as transfers end and the others' shares grow.
    void advance() {
        const auto now = SteadyClock::now();
        double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        while (elapsed > 0) {
            double nearest = std::numeric_limits<double>::infinity();
            std::size_t crossing = 0;
            for (const double* transfer : transfers_) {
                if (*transfer <= 0) continue;
                crossing += 1;
                nearest = std::min(nearest, *transfer);
            }
            if (crossing == 0) return;
            const double step = std::min(elapsed, nearest * static_cast<double>(crossing) / rate_);
            const double share = step * rate_ / static_cast<double>(crossing);
            for (double* transfer : transfers_)
                if (*transfer > 0) *transfer = *transfer - share < 0.5 ? 0 : *transfer - share;
            elapsed -= step;
        }
    }

    void changed() {
        generation_ += 1;
        changed_.notify_all();
    }

    const double rate_;
    const std::chrono::milliseconds latency_;
    std::mutex lock_;
    std::condition_variable_any changed_;
    // All guarded by lock_: the bytes each crossing transfer has left.
    std::vector<double*> transfers_;
    SteadyClock::time_point last_ = SteadyClock::now();
    std::uint64_t generation_ = 0;
};

// Ranged GETs that first cross the line.
class LineFetcher : public ChunkFetcher {
  public:
    LineFetcher(std::string url, std::shared_ptr<Line> line)
        : range_(std::move(url), std::nullopt, nullptr), line_(std::move(line)) {}

    Bytes fetch(ByteRange range, std::stop_token stop) override {
        busy_ += 1;
        try {
            line_->carry(range.count(), stop);
            Bytes body = range_.fetch(range, stop);
            busy_ -= 1;
            return body;
        } catch (...) {
            busy_ -= 1;
            throw;
        }
    }

    // Returns once no transfer has run for a quarter second (after 20 s at
    // most), so the fetches a closed file had started are all counted.
    void settle() const {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
        auto quietSince = SteadyClock::now();
        while (SteadyClock::now() < deadline) {
            if (busy_ > 0)
                quietSince = SteadyClock::now();
            else if (SteadyClock::now() - quietSince >= std::chrono::milliseconds(250))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    HTTPRangeFetcher range_;
    const std::shared_ptr<Line> line_;
    std::atomic<int> busy_{0};
};

// Keeps the size of the keyframe index a reader reports, to show that the
// movie's head was understood, and an account of every fetch (when it was
// asked for, the lane it was admitted in, when it came in) and every read a
// player made, so that a run can say which fetches came late for a read and
// which were never read.
class TraceNotes : public ReaderEventSink {
  public:
    struct Fetch {
        std::uint64_t first = 0, last = 0;
        int lane = 0;
        double askedAt = 0, admittedAt = 0, doneAt = -1;
    };
    struct Read {
        std::uint64_t first = 0, last = 0;
        double askedAt = 0, doneAt = 0;
        // What the player could still show when it asked; a read that took
        // longer stalled.
        double buffered = 0;
        std::string what;
    };

    void didAdmit(const ObjectID&, std::uint64_t first, std::uint64_t last, int lane, double queuedMs) override {
        std::lock_guard guard(lock_);
        const double now = secondsSince(epoch_);
        fetches_.push_back({first, last, lane, now - queuedMs / 1e3, now, -1});
    }
    void didFetch(const ObjectID&, std::uint64_t first, std::uint64_t last, std::int64_t, bool, double) override {
        std::lock_guard guard(lock_);
        for (auto& fetch : fetches_)
            if (fetch.first == first && fetch.last == last && fetch.doneAt < 0) {
                fetch.doneAt = secondsSince(epoch_);
                break;
            }
    }
    void didFail(const ObjectID&, std::uint64_t, std::uint64_t, std::exception_ptr) override {}
    void note(const ObjectID&, const std::string& line) override {
        unsigned long count = 0;
        if (std::sscanf(line.c_str(), "keyframe index: %lu keyframes", &count) == 1) keyframes = count;
    }

    double now() const { return secondsSince(epoch_); }
    void read(std::uint64_t offset, std::uint64_t bytes, double askedAt, double buffered, std::string what) {
        if (bytes == 0) return;
        const std::uint64_t chunk = benchChunkSize;
        std::lock_guard guard(lock_);
        reads_.push_back({offset / chunk, (offset + bytes - 1) / chunk, askedAt, now(), buffered, std::move(what)});
    }

    // Prints, for the fetches and reads since the last call: per lane the
    // fetches, their chunks and the chunks no read took; then every read that
    // stalled or started playback with the fetches that brought its chunks.
    // Answers the chunks never read.
    std::uint64_t report(const std::string& title) {
        std::lock_guard guard(lock_);
        static const char* const lanes[] = {"interactive", "playback", "demand", "readAhead", "speculative"};
        std::set<std::uint64_t> readChunks;
        for (const auto& read : reads_)
            for (std::uint64_t chunk = read.first; chunk <= read.last; ++chunk) readChunks.insert(chunk);
        std::uint64_t wastedAll = 0;
        std::string line = title + ":";
        for (int lane = 0; lane < 5; ++lane) {
            int count = 0;
            std::uint64_t chunks = 0, wasted = 0;
            std::vector<double> queued;
            for (const auto& fetch : fetches_) {
                if (fetch.lane != lane) continue;
                count += 1;
                queued.push_back(fetch.admittedAt - fetch.askedAt);
                // A fetch that never came in was called off: nothing crossed.
                if (fetch.doneAt < 0) continue;
                for (std::uint64_t chunk = fetch.first; chunk <= fetch.last; ++chunk) {
                    chunks += 1;
                    if (!readChunks.contains(chunk)) wasted += 1;
                }
            }
            if (count == 0) continue;
            std::sort(queued.begin(), queued.end());
            wastedAll += wasted;
            line += " " + std::string(lanes[lane]) + " " + std::to_string(count) + " fetches/" +
                    std::to_string(chunks) + " chunks, " + std::to_string(wasted) + " unread, queued max " +
                    std::to_string(static_cast<int>(queued.back() * 1e3)) + " ms;";
        }
        std::fprintf(stderr, "%s\n", line.c_str());
        // TARNU_BENCH_TRACE=1 lists every fetch too.
        if (const char* all = std::getenv("TARNU_BENCH_TRACE"); all && std::string_view(all) == "1")
            for (const auto& fetch : fetches_)
                std::fprintf(stderr, "    fetch %llu-%llu %s asked %.3f s, admitted %.3f s, in %.3f s%s\n",
                             static_cast<unsigned long long>(fetch.first), static_cast<unsigned long long>(fetch.last),
                             lanes[fetch.lane], fetch.askedAt, fetch.admittedAt, fetch.doneAt,
                             fetch.doneAt < 0                   ? " (called off)"
                             : readChunks.contains(fetch.first) ? ""
                                                                : " (unread)");
        for (const auto& read : reads_) {
            const double took = read.doneAt - read.askedAt;
            const bool late = read.buffered >= 0 && took > read.buffered;
            if (!late && read.what.empty()) continue;
            std::string served;
            for (const auto& fetch : fetches_) {
                if (fetch.last < read.first || fetch.first > read.last) continue;
                if (fetch.doneAt >= 0 && fetch.doneAt < read.askedAt) continue;  // there already
                char text[200];
                std::snprintf(text, sizeof text, " [%s %llu-%llu asked %+.0f ms, queued %.0f ms, in %+.0f ms]",
                              lanes[fetch.lane], static_cast<unsigned long long>(fetch.first),
                              static_cast<unsigned long long>(fetch.last), (fetch.askedAt - read.askedAt) * 1e3,
                              (fetch.admittedAt - fetch.askedAt) * 1e3, (fetch.doneAt - read.askedAt) * 1e3);
                served += text;
            }
            std::fprintf(
                stderr, "  %s chunk %llu-%llu took %.0f ms%s%s\n", late ? "STALL" : read.what.c_str(),
                static_cast<unsigned long long>(read.first), static_cast<unsigned long long>(read.last), took * 1e3,
                late ? (" (" + std::to_string(static_cast<int>((took - read.buffered) * 1e3)) + " ms dry)").c_str()
                     : "",
                served.empty() ? " (from memory or the cache)" : served.c_str());
        }
        fetches_.clear();
        reads_.clear();
        return wastedAll;
    }

    std::atomic<unsigned long> keyframes{0};

  private:
    const SteadyClock::time_point epoch_ = SteadyClock::now();
    std::mutex lock_;
    std::vector<Fetch> fetches_;  // guarded by lock_
    std::vector<Read> reads_;     // guarded by lock_
};

// Gives the line speed a first measurement, as a mount that has read
// anything before has: one chunk of the file, into a cache of its own.
void measureLine(const ObjectDescriptor& descriptor, const std::shared_ptr<ChunkFetcher>& fetcher, Setup& setup,
                 const std::string& cacheName) {
    auto reader =
        ObjectReader::make(descriptor, fetcher, setup.freshCache(cacheName), nullptr,
                           ReaderConfig::fromBytes(descriptor.layout.chunkSize(), 0, 0, 1, 0, 1), setup.lineSpeed,
                           std::make_shared<ReadActivity>(), [] { return ContinuousClock::now(); });
    reader->read(descriptor.layout.plaintextSize() / 3, 1);
    if (!setup.lineSpeed->bytesPerSecond()) throw std::runtime_error("the line was not measured");
}

// One player's account of a run of playback.
struct Playback {
    double startupSeconds = 0;
    int stalls = 0;
    double stallSeconds = 0;
    std::uint64_t bytes = 0;
};

// A player that plays `mediaSeconds` of media from `offset` at `bytesPerSecond`.
// Playback begins when the first piece is in: that read is the startup delay
// (after a seek, the seek delay) and never a stall. From then on the player
// reads the next piece as soon as its buffer has room for it, so the buffer
// holds at most `bufferSeconds` of media. A stall is a read that takes longer
// than the media the buffer held when it was issued: playback runs dry, the
// picture freezes for the difference (the stall time) and resumes when the
// read returns.
Playback play(ObjectReader& reader, std::uint64_t offset, double bytesPerSecond, double mediaSeconds, TraceNotes& trace,
              const std::string& name) {
    Playback result;
    double level = 0;
    std::string what = name;
    auto readPiece = [&] {
        const double asked = trace.now();
        Bytes piece = reader.read(offset, pieceSize);
        // A run's first read starts playback: it cannot stall.
        const double buffered = what.empty() ? level : -1;
        trace.read(offset, piece.size(), asked, buffered, std::exchange(what, std::string()));
        offset += piece.size();
        result.bytes += piece.size();
        return static_cast<double>(piece.size()) / bytesPerSecond;
    };
    const auto begin = SteadyClock::now();
    double got = readPiece();
    // When media time 0 of this run plays; every stall moves it later.
    auto origin = SteadyClock::now();
    result.startupSeconds = std::chrono::duration<double>(origin - begin).count();
    // Media seconds read so far.
    double buffered = got;
    const double piece = static_cast<double>(pieceSize) / bytesPerSecond;
    while (got > 0) {
        const auto now = SteadyClock::now();
        const double played = std::chrono::duration<double>(now - origin).count();
        if (played >= mediaSeconds) break;
        level = buffered - played;
        if (level + piece > bufferSeconds) {
            std::this_thread::sleep_until(now + lasting(level + piece - bufferSeconds));
            continue;
        }
        got = readPiece();
        const double took = secondsSince(now);
        if (took > level) {
            result.stalls += 1;
            result.stallSeconds += took - level;
            origin += lasting(took - level);
        }
        buffered += got;
    }
    return result;
}

struct Scrub {
    std::vector<double> seconds;
    std::uint64_t bytes = 0;
};

// A user dragging the slider back and forth around a group of pictures: at
// each position the player reads that keyframe whole, in FUSE-sized reads, and
// the user moves on a quarter second after the frame shows.
Scrub scrub(ObjectReader& reader, const Movie& movie, std::uint64_t around, TraceNotes& trace) {
    Scrub result;
    for (int step : {3, 7, 2, -4, 10, -8, 5, 15, -2, 1}) {
        const auto group = static_cast<std::uint64_t>(static_cast<std::int64_t>(around) + step);
        const MediaIndex::Range frame = movie.keyframe(std::min(group, movie.groups - 1));
        const auto start = SteadyClock::now();
        for (std::uint64_t offset = frame.lower; offset < frame.upper;) {
            const double asked = trace.now();
            Bytes bytes = reader.read(offset, static_cast<std::int64_t>(std::min(largestRead, frame.upper - offset)));
            trace.read(offset, bytes.size(), asked, -1, {});
            if (bytes.empty()) break;
            offset += bytes.size();
            result.bytes += bytes.size();
        }
        result.seconds.push_back(secondsSince(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return result;
}

void BM_Playback(benchmark::State& state) {
    const double bytesPerSecond = static_cast<double>(state.range(0)) * 1e6 / 8;
    const std::string file = "movie-" + std::to_string(state.range(0)) + ".mp4";
    const Movie movie(bytesPerSecond, movieSize);
    const ChunkLayout layout(movieSize, benchChunkSize);
    const ObjectDescriptor descriptor(ObjectID("bench-" + file), file, layout,
                                      sealObject(file, movieSize, movie.head, 2));
    Setup setup;
    auto fetcher =
        std::make_shared<LineFetcher>(objectURL(file), std::make_shared<Line>(lineBytesPerSecond, lineLatency));
    auto notes = std::make_shared<TraceNotes>();
    measureLine(descriptor, fetcher, setup, file + "-line");
    // What the file system does when a player opens the file and closes it.
    auto open = [&](const std::string& cacheName) {
        auto reader = ObjectReader::make(descriptor, fetcher, setup.freshCache(cacheName), notes,
                                         extensionConfig(layout.chunkSize()), setup.lineSpeed,
                                         std::make_shared<ReadActivity>(), [] { return ContinuousClock::now(); });
        reader->prefetchForOpen();
        reader->startFill([] { return true; });
        return reader;
    };
    auto close = [&](ObjectReader& reader) {
        reader.stopFill();
        reader.dropQueuedReadAhead();
        fetcher->settle();
        return reader.stats().fetchedBytes;
    };

    for (auto _ : state) {
        // One open: play from the start, seek to the middle and play, scrub there.
        auto reader = open(file + "-one");
        const Playback start = play(*reader, 0, bytesPerSecond, playSeconds, *notes, "START");
        const std::uint64_t middle = movie.groups / 2;
        const Playback seek = play(*reader, movie.keyframe(middle).lower, bytesPerSecond, playSeconds, *notes, "SEEK");
        Scrub scrubbed = scrub(*reader, movie, middle, *notes);
        std::uint64_t fetched = close(*reader);
        const std::string run = std::to_string(state.range(0)) + " Mbit/s";
        std::uint64_t unread = notes->report(run + ", start, seek, scrub");

        // A cold open with two players: one at a quarter, a second at three
        // quarters joining a second later.
        reader = open(file + "-two");
        Playback first, second;
        std::exception_ptr failure;
        {
            std::jthread other([&] {
                try {
                    first = play(*reader, movie.keyframe(movie.groups / 4).lower, bytesPerSecond, playSeconds, *notes,
                                 "FIRST PLAYER");
                } catch (...) {
                    failure = std::current_exception();
                }
            });
            std::this_thread::sleep_for(std::chrono::seconds(1));
            second = play(*reader, movie.keyframe(3 * movie.groups / 4).lower, bytesPerSecond, playSeconds, *notes,
                          "SECOND PLAYER");
        }
        if (failure) std::rethrow_exception(failure);
        fetched += close(*reader);
        reader.reset();
        unread += notes->report(run + ", two players");

        const std::uint64_t read = start.bytes + seek.bytes + scrubbed.bytes + first.bytes + second.bytes;
        std::sort(scrubbed.seconds.begin(), scrubbed.seconds.end());
        state.counters["startup_ms"] = start.startupSeconds * 1e3;
        state.counters["seek_ms"] = seek.startupSeconds * 1e3;
        state.counters["scrub_median_ms"] = scrubbed.seconds[scrubbed.seconds.size() / 2] * 1e3;
        state.counters["scrub_max_ms"] = scrubbed.seconds.back() * 1e3;
        state.counters["first_player_ms"] = first.startupSeconds * 1e3;
        state.counters["second_player_ms"] = second.startupSeconds * 1e3;
        state.counters["stalls"] = start.stalls + seek.stalls + first.stalls + second.stalls;
        state.counters["stall_s"] = start.stallSeconds + seek.stallSeconds + first.stallSeconds + second.stallSeconds;
        state.counters["stalls_start"] = start.stalls;
        state.counters["stalls_middle"] = seek.stalls;
        state.counters["stalls_two"] = first.stalls + second.stalls;
        state.counters["amplification"] = static_cast<double>(fetched) / static_cast<double>(read);
        state.counters["read_MiB"] = static_cast<double>(read) / (1 << 20);
        state.counters["fetched_MiB"] = static_cast<double>(fetched) / (1 << 20);
        state.counters["unread_chunks"] = static_cast<double>(unread);
        state.counters["keyframes"] = static_cast<double>(notes->keyframes.load());
    }
    closeCaches();
    std::error_code ignored;
    for (const std::string& name : {file + "-one", file + "-two", file + "-line"}) fs::remove_all(root / name, ignored);
    fs::remove(root / "objects" / file, ignored);
}
BENCHMARK(BM_Playback)->ArgName("Mbps")->Arg(20)->Arg(80)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A camera's file, its movie box at the end, opened cold and played the way a
// player starts one: the head's first piece, then the movie box at the tail,
// then the media data from its start. `startup_ms` runs from the open to the
// first piece of media.
void BM_PlaybackMovieAtEnd(benchmark::State& state) {
    const double bytesPerSecond = static_cast<double>(state.range(0)) * 1e6 / 8;
    const std::string file = "camera-" + std::to_string(state.range(0)) + ".mov";
    const Movie movie(bytesPerSecond, movieSize, true);
    const ChunkLayout layout(movieSize, benchChunkSize);
    const ObjectDescriptor descriptor(ObjectID("bench-" + file), file, layout,
                                      sealObject(file, movieSize, movie.head, 3, movie.tail));
    Setup setup;
    auto fetcher =
        std::make_shared<LineFetcher>(objectURL(file), std::make_shared<Line>(lineBytesPerSecond, lineLatency));
    auto notes = std::make_shared<TraceNotes>();
    measureLine(descriptor, fetcher, setup, file + "-line");
    int run = 0;
    for (auto _ : state) {
        const std::string cacheName = file + "-" + std::to_string(run++);
        const auto begin = SteadyClock::now();
        auto reader = ObjectReader::make(descriptor, fetcher, setup.freshCache(cacheName), notes,
                                         extensionConfig(layout.chunkSize()), setup.lineSpeed,
                                         std::make_shared<ReadActivity>(), [] { return ContinuousClock::now(); });
        reader->prefetchForOpen();
        const double headAsked = notes->now();
        Bytes head = reader->read(0, pieceSize);
        notes->read(0, head.size(), headAsked, -1, "HEAD");
        const std::uint64_t moovAt = movieSize - movie.tail.size();
        const double moovAsked = notes->now();
        Bytes moov = reader->read(moovAt, static_cast<std::int64_t>(movie.tail.size()));
        notes->read(moovAt, moov.size(), moovAsked, -1, "MOVIE BOX");
        if (head.size() != pieceSize || moov != movie.tail) throw std::runtime_error("the camera file reads wrong");
        const double beforeMedia = secondsSince(begin);
        const Playback played = play(*reader, movie.dataStart, bytesPerSecond, playSeconds / 2, *notes, "MEDIA");
        reader->dropQueuedReadAhead();
        fetcher->settle();
        notes->report(std::to_string(state.range(0)) + " Mbit/s camera file");
        reader.reset();
        std::error_code ignored;
        fs::remove_all(root / cacheName, ignored);
        state.counters["movie_box_ms"] = beforeMedia * 1e3;
        state.counters["startup_ms"] = (beforeMedia + played.startupSeconds) * 1e3;
        state.counters["stalls"] = played.stalls;
    }
    closeCaches();
    std::error_code ignored;
    fs::remove_all(root / (file + "-line"), ignored);
    fs::remove(root / "objects" / file, ignored);
}
BENCHMARK(BM_PlaybackMovieAtEnd)->ArgName("Mbps")->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Four readers of one object at once, each reading its quarter in order with
// two reads in flight as the kernel keeps them for a sequential reader, over
// four plain ranged GETs of the same stored quarters at once (`four_ratio`,
// target at least 0.8). The mount's four-reader phase without the mount.
void BM_FourReaders(benchmark::State& state) {
    Setup setup;
    const ChunkLayout layout(objectSize, benchChunkSize);
    const std::uint64_t quarter = layout.chunkCount() / 4;
    const auto chunk = static_cast<std::uint64_t>(benchChunkSize);
    for (auto _ : state) {
        std::atomic<std::uint64_t> received{0};
        const double curlSeconds = seconds([&] {
            std::vector<std::jthread> gets;
            for (std::uint64_t q = 0; q < 4; ++q)
                gets.emplace_back([&, q] {
                    const std::string range = std::to_string(layout.ciphertextRange(q * quarter).lower) + "-" +
                                              std::to_string(layout.ciphertextRange((q + 1) * quarter - 1).upper - 1);
                    CURL* curl = curl_easy_init();
                    std::uint64_t got = 0;
                    curl_easy_setopt(curl, CURLOPT_URL, objectURL().c_str());
                    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
                    curl_easy_setopt(
                        curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void* total) {
                            *static_cast<std::uint64_t*>(total) += size * count;
                            return size * count;
                        });
                    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
                    if (curl_easy_perform(curl) == CURLE_OK) received += got;
                    curl_easy_cleanup(curl);
                });
        });
        if (received != layout.ciphertextRange(4 * quarter - 1).upper - layout.ciphertextRange(0).lower)
            throw std::runtime_error("the plain GETs were short");

        auto cache = setup.freshCache("four");
        auto notes = std::make_shared<TraceNotes>();
        auto reader = ObjectReader::make(ObjectDescriptor(object, "object.bin", layout, cipher), setup.fetcher, cache,
                                         notes, extensionConfig(layout.chunkSize()), setup.lineSpeed,
                                         std::make_shared<ReadActivity>(), [] { return ContinuousClock::now(); });
        reader->prefetchForOpen();
        std::atomic<std::uint64_t> delivered{0};
        const double readerCPU = cpuSeconds();
        const double readerSeconds = seconds([&] {
            std::vector<std::jthread> threads;
            for (std::uint64_t q = 0; q < 4; ++q) {
                auto next = std::make_shared<std::atomic<std::uint64_t>>(q * quarter * chunk);
                for (int t = 0; t < 2; ++t)
                    threads.emplace_back([&, q, next] {
                        for (;;) {
                            const std::uint64_t offset = next->fetch_add(readSize);
                            if (offset >= (q + 1) * quarter * chunk) return;
                            SharedBytes bytes = reader->readShared(offset, readSize);
                            delivered += bytes.size();
                        }
                    });
            }
        });
        if (delivered != 4 * quarter * chunk) throw std::runtime_error("the readers were short");
        notes->report("four readers");
        state.SetIterationTime(readerSeconds);
        state.counters["four_ratio"] = curlSeconds / readerSeconds;
        state.counters["four_MBps"] = static_cast<double>(delivered) / readerSeconds / 1e6;
        state.counters["fetches"] = static_cast<double>(reader->stats().fetches);
        state.counters["cpu_s_per_GB"] = (cpuSeconds() - readerCPU) / (static_cast<double>(delivered) / 1e9);
        reader->dropQueuedReadAhead();
        reader.reset();
        dropCache(cache);
    }
}
BENCHMARK(BM_FourReaders)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    int status = 0;
    try {
        takeObjectSizeFromEnvironment();
        writeObject();
        server.serveTLS();
        server.start("object");
        trustAdditionalCertificates(server.certificate().string());
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "read benchmark: %s\n", error.what());
        status = 1;
    }
    server.stop();
    benchmark::Shutdown();
    closeCaches();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (fs::exists(root)) {
        std::fprintf(stderr, "read benchmark: %s was left behind\n", root.c_str());
        status = 1;
    }
    return status;
}
