#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnu::test {

// One request the fake received, as it arrived.
struct FakeRequest {
    std::string method;
    std::string path;    // percent-decoded, without the query
    std::string target;  // as sent on the request line, with the query
    std::multimap<std::string, std::string> query;
    httplib::Headers headers;  // names compare without case
    std::string body;

    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// What the fake answers.
struct FakeResponse {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::multimap<std::string, std::string> headers;
};

// The service's REST interface, played in-process on a free 127.0.0.1 port
// for the lifetime of the object. A test scripts answers per method and exact
// (decoded) path, either fixed or computed by a handler, and reads back every
// request received. A route without an answer gives 404 with
// {"error":"not_found"}. Registering the same route again replaces the answer.
//
// Thread-safe; handlers run on the server's threads without any lock of the
// fake held, so they may call back into it.
class FakeService {
  public:
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Stops answering, waiting for every handler still running; a fixture
    // whose handlers read its own members calls it before they go.
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:PORT", without a trailing slash.
    std::string baseURL() const;

    void on(const std::string& method, const std::string& path, FakeResponse response);
    void on(const std::string& method, const std::string& path, Handler handler);
    // Removes every answer; requests stay recorded.
    void clearRoutes();
    // Answers the requests no route answers (paths a test cannot name in
    // advance); the 404 above without one.
    void fallback(Handler handler);

    // Every request so far, in the order they arrived.
    std::vector<FakeRequest> requests() const;
    // Those of one method and path.
    std::vector<FakeRequest> requests(const std::string& method, const std::string& path) const;
    void clearRequests();

  private:
    void serve(const httplib::Request& request, httplib::Response& response);

    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Handler> routes_;  // guarded by mutex_
    Handler fallback_;                                               // guarded by mutex_
    std::vector<FakeRequest> received_;                              // guarded by mutex_
};

}  // namespace tarnu::test
