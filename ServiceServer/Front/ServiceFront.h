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
// A connection is held to deadlines, which bytes trickling in do not put
// off: the head of a request must be in within `headTimeout` of the
// connection opening (or of its previous answer), and a body within
// `bodyTimeout` and the time its length takes at `minBodyRate`. While the
// server works on a request there is none. A watchdog lets go of
// connections past theirs. A connection is unproven until it carries a
// request whose token is valid: unproven connections are at most
// `unprovenLimit` together, and when a new one would pass its caller's
// share, the oldest unproven one of that caller is let go rather than the
// newcomer refused; past that cap or the front's whole limit, the oldest
// unproven one of the caller holding the most. So connections that stall
// cannot lock a newcomer out, a caller who opens many pushes out its own
// before anyone else's, and the last slots go to signed-in callers. A caller is an IPv4 address or an IPv6 /64 prefix
// (a host is given a whole /64, so its addresses count as one).
//
// Stopping takes no new connection, answers the requests whose head has
// arrived (for at most the grace), refuses with 503 a request that a kept
// connection sends meanwhile, and closes every connection after its answer.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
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
    // Of those, connections that have carried no signed-in request.
    unsigned unprovenLimit = 750;
    // Per caller (IPv4 address, IPv6 /64).
    unsigned perAddressLimit = 64;
    // A reader that stops taking an answer; each byte it takes puts it off.
    unsigned idleTimeoutSeconds = 15;
    std::chrono::milliseconds headTimeout{15000};
    std::chrono::milliseconds bodyTimeout{30000};
    std::size_t minBodyRate = 32 * 1024;  // bytes a second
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

    // The open connections, by socket: the accepting thread adds them, the
    // workers tell what each does, a worker's close takes them away, and the
    // watchdog shuts down (never closes) those past their deadline, under
    // the lock, so a socket number is not reused while it is named here.
    struct Connections {
        using Clock = std::chrono::steady_clock;
        enum class Phase { head, body, serving };
        struct Open {
            std::string group;  // the caller: IPv4 address or IPv6 /64
            std::size_t worker = 0;
            std::uint64_t order = 0;  // rises with each accepted connection
            bool proven = false;
            bool dropped = false;  // shut down, not yet closed by its worker
            Phase phase = Phase::head;
            Clock::time_point deadline;
        };
        std::mutex mutex;
        std::map<int, Open> bySocket;
        std::map<std::string, unsigned, std::less<>> byGroup;  // live (not dropped) connections
        std::map<std::uint64_t, int> unproven;                 // live unproven ones by age: order to socket
        std::map<std::string, std::set<std::uint64_t>, std::less<>> unprovenOf;  // and by caller
        std::vector<unsigned> byWorker;
        std::size_t live = 0;
        std::uint64_t accepted = 0;
        std::chrono::milliseconds headTimeout{0};
        std::chrono::milliseconds bodyTimeout{0};
        std::size_t minBodyRate = 1;
        // All with the lock held.
        void closed(int socket);
        void drop(int socket);
        // Drops the oldest unproven connection of `group`, or without one of
        // the caller holding the most; false when there is none.
        bool dropOldestUnproven(const std::string* group);
        void unprovenNoMore(const Open& connection);
        void headReceived(int socket, bool proven, std::size_t bodyBytes);
        void serving(int socket);
        void answered(int socket);
        void dropExpired(Clock::time_point now);
    };

    struct Handlers {
        Begin begin;
        Finish finish;
        Connections* connections = nullptr;
        std::atomic<int> inFlight{0};  // requests whose head has been taken and not yet answered
        std::atomic<bool> stopping{false};
    };

  private:
    std::unique_ptr<Handlers> handlers_;
    std::chrono::milliseconds stopGrace_;
    std::string certificate_;
    std::string key_;
    void acceptConnections();

    void watchDeadlines(std::stop_token stop);

    unsigned connectionLimit_;
    unsigned unprovenLimit_;
    unsigned perAddressLimit_;
    int listening_ = -1;
    unsigned port_ = 0;
    std::unique_ptr<Connections> connections_;
    std::vector<MHD_Daemon*> workers_;
    std::thread acceptor_;
    std::mutex watchMutex_;
    std::condition_variable_any watchWake_;
    std::jthread watchdog_;
};

// The caller a connection counts against: an IPv4 address as text, an IPv6
// address by its /64 prefix ("2001:db8:1:2::/64"), an IPv4-mapped IPv6
// address as the IPv4 one.
std::string connectionGroupOf(const sockaddr* address);

}  // namespace tarnu
