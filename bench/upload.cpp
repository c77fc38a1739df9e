// Encrypted upload of a 1 GiB file against a plain upload of the same bytes,
// both to an in-process loopback origin that accepts S3-style requests and
// throws the bodies away. The plain baseline is libcurl PUTs of the same part
// size with the same number in flight, so the ratio shows what reading,
// sealing, digesting and the state file cost on top of moving the bytes.
//
// Counters: bytes_per_second (throughput), cpu_s_per_GB (user + system CPU of
// the whole process, the sink included, per 10^9 bytes), peak_rss_MiB
// (getrusage's high-water mark so far), rss_growth_MiB (the most resident
// memory sampled during the runs above what was resident before them: what
// the transfers themselves hold), and for the encrypted run vs_plain (its
// throughput over the plain one's, measured first in this run; the target is
// at least 0.8), cpu_vs_plain (its CPU per byte over the plain one's: the
// figure to trust on a loaded machine; the target is at most 2), and
// vs_one_loop (its throughput
// over that of the same plain PUTs on one thread's libcurl multi loop: what
// one loop thread can move; the engine sends parts on several).
//
// Over https (PlainCurlUploadTLS, EncryptedUploadTLS): the same two uploads
// to a loopback nginx that reads and throws away the bodies, with a
// self-signed certificate made by `openssl req` at start; the engine trusts
// it explicitly and the plain PUTs are given it, verification on for both.
// vs_plain of EncryptedUploadTLS is over the plain https PUTs (target at
// least 0.7); nginx's CPU is not counted on either side.
//
// The encrypted uploader seals up to twice `partsInFlight` parts ahead of
// sending (so sealing never waits for the network), reads each part's
// plaintext straight into the buffer it is sealed in and sends the part from
// that buffer: about 2 x 3 x 8 MiB = 48 MiB with these settings, against
// 3 x 8 MiB for the plain baseline.
//
// Many small files: 1,000 files of 1 to 64 KiB (sizes drawn with a fixed
// seed) wait in the main drive's staging as the volume leaves them (staged
// copies, catalogue entries in state pending) and a real upload engine sends
// them to the S3 test server (moto, started here on a free loopback port
// with the interpreter CMake recorded). The engine runs without its own
// clocks: the benchmark makes its first pass and one every two seconds, as
// the engine's timer would, asks for its activity as the terminal does, and
// runs the main-thread event loop that carries the workers' reports. Against
// it, in the same run, the same PUTs (bodies of the sealed sizes) go one
// after another through one curl multi handle to the same server.
// Counters: files_per_second, vs_sequential_puts (the engine's files per
// second over the sequential PUTs'; the target is at least 0.5),
// cpu_ms_per_file (this process: sealing, signing, the engine's records),
// server_cpu_ms_per_file (moto's), passes, load_1min (the machine's load
// average when the run ended: read the figures against it).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"
#include "bench/LoopbackNginx.h"

namespace {

using namespace tarnu;

constexpr std::uint64_t fileSize = std::uint64_t{1} << 30;
constexpr std::int64_t chunkSize = 4 << 20;
constexpr int chunksPerPart = 2;  // 8 MiB parts, as the drive operations use
constexpr int partsInFlight = 3;

// A minimal HTTP/1.1 origin on a loopback port: reads each request's body
// and discards it, answering what an S3 store answers to the five requests
// of a multipart upload and to a plain PUT.
class Sink {
  public:
    Sink() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Sink() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& thread : threads_) thread.join();
        // Closed only here, so that the shutdowns above never reach a reused descriptor.
        for (int fd : connections_) ::close(fd);
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    void acceptLoop() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool sendAll(int fd, const std::string& text) {
        std::size_t at = 0;
        while (at < text.size()) {
            auto n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve(int fd) {
        std::string buffer;
        std::vector<char> scratch(1 << 20);
        for (;;) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                auto n = ::recv(fd, scratch.data(), scratch.size(), 0);
                if (n <= 0) return;
                buffer.append(scratch.data(), static_cast<std::size_t>(n));
            }
            std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            std::string lower = head;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::uint64_t contentLength = 0;
            if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                contentLength = std::stoull(head.substr(at + 17));
            if (lower.find("\r\nexpect: 100-continue") != std::string::npos &&
                !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
                return;
            std::uint64_t remaining = contentLength;
            auto taken = std::min<std::uint64_t>(remaining, buffer.size());
            buffer.erase(0, taken);
            remaining -= taken;
            while (remaining > 0) {
                auto n = ::recv(fd, scratch.data(), std::min<std::uint64_t>(remaining, scratch.size()), 0);
                if (n <= 0) return;
                remaining -= static_cast<std::uint64_t>(n);
            }
            auto requestLine = head.substr(0, head.find("\r\n"));
            std::string body;
            if (requestLine.rfind("POST", 0) == 0 && requestLine.find("?uploads") != std::string::npos)
                body =
                    "<InitiateMultipartUploadResult><UploadId>sink-upload</UploadId></InitiateMultipartUploadResult>";
            else if (requestLine.rfind("POST", 0) == 0)
                body = "<CompleteMultipartUploadResult><ETag>\"sink\"</ETag></CompleteMultipartUploadResult>";
            std::string answer =
                "HTTP/1.1 200 OK\r\nETag: \"sink-part\"\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
            if (!sendAll(fd, answer)) return;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;      // guarded by mutex_
    std::vector<std::thread> threads_;  // guarded by mutex_ while the acceptor runs
};

struct Usage {
    double cpuSeconds;
    long peakKiB;
};

Usage usage() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(r.ru_utime) + seconds(r.ru_stime), r.ru_maxrss};
}

// Resident bytes now, from /proc/self/statm.
std::uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident memory every 5 ms while it lives; `growth()` is the
// most seen above what was resident when it began.
class ResidentSampler {
  public:
    ResidentSampler() : before_(residentBytes()), most_(before_) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                auto now = residentBytes();
                if (now > most_.load()) most_.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~ResidentSampler() {
        stop_.store(true);
        thread_.join();
    }
    double growthMiB() const { return static_cast<double>(most_.load() - before_) / (1 << 20); }

  private:
    std::uint64_t before_;
    std::atomic<std::uint64_t> most_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Set once the 1 GiB source exists, so that only a run that made it removes it.
bool sourceMade = false;

// The 1 GiB source, written in pieces so that making it costs no memory.
const std::filesystem::path& sourceFile() {
    static const std::filesystem::path path = [] {
        sourceMade = true;
        auto p = std::filesystem::temp_directory_path() / ("tarnu-bench-upload-" + std::to_string(::getpid()));
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        std::vector<std::uint64_t> block((8 << 20) / 8);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::uint64_t written = 0; written < fileSize; written += block.size() * 8) {
            for (auto& word : block) word = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        return p;
    }();
    return path;
}

Sink& sink() {
    static Sink instance;
    return instance;
}

// Answers the CPU seconds per 10^9 bytes.
double report(benchmark::State& state, Usage before, std::uint64_t bytesPerIteration) {
    auto after = usage();
    auto total = static_cast<double>(bytesPerIteration) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    auto cpuPerGB = (after.cpuSeconds - before.cpuSeconds) / (total / 1e9);
    state.counters["cpu_s_per_GB"] = cpuPerGB;
    state.counters["peak_rss_MiB"] = static_cast<double>(after.peakKiB) / 1024.0;
    return cpuPerGB;
}

// What a baseline measured, for the encrypted runs after it to compare with.
struct Baseline {
    double seconds = 0;
    double cpuPerGB = 0;
};
Baseline plainHTTP, plainHTTPS;

struct Body {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

std::size_t readBody(char* out, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    auto n = std::min(size * count, body->size - body->at);
    std::memcpy(out, body->data + body->at, n);
    body->at += n;
    return n;
}

std::size_t ignore(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The https origin: a loopback nginx that takes uploads and throws their
// bodies away, with a self-signed certificate made at start. The encrypted
// upload reaches it through the product's engine, which trusts that
// certificate explicitly (trustAdditionalCertificates); the plain PUTs are
// given it. Verification stays on for both.
const std::filesystem::path nginxRoot =
    std::filesystem::temp_directory_path() / ("tarnu-bench-upload-nginx-" + std::to_string(::getpid()));
std::optional<bench::LoopbackNginx> tlsOrigin;

bench::LoopbackNginx& tlsSink() {
    if (!tlsOrigin) {
        std::filesystem::create_directories(nginxRoot);
        // Enough workers that decrypting three uploads at once is not what
        // limits either side.
        tlsOrigin.emplace(nginxRoot, 4);
        tlsOrigin->acceptUploads();
        tlsOrigin->serveTLS();
        tlsOrigin->start("probe");
        trustAdditionalCertificates(tlsOrigin->certificate().string());
    }
    return *tlsOrigin;
}

// The plain baselines put 8 MiB pieces of the file under this URL plus the
// piece's number.
constexpr std::uint64_t part = 8 << 20;
constexpr std::uint64_t parts = (fileSize + part - 1) / part;
std::string plainPartURL() { return "http://127.0.0.1:" + std::to_string(sink().port()) + "/bucket/plain?partNumber="; }
std::string plainTLSPartURL() { return tlsSink().tlsURL("bucket/plain?partNumber="); }

// Plain PUTs of the same 8 MiB pieces to `base`, three in flight, each
// thread with its own handle (and so its own kept-alive connection); an
// https peer is verified against `certificate`.
Baseline plainPuts(benchmark::State& state, const std::string& base, const std::filesystem::path& certificate) {
    const auto& path = sourceFile();
    auto before = usage();
    double seconds = 0;
    std::optional<ResidentSampler> resident;
    resident.emplace();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::atomic<std::uint64_t> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < partsInFlight; ++t)
            threads.emplace_back([&] {
                CURL* curl = curl_easy_init();
                int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                std::vector<std::uint8_t> buffer(part);
                for (std::uint64_t p; (p = next++) < parts;) {
                    auto length = std::min(part, fileSize - p * part);
                    std::size_t got = 0;
                    while (got < length) {
                        auto n = ::pread(fd, buffer.data() + got, length - got, static_cast<off_t>(p * part + got));
                        if (n <= 0) break;
                        got += static_cast<std::size_t>(n);
                    }
                    Body body{buffer.data(), got, 0};
                    auto url = base + std::to_string(p + 1);
                    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                    if (!certificate.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, certificate.c_str());
                    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
                    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
                    curl_easy_setopt(curl, CURLOPT_READDATA, &body);
                    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(got));
                    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
                    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
                    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
                    if (auto result = curl_easy_perform(curl); result != CURLE_OK) {
                        std::fprintf(stderr, "plain PUT failed: %s\n", curl_easy_strerror(result));
                        std::abort();
                    }
                    curl_slist_free_all(headers);
                }
                ::close(fd);
                curl_easy_cleanup(curl);
            });
        for (auto& thread : threads) thread.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Baseline measured;
    measured.seconds = seconds / static_cast<double>(state.iterations());
    state.counters["rss_growth_MiB"] = resident->growthMiB();
    resident.reset();
    measured.cpuPerGB = report(state, before, fileSize);
    return measured;
}

void PlainCurlUpload(benchmark::State& state) { plainHTTP = plainPuts(state, plainPartURL(), {}); }
void PlainCurlUploadTLS(benchmark::State& state) {
    plainHTTPS = plainPuts(state, plainTLSPartURL(), tlsSink().certificate());
}

// Plain PUTs of 8 MiB, three in flight, on one thread's libcurl multi loop:
// what one loop thread can move at best. The encrypted upload's parts go out
// on the engine's transfer loops, several at once, so it can pass this. The
// loop only sends: each request sends one of three buffers read from the
// file before the clock starts, as the engine's loops send parts that other
// threads read and sealed.
double oneLoopSeconds = 0;

void PlainCurlUploadOneLoop(benchmark::State& state) {
    const auto& path = sourceFile();
    const std::string base = plainPartURL();
    auto before = usage();
    double seconds = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct Slot {
        CURL* curl = curl_easy_init();
        std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(part);
        std::string url;
    };
    std::vector<Slot> inFlight(partsInFlight);
    for (std::size_t i = 0; i < inFlight.size(); ++i)
        if (::pread(fd, inFlight[i].buffer.data(), part, static_cast<off_t>(i * part)) != static_cast<ssize_t>(part))
            std::abort();
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    CURLM* multi = curl_multi_init();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::uint64_t next = 0;
        auto begin = [&](Slot& slot) {
            if (next >= parts) return false;
            const std::uint64_t p = next++;
            const auto got = static_cast<std::size_t>(std::min(part, fileSize - p * part));
            slot.url = base + std::to_string(p + 1);
            // Sent from the part's own buffer, as the HTTP engine sends a body.
            curl_easy_setopt(slot.curl, CURLOPT_URL, slot.url.c_str());
            curl_easy_setopt(slot.curl, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(slot.curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(slot.buffer.data()));
            curl_easy_setopt(slot.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(got));
            curl_easy_setopt(slot.curl, CURLOPT_WRITEFUNCTION, ignore);
            curl_easy_setopt(slot.curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(slot.curl, CURLOPT_PRIVATE, &slot);
            curl_multi_add_handle(multi, slot.curl);
            return true;
        };
        int running = 0;
        for (auto& slot : inFlight) running += begin(slot) ? 1 : 0;
        while (running > 0) {
            int still = 0;
            curl_multi_perform(multi, &still);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                if (message->data.result != CURLE_OK) std::abort();
                Slot* slot = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
                curl_multi_remove_handle(multi, slot->curl);
                running -= 1;
                running += begin(*slot) ? 1 : 0;
            }
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    curl_multi_cleanup(multi);
    for (auto& slot : inFlight) curl_easy_cleanup(slot.curl);
    curl_slist_free_all(headers);
    ::close(fd);
    oneLoopSeconds = seconds / static_cast<double>(state.iterations());
    report(state, before, fileSize);
}

// The encrypted upload through the product's engine to `endpoint`, with
// its ratios to `plain` measured before it in this run.
void encryptedUpload(benchmark::State& state, const R2Endpoint& endpoint, const Baseline& plain, bool againstOneLoop) {
    const auto& path = sourceFile();
    R2Credentials credentials{"bench", "bench-key", "bench-secret", "bucket", endpoint};
    auto store = std::make_shared<R2Client>(credentials);
    auto vault = Vault::generate();
    auto cipher = vault.cipher(UUID::random(), fileSize, chunkSize);
    auto stateFile = std::filesystem::temp_directory_path() / ("tarnu-bench-state-" + std::to_string(::getpid()));
    auto before = usage();
    double seconds = 0;
    std::optional<ResidentSampler> resident;
    resident.emplace();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        EncryptedUploader uploader(path, cipher, store, "v/object", stateFile, chunksPerPart, partsInFlight);
        benchmark::DoNotOptimize(uploader.upload());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["rss_growth_MiB"] = resident->growthMiB();
    resident.reset();
    auto cpuPerGB = report(state, before, fileSize);
    if (plain.cpuPerGB > 0) state.counters["cpu_vs_plain"] = cpuPerGB / plain.cpuPerGB;
    if (plain.seconds > 0)
        state.counters["vs_plain"] = plain.seconds / (seconds / static_cast<double>(state.iterations()));
    if (oneLoopSeconds > 0 && againstOneLoop)
        state.counters["vs_one_loop"] = oneLoopSeconds / (seconds / static_cast<double>(state.iterations()));
}

void EncryptedUpload(benchmark::State& state) {
    encryptedUpload(state, R2Endpoint{"http", "127.0.0.1", sink().port()}, plainHTTP, true);
}
void EncryptedUploadTLS(benchmark::State& state) {
    encryptedUpload(state, R2Endpoint{"https", "127.0.0.1", tlsSink().tlsPort()}, plainHTTPS, false);
}

BENCHMARK(PlainCurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PlainCurlUploadOneLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(EncryptedUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PlainCurlUploadTLS)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(EncryptedUploadTLS)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- Many small files -----------------------------------------------------------------

constexpr int smallFiles = 1000;
constexpr std::uint64_t smallMin = 1024;
constexpr std::uint64_t smallMax = 65'536;

// The sizes of one batch, the same in every run and for both benchmarks.
const std::vector<std::uint64_t>& smallSizes() {
    static const std::vector<std::uint64_t> sizes = [] {
        std::mt19937_64 random(20'240'601);
        std::uniform_int_distribution<std::uint64_t> size(smallMin, smallMax);
        std::vector<std::uint64_t> out(smallFiles);
        for (auto& each : out) each = size(random);
        return out;
    }();
    return sizes;
}

std::uint64_t sealedSize(std::uint64_t size) {
    return ChunkLayout(size, DriveEntry::newFileChunkSize).ciphertextSize();
}

// One plain request; its status, or 0 when nothing answered.
long plainRequest(const std::string& method, const std::string& url) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    if (method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return status;
}

// The S3 test server without auth, as the test fixture runs its "presign"
// server (tests/support/s3server.py serve PORT: moto taking one object
// request at a time, as a real store keeps writes of one object apart). It
// dies with this process.
class MotoServer {
  public:
    MotoServer()
        : port_(bench::freePort()),
          log_(std::filesystem::temp_directory_path() / ("tarnu-bench-moto-" + std::to_string(::getpid()))) {
        const std::string python = TARNU_PYTHON, script = TARNU_S3SERVER, port = std::to_string(port_);
        const auto& log = log_;
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("cannot start the S3 test server");
        if (pid_ == 0) {
            ::setsid();
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execl(python.c_str(), python.c_str(), script.c_str(), "serve", port.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (plainRequest("GET", endpoint() + "/moto-api/") != 200) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the S3 test server did not start; its output is in " + log.string());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (plainRequest("PUT", endpoint() + "/" + bucket) != 200) throw std::runtime_error("cannot make the bucket");
    }
    ~MotoServer() {
        ::kill(-pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::error_code ignored;
        std::filesystem::remove(log_, ignored);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The server's user and system CPU seconds so far.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto fields = text.substr(text.rfind(')') + 2);
        std::istringstream in(fields);
        std::string field;
        double ticks = 0;
        // utime and stime are fields 14 and 15; the text after the name begins at field 3.
        for (int i = 3; i <= 15 && in >> field; ++i)
            if (i >= 14) ticks += std::stod(field);
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    static constexpr const char* bucket = "tarnu-bench";

  private:
    int port_;
    // The server's output, kept when it does not start.
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

MotoServer& moto() {
    static MotoServer server;
    return server;
}

struct SmallRun {
    double seconds = 0;
    double cpuSeconds = 0;
    double serverCPUSeconds = 0;
};

void reportSmall(benchmark::State& state, const SmallRun& run) {
    const double files = static_cast<double>(smallFiles) * static_cast<double>(state.iterations());
    state.counters["files_per_second"] = files / run.seconds;
    state.counters["cpu_ms_per_file"] = run.cpuSeconds * 1e3 / files;
    state.counters["server_cpu_ms_per_file"] = run.serverCPUSeconds * 1e3 / files;
    state.counters["peak_rss_MiB"] = static_cast<double>(usage().peakKiB) / 1024.0;
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}

double sequentialFilesPerSecond = 0;

// The baseline: the same PUTs, bodies of the sealed sizes, one after another
// on one curl multi handle (one kept-alive connection).
void SequentialSmallPuts(benchmark::State& state) {
    const auto& sizes = smallSizes();
    std::vector<std::uint8_t> body(sealedSize(smallMax), 0x5A);
    const std::string base = moto().endpoint() + "/" + MotoServer::bucket + "/plain/";
    CURL* curl = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    SmallRun run;
    int batch = 0;
    for (auto _ : state) {
        const auto before = usage();
        const double serverBefore = moto().cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string url = base + std::to_string(batch) + "-" + std::to_string(i);
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sealedSize(sizes[i])));
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_multi_add_handle(multi, curl);
            for (int running = 1; running > 0;) {
                curl_multi_perform(multi, &running);
                if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            }
            int queued = 0;
            CURLMsg* message = curl_multi_info_read(multi, &queued);
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            if (!message || message->data.result != CURLE_OK || status != 200) std::abort();
            curl_multi_remove_handle(multi, curl);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        run.seconds += seconds;
        run.cpuSeconds += usage().cpuSeconds - before.cpuSeconds;
        run.serverCPUSeconds += moto().cpuSeconds() - serverBefore;
        ++batch;
    }
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(curl);
    reportSmall(state, run);
    sequentialFilesPerSecond = static_cast<double>(smallFiles) * static_cast<double>(state.iterations()) / run.seconds;
}

// Runs the main-thread event loop until `done` holds, `limit` passing first
// being a failure of the benchmark.
void runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the uploads did not finish in time\n");
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
}

// One batch of pending files in the main drive as the volume leaves them.
void stageSmallBatch(int batch) {
    namespace fs = std::filesystem;
    const auto& sizes = smallSizes();
    std::error_code ignored;
    for (const auto& folder : {DriveScope::main.stagingFolder(), DriveScope::main.resultsFolder()})
        if (folder) fs::remove_all(*folder, ignored);
    DriveScope::main.makeFolders();
    std::mt19937_64 random(static_cast<std::uint64_t>(batch) + 1);
    std::vector<DriveEntry> entries;
    entries.reserve(sizes.size());
    Bytes bytes;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto entry =
            DriveEntry::newFile(UUID::random(), "note-" + std::to_string(batch) + "-" + std::to_string(i) + ".txt",
                                std::nullopt, std::chrono::system_clock::now());
        entry.state = DriveEntry::State::pending;
        entry.size = sizes[i];
        bytes.resize(sizes[i]);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        writeFileAtomically(*DriveScope::main.stagingFile(entry.fileId), bytes, 0600);
        entries.push_back(std::move(entry));
    }
    DriveCatalog{std::move(entries)}.save(DriveScope::main);
}

void EngineSmallFiles(benchmark::State& state) {
    namespace fs = std::filesystem;
    const auto container = fs::temp_directory_path() / ("tarnu-bench-small-" + std::to_string(::getpid()));
    fs::create_directories(container);
    ::setenv("TARNU_CONTAINER", container.c_str(), 1);
    SharedKeychain keychain(container);
    keychain.write(Vault::generate().masterKey().bytes(), personalKeyAccount);
    const R2Credentials credentials{"bench", "bench-key", "bench-secret", MotoServer::bucket,
                                    R2Endpoint{"http", "127.0.0.1", moto().port()}};
    keychain.write(asBytes(nlohmann::json(credentials).dump()), "r2-credentials");
    DriveScope::main.makeFolders();
    DriveCatalog{}.save(DriveScope::main);

    UploadEngine::Environment environment;
    environment.container = container;
    environment.clocks = false;
    std::optional<UploadEngine> engine;
    engine.emplace(std::move(environment));
    // The store's write conditions are tried once and the empty drive synced
    // before the clock starts.
    engine->tick();
    runUntil([&] { return !engine->checkingStore() && !engine->busyWorkers(); }, std::chrono::seconds(60));

    SmallRun run;
    int passes = 0;
    int batch = 0;
    for (auto _ : state) {
        stageSmallBatch(batch);
        const int uploadedBefore = engine->activity().uploaded;
        const auto before = usage();
        const double serverBefore = moto().cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        // A pass now and every two seconds, and the terminal's look at the
        // activity with each.
        QTimer timer;
        timer.setInterval(2000);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            engine->tick();
            benchmark::DoNotOptimize(engine->activity());
            ++passes;
        });
        engine->tick();
        ++passes;
        timer.start();
        // The activity is built only once the engine is idle: asked after
        // every event, it would cost more than the terminal's look every two
        // seconds does.
        runUntil(
            [&] {
                return engine->uploadsUnderWay() == 0 && engine->queued().empty() &&
                       engine->activity().uploaded - uploadedBefore >= smallFiles;
            },
            std::chrono::seconds(600));
        timer.stop();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        run.seconds += seconds;
        run.cpuSeconds += usage().cpuSeconds - before.cpuSeconds;
        run.serverCPUSeconds += moto().cpuSeconds() - serverBefore;
        ++batch;
        // The catalogue syncs and sweeps the batch started end before the next.
        runUntil([&] { return !engine->busyWorkers(); }, std::chrono::seconds(120));
    }
    engine.reset();
    ::unsetenv("TARNU_CONTAINER");
    std::error_code ignored;
    fs::remove_all(container, ignored);
    reportSmall(state, run);
    state.counters["passes"] = static_cast<double>(passes) / static_cast<double>(state.iterations());
    const double filesPerSecond =
        static_cast<double>(smallFiles) * static_cast<double>(state.iterations()) / run.seconds;
    if (sequentialFilesPerSecond > 0) state.counters["vs_sequential_puts"] = filesPerSecond / sequentialFilesPerSecond;
}

BENCHMARK(SequentialSmallPuts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(EngineSmallFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // The key store stays in the benchmark's own folder, never a desktop keyring.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    benchmark::Initialize(&argc, argv);
    QCoreApplication application(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (sourceMade) {
        std::error_code ignored;
        std::filesystem::remove(sourceFile(), ignored);
    }
    if (tlsOrigin) {
        tlsOrigin->stop();
        std::error_code ignored;
        std::filesystem::remove_all(nginxRoot, ignored);
    }
    return 0;
}
