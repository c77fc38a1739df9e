// tarnu-store: a small S3-compatible object server that keeps objects in a
// folder on this computer.
//
//   tarnu-store --data DIR --keys FILE [--port N] [--address ADDR --allow-address]
//
// DIR holds the objects (created 0700 when missing; refused when it is open
// to group or others or owned by someone else). FILE holds two lines, the
// access key id and the secret; it must be a regular file of ours with mode
// 0600. The server listens on 127.0.0.1 unless --address names another
// address and --allow-address is given too. --port 0 (the default) lets the
// kernel choose. Once it accepts requests it prints exactly one line,
//   tarnu-store listening on http://127.0.0.1:PORT
// and SIGTERM or SIGINT stop it cleanly (exit status 0).
//
// Requests are path-style (/<bucket>/<key>), signed with Signature Version 4
// (region any, service "s3"), header-signed or presigned. A header-signed
// request carries x-amz-content-sha256 (a body's hash or UNSIGNED-PAYLOAD),
// as S3 asks. A bucket exists once made with PUT /<bucket>; an object put into
// a missing one gets NoSuchBucket. Only refusals and failures are logged, to
// stderr, with the path but never the query (presigned links carry the key
// id and signature there), and with the cause of a failure.
//
// A refused request is answered from its head, without reading its body.
// Connections are held to deadlines and caps (ConnectionGuard), so one
// client trickling bytes over many connections cannot lock the others out.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "ObjectServer/Server/ConnectionGuard.h"
#include "ObjectServer/Server/ObjectService.h"

using namespace tarnu;

namespace {

struct Options {
    std::string data;
    std::string keys;
    int port = 0;
    std::string address = "127.0.0.1";
    bool allowAddress = false;
};

[[noreturn]] void refuse(const std::string& text) {
    std::fprintf(stderr, "tarnu-store: %s\n", text.c_str());
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    bool addressGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) refuse(name + " needs a value");
            return argv[++i];
        };
        if (name == "--data")
            options.data = value();
        else if (name == "--keys")
            options.keys = value();
        else if (name == "--port") {
            auto port = parseDecimal(value());
            if (!port || *port > 65535) refuse("--port takes a number from 0 to 65535");
            options.port = static_cast<int>(*port);
        } else if (name == "--address") {
            options.address = value();
            addressGiven = true;
        } else if (name == "--allow-address")
            options.allowAddress = true;
        else
            refuse("unknown option " + name +
                   "; usage: tarnu-store --data DIR --keys FILE [--port N] [--address ADDR --allow-address]");
    }
    if (options.data.empty() || options.keys.empty()) refuse("--data DIR and --keys FILE are both needed");
    // Anything but loopback only on the person's explicit word.
    if (addressGiven && options.address != "127.0.0.1" && !options.allowAddress)
        refuse("--address other than 127.0.0.1 needs --allow-address as well");
    return options;
}

// The data folder: made 0700 when missing; an existing one must be ours and
// closed to group and others.
void checkDataFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        refuse("cannot create " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) refuse(path + " is not a folder");
    if (info.st_uid != ::geteuid()) refuse(path + " belongs to another user");
    if (info.st_mode & 077) refuse(path + " is open to group or others (chmod 700 it)");
}

AccessKeys readKeys(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) refuse(path + " is not a key file");
    if (info.st_uid != ::geteuid()) refuse(path + " belongs to another user");
    if ((info.st_mode & 0777) != 0600) refuse(path + " must have mode 0600");
    std::ifstream in(path);
    AccessKeys keys;
    std::getline(in, keys.accessKeyId);
    std::getline(in, keys.secretAccessKey);
    for (std::string* line : {&keys.accessKeyId, &keys.secretAccessKey})
        while (!line->empty() && (line->back() == '\r' || line->back() == ' ')) line->pop_back();
    if (keys.accessKeyId.empty() || keys.secretAccessKey.empty() || keys.accessKeyId.size() > 128 ||
        keys.secretAccessKey.size() > 256)
        refuse(path + " must hold the access key id and the secret on two lines");
    return keys;
}

// The live connections the guard may ask to let go, by id. A connection
// is shut down (not closed: its thread closes it) while its entry is held
// under the lock, and the entry goes before its descriptor can be reused.
class Connections {
  public:
    explicit Connections(ConnectionGuard::Limits limits) : guard(limits) {}

    ConnectionGuard guard;

    ConnectionGuard::Id add(int fd, const std::string& peer) {
        ConnectionGuard::Id id = next_++;
        {
            std::lock_guard lock(mutex_);
            sockets_[id] = fd;
        }
        letGo(guard.opened(id, peer));
        return id;
    }
    void remove(ConnectionGuard::Id id) {
        guard.closed(id);
        std::lock_guard lock(mutex_);
        sockets_.erase(id);
    }
    void letGo(const std::vector<ConnectionGuard::Id>& ids) {
        std::lock_guard lock(mutex_);
        for (ConnectionGuard::Id id : ids)
            if (auto found = sockets_.find(id); found != sockets_.end()) ::shutdown(found->second, SHUT_RDWR);
    }

  private:
    std::atomic<ConnectionGuard::Id> next_{1};
    std::mutex mutex_;
    std::unordered_map<ConnectionGuard::Id, int> sockets_;
};

struct Server {
    std::shared_ptr<ObjectService> service;
    Connections* connections = nullptr;
};

// One request's state, from its first line to its end.
struct Exchange {
    std::string target;  // as sent; logged only without its query
    std::unique_ptr<ObjectService::Exchange> exchange;
};

void* startExchange(void*, const char* uri, MHD_Connection*) { return new Exchange{uri ? uri : "", nullptr}; }

std::optional<ConnectionGuard::Id> connectionId(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context) return std::nullopt;
    return *static_cast<ConnectionGuard::Id*>(info->socket_context);
}

void endExchange(void* context, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*state);
    *state = nullptr;
    if (auto id = connectionId(connection)) static_cast<Server*>(context)->connections->guard.answered(*id);
}

std::string peerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

void noteConnection(void* context, MHD_Connection* connection, void** socketContext,
                    MHD_ConnectionNotificationCode code) {
    auto* connections = static_cast<Connections*>(context);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        *socketContext = new ConnectionGuard::Id(connections->add(info ? info->connect_fd : -1, peerOf(connection)));
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socketContext) {
        auto* id = static_cast<ConnectionGuard::Id*>(*socketContext);
        connections->remove(*id);
        delete id;
        *socketContext = nullptr;
    }
}

MHD_Result collectHeader(void* headers, MHD_ValueKind, const char* name, const char* value) {
    static_cast<HTTPHeaders*>(headers)->emplace_back(name ? name : "", value ? value : "");
    return MHD_YES;
}

// What a reply read from several files hands the connection at a time.
constexpr std::size_t spanBlockBytes = 256 * 1024;

ssize_t readSpans(void* context, uint64_t position, char* buffer, size_t room) {
    auto& spans = *static_cast<std::vector<S3Response::Span>*>(context);
    std::uint64_t at = 0;
    for (const auto& span : spans) {
        if (position < at + span.length) {
            const std::uint64_t inSpan = position - at;
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(room, span.length - inSpan));
            ssize_t got;
            do {
                got = ::pread(span.file.get(), buffer, size, static_cast<off_t>(span.offset + inSpan));
            } while (got < 0 && errno == EINTR);
            if (got <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;
            return got;
        }
        at += span.length;
    }
    return MHD_CONTENT_READER_END_OF_STREAM;
}

void freeSpans(void* context) { delete static_cast<std::vector<S3Response::Span>*>(context); }

MHD_Result send(MHD_Connection* connection, const char* method, const Exchange& exchange, S3Response answer) {
    // Refusals and failures only: a missing key or a lost condition is the
    // clients' everyday work. The query never reaches the log.
    if (answer.status == 403 || answer.status >= 500)
        std::fprintf(stderr, "tarnu-store: %s %s: %d %s%s%s\n", method, loggableTarget(exchange.target).c_str(),
                     answer.status, answer.errorCode.c_str(), answer.cause.empty() ? "" : ": ", answer.cause.c_str());
    MHD_Response* response = nullptr;
    if (!answer.spans.empty()) {
        // An object kept as its parts: read from each part's descriptor in
        // turn (opened for this request, as a single file is).
        auto* spans = new std::vector<S3Response::Span>(std::move(answer.spans));
        response = MHD_create_response_from_callback(answer.length, spanBlockBytes, readSpans, spans, freeSpans);
        if (!response) freeSpans(spans);
    } else if (answer.file) {
        // Sent with sendfile from the descriptor opened for this request, so a
        // replace that lands meanwhile never mixes two objects.
        response = MHD_create_response_from_fd_at_offset64(answer.length, answer.file.release(),
                                                           static_cast<uint64_t>(answer.offset));
    } else {
        response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!response) return MHD_NO;
    // libmicrohttpd refuses an empty value (x-amz-meta-* may be one): it
    // goes as a blank, which HTTP readers drop around every value.
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.empty() ? " " : value.c_str());
    MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result answer(void* context, MHD_Connection* connection, const char*, const char* method, const char*,
                  const char* data, size_t* size, void** state) {
    auto* server = static_cast<Server*>(context);
    auto* exchange = static_cast<Exchange*>(*state);
    if (!exchange) return MHD_NO;
    auto id = connectionId(connection);
    ConnectionGuard& guard = server->connections->guard;
    auto serving = [&] {
        if (id) guard.serving(*id);
    };
    auto respond = [&](S3Response response) { return send(connection, method, *exchange, std::move(response)); };
    try {
        if (!exchange->exchange) {
            S3Request request;
            request.method = method;
            request.target = exchange->target;
            MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &request.headers);
            serving();
            exchange->exchange = server->service->begin(std::move(request));
            // Known from the head with a body announced (a refusal): answered
            // before any of it is read, or a "100 Continue" sent, and the
            // connection closes after it. Without a body it is answered on
            // the next call, which keeps the connection for the next request.
            const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
            bool announcesBody = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding") ||
                                 (length && std::string_view(length) != "0");
            if (exchange->exchange->answered() && announcesBody) {
                if (id && exchange->exchange->authenticated) guard.headReceived(*id, true);
                serving();
                return respond(exchange->exchange->finish());
            }
            if (id) guard.headReceived(*id, exchange->exchange->authenticated);
            return MHD_YES;
        }
        if (*size > 0) {
            serving();
            exchange->exchange->receive(ByteView(reinterpret_cast<const std::uint8_t*>(data), *size));
            if (id) guard.bodyReceived(*id);
            *size = 0;
            return MHD_YES;
        }
        serving();
        return respond(exchange->exchange->finish());
    } catch (const std::exception& error) {
        exchange->exchange = std::make_unique<ObjectService::Answered>(ObjectService::failure(error));
        // An answer can be queued only before the body or after all of it.
        if (*size > 0) {
            *size = 0;
            return MHD_YES;
        }
        serving();
        return respond(exchange->exchange->finish());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    checkDataFolder(options.data);
    AccessKeys keys = readKeys(options.keys);

    // Blocked in every thread; the main thread waits for them below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // A read of an object kept as its parts holds a descriptor for each of
    // them (up to 10,000) while it is served: the usual soft limit of 1,024
    // would refuse a large one, so the store takes what the system allows.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }

    std::shared_ptr<ObjectFolder> folder;
    try {
        folder = std::make_shared<ObjectFolder>(options.data);
        // Nothing writes yet: every temporary file is a crash's leftover.
        folder->sweep(true);
    } catch (const std::exception& error) {
        refuse(std::string("cannot open the data folder: ") + error.what());
    }
    ConnectionGuard::Limits limits;
    Connections connections(limits);
    Server server{std::make_shared<ObjectService>(folder, keys), &connections};

    sockaddr_storage address{};
    std::string shown;
    if (sockaddr_in v4{}; ::inet_pton(AF_INET, options.address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(options.port));
        std::memcpy(&address, &v4, sizeof v4);
        shown = options.address;
    } else if (sockaddr_in6 v6{}; ::inet_pton(AF_INET6, options.address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(options.port));
        std::memcpy(&address, &v6, sizeof v6);
        shown = "[" + options.address + "]";
    } else {
        refuse("--address takes an IPv4 or IPv6 address");
    }
    // poll, not select: with the raised descriptor limit above, a
    // connection's socket may be numbered past select's 1,024.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
    if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    // Bounded: request line and headers fit the per-connection memory; a
    // client that sends nothing for a minute is dropped; at most so many
    // connections at once. That memory is 1 MiB because about half of it is
    // what one read of a body takes: at 128 KiB, 64 KiB reads and writes
    // cost large PUTs a sixth more CPU and held four streams back. The per-peer cap and the slots kept for signed
    // requests are the guard's: every local client shares one address.
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, answer, &server, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(limits.idle.count()), MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limits.total),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(1024 * 1024), MHD_OPTION_URI_LOG_CALLBACK,
        startExchange, nullptr, MHD_OPTION_NOTIFY_COMPLETED, endExchange, &server, MHD_OPTION_NOTIFY_CONNECTION,
        noteConnection, &connections, MHD_OPTION_END);
    if (!daemon) refuse("cannot listen on " + shown + ":" + std::to_string(options.port) + ": " + std::strerror(errno));
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    std::printf("tarnu-store listening on http://%s:%u\n", shown.c_str(), info ? info->port : 0u);
    std::fflush(stdout);

    // Connections past their deadlines go within a second.
    std::mutex watchMutex;
    std::condition_variable watchWake;
    bool stopping = false;
    std::thread watchdog([&] {
        std::unique_lock lock(watchMutex);
        while (!watchWake.wait_for(lock, std::chrono::seconds(1), [&] { return stopping; }))
            connections.letGo(connections.guard.expired());
    });

    // Leftovers of abandoned uploads go hourly.
    while (true) {
        timespec hour{3600, 0};
        int caught = ::sigtimedwait(&signals, nullptr, &hour);
        if (caught == SIGTERM || caught == SIGINT) break;
        if (caught < 0 && errno == EAGAIN) {
            try {
                folder->sweep();
            } catch (const std::exception&) {
            }
        }
    }
    {
        std::lock_guard lock(watchMutex);
        stopping = true;
    }
    watchWake.notify_all();
    watchdog.join();
    MHD_stop_daemon(daemon);
    return 0;
}
