#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "ServiceServer/Front/ServiceFront.h"
#include "ServiceTest.h"

namespace tarnu::test {
namespace {

FrontOptions loopback() {
    FrontOptions options;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&options.address, &address, sizeof address);
    return options;
}

// A connection of its own, kept open; from `from` (a loopback address of
// 127/8) when given.
int connected(unsigned port, const char* from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Sends `bytes` on a connection of its own and reads until the server
// closes it or a second passes without a byte: what came back.
std::string exchange(unsigned port, const std::string& bytes) {
    const int fd = connected(port);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string answer;
    char buffer[4096];
    pollfd wait{fd, POLLIN, 0};
    while (::poll(&wait, 1, 1000) == 1) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

// One request on a kept connection: the answer's status line, or "" when
// the server closed the connection or sent nothing within a second.
std::string statusOf(int fd, const std::string& headers = {}) {
    const std::string request = "GET /v1/me HTTP/1.1\r\nHost: service\r\n" + headers + "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
    std::string answer;
    char buffer[4096];
    pollfd wait{fd, POLLIN, 0};
    while (answer.find("\r\n\r\n") == std::string::npos && ::poll(&wait, 1, 1000) == 1) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer.substr(0, answer.find("\r\n"));
}

class ServiceFrontAnswers : public ::testing::Test, public ServiceHarness {};

// The answers the front makes itself carry the headers of the server's.
TEST_F(ServiceFrontAnswers, ItsOwnRefusalsCarryTheBuildHeader) {
    // A chunked body declares no length, so it is found too large only as
    // it arrives.
    ServiceFront front(server, loopback());
    const std::string chunk(20000, 'x');
    char size[16];
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    const std::string over = exchange(front.port(),
                                      "POST /v1/auth/device HTTP/1.1\r\nHost: service\r\nConnection: close\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n" +
                                          std::string(size) + "\r\n" + chunk + "\r\n0\r\n\r\n");
    EXPECT_EQ(over.rfind("HTTP/1.1 413", 0), 0u) << over.substr(0, 200);
    EXPECT_NE(over.find("X-Tarnu-Build: 1\r\n"), std::string::npos) << over.substr(0, 400);

    // A failure that escapes the server.
    ServiceFront failing([](const ServiceRequest&) -> ServiceServer::Admission { throw std::runtime_error("broken"); },
                         [](ServiceServer::Admission&, const ServiceRequest&) { return ServiceResponse{}; },
                         loopback());
    const std::string failed =
        exchange(failing.port(), "GET /v1/me HTTP/1.1\r\nHost: service\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(failed.rfind("HTTP/1.1 500", 0), 0u) << failed.substr(0, 200);
    EXPECT_NE(failed.find("X-Tarnu-Build: 1\r\n"), std::string::npos) << failed.substr(0, 400);
    EXPECT_NE(failed.find("\"error\":\"internal\""), std::string::npos) << failed;
}

// Connections opened at once go to different workers, so no busy connection
// waits behind another while a worker sits idle; and one address holds at
// most its share, a closed connection giving its place back.
TEST_F(ServiceFrontAnswers, SpreadsConnectionsOverItsWorkersAndLimitsEachAddress) {
    std::mutex mutex;
    std::set<std::thread::id> workers;
    FrontOptions options = loopback();
    options.threads = 4;
    options.perAddressLimit = 4;
    // Signed-in requests, so that no newcomer takes these connections' places.
    ServiceFront front(
        [](const ServiceRequest&) {
            ServiceServer::Admission admission;
            admission.caller = Caller{"account", "device", "session", std::nullopt};
            return admission;
        },
        [&](ServiceServer::Admission&, const ServiceRequest&) {
            std::lock_guard lock(mutex);
            workers.insert(std::this_thread::get_id());
            ServiceResponse response;
            response.status = 200;
            return response;
        },
        options);
    std::vector<int> open;
    for (int i = 0; i < 4; ++i) open.push_back(connected(front.port()));
    for (int fd : open) EXPECT_EQ(statusOf(fd), "HTTP/1.1 200 OK");
    EXPECT_EQ(workers.size(), 4u);

    const int fifth = connected(front.port());
    EXPECT_EQ(statusOf(fifth), "");
    ::close(fifth);
    ::close(open.back());
    open.pop_back();
    // The worker notices the close on its next turn.
    std::string status;
    for (int attempt = 0; attempt < 50 && status.empty(); ++attempt) {
        const int again = connected(front.port());
        status = statusOf(again);
        ::close(again);
        if (status.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    for (int fd : open) ::close(fd);
}

// Whether the server has closed `fd` (or shut it down): a read sees its end.
bool closedByServer(int fd) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 0) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A request's head, and its body, must be in by their deadlines, however
// steadily their bytes trickle in: each byte used to put the idle timeout
// off again, so one a few seconds held a connection for good.
TEST_F(ServiceFrontAnswers, AHeadOrABodyTrickledInIsCutAtItsDeadline) {
    FrontOptions options = loopback();
    options.headTimeout = std::chrono::milliseconds(1000);
    options.bodyTimeout = std::chrono::milliseconds(1000);
    options.minBodyRate = 1 << 20;
    ServiceFront guarded(
        [](const ServiceRequest&) {
            ServiceServer::Admission admission;
            admission.bodyLimit = 4096;
            return admission;
        },
        [](ServiceServer::Admission&, const ServiceRequest&) {
            ServiceResponse response;
            response.status = 200;
            return response;
        },
        options);
    const struct {
        const char* what;
        std::string start;  // sent at once
        char trickled;      // then one of these every 100 ms
    } cases[] = {
        {"head", "GET /v1/me HTTP/1.1\r\nHost: service\r\nX-Slow: ", 'x'},
        {"body", "POST /v1/vault HTTP/1.1\r\nHost: service\r\nContent-Length: 4000\r\n\r\n", 'x'},
    };
    for (const auto& c : cases) {
        const int fd = connected(guarded.port());
        ASSERT_EQ(::send(fd, c.start.data(), c.start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.start.size()));
        // Five times the deadline: long past it, well short of the idle timeout.
        bool cut = false;
        for (int i = 0; i < 50 && !cut; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cut = closedByServer(fd) || ::send(fd, &c.trickled, 1, MSG_NOSIGNAL) != 1;
        }
        EXPECT_TRUE(cut) << c.what;
        ::close(fd);
    }
    // A request in time is answered, and its kept connection answers again.
    const int fd = connected(guarded.port());
    EXPECT_EQ(statusOf(fd), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(statusOf(fd), "HTTP/1.1 200 OK");
    ::close(fd);
}

// Many connections that send their heads slowly, from several addresses,
// hold every slot the front would give: newcomers still get in, taking the
// places of the oldest connections that have carried no signed-in request,
// and signed-in callers are answered.
TEST_F(ServiceFrontAnswers, SignedInCallersAreAnsweredWhileManySlowConnectionsAreOpen) {
    const std::string token = signIn(uniqueEmail("honest"))["accessToken"];
    FrontOptions options = loopback();
    options.connectionLimit = 200;
    options.unprovenLimit = 150;
    ServiceFront front(server, options);
    std::vector<int> slow;
    const std::string start = "GET /v1/me HTTP/1.1\r\nHost: service\r\nX-Slow: ";
    for (int i = 0; i < 200; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % 4);
        slow.push_back(connected(front.port(), from.c_str()));
        ::send(slow.back(), start.data(), start.size(), MSG_NOSIGNAL);
    }
    // The front has taken them all in.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        const int fd = connected(front.port());
        if (statusOf(fd, "Authorization: Bearer " + token + "\r\n") == "HTTP/1.1 200 OK") ++answered;
        ::close(fd);
    }
    EXPECT_EQ(answered, 20);
    // Only the newest slow connections were kept, at most the unproven cap.
    int open = 0;
    for (int fd : slow) {
        if (!closedByServer(fd)) ++open;
        ::close(fd);
    }
    EXPECT_LE(open, 150);
    EXPECT_GT(open, 100);
}

// A caller is an IPv4 address, or an IPv6 /64: a host holds a whole /64,
// and would otherwise count as any number of callers.
TEST(ServiceFrontCallers, AreIPv4AddressesAndIPv6Prefixes) {
    auto groupOf = [](const char* text) {
        sockaddr_storage storage{};
        if (std::strchr(text, ':')) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            EXPECT_EQ(::inet_pton(AF_INET, text, &v4->sin_addr), 1) << text;
        }
        return connectionGroupOf(reinterpret_cast<const sockaddr*>(&storage));
    };
    const struct {
        const char* address;
        const char* group;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"192.0.2.8", "192.0.2.8"},
        {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
    };
    for (const auto& c : cases) EXPECT_EQ(groupOf(c.address), c.group) << c.address;
}

// An answer far larger than the socket's buffers reaches a reader that
// takes it slowly, byte for byte, and the kept connection answers again
// after it: the body stays the response's until the last byte is sent.
TEST_F(ServiceFrontAnswers, SendsALargeAnswerWholeToASlowReader) {
    // Past the most the kernel buffers for the sender (4 MiB here), so the
    // front writes it in many turns.
    std::string body(6 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    ServiceFront front([](const ServiceRequest&) { return ServiceServer::Admission{}; },
                       [&](ServiceServer::Admission&, const ServiceRequest&) {
                           ServiceResponse response;
                           response.status = 200;
                           response.body = body;
                           return response;
                       },
                       loopback());
    // A small window, set before the connection is made.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int window = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(front.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /v1/me HTTP/1.1\r\nHost: service\r\n\r\n";
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string answer;
        std::size_t headEnd = std::string::npos, expected = 0;
        char buffer[16 * 1024];
        pollfd wait{fd, POLLIN, 0};
        while ((headEnd == std::string::npos || answer.size() < headEnd + 4 + expected) &&
               ::poll(&wait, 1, 5000) == 1) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(got));
            if (headEnd == std::string::npos && (headEnd = answer.find("\r\n\r\n")) != std::string::npos) {
                const auto length = answer.find("Content-Length: ");
                ASSERT_LT(length, headEnd) << answer.substr(0, headEnd);
                expected = std::stoul(answer.substr(length + 16));
            }
            // Slow for the first part of the first answer, then at speed.
            if (round == 0 && answer.size() < 1024 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_NE(headEnd, std::string::npos);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
        EXPECT_EQ(expected, body.size());
        EXPECT_TRUE(answer.compare(headEnd + 4, std::string::npos, body) == 0) << round << " " << answer.size();
    }
    ::close(fd);
}

}  // namespace
}  // namespace tarnu::test
