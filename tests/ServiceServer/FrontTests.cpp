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

// A connection of its own, kept open.
int connected(unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
std::string statusOf(int fd) {
    const std::string request = "GET /v1/me HTTP/1.1\r\nHost: service\r\n\r\n";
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
    ServiceFront front([](const ServiceRequest&) { return ServiceServer::Admission{}; },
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
