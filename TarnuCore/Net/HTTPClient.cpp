#include "TarnuCore/Net/HTTPClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <future>
#include <map>
#include <mutex>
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

struct HTTPSession::State {
    HTTPSessionConfiguration configuration;
    // Touched only on the engine thread.
    std::map<std::string, int> running;
};

namespace {

class Engine;

class Transfer final : public HTTPTransfer, public std::enable_shared_from_this<Transfer> {
  public:
    Transfer(Engine& engine, std::shared_ptr<HTTPSession::State> session, HTTPRequest request,
             TransferCallbacks callbacks)
        : engine(engine), session(std::move(session)), request(std::move(request)), callbacks(std::move(callbacks)) {}
    ~Transfer() override;

    void cancel() override;

    Engine& engine;
    std::shared_ptr<HTTPSession::State> session;
    HTTPRequest request;
    TransferCallbacks callbacks;
    std::string hostKey;

    // Engine thread only.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HTTPResponseHead head;
    bool headersDelivered = false;
    bool finished = false;
    std::atomic<bool> cancelRequested{false};
};

// The loop thread and its multi handle. Every curl call on easy or multi
// handles happens on the loop thread; other threads only post commands.
class Engine {
  public:
    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        // Keep enough idle connections that every client's hosts stay warm.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
        thread_ = std::thread([this] { loop(); });
    }

    ~Engine() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        curl_multi_cleanup(multi_);
    }

    static Engine& shared() {
        // Never destroyed: threads still running at exit may post to it, and
        // stopping the loop then would leave their transfers waiting forever.
        static auto* engine = new Engine;
        return *engine;
    }

    void post(std::function<void()> command) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            commands_.push_back(std::move(command));
        }
        curl_multi_wakeup(multi_);
    }

    void submit(std::shared_ptr<Transfer> transfer) {
        post([this, transfer] { enqueue(transfer); });
    }

    void cancel(std::shared_ptr<Transfer> transfer) {
        post([this, transfer] {
            if (transfer->finished) return;
            finish(transfer, std::make_exception_ptr(CancellationError()));
        });
    }

  private:
    void loop() {
        for (;;) {
            std::deque<std::function<void()>> commands;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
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
        // Shutting down: nobody may be left waiting.
        for (auto& [easy, transfer] : std::map(active_)) finish(transfer, std::make_exception_ptr(CancellationError()));
        for (auto& [key, queue] : waiting_)
            for (auto& transfer : std::deque(queue)) finish(transfer, std::make_exception_ptr(CancellationError()));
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

    std::string waitingKey(const Transfer& transfer) const {
        return std::to_string(reinterpret_cast<std::uintptr_t>(transfer.session.get())) + " " + transfer.hostKey;
    }

    void enqueue(const std::shared_ptr<Transfer>& transfer) {
        if (transfer->cancelRequested) {
            finish(transfer, std::make_exception_ptr(CancellationError()));
            return;
        }
        transfer->hostKey = hostKeyOf(transfer->request.url);
        int limit = transfer->session->configuration.maxConnectionsPerHost;
        int& running = transfer->session->running[transfer->hostKey];
        if (limit > 0 && running >= limit) {
            waiting_[waitingKey(*transfer)].push_back(transfer);
            return;
        }
        ++running;
        begin(transfer);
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

        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::onHeaderLine);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::onBody);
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

    void finish(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error) {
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
            --transfer->session->running[transfer->hostKey];
            admitNext(*transfer);
        } else {
            auto found = waiting_.find(waitingKey(*transfer));
            if (found != waiting_.end()) std::erase(found->second, transfer);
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

    void admitNext(const Transfer& done) {
        auto found = waiting_.find(waitingKey(done));
        if (found == waiting_.end() || found->second.empty()) return;
        auto next = found->second.front();
        found->second.pop_front();
        if (found->second.empty()) waiting_.erase(found);
        ++next->session->running[next->hostKey];
        begin(next);
    }

    std::mutex mutex_;
    bool stopping_ = false;                       // guarded by mutex_
    std::deque<std::function<void()>> commands_;  // guarded by mutex_
    CURLM* multi_ = nullptr;
    std::map<CURL*, std::shared_ptr<Transfer>> active_;                     // loop thread only
    std::map<std::string, std::deque<std::shared_ptr<Transfer>>> waiting_;  // loop thread only
    std::thread thread_;
};

Transfer::~Transfer() = default;

void Transfer::cancel() {
    if (cancelRequested.exchange(true)) return;
    engine.cancel(shared_from_this());
}

}  // namespace

HTTPSession::HTTPSession(HTTPSessionConfiguration configuration) : state_(std::make_shared<State>()) {
    state_->configuration = configuration;
}

HTTPSession HTTPSession::shared() {
    static HTTPSession session(HTTPSessionConfiguration{.maxConnectionsPerHost = 6});
    return session;
}

std::shared_ptr<HTTPTransfer> HTTPSession::start(HTTPRequest request, TransferCallbacks callbacks) const {
    auto& engine = Engine::shared();
    auto transfer = std::make_shared<Transfer>(engine, state_, std::move(request), std::move(callbacks));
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
