#pragma once

// The service's HTTP front on libmicrohttpd: connections wait in the poller
// (not in threads, so a slow client holds no worker), requests are handed to
// a `ServiceServer` in its two steps (a refusal on the head is sent before
// any byte of the body is read), and answers go back as they are. The log
// (stderr) names the route's pattern only: no id, query, header or body, so
// no token, code, link or secret.
//
// Each worker thread is a poller of its own, and one thread accepts and
// hands each new connection to the worker holding the fewest: a poller that
// accepted for itself took a burst of connections at once, so two busy
// connections could share one worker while another sat idle.
//
// Stopping takes no new connection, answers the requests whose head has
// arrived (for at most the grace), refuses with 503 a request that a kept
// connection sends meanwhile, and closes every connection after its answer.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceServer/Server/ServiceServer.h"

struct MHD_Daemon;

namespace tarnu {

struct FrontOptions {
    sockaddr_storage address{};
    std::string certificatePEM;  // both set: HTTPS
    std::string keyPEM;
    unsigned threads = 8;  // worker threads, each polling its share of the connections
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

    // The open connections, by socket: the accepting thread adds them, a
    // worker's close takes them away.
    struct Connections {
        struct Open {
            std::string address;
            std::size_t worker = 0;
        };
        std::mutex mutex;
        std::map<int, Open> bySocket;
        std::map<std::string, unsigned, std::less<>> byAddress;
        std::vector<unsigned> byWorker;
        void closed(int socket);  // lock held
    };

  private:
    std::unique_ptr<Handlers> handlers_;
    std::chrono::milliseconds stopGrace_;
    std::string certificate_;
    std::string key_;
    void acceptConnections();

    unsigned connectionLimit_;
    unsigned perAddressLimit_;
    int listening_ = -1;
    unsigned port_ = 0;
    std::unique_ptr<Connections> connections_;
    std::vector<MHD_Daemon*> workers_;
    std::thread acceptor_;
};

}  // namespace tarnu
