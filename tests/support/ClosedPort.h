#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu::test {

// A loopback port that refuses every connection while this lives: bound, so
// nothing else takes it, and never listening. A store whose links point here
// is unreachable, and a fetch fails at once instead of waiting.
class ClosedPort {
  public:
    ClosedPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ && ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }

    // 0 when no port could be had.
    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    UniqueFd socket_;
    int port_ = 0;
};

}  // namespace tarnu::test
