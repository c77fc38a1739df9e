#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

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

// Sends `bytes` on a connection of its own and reads until the server
// closes it or a second passes without a byte: what came back.
std::string exchange(unsigned port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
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

}  // namespace
}  // namespace tarnu::test
