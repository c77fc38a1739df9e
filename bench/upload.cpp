// Encrypted upload of a 1 GiB file against plain uploads of the same bytes,
// the cases taking turns in every iteration.
//
// UploadHTTP/<chunk size>: to an in-process loopback origin that answers
// S3-style requests and notes what each request's body held. The plain
// baseline is libcurl PUTs of 8 MiB pieces with three in flight, each on a
// thread of its own; the one-loop baseline the same PUTs on one thread's
// libcurl multi loop (what one loop thread can move; the engine sends parts
// on several); the encrypted upload the product's uploader sealing with the
// chunk size given (1 MiB, what new files get, and 4 MiB), 8 MiB parts,
// three in flight. Every pass's bodies must add up to the file (plain) or
// its sealed size (encrypted), and after the timed passes one more plain and
// one more encrypted pass have their bytes kept and checked (the plain
// pieces against the file, every sealed chunk opened and compared) before
// any figure is given. Counters: plain_MBps, one_loop_MBps, encrypted_MBps,
// vs_plain (the encrypted throughput over the plain one's, medians; target
// at least 0.8), vs_one_loop, cpu_s_per_GB and plain_cpu_s_per_GB (the
// whole process's user + system CPU per 10^9 bytes, the origin included),
// cpu_vs_plain (the figure to trust on a loaded machine; target at most 2),
// rss_growth_MiB (the most resident memory sampled during an encrypted pass
// above what was resident before it), peak_rss_MiB and load_1min.
//
// UploadTLS/<chunk size>: the plain and the encrypted upload over https to a
// loopback nginx that reads and throws away the bodies, with a self-signed
// certificate made by `openssl req` at start; the engine trusts it
// explicitly and the plain PUTs are given it, verification on for both.
// Every plain PUT must answer 200 and the uploader report the whole sealed
// size; nginx keeps no bytes to check. vs_plain's target is at least 0.7;
// nginx's CPU is not counted on either side.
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
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
constexpr int partsInFlight = 3;  // 8 MiB parts, as the drive operations use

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

    // What each request target received since the last reset: its body's
    // size, and while capturing its bytes too (for checking one pass).
    struct Received {
        std::uint64_t size = 0;
        Bytes bytes;
    };
    void reset(bool capture) {
        std::lock_guard lock(mutex_);
        received_.clear();
        capture_ = capture;
    }
    // What was received, taken out (the kept bytes are not copied).
    std::map<std::string, Received> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(received_, {});
    }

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
            auto requestLine = head.substr(0, head.find("\r\n"));
            bool capture = false;
            {
                std::lock_guard lock(mutex_);
                capture = capture_;
            }
            Bytes kept;
            std::uint64_t remaining = contentLength;
            auto taken = std::min<std::uint64_t>(remaining, buffer.size());
            if (capture) kept.insert(kept.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
            buffer.erase(0, taken);
            remaining -= taken;
            while (remaining > 0) {
                auto n = ::recv(fd, scratch.data(), std::min<std::uint64_t>(remaining, scratch.size()), 0);
                if (n <= 0) return;
                if (capture) kept.insert(kept.end(), scratch.data(), scratch.data() + n);
                remaining -= static_cast<std::uint64_t>(n);
            }
            if (contentLength > 0) {
                const auto target = requestLine.substr(0, requestLine.rfind(' '));
                std::lock_guard lock(mutex_);
                auto& into = received_[target];
                into.size = contentLength;
                into.bytes = std::move(kept);
            }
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
    std::vector<int> connections_;              // guarded by mutex_
    std::map<std::string, Received> received_;  // guarded by mutex_
    bool capture_ = false;                      // guarded by mutex_
    std::vector<std::thread> threads_;          // guarded by mutex_ while the acceptor runs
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

double cpuNow() { return usage().cpuSeconds; }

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

[[noreturn]] void failed(const std::string& what) {
    std::fprintf(stderr, "upload benchmark: %s\n", what.c_str());
    std::abort();
}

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

// One pass of plain PUTs of the file's 8 MiB pieces to `base`, three in
// flight, each thread with its own handle (and so its own kept-alive
// connection); an https peer is verified against `certificate`. Every PUT
// must answer 200. The seconds it took.
double plainPass(const std::string& base, const std::filesystem::path& certificate) {
    const auto& path = sourceFile();
    auto start = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < partsInFlight; ++t)
        threads.emplace_back([&] {
            CURL* curl = curl_easy_init();
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            std::vector<std::uint8_t> buffer(part);
            curl_slist* headers = curl_slist_append(nullptr, "Expect:");
            for (std::uint64_t p; (p = next++) < parts;) {
                auto length = std::min(part, fileSize - p * part);
                std::size_t got = 0;
                while (got < length) {
                    auto n = ::pread(fd, buffer.data() + got, length - got, static_cast<off_t>(p * part + got));
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                if (got != length) failed("could not read the source");
                Body body{buffer.data(), got, 0};
                auto url = base + std::to_string(p + 1);
                curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                if (!certificate.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, certificate.c_str());
                curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
                curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
                curl_easy_setopt(curl, CURLOPT_READDATA, &body);
                curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(got));
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
                curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
                long status = 0;
                if (auto result = curl_easy_perform(curl); result != CURLE_OK)
                    failed(std::string("plain PUT failed: ") + curl_easy_strerror(result));
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                if (status != 200) failed("a plain PUT answered " + std::to_string(status));
            }
            curl_slist_free_all(headers);
            ::close(fd);
            curl_easy_cleanup(curl);
        });
    for (auto& thread : threads) thread.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Plain PUTs of 8 MiB, three in flight, on one thread's libcurl multi loop:
// what one loop thread can move at best. The encrypted upload's parts go out
// on the engine's transfer loops, several at once, so it can pass this. The
// loop only sends: each request sends one of three buffers read from the
// file before the clock starts, as the engine's loops send parts that other
// threads read and sealed (so only the sizes of these are checked).
class OneLoop {
  public:
    OneLoop() : headers_(curl_slist_append(nullptr, "Expect:")), multi_(curl_multi_init()), inFlight_(partsInFlight) {
        int fd = ::open(sourceFile().c_str(), O_RDONLY | O_CLOEXEC);
        for (std::size_t i = 0; i < inFlight_.size(); ++i)
            if (::pread(fd, inFlight_[i].buffer.data(), part, static_cast<off_t>(i * part)) !=
                static_cast<ssize_t>(part))
                failed("could not read the source");
        ::close(fd);
    }
    ~OneLoop() {
        curl_multi_cleanup(multi_);
        for (auto& slot : inFlight_) curl_easy_cleanup(slot.curl);
        curl_slist_free_all(headers_);
    }

    double pass() {
        const std::string base = plainPartURL();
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
            curl_easy_setopt(slot.curl, CURLOPT_HTTPHEADER, headers_);
            curl_easy_setopt(slot.curl, CURLOPT_PRIVATE, &slot);
            curl_multi_add_handle(multi_, slot.curl);
            return true;
        };
        int running = 0;
        for (auto& slot : inFlight_) running += begin(slot) ? 1 : 0;
        while (running > 0) {
            int still = 0;
            curl_multi_perform(multi_, &still);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                if (message->data.result != CURLE_OK) failed("a PUT of the one loop failed");
                Slot* slot = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
                long status = 0;
                curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
                if (status != 200) failed("a PUT of the one loop answered " + std::to_string(status));
                curl_multi_remove_handle(multi_, slot->curl);
                running -= 1;
                running += begin(*slot) ? 1 : 0;
            }
            if (running > 0) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

  private:
    struct Slot {
        CURL* curl = curl_easy_init();
        std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(part);
        std::string url;
    };
    curl_slist* headers_;
    CURLM* multi_;
    std::vector<Slot> inFlight_;
};

// The encrypted upload of the file through the product's uploader, sealed
// in chunks of `chunkSize`, parts of 8 MiB. It must report the whole sealed
// size uploaded. The seconds it took.
double encryptedPass(const R2Endpoint& endpoint, const ChunkCipher& cipher) {
    R2Credentials credentials{"bench", "bench-key", "bench-secret", "bucket", endpoint};
    auto store = std::make_shared<R2Client>(credentials);
    auto stateFile = std::filesystem::temp_directory_path() / ("tarnu-bench-state-" + std::to_string(::getpid()));
    const int chunksPerPart = static_cast<int>(part / static_cast<std::uint64_t>(cipher.layout().chunkSize()));
    auto start = std::chrono::steady_clock::now();
    EncryptedUploader uploader(sourceFile(), cipher, store, "v/object", stateFile, chunksPerPart, partsInFlight);
    const auto uploaded = uploader.upload();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (uploaded != cipher.layout().ciphertextSize())
        failed("the uploader reported " + std::to_string(uploaded) + " bytes, not " +
               std::to_string(cipher.layout().ciphertextSize()));
    return seconds;
}

// The bodies the sink took for PUTs under `path` ("/bucket/plain"), by part
// number; every part from 1 to the last must be there once.
std::vector<const Sink::Received*> partsReceived(const std::map<std::string, Sink::Received>& received,
                                                 const std::string& path) {
    std::map<std::uint64_t, const Sink::Received*> byNumber;
    for (const auto& [target, body] : received) {
        if (!target.starts_with("PUT " + path + "?")) continue;
        auto at = target.find("partNumber=");
        if (at == std::string::npos) failed("a PUT without a part number: " + target);
        byNumber[std::stoull(target.substr(at + 11))] = &body;
    }
    std::vector<const Sink::Received*> out;
    for (const auto& [number, body] : byNumber) {
        if (number != out.size() + 1) failed("part " + std::to_string(out.size() + 1) + " of " + path + " is missing");
        out.push_back(body);
    }
    return out;
}

std::uint64_t totalSize(const std::vector<const Sink::Received*>& bodies) {
    std::uint64_t total = 0;
    for (const auto* body : bodies) total += body->size;
    return total;
}

// The sink took `parts` plain pieces adding up to the file; with their bytes
// kept, each piece is the file's.
void checkPlain(bool bytes) {
    const auto received = sink().take();
    auto bodies = partsReceived(received, "/bucket/plain");
    if (bodies.size() != parts || totalSize(bodies) != fileSize) failed("the plain PUTs did not carry the whole file");
    if (!bytes) return;
    int fd = ::open(sourceFile().c_str(), O_RDONLY | O_CLOEXEC);
    Bytes expected(part);
    for (std::uint64_t p = 0; p < parts; ++p) {
        const auto length = static_cast<std::size_t>(std::min(part, fileSize - p * part));
        if (::pread(fd, expected.data(), length, static_cast<off_t>(p * part)) != static_cast<ssize_t>(length) ||
            bodies[p]->bytes.size() != length || std::memcmp(bodies[p]->bytes.data(), expected.data(), length) != 0)
            failed("plain piece " + std::to_string(p + 1) + " is not the file's");
    }
    ::close(fd);
}

// The sink took the sealed object's parts, adding up to its sealed size;
// with their bytes kept, every chunk opens to the file's bytes.
void checkEncrypted(const ChunkCipher& cipher, bool bytes) {
    const auto received = sink().take();
    auto bodies = partsReceived(received, "/bucket/v/object");
    const auto& layout = cipher.layout();
    if (totalSize(bodies) != layout.ciphertextSize()) failed("the encrypted parts do not add up to the sealed size");
    if (!bytes) return;
    int fd = ::open(sourceFile().c_str(), O_RDONLY | O_CLOEXEC);
    Bytes expected;
    // Parts hold whole sealed chunks, in order.
    std::size_t inPart = 0, at = 0;
    std::uint64_t plainAt = 0;
    for (std::uint64_t i = 0; i < layout.chunkCount(); ++i) {
        const auto sealedLength = static_cast<std::size_t>(layout.ciphertextRange(i).count());
        const auto plainLength = static_cast<std::size_t>(layout.plaintextLength(i));
        if (inPart < bodies.size() && at == bodies[inPart]->bytes.size()) {
            ++inPart;
            at = 0;
        }
        if (inPart == bodies.size() || bodies[inPart]->bytes.size() - at < sealedLength)
            failed("sealed chunk " + std::to_string(i) + " is not whole in its part");
        Bytes opened = cipher.open(ByteView(bodies[inPart]->bytes.data() + at, sealedLength), i);
        expected.resize(plainLength);
        if (::pread(fd, expected.data(), plainLength, static_cast<off_t>(plainAt)) !=
                static_cast<ssize_t>(plainLength) ||
            opened != expected)
            failed("sealed chunk " + std::to_string(i) + " does not open to the file's bytes");
        at += sealedLength;
        plainAt += plainLength;
    }
    ::close(fd);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A pass timed with the process's CPU (the sink's included).
struct Timed {
    std::vector<double> seconds;
    double cpu = 0;
    template <typename Work>
    void run(Work&& work) {
        const double before = cpuNow();
        seconds.push_back(work());
        cpu += cpuNow() - before;
    }
    double MBps(std::uint64_t bytes) const { return static_cast<double>(bytes) / median(seconds) / 1e6; }
    double cpuPerGB(std::uint64_t bytes) const {
        return cpu / (static_cast<double>(bytes) * static_cast<double>(seconds.size()) / 1e9);
    }
};

void setLoad(benchmark::State& state) {
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}

// Over http to the in-process sink: plain PUTs, the one loop's and the
// encrypted upload in turn in every iteration, each pass's sizes checked;
// then one more plain and encrypted pass whose bytes the sink keeps and the
// benchmark checks, before any figure.
void UploadHTTP(benchmark::State& state) {
    auto cipher = Vault::generate().cipher(UUID::random(), fileSize, state.range(0));
    const R2Endpoint endpoint{"http", "127.0.0.1", sink().port()};
    OneLoop oneLoop;
    Timed plain, loop, encrypted;
    double growth = 0;
    for (auto _ : state) {
        sink().reset(false);
        plain.run([&] { return plainPass(plainPartURL(), {}); });
        checkPlain(false);
        loop.run([&] { return oneLoop.pass(); });
        sink().reset(false);
        ResidentSampler resident;
        encrypted.run([&] { return encryptedPass(endpoint, cipher); });
        growth = std::max(growth, resident.growthMiB());
        checkEncrypted(cipher, false);
    }
    sink().reset(true);
    plainPass(plainPartURL(), {});
    checkPlain(true);
    sink().reset(true);
    encryptedPass(endpoint, cipher);
    checkEncrypted(cipher, true);
    sink().reset(false);

    state.counters["plain_MBps"] = plain.MBps(fileSize);
    state.counters["one_loop_MBps"] = loop.MBps(fileSize);
    state.counters["encrypted_MBps"] = encrypted.MBps(fileSize);
    state.counters["vs_plain"] = median(plain.seconds) / median(encrypted.seconds);
    state.counters["vs_one_loop"] = median(loop.seconds) / median(encrypted.seconds);
    state.counters["plain_cpu_s_per_GB"] = plain.cpuPerGB(fileSize);
    state.counters["cpu_s_per_GB"] = encrypted.cpuPerGB(fileSize);
    state.counters["cpu_vs_plain"] = encrypted.cpuPerGB(fileSize) / plain.cpuPerGB(fileSize);
    state.counters["rss_growth_MiB"] = growth;
    state.counters["peak_rss_MiB"] = static_cast<double>(usage().peakKiB) / 1024.0;
    setLoad(state);
}

// Over https to the loopback nginx, which throws the bodies away: plain
// PUTs and the encrypted upload in turn. Only what the clients tell can be
// checked here (every plain PUT answered 200, the uploader reported the
// whole sealed size); the bytes of the same uploads are checked over http.
void UploadTLS(benchmark::State& state) {
    auto cipher = Vault::generate().cipher(UUID::random(), fileSize, state.range(0));
    const R2Endpoint endpoint{"https", "127.0.0.1", tlsSink().tlsPort()};
    Timed plain, encrypted;
    for (auto _ : state) {
        plain.run([&] { return plainPass(plainTLSPartURL(), tlsSink().certificate()); });
        encrypted.run([&] { return encryptedPass(endpoint, cipher); });
    }
    state.counters["plain_MBps"] = plain.MBps(fileSize);
    state.counters["encrypted_MBps"] = encrypted.MBps(fileSize);
    state.counters["vs_plain"] = median(plain.seconds) / median(encrypted.seconds);
    state.counters["plain_cpu_s_per_GB"] = plain.cpuPerGB(fileSize);
    state.counters["cpu_s_per_GB"] = encrypted.cpuPerGB(fileSize);
    state.counters["cpu_vs_plain"] = encrypted.cpuPerGB(fileSize) / plain.cpuPerGB(fileSize);
    setLoad(state);
}

// The product's chunks for new files, and the larger chunks of older ones.
BENCHMARK(UploadHTTP)
    ->Arg(DriveEntry::newFileChunkSize)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(UploadTLS)
    ->Arg(DriveEntry::newFileChunkSize)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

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

// Runs the main-thread event loop until `done` holds; false when `limit`
// passed first.
bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// One batch of pending files in the main drive as the volume leaves them;
// false when a staged copy could not be written. The folders are emptied,
// not removed: this process made them once and does not make them again.
bool stageSmallBatch(int batch) {
    namespace fs = std::filesystem;
    const auto& sizes = smallSizes();
    std::error_code ignored;
    for (const auto& folder : {DriveScope::main.stagingFolder(), DriveScope::main.resultsFolder()})
        if (folder)
            for (fs::directory_iterator it(*folder, ignored), end; !ignored && it != end; it.increment(ignored))
                fs::remove_all(it->path(), ignored);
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
        if (writeFileAtomically(*DriveScope::main.stagingFile(entry.fileId), bytes, 0600)) return false;
        entries.push_back(std::move(entry));
    }
    DriveCatalog{std::move(entries)}.save(DriveScope::main);
    return true;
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
    if (!runUntil([&] { return !engine->checkingStore() && !engine->busyWorkers(); }, std::chrono::seconds(60)))
        state.SkipWithError("the store check and first sync did not end");

    SmallRun run;
    int passes = 0;
    int batch = 0;
    for (auto _ : state) {
        if (!stageSmallBatch(batch)) {
            state.SkipWithError("cannot write the staged copies");
            break;
        }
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
        const bool uploaded = runUntil(
            [&] {
                return engine->uploadsUnderWay() == 0 && engine->queued().empty() &&
                       engine->activity().uploaded - uploadedBefore >= smallFiles;
            },
            std::chrono::seconds(600));
        timer.stop();
        if (!uploaded) {
            state.SkipWithError("the uploads did not finish in time");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        run.seconds += seconds;
        run.cpuSeconds += usage().cpuSeconds - before.cpuSeconds;
        run.serverCPUSeconds += moto().cpuSeconds() - serverBefore;
        ++batch;
        // The catalogue syncs and sweeps the batch started end before the next.
        if (!runUntil([&] { return !engine->busyWorkers(); }, std::chrono::seconds(120))) {
            state.SkipWithError("the syncs after a batch did not end");
            break;
        }
    }
    engine.reset();
    ::unsetenv("TARNU_CONTAINER");
    std::error_code ignored;
    fs::remove_all(container, ignored);
    if (state.error_occurred()) return;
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
