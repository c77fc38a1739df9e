#include "TarnuCore/Net/HTTPClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "TarnuCore/Net/BodyBuffers.h"
#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

void removeHeader(HTTPHeaders& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
}

void setHeader(HTTPHeaders& headers, std::string_view name, std::string value) {
    removeHeader(headers, name);
    headers.emplace_back(std::string(name), std::move(value));
}

namespace {

// The most a body is given room for up front on its announced length.
constexpr std::uint64_t maxReservedBody = 256ull << 20;

// Libcurl's receive buffer per transfer: large enough that a fast transfer
// crosses into our callbacks in few, large pieces.
constexpr long receiveBufferBytes = 512 * 1024;
// Libcurl's send buffer for a large body (its default is 64 KiB): a body
// goes out in a sixteenth of the copies' rounds and sends.
constexpr long uploadBufferBytes = 1024 * 1024;
constexpr std::size_t largeBodyBytes = 1024 * 1024;

// The Content-Length of a response head, when it is a plain decimal number.
std::optional<std::uint64_t> announcedLength(const HTTPHeaders& headers) {
    auto value = headerValue(headers, "Content-Length");
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

}  // namespace

HTTPError::HTTPError(Code code, const std::string& detail) : std::runtime_error(detail), code_(code) {}

namespace {

class Transfer;
class Loop;

}  // namespace

struct HTTPSession::State {
    HTTPSessionConfiguration configuration;
    // One count and one queue per scheme+host+port, for the session's
    // transfers on every loop: a session's limit holds across the loops, and
    // its waiting transfers go in the order they were started.
    struct Host {
        int running = 0;
        std::deque<std::shared_ptr<Transfer>> waiting;
    };
    // Held only for short updates, never across a call into libcurl's
    // transfers or a callback. Lock order: before a loop's command lock.
    std::mutex lock;
    std::map<std::string, Host> hosts;  // guarded by lock
};

namespace {

class Transfer final : public HTTPTransfer, public std::enable_shared_from_this<Transfer> {
  public:
    Transfer(std::shared_ptr<HTTPSession::State> session, HTTPRequest request, TransferCallbacks callbacks)
        : session(std::move(session)), request(std::move(request)), callbacks(std::move(callbacks)) {}
    ~Transfer() override;

    void cancel() override;

    const std::shared_ptr<HTTPSession::State> session;
    HTTPRequest request;
    TransferCallbacks callbacks;
    std::string hostKey;  // set before the transfer is admitted, then constant

    // Guarded by the session's lock.
    enum class Stage { unsubmitted, waiting, admitted, withdrawn } stage = Stage::unsubmitted;
    Loop* loop = nullptr;  // guarded by the session's lock; set on admission

    // The loop thread of `loop` only (a withdrawn transfer: the loop that ends it).
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HTTPResponseHead head;
    bool headersDelivered = false;
    bool finished = false;
    std::atomic<bool> cancelRequested{false};
};

// The extra certificate authorities trusted for https: a bundle of the
// system's roots and them, in memory behind a path libcurl can open.
struct TrustedBundle {
    std::mutex lock;
    std::string contents;  // guarded by lock
    std::string path;      // guarded by lock; empty: libcurl's own default

    static TrustedBundle& shared() {
        static auto* bundle = new TrustedBundle;  // outlives late threads at exit
        return *bundle;
    }
    std::string currentPath() {
        std::lock_guard guard(lock);
        return path;
    }
};

// One libcurl multi handle and the thread that drives it. Every curl call on
// its easy handles and on the multi handle happens on that thread; other
// threads only post commands.
class Loop {
  public:
    explicit Loop(std::string name) {
        multi_ = curl_multi_init();
        // Keep enough idle connections that every client's hosts stay warm.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
        thread_ = std::thread([this, name = std::move(name)] {
            pthread_setname_np(pthread_self(), name.c_str());
            loop();
        });
    }
    // Loops are never destroyed (see Engine::shared).
    ~Loop() = delete;

    // Transfers admitted to this loop and not yet finished: the measure of
    // how busy it is when a bulk transfer picks a loop.
    int load() const { return load_.load(std::memory_order_relaxed); }

    void post(std::function<void()> command) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
        }
        curl_multi_wakeup(multi_);
    }

    // Admission has counted the transfer against its session's limit and
    // chosen this loop for it.
    void admitted(const std::shared_ptr<Transfer>& transfer) {
        load_.fetch_add(1, std::memory_order_relaxed);
        post([this, transfer] {
            if (transfer->finished) return;
            if (transfer->cancelRequested) return finish(transfer, std::make_exception_ptr(CancellationError()));
            begin(transfer);
        });
    }

    void cancel(const std::shared_ptr<Transfer>& transfer) {
        post([this, transfer] { finish(transfer, std::make_exception_ptr(CancellationError())); });
    }

  private:
    void loop() {
        for (;;) {
            std::deque<std::function<void()>> commands;
            {
                std::lock_guard lock(mutex_);
                commands.swap(commands_);
            }
            for (auto& command : commands) command();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto found = active_.find(message->easy_handle);
                if (found == active_.end()) continue;
                auto transfer = found->second;
                finish(transfer, errorFor(message->data.result, *transfer));
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    void begin(const std::shared_ptr<Transfer>& transfer) {
        CURL* easy = curl_easy_init();
        transfer->easy = easy;
        const HTTPRequest& request = transfer->request;
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveBufferBytes);
        if (auto bundle = TrustedBundle::shared().currentPath(); !bundle.empty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, bundle.c_str());
        auto timeoutMs = std::max<long>(1, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
        // "No progress for the time-out": under one byte per second for that long.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (timeoutMs + 999) / 1000));

        const std::string& method = request.method;
        if (method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (ByteView body = request.borrowedBody.data() ? request.borrowedBody : ByteView(request.body);
                   method != "GET" || !body.empty()) {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (!body.empty() || method == "POST" || method == "PUT") {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
                if (body.size() >= largeBodyBytes) curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferBytes);
            }
        }

        curl_slist* list = nullptr;
        for (const auto& [name, value] : request.headers) {
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            list = curl_slist_append(list, line.c_str());
        }
        // Headers the caller did not ask for are not sent: a signed request
        // must not grow a default content type, and waiting for
        // "100 Continue" only adds a round trip.
        if (!headerValue(request.headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
        list = curl_slist_append(list, "Expect:");
        transfer->headerList = list;
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Loop::onHeaderLine);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Loop::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());

        active_[easy] = transfer;
        curl_multi_add_handle(multi_, easy);
    }

    static void deliverHeaders(Transfer& transfer) {
        if (transfer.headersDelivered) return;
        transfer.headersDelivered = true;
        if (transfer.callbacks.onHeaders) {
            try {
                transfer.callbacks.onHeaders(transfer.head);
            } catch (...) {
            }
        }
    }

    static size_t onHeaderLine(char* data, size_t size, size_t count, void* context) {
        auto& transfer = *static_cast<Transfer*>(context);
        size_t length = size * count;
        std::string_view line(data, length);
        if (transfer.cancelRequested) return 0;
        if (line.starts_with("HTTP/")) {
            // A new response head (after 100 Continue, for instance).
            transfer.head = HTTPResponseHead{};
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                int status = 0;
                for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                    status = status * 10 + (line[i] - '0');
                transfer.head.status = status;
            }
        } else if (trimmed(line).empty()) {
            if (transfer.head.status >= 200) deliverHeaders(transfer);
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            transfer.head.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                               std::string(trimmed(line.substr(colon + 1))));
        }
        return length;
    }

    // The one copy of received bytes in this engine: libcurl receives into
    // its own buffer and offers no way to receive into ours, so the bytes
    // cross into the owner's final buffer here.
    static size_t onBody(char* data, size_t size, size_t count, void* context) {
        auto& transfer = *static_cast<Transfer*>(context);
        size_t length = size * count;
        if (transfer.cancelRequested) return 0;
        deliverHeaders(transfer);
        if (transfer.callbacks.onData) {
            try {
                transfer.callbacks.onData(ByteView(reinterpret_cast<const std::uint8_t*>(data), length));
            } catch (...) {
            }
        }
        return length;
    }

    static std::exception_ptr errorFor(CURLcode code, const Transfer& transfer) {
        if (code == CURLE_OK) return nullptr;
        if (transfer.cancelRequested) return std::make_exception_ptr(CancellationError());
        // Only curl's fixed description: its detailed buffer may name the URL.
        std::string detail = std::string("HTTP transfer failed: ") + curl_easy_strerror(code);
        HTTPError::Code kind = HTTPError::Code::other;
        switch (code) {
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
                kind = HTTPError::Code::cannotConnect;
                break;
            case CURLE_OPERATION_TIMEDOUT:
                kind = HTTPError::Code::timedOut;
                break;
            case CURLE_RECV_ERROR:
            case CURLE_SEND_ERROR:
            case CURLE_PARTIAL_FILE:
            case CURLE_GOT_NOTHING:
                kind = HTTPError::Code::connectionLost;
                break;
            default:
                break;
        }
        return std::make_exception_ptr(HTTPError(kind, detail));
    }

    static TransferMetrics metricsOf(CURL* easy) {
        TransferMetrics metrics;
        auto timing = [&](CURLINFO info) {
            curl_off_t value = 0;
            curl_easy_getinfo(easy, info, &value);
            return std::chrono::microseconds(value);
        };
        metrics.nameLookup = timing(CURLINFO_NAMELOOKUP_TIME_T);
        metrics.connect = timing(CURLINFO_CONNECT_TIME_T);
        metrics.tlsHandshake = timing(CURLINFO_APPCONNECT_TIME_T);
        metrics.startTransfer = timing(CURLINFO_STARTTRANSFER_TIME_T);
        metrics.total = timing(CURLINFO_TOTAL_TIME_T);
        curl_off_t received = 0, sent = 0;
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
        curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        metrics.bytesReceived = static_cast<std::uint64_t>(std::max<curl_off_t>(0, received));
        metrics.bytesSent = static_cast<std::uint64_t>(std::max<curl_off_t>(0, sent));
        long connects = 0;
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
        metrics.reusedConnection = connects == 0;
        long version = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
        switch (version) {
            case CURL_HTTP_VERSION_1_0:
                metrics.protocol = "http/1.0";
                break;
            case CURL_HTTP_VERSION_1_1:
                metrics.protocol = "http/1.1";
                break;
            case CURL_HTTP_VERSION_2_0:
                metrics.protocol = "h2";
                break;
            case CURL_HTTP_VERSION_3:
                metrics.protocol = "h3";
                break;
            default:
                break;
        }
        char* address = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address && *address)
            metrics.peerAddress = address;
        return metrics;
    }

  public:
    // Ends the transfer on this loop's thread: gives its slot back (which
    // may admit the next waiting transfer of its session and host, on any
    // loop), then reports metrics and completion. A transfer that never
    // held a slot (withdrawn from its queue) only reports.
    void finish(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error);

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> commands_;  // guarded by mutex_
    CURLM* multi_ = nullptr;
    std::atomic<int> load_{0};
    std::map<CURL*, std::shared_ptr<Transfer>> active_;  // loop thread only
    std::thread thread_;
};

// Every loop of the process: the shared control loop and the transfer loops.
// Admission (a session's per-host count and its queue) happens on the thread
// that starts or ends a transfer, under the session's lock, so that the
// count holds across every loop that carries the session's requests.
class Engine {
  public:
    static Engine& shared() {
        // Never destroyed: threads still running at exit may post to it, and
        // stopping the loops then would leave their transfers waiting forever.
        static auto* engine = new Engine;
        return *engine;
    }

    void submit(const std::shared_ptr<Transfer>& transfer) {
        transfer->hostKey = hostKeyOf(transfer->request.url);
        auto& session = *transfer->session;
        std::lock_guard guard(session.lock);
        auto& host = session.hosts[transfer->hostKey];
        int limit = session.configuration.maxConnectionsPerHost;
        if (limit > 0 && host.running >= limit) {
            transfer->stage = Transfer::Stage::waiting;
            host.waiting.push_back(transfer);
            return;
        }
        ++host.running;
        admit(transfer);
    }

    void cancel(const std::shared_ptr<Transfer>& transfer) {
        Loop* loop = nullptr;
        {
            auto& session = *transfer->session;
            std::lock_guard guard(session.lock);
            if (transfer->stage == Transfer::Stage::waiting) {
                auto found = session.hosts.find(transfer->hostKey);
                if (found != session.hosts.end()) {
                    std::erase(found->second.waiting, transfer);
                    if (found->second.running == 0 && found->second.waiting.empty()) session.hosts.erase(found);
                }
                transfer->stage = Transfer::Stage::withdrawn;
                // Callbacks run on a loop thread, so the withdrawn transfer
                // is ended on the loop it would have run on.
                home(*transfer).cancel(transfer);
                return;
            }
            loop = transfer->loop;
        }
        // Admitted: its loop ends it (a transfer not yet begun sees the
        // request when its begin command runs).
        if (loop) loop->cancel(transfer);
    }

    // The slot of an admitted transfer that has ended, on its loop's thread.
    void release(const Transfer& done) {
        auto& session = *done.session;
        std::lock_guard guard(session.lock);
        auto found = session.hosts.find(done.hostKey);
        if (found == session.hosts.end()) return;
        auto& host = found->second;
        --host.running;
        int limit = session.configuration.maxConnectionsPerHost;
        while (!host.waiting.empty() && (limit <= 0 || host.running < limit)) {
            auto next = host.waiting.front();
            host.waiting.pop_front();
            ++host.running;
            admit(next);
        }
        if (host.running == 0 && host.waiting.empty()) session.hosts.erase(found);
    }

  private:
    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        control_ = new Loop("tarnu-http");
        // A few loops for bulk transfers, never more than one per core, so
        // that one thread's copies do not cap a fast line.
        auto cores = std::max(1u, std::thread::hardware_concurrency());
        auto count = std::min(transferLoops, cores);
        for (unsigned i = 0; i < count; ++i) transfer_.push_back(new Loop("tarnu-http-" + std::to_string(i + 1)));
    }

    static constexpr unsigned transferLoops = 3;

    // The loop a transfer runs on when admitted now: the control loop for
    // control requests; for bulk ones the transfer loop with the fewest
    // transfers (the first of equals, so an idle process keeps reusing the
    // connections of one loop).
    Loop& home(const Transfer& transfer) const {
        if (!transfer.request.bulk) return *control_;
        Loop* best = transfer_.front();
        for (Loop* loop : transfer_)
            if (loop->load() < best->load()) best = loop;
        return *best;
    }

    // Requires the session's lock; the transfer holds a counted slot.
    void admit(const std::shared_ptr<Transfer>& transfer) {
        Loop& loop = home(*transfer);
        transfer->stage = Transfer::Stage::admitted;
        transfer->loop = &loop;
        loop.admitted(transfer);
    }

    static std::string hostKeyOf(const std::string& url) {
        CURLU* parsed = curl_url();
        std::string key = url;
        if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
            char *scheme = nullptr, *host = nullptr, *port = nullptr;
            curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
            curl_url_get(parsed, CURLUPART_HOST, &host, 0);
            curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
            key = std::string(scheme ? scheme : "") + "://" + (host ? host : "") + ":" + (port ? port : "");
            curl_free(scheme);
            curl_free(host);
            curl_free(port);
        }
        curl_url_cleanup(parsed);
        return key;
    }

    Loop* control_ = nullptr;
    std::vector<Loop*> transfer_;
};

void Loop::finish(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error) {
    if (transfer->finished) return;
    transfer->finished = true;
    std::optional<TransferMetrics> metrics;
    if (transfer->easy) {
        metrics = metricsOf(transfer->easy);
        curl_multi_remove_handle(multi_, transfer->easy);
        active_.erase(transfer->easy);
        curl_easy_cleanup(transfer->easy);
        transfer->easy = nullptr;
        curl_slist_free_all(transfer->headerList);
        transfer->headerList = nullptr;
    }
    // Only the loop a transfer was admitted to ends it while it holds a
    // slot; a withdrawn one holds none.
    if (transfer->loop == this) {
        load_.fetch_sub(1, std::memory_order_relaxed);
        Engine::shared().release(*transfer);
    }
    if (!error && !transfer->headersDelivered) deliverHeaders(*transfer);
    auto callbacks = std::move(transfer->callbacks);
    try {
        if (metrics && callbacks.onMetrics) callbacks.onMetrics(*metrics);
    } catch (...) {
    }
    try {
        if (callbacks.onComplete) callbacks.onComplete(error);
    } catch (...) {
    }
}

Transfer::~Transfer() = default;

void Transfer::cancel() {
    if (cancelRequested.exchange(true)) return;
    Engine::shared().cancel(shared_from_this());
}

}  // namespace

void trustAdditionalCertificates(const std::string& pemFile) {
    std::ifstream in(pemFile, std::ios::binary);
    if (!in) throw std::runtime_error("The certificate file cannot be read.");
    std::string extra((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (extra.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        throw std::invalid_argument("The file holds no PEM certificate.");
    Engine::shared();  // libcurl is set up before its default bundle is asked for

    auto& trusted = TrustedBundle::shared();
    std::lock_guard guard(trusted.lock);
    std::string bundle = trusted.contents;
    if (trusted.path.empty()) {
        // The system's roots first, from where this libcurl looks by default.
        std::string system = "/etc/ssl/certs/ca-certificates.crt";
        if (CURL* probe = curl_easy_init()) {
            char* found = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &found) == CURLE_OK && found) system = found;
            curl_easy_cleanup(probe);
        }
        std::ifstream roots(system, std::ios::binary);
        bundle.assign((std::istreambuf_iterator<char>(roots)), std::istreambuf_iterator<char>());
    }
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    bundle += extra;

    // Kept in memory, sealed, behind a path libcurl opens for each new
    // connection: no file to leave behind, none another program can change.
    // A bundle that was handed out stays open, since a handshake may be
    // opening it now.
    int fd = ::memfd_create("tarnu-trusted-roots", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot hold the certificate bundle");
    for (std::size_t at = 0; at < bundle.size();) {
        auto n = ::write(fd, bundle.data() + at, bundle.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int failure = errno;
            ::close(fd);
            throw std::system_error(failure, std::generic_category(), "cannot hold the certificate bundle");
        }
        at += static_cast<std::size_t>(n);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    trusted.contents = std::move(bundle);
    trusted.path = "/proc/self/fd/" + std::to_string(fd);
}

HTTPSession::HTTPSession(HTTPSessionConfiguration configuration) : state_(std::make_shared<State>()) {
    state_->configuration = configuration;
}

HTTPSession HTTPSession::shared() {
    // Never destroyed, as the engine: a worker still running at exit may ask
    // for it after static objects are gone.
    static const auto* session = new HTTPSession(HTTPSessionConfiguration{.maxConnectionsPerHost = 6});
    return *session;
}

std::shared_ptr<HTTPTransfer> HTTPSession::start(HTTPRequest request, TransferCallbacks callbacks) const {
    auto& engine = Engine::shared();
    auto transfer = std::make_shared<Transfer>(state_, std::move(request), std::move(callbacks));
    engine.submit(transfer);
    return transfer;
}

HTTPResponse HTTPSession::send(HTTPRequest request, std::stop_token stop) const {
    if (stop.stop_requested()) throw CancellationError();
    struct Collected {
        HTTPResponse response;
        std::promise<void> done;
    };
    auto collected = std::make_shared<Collected>();
    auto finished = collected->done.get_future();
    TransferCallbacks callbacks;
    const bool hasBody = request.method != "HEAD";
    callbacks.onHeaders = [collected, hasBody](const HTTPResponseHead& head) {
        collected->response.status = head.status;
        collected->response.headers = head.headers;
        // Room for the announced body at once, rather than growing (and
        // copying) it as it arrives. Only up to a bound: the length is the
        // peer's word, and a longer body still grows as before.
        if (!hasBody) return;
        if (auto length = announcedLength(head.headers); length && collected->response.body.empty())
            collected->response.body = bodyBuffer(static_cast<std::size_t>(std::min(*length, maxReservedBody)));
    };
    callbacks.onData = [collected](ByteView data) { append(collected->response.body, data); };
    callbacks.onComplete = [collected](std::exception_ptr error) {
        if (error)
            collected->done.set_exception(error);
        else
            collected->done.set_value();
    };
    auto transfer = start(std::move(request), std::move(callbacks));
    std::stop_callback onStop(stop, [transfer] { transfer->cancel(); });
    finished.get();
    return std::move(collected->response);
}

}  // namespace tarnu
