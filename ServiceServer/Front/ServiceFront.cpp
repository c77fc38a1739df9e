/*
 * Serves HTTP, or HTTPS when both a certificate and a key are given, by accepting sockets itself
 * and handing each to the least busy libmicrohttpd worker. One Exchange carries a request from
 * startExchange through repeated calls to answer and on to endExchange; the begin callback judges
 * the head, and finish runs on the collected body. The acceptor, the workers and a watchdog thread
 * share one Connections table, whose methods expect the caller to hold its mutex. That table
 * drives the connection limits and the deadlines. Stopping ends the acceptor and the watchdog,
 * waits a limited time for requests in flight, then stops the workers.
 */
#include "ServiceServer/Front/ServiceFront.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnu {

namespace {

// One request's state. The library carries it as a raw pointer in `state`, so endExchange is the
// one place that deletes it.
struct Exchange {
    std::string target;
    bool begun = false;  // counted in Handlers::inFlight from then on
    bool overflow = false;
    ServiceRequest request;
    // Filled by begin. A set `answer` means the request was refused on its head; otherwise
    // `bodyLimit` caps what answer will collect.
    ServiceServer::Admission admission;
};

// Registered as the library's URI log callback, which runs before the handler; the pointer it
// returns is what answer first finds in `*state`. The target is taken here because the handler's
// own URL argument comes without the query.
void* startExchange(void*, const char* uri, MHD_Connection*) {
    auto* exchange = new Exchange;
    exchange->target = uri ? uri : "";
    return exchange;
}

// The -1 for a missing socket matches no entry in the table, so the lookups that follow simply do
// nothing.
int socketOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

void endExchange(void* context, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
    auto* handlers = static_cast<ServiceFront::Handlers*>(context);
    auto* exchange = static_cast<Exchange*>(*state);
    // Only a request that answer has counted is taken off again, so one cut off before its first
    // call leaves the counter balanced.
    if (exchange && exchange->begun) --handlers->inFlight;
    delete exchange;
    *state = nullptr;
    // The connection waits for its next request's head from here.
    if (handlers->connections) {
        std::lock_guard lock(handlers->connections->mutex);
        // Gives a kept connection a fresh head deadline, so one that stays silent after its answer
        // is dropped in time.
        handlers->connections->answered(socketOf(connection));
    }
}

// The body bytes a request announces, or at most the route's limit.
std::size_t announcedBody(const ServiceRequest& head, std::size_t limit) {
    auto length = head.header("Content-Length");
    // Nineteen digits are the most that surely fit: even nineteen nines stay below the 64-bit
    // unsigned maximum of about 1.8e19, so the loop below cannot overflow. A body sent without a
    // length counts as the full limit.
    if (!length || length->empty() || length->size() > 19) return limit;
    std::uint64_t value = 0;
    for (char c : *length) {
        if (c < '0' || c > '9') return limit;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // With a limit of 1000, "250" gives 250 and "5000" gives 1000. The result only sets the
    // deadline; answer checks the bytes that really arrive.
    return static_cast<std::size_t>(std::min<std::uint64_t>(value, limit));
}

// Repeated headers stay separate entries in the order the library gives them. Returning MHD_YES
// keeps the iteration going.
MHD_Result collectHeader(void* headers, MHD_ValueKind, const char* name, const char* value) {
    static_cast<HTTPHeaders*>(headers)->emplace_back(name ? name : "", value ? value : "");
    return MHD_YES;
}

// An address of another family leaves the buffer zeroed and yields an empty string.
std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

std::string peerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return {};
    return addressText(info->client_addr);
}

// Refusals that matter to the host and failures; the line names the route's
// pattern, never the target (ids, query), a header or the body.
MHD_Result sendAnswer(MHD_Connection* connection, const char* method, ServiceResponse answer, bool stopping) {
    // Has to come before the body is moved out only in the sense that it reads other fields; a 400
    // or a 404 leaves no line.
    if (answer.status >= 500 || answer.status == 401 || answer.status == 403 || answer.status == 413 ||
        answer.status == 429)
        std::fprintf(stderr, "tarnu-service: %s %s: %d %s\n", method,
                     answer.route.empty() ? "(no route)" : answer.route.c_str(), answer.status,
                     answer.errorCode.c_str());
    // The body goes to the response as it is, not copied: a links call's
    // answer is tens of kilobytes. The response frees it.
    auto* body = new std::string(std::move(answer.body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* text) { delete static_cast<std::string*>(text); }, body);
    // Without a response nobody else will run the free callback, so the body is still ours to
    // delete.
    if (!response) {
        delete body;
        return MHD_NO;
    }
    for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    // Stopping: the connection goes once its answer is sent.
    if (stopping) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    // Gives up only this function's reference. A queued response holds its own, so the body lives
    // until it has been sent.
    MHD_destroy_response(response);
    return result;
}

// The library calls this several times for one request: once with the head, once for each piece of
// body, and a last time with `*size` at 0. A body arriving in two pieces therefore means four
// calls, and `begun` tells the first from the rest.
MHD_Result answer(void* context, MHD_Connection* connection, const char*, const char* method, const char*,
                  const char* data, size_t* size, void** state) {
    auto* handlers = static_cast<ServiceFront::Handlers*>(context);
    auto* exchange = static_cast<Exchange*>(*state);
    if (!exchange) return MHD_NO;
    // What the connection does now, for its deadlines.
    auto note = [&](auto change) {
        if (!handlers->connections) return;
        // Held for the one change only, so begin and finish run without the table's mutex and do
        // not hold up other threads.
        std::lock_guard lock(handlers->connections->mutex);
        change(*handlers->connections, socketOf(connection));
    };
    auto serving = [&] { note([](ServiceFront::Connections& open, int socket) { open.serving(socket); }); };
    auto send = [&](ServiceResponse response) {
        serving();
        return sendAnswer(connection, method, std::move(response), handlers->stopping.load());
    };
    try {
        if (!exchange->begun) {
            // Set together with the counter, before anything can return or throw, because
            // endExchange lowers the counter exactly when this is true.
            exchange->begun = true;
            ++handlers->inFlight;
            // A kept connection's next request while the service stops.
            if (handlers->stopping.load())
                return send(ServiceServer::stamped(
                    refusalAnswer(503, "unavailable", "Tarnu's service is stopping. Try again.")));
            exchange->request.method = method;
            exchange->request.target = exchange->target;
            exchange->request.peer = peerOf(connection);
            MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &exchange->request.headers);
            // Switches the deadline off before begin runs, so time spent judging the head is not
            // charged to the client.
            serving();
            exchange->admission = handlers->begin(exchange->request);
            // Refused on the head: answered before any byte of the body is read.
            if (exchange->admission.answer) return send(*exchange->admission.answer);
            // A caller recognised from the head makes the connection proven, which exempts it from
            // being dropped to make room.
            const bool proven = exchange->admission.caller.has_value();
            const std::size_t body = announcedBody(exchange->request, exchange->admission.bodyLimit);
            note([&](ServiceFront::Connections& open, int socket) { open.headReceived(socket, proven, body); });
            return MHD_YES;
        }
        if (*size > 0) {
            // With a limit of 100, 60 bytes held and a piece of 50 make 110, so the request
            // overflows. Later pieces are still consumed, and the 413 goes out in the last call.
            if (exchange->overflow || exchange->request.body.size() + *size > exchange->admission.bodyLimit) {
                exchange->overflow = true;
                // The flag must outlive this: clearing brings the size back to 0, and without the
                // flag a later small piece would be taken for the start of a body.
                exchange->request.body.clear();
            } else {
                exchange->request.body.append(data, *size);
            }
            *size = 0;
            // The zero in `*size` tells the library the piece was used up; otherwise it would
            // offer the same bytes again.
            return MHD_YES;
        }
        if (exchange->admission.answer) return MHD_YES;  // already queued
        serving();
        if (exchange->overflow)
            return send(ServiceServer::stamped(refusalAnswer(413, "too_large", "That request is too large.")));
        // Runs on the worker's own thread, which also drives that worker's other connections, so
        // they wait while it works.
        return send(handlers->finish(exchange->admission, exchange->request));
    } catch (const std::exception&) {
        *size = 0;
        // Exceptions must not unwind through the C library that called us. The client gets a fixed
        // text, not the exception's message.
        return send(ServiceServer::stamped(refusalAnswer(500, "internal", "Something went wrong in Tarnu's service.")));
    }
}

}  // namespace

// Both lambdas hold a copy of the shared pointer, so the server lives at least as long as the
// handlers that call it.
ServiceFront::ServiceFront(std::shared_ptr<ServiceServer> server, const FrontOptions& options)
    : ServiceFront([server](const ServiceRequest& head) { return server->begin(head); },
                   [server](ServiceServer::Admission& admission, const ServiceRequest& request) {
                       return server->finish(admission, request);
                   },
                   options) {}

namespace {

void connectionClosed(void* context, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    // The library reports the start of a connection here too; that needs no action, since the
    // acceptor records each one before handing it over.
    if (code != MHD_CONNECTION_NOTIFY_CLOSED) return;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;
    auto* connections = static_cast<ServiceFront::Connections*>(context);
    std::lock_guard lock(connections->mutex);
    connections->closed(info->connect_fd);
}

[[noreturn]] void cannotListen(int socket) {
    // Saved first, because close may overwrite errno and the message would then name the wrong
    // cause.
    const int error = errno;
    if (socket >= 0) ::close(socket);
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(error));
}

}  // namespace

// The key for per-caller limits: the full address for IPv4, the /64 prefix for IPv6, where one
// host can commonly use a great many addresses within its prefix.
std::string connectionGroupOf(const sockaddr* address) {
    if (address->sa_family == AF_INET6) {
        in6_addr bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        // IPv4 addresses mapped into IPv6 all share the same first eight bytes, so without this
        // case every such caller would fall into one group. The IPv4 address is the last four of
        // the sixteen bytes.
        if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            std::memcpy(&v4.sin_addr, bytes.s6_addr + 12, 4);
            return addressText(reinterpret_cast<const sockaddr*>(&v4));
        }
        // Clearing the lower eight bytes makes addresses that differ only there give the same
        // text.
        std::memset(bytes.s6_addr + 8, 0, 8);
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &bytes, text, sizeof text);
        return std::string(text) + "/64";
    }
    return addressText(address);
}

// Takes a live connection out of the counts; its entry stays until its
// worker closes it.
void ServiceFront::Connections::drop(int socket) {
    // The socket is shut down, not closed: its number stays taken until the worker closes it, so
    // no new connection can receive it while this entry still stands.
    auto open = bySocket.find(socket);
    if (open == bySocket.end() || open->second.dropped) return;
    Open& connection = open->second;
    // Tells closed that the counts were already given back, so they are not subtracted twice. Only
    // `byWorker` is left for it to lower.
    connection.dropped = true;
    // A group is erased when its count reaches zero, so the map holds only callers with live
    // connections.
    if (auto group = byGroup.find(connection.group); group != byGroup.end() && --group->second == 0)
        byGroup.erase(group);
    unprovenNoMore(connection);
    --live;
    ::shutdown(socket, SHUT_RDWR);
}

// Keeps `unproven` and `unprovenOf` in step by removing the order number from both. Call it before
// setting `proven`: the other way round it returns at once and leaves the connection listed as one
// that may be dropped.
void ServiceFront::Connections::unprovenNoMore(const Open& connection) {
    if (connection.proven || !unproven.erase(connection.order)) return;
    auto group = unprovenOf.find(connection.group);
    if (group == unprovenOf.end()) return;
    group->second.erase(connection.order);
    if (group->second.empty()) unprovenOf.erase(group);
}

void ServiceFront::Connections::closed(int socket) {
    auto open = bySocket.find(socket);
    // An unknown socket is normal here, since the acceptor calls this for every number it is
    // given.
    if (open == bySocket.end()) return;
    if (!open->second.dropped) {
        if (auto group = byGroup.find(open->second.group); group != byGroup.end() && --group->second == 0)
            byGroup.erase(group);
        unprovenNoMore(open->second);
        --live;
    }
    // Lowered only now, even for a dropped connection, because the worker carries it until it is
    // closed.
    --byWorker[open->second.worker];
    bySocket.erase(open);
}

// Given a group, drops that group's oldest unproven connection; given null, the oldest of the
// group with the most. With groups of 2, 5 and 5 the first 5 reached wins, as the comparison is
// strict. False means there was nothing to drop.
bool ServiceFront::Connections::dropOldestUnproven(const std::string* group) {
    auto from = group ? unprovenOf.find(*group) : unprovenOf.end();
    if (!group)
        for (auto each = unprovenOf.begin(); each != unprovenOf.end(); ++each)
            if (from == unprovenOf.end() || each->second.size() > from->second.size()) from = each;
    if (from == unprovenOf.end() || from->second.empty()) return false;
    // Order numbers only rise, so the lowest one in the group is its oldest connection. `from`
    // must not be used after this, as drop may erase the group it points to.
    drop(unproven.at(*from->second.begin()));
    return true;
}

void ServiceFront::Connections::headReceived(int socket, bool proven, std::size_t bodyBytes) {
    auto open = bySocket.find(socket);
    if (open == bySocket.end() || open->second.dropped) return;
    Open& connection = open->second;
    // Proof lasts for the connection's life: a later request without a caller does not make it
    // unproven again.
    if (proven && !connection.proven) {
        unprovenNoMore(connection);
        connection.proven = true;
    }
    connection.phase = Phase::body;
    // Extra time for the announced size: 500,000 bytes at a minimum rate of 10,000 per second add
    // 50 seconds to the body timeout. The max keeps a rate of 0 from dividing by zero.
    const auto transfer = std::chrono::milliseconds(bodyBytes * 1000 / std::max<std::size_t>(minBodyRate, 1));
    connection.deadline = Clock::now() + bodyTimeout + transfer;
}

void ServiceFront::Connections::serving(int socket) {
    // The old deadline stays in place but is ignored during this phase.
    if (auto open = bySocket.find(socket); open != bySocket.end()) open->second.phase = Phase::serving;
}

void ServiceFront::Connections::answered(int socket) {
    auto open = bySocket.find(socket);
    if (open == bySocket.end()) return;
    open->second.phase = Phase::head;
    open->second.deadline = Clock::now() + headTimeout;
}

// Deadlines run only while the client owes bytes, so a connection being served is spared however
// long the work takes. Dropped entries are skipped because they remain in the table until closed.
void ServiceFront::Connections::dropExpired(Clock::time_point now) {
    std::vector<int> late;
    for (const auto& [socket, connection] : bySocket)
        if (!connection.dropped && connection.phase != Phase::serving && now > connection.deadline)
            late.push_back(socket);
    for (int socket : late) drop(socket);
}

ServiceFront::ServiceFront(Begin begin, Finish finish, const FrontOptions& options)
    : handlers_(std::make_unique<Handlers>()),
      stopGrace_(options.stopGrace),
      certificate_(options.certificatePEM),
      key_(options.keyPEM),
      connectionLimit_(options.connectionLimit),
      unprovenLimit_(std::max(1u, std::min(options.unprovenLimit, options.connectionLimit))),
      perAddressLimit_(options.perAddressLimit),
      connections_(std::make_unique<Connections>()) {
    // Everything the callbacks read is filled in before the first worker starts, since a worker
    // may use it from then on.
    handlers_->begin = std::move(begin);
    handlers_->finish = std::move(finish);
    handlers_->connections = connections_.get();
    connections_->headTimeout = options.headTimeout;
    connections_->bodyTimeout = options.bodyTimeout;
    connections_->minBodyRate = options.minBodyRate;
    const bool tls = !certificate_.empty() && !key_.empty();
    const bool v6 = options.address.ss_family == AF_INET6;
    listening_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening_ < 0) cannotListen(-1);
    const int on = 1;
    ::setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Keeps an IPv6 listener to IPv6 callers, whatever the system's default.
    if (v6) ::setsockopt(listening_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    const socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(listening_, reinterpret_cast<const sockaddr*>(&options.address), length) != 0 ||
        ::listen(listening_, SOMAXCONN) != 0)
        cannotListen(listening_);
    // Asks the kernel for the bound port, so that port() gives the real one even when port 0 was
    // requested.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(listening_, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) cannotListen(listening_);
    port_ = ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);

    // The channel between threads wakes a worker for a connection handed to it.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET;
    if (v6) flags |= MHD_USE_IPv6;
    if (tls) flags |= MHD_USE_TLS;
    // An idle connection goes after the timeout, and a request's head fits
    // the per-connection memory. The connection limits are counted here, over
    // all workers.
    std::vector<MHD_OptionItem> items{
        {MHD_OPTION_CONNECTION_TIMEOUT, options.idleTimeoutSeconds, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, options.connectionLimit, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 64 * 1024, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&startExchange), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&endExchange), handlers_.get()},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&connectionClosed), connections_.get()},
    };
    if (tls) {
        // The workers get pointers into the member strings, not the caller's options, so the text
        // stays valid while they run.
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, certificate_.data()});
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_.data()});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    const unsigned count = std::max(1u, options.threads);
    // Sized before the acceptor starts, which indexes it by worker number.
    connections_->byWorker.assign(count, 0);
    for (unsigned i = 0; i < count; ++i) {
        // Port 0 goes unused, as the workers have no listening socket; connections reach them only
        // through MHD_add_connection.
        MHD_Daemon* worker = MHD_start_daemon(flags, 0, nullptr, nullptr, answer, handlers_.get(), MHD_OPTION_ARRAY,
                                              items.data(), MHD_OPTION_END);
        if (!worker) {
            const int error = errno;
            // A constructor that throws gets no destructor call, so the workers already started
            // must be stopped here. errno is put back afterwards for the message.
            for (auto* started : workers_) MHD_stop_daemon(started);
            workers_.clear();
            errno = error;
            cannotListen(listening_);
        }
        workers_.push_back(worker);
    }
    // Started last, because the acceptor reads `workers_` without a lock and the list must be
    // complete by then.
    acceptor_ = std::thread([this] { acceptConnections(); });
    watchdog_ = std::jthread([this](std::stop_token stop) { watchDeadlines(stop); });
}

void ServiceFront::watchDeadlines(std::stop_token stop) {
    // Often enough that a deadline is kept to within a fraction of itself.
    const auto shortest = std::min(connections_->headTimeout, connections_->bodyTimeout);
    // A shortest timeout of 1 second gives a check every 100 ms; 10 seconds would give 1000 and is
    // cut to 500, while 100 ms would give 10 and is raised to 20.
    const auto period = std::clamp(shortest / 10, std::chrono::milliseconds(20), std::chrono::milliseconds(500));
    std::unique_lock wait(watchMutex_);
    // The predicate is never true, so this returns false both when the period ends and when a stop
    // is requested. A stop wakes it at once, and the check inside then ends the loop.
    while (!watchWake_.wait_for(wait, stop, period, [] { return false; })) {
        if (stop.stop_requested()) return;
        std::lock_guard lock(connections_->mutex);
        connections_->dropExpired(Connections::Clock::now());
    }
}

void ServiceFront::acceptConnections() {
    std::size_t next = 0;  // where the search for the least busy worker starts, turning
    while (!handlers_->stopping.load()) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int socket =
            ::accept4(listening_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0) {
            // The shutdown in stop makes accept4 fail, and this is how the thread then leaves.
            if (handlers_->stopping.load()) break;
            // Out of descriptors: the queue waits a moment rather than spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::string group = connectionGroupOf(reinterpret_cast<const sockaddr*>(&peer));
        std::size_t chosen = 0;
        {
            std::lock_guard lock(connections_->mutex);
            auto& connections = *connections_;
            // A socket number the workers closed without a word is free again.
            connections.closed(socket);
            // Room is made by letting go of the oldest connection that has
            // proven nothing: the caller's own first, then that of the
            // caller holding the most. Only when every connection in the way
            // is proven is the newcomer refused.
            auto known = connections.byGroup.find(group);
            // A caller at its limit makes room only by losing one of its own unproven connections,
            // never someone else's. `known` may be gone after the drop and is not used again.
            bool room = known == connections.byGroup.end() || known->second < perAddressLimit_ ||
                        connections.dropOldestUnproven(&group);
            // One drop per check is enough, since each accept adds just one. A drop made above has
            // already lowered these counts, so often no second one is needed.
            if (room && connections.unproven.size() >= unprovenLimit_) room = connections.dropOldestUnproven(nullptr);
            if (room && connections.live >= connectionLimit_) room = connections.dropOldestUnproven(nullptr);
            if (!room) {
                ::close(socket);
                // Nothing has been recorded for this socket yet, so closing it is all the undoing
                // there is.
                continue;
            }
            // With loads 2, 1, 1 and the search starting at worker 0, worker 1 is chosen and the
            // next search starts at 2. Ties go to the first one met, so moving the start spreads
            // equal loads around.
            chosen = next % workers_.size();
            for (std::size_t i = 1; i < workers_.size(); ++i) {
                const std::size_t candidate = (next + i) % workers_.size();
                if (connections.byWorker[candidate] < connections.byWorker[chosen]) chosen = candidate;
            }
            next = chosen + 1;
            ++connections.byWorker[chosen];
            ++connections.byGroup[group];
            ++connections.live;
            const std::uint64_t order = ++connections.accepted;
            // The connection is recorded before the handover, because a worker may report on the
            // socket as soon as it has it.
            connections.unproven.emplace(order, socket);
            connections.unprovenOf[group].insert(order);
            // `group` is moved away here, so this has to follow the lines that use it as a key.
            connections.bySocket[socket] = Connections::Open{std::move(group),
                                                             chosen,
                                                             order,
                                                             false,
                                                             false,
                                                             Connections::Phase::head,
                                                             Connections::Clock::now() + connections.headTimeout};
        }
        // On a refusal the worker has closed the socket already.
        if (MHD_add_connection(workers_[chosen], socket, reinterpret_cast<const sockaddr*>(&peer), peerLength) !=
            MHD_YES) {
            // Taken afresh, since the handover runs without the mutex that the workers' callbacks
            // need. closed then takes back every count added above.
            std::lock_guard lock(connections_->mutex);
            connections_->closed(socket);
        }
    }
}

void ServiceFront::stop() {
    // An empty list means stop has already run, so calling it again, as the destructor does, has
    // no effect.
    if (workers_.empty()) return;
    // Set before the shutdown, so that the acceptor finds it true when its accept4 fails.
    handlers_->stopping = true;
    // Connections that arrive from now on are refused by the kernel, not
    // left waiting in the queue until the end.
    ::shutdown(listening_, SHUT_RDWR);
    // The acceptor must be gone before the listening socket is closed and the workers are stopped,
    // as it uses both.
    if (acceptor_.joinable()) acceptor_.join();
    if (watchdog_.joinable()) {
        watchdog_.request_stop();
        watchdog_.join();
    }
    ::close(listening_);
    listening_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + stopGrace_;
    // Idle kept connections do not delay this: a request counts only once its head has reached
    // answer. The deadline bounds the wait for those that do.
    while (handlers_->inFlight.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto* worker : workers_) MHD_stop_daemon(worker);
    workers_.clear();
}

// Runs before the members are destroyed, because the workers hold pointers to the handlers and the
// connection table until they are stopped.
ServiceFront::~ServiceFront() { stop(); }

unsigned ServiceFront::port() const { return port_; }

}  // namespace tarnu
