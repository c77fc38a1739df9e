#include "ServiceServer/Front/ServiceFront.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnu {

namespace {

struct Exchange {
    std::string target;
    bool begun = false;  // counted in Handlers::inFlight from then on
    bool overflow = false;
    ServiceRequest request;
    ServiceServer::Admission admission;
};

void* startExchange(void*, const char* uri, MHD_Connection*) {
    auto* exchange = new Exchange;
    exchange->target = uri ? uri : "";
    return exchange;
}

void endExchange(void* context, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    auto* exchange = static_cast<Exchange*>(*state);
    if (exchange && exchange->begun) --static_cast<ServiceFront::Handlers*>(context)->inFlight;
    delete exchange;
    *state = nullptr;
}

MHD_Result collectHeader(void* headers, MHD_ValueKind, const char* name, const char* value) {
    static_cast<HTTPHeaders*>(headers)->emplace_back(name ? name : "", value ? value : "");
    return MHD_YES;
}

std::string peerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (info->client_addr->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, text, sizeof text);
    else if (info->client_addr->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(info->client_addr)->sin6_addr, text, sizeof text);
    return text;
}

// Refusals that matter to the host and failures; the line names the route's
// pattern, never the target (ids, query), a header or the body.
MHD_Result sendAnswer(MHD_Connection* connection, const char* method, const ServiceResponse& answer, bool stopping) {
    if (answer.status >= 500 || answer.status == 401 || answer.status == 403 || answer.status == 413 ||
        answer.status == 429)
        std::fprintf(stderr, "tarnu-service: %s %s: %d %s\n", method,
                     answer.route.empty() ? "(no route)" : answer.route.c_str(), answer.status,
                     answer.errorCode.c_str());
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    // Stopping: the connection goes once its answer is sent.
    if (stopping) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result answer(void* context, MHD_Connection* connection, const char*, const char* method, const char*,
                  const char* data, size_t* size, void** state) {
    auto* handlers = static_cast<ServiceFront::Handlers*>(context);
    auto* exchange = static_cast<Exchange*>(*state);
    if (!exchange) return MHD_NO;
    auto send = [&](const ServiceResponse& response) {
        return sendAnswer(connection, method, response, handlers->stopping.load());
    };
    try {
        if (!exchange->begun) {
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
            exchange->admission = handlers->begin(exchange->request);
            // Refused on the head: answered before any byte of the body is read.
            if (exchange->admission.answer) return send(*exchange->admission.answer);
            return MHD_YES;
        }
        if (*size > 0) {
            if (exchange->overflow || exchange->request.body.size() + *size > exchange->admission.bodyLimit) {
                exchange->overflow = true;
                exchange->request.body.clear();
            } else {
                exchange->request.body.append(data, *size);
            }
            *size = 0;
            return MHD_YES;
        }
        if (exchange->admission.answer) return MHD_YES;  // already queued
        if (exchange->overflow)
            return send(ServiceServer::stamped(refusalAnswer(413, "too_large", "That request is too large.")));
        return send(handlers->finish(exchange->admission, exchange->request));
    } catch (const std::exception&) {
        *size = 0;
        return send(ServiceServer::stamped(refusalAnswer(500, "internal", "Something went wrong in Tarnu's service.")));
    }
}

}  // namespace

ServiceFront::ServiceFront(std::shared_ptr<ServiceServer> server, const FrontOptions& options)
    : ServiceFront([server](const ServiceRequest& head) { return server->begin(head); },
                   [server](ServiceServer::Admission& admission, const ServiceRequest& request) {
                       return server->finish(admission, request);
                   },
                   options) {}

ServiceFront::ServiceFront(Begin begin, Finish finish, const FrontOptions& options)
    : handlers_(std::make_unique<Handlers>()),
      stopGrace_(options.stopGrace),
      certificate_(options.certificatePEM),
      key_(options.keyPEM) {
    handlers_->begin = std::move(begin);
    handlers_->finish = std::move(finish);
    const bool tls = !certificate_.empty() && !key_.empty();
    // The channel between threads lets stopping take the listening socket
    // out of the poller.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC;
    if (options.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    if (tls) flags |= MHD_USE_TLS;
    // An idle connection goes after the timeout, one address holds at most
    // its share of the connections, and a request's head fits the
    // per-connection memory.
    std::vector<MHD_OptionItem> items{
        {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr_storage*>(&options.address)},
        {MHD_OPTION_THREAD_POOL_SIZE, options.threads, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, options.idleTimeoutSeconds, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, options.connectionLimit, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, options.perAddressLimit, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 64 * 1024, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&startExchange), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&endExchange), handlers_.get()},
    };
    if (tls) {
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, certificate_.data()});
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_.data()});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, answer, handlers_.get(), MHD_OPTION_ARRAY, items.data(),
                               MHD_OPTION_END);
    if (!daemon_) throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
}

void ServiceFront::stop() {
    if (!daemon_) return;
    handlers_->stopping = true;
    // Connections that arrive from now on are refused by the kernel, not
    // left waiting in the queue until the end.
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    if (listening != MHD_INVALID_SOCKET) ::shutdown(listening, SHUT_RDWR);
    const auto deadline = std::chrono::steady_clock::now() + stopGrace_;
    while (handlers_->inFlight.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listening != MHD_INVALID_SOCKET) ::close(listening);
}

ServiceFront::~ServiceFront() { stop(); }

unsigned ServiceFront::port() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : 0u;
}

}  // namespace tarnu
