#include "support/FakeService.h"

#include <sys/socket.h>

#include <stdexcept>

namespace tarnu::test {

FakeService::FakeService() {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); };
    // HEAD requests reach the GET route; they are recorded with their own method.
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    server_.Options(".*", handler);
    // One request per connection: a client that keeps connections open (the
    // shared curl engine does) would otherwise hold the server's stop for the
    // whole keep-alive time.
    server_.set_keep_alive_max_count(1);
    int listening = -1;
    server_.set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.set_socket_options(httplib::default_socket_options);
    if (port_ < 0) throw std::runtime_error("FakeService: cannot bind a loopback port");
    // The library listens with a backlog of 5; more simultaneous connections
    // would wait a second for the SYN to be sent again. Listening again on
    // Linux only raises the backlog.
    ::listen(listening, SOMAXCONN);
    // The socket already listens, so clients can connect before the accept
    // loop below has started.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
    if (!thread_.joinable()) return;
    // stop() does nothing until the accept loop runs, so wait for it first.
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();  // the server's workers, and any handler still running, end with it
}

std::string FakeService::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::on(const std::string& method, const std::string& path, FakeResponse response) {
    on(method, path, Handler([response = std::move(response)](const FakeRequest&) { return response; }));
}

void FakeService::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = std::move(handler);
}

void FakeService::clearRoutes() {
    std::lock_guard lock(mutex_);
    routes_.clear();
}

std::vector<FakeRequest> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<FakeRequest> FakeService::requests(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<FakeRequest> matching;
    for (const auto& request : received_)
        if (request.method == method && request.path == path) matching.push_back(request);
    return matching;
}

void FakeService::clearRequests() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

void FakeService::fallback(Handler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

void FakeService::serve(const httplib::Request& request, httplib::Response& response) {
    FakeRequest received{request.method,  request.path, request.target, {request.params.begin(), request.params.end()},
                         request.headers, request.body};
    auto routeMethod = request.method == "HEAD" ? std::string("GET") : request.method;
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        received_.push_back(received);
        auto found = routes_.find({request.method, request.path});
        if (found == routes_.end()) found = routes_.find({routeMethod, request.path});
        if (found != routes_.end())
            handler = found->second;
        else
            handler = fallback_;
    }
    FakeResponse answer;
    if (handler)
        answer = handler(received);
    else
        answer = {404, R"({"error":"not_found"})", "application/json", {}};
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    response.set_content(answer.body, answer.contentType);
}

}  // namespace tarnu::test
