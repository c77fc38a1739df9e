#pragma once

// The service's HTTP front on libmicrohttpd: connections wait in the poller
// (not in threads, so a slow client holds no worker), requests are handed to
// a `ServiceServer` in its two steps (a refusal on the head is sent before
// any byte of the body is read), and answers go back as they are. The log
// (stderr) names the route's pattern only: no id, query, header or body, so
// no token, code, link or secret.
//
// Stopping takes no new connection, answers the requests whose head has
// arrived (for at most the grace), refuses with 503 a request that a kept
// connection sends meanwhile, and closes every connection after its answer.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ServiceServer/Server/ServiceServer.h"

struct MHD_Daemon;

namespace tarnu {

struct FrontOptions {
    sockaddr_storage address{};
    std::string certificatePEM;  // both set: HTTPS
    std::string keyPEM;
    unsigned threads = 8;
    unsigned connectionLimit = 1000;
    unsigned perAddressLimit = 64;
    unsigned idleTimeoutSeconds = 15;
    // How long stopping waits for the requests in flight.
    std::chrono::milliseconds stopGrace{5000};
};

class ServiceFront {
  public:
    using Begin = std::function<ServiceServer::Admission(const ServiceRequest&)>;
    using Finish = std::function<ServiceResponse(ServiceServer::Admission&, const ServiceRequest&)>;

    // Listens at once; throws std::runtime_error when it cannot.
    ServiceFront(Begin begin, Finish finish, const FrontOptions& options);
    explicit ServiceFront(std::shared_ptr<ServiceServer> server, const FrontOptions& options);
    // Stops as above; the destructor stops too.
    void stop();
    ~ServiceFront();
    ServiceFront(const ServiceFront&) = delete;
    ServiceFront& operator=(const ServiceFront&) = delete;

    unsigned port() const;

    struct Handlers {
        Begin begin;
        Finish finish;
        std::atomic<int> inFlight{0};  // requests whose head has been taken and not yet answered
        std::atomic<bool> stopping{false};
    };

  private:
    std::unique_ptr<Handlers> handlers_;
    std::chrono::milliseconds stopGrace_;
    std::string certificate_;
    std::string key_;
    MHD_Daemon* daemon_ = nullptr;
};

}  // namespace tarnu
