#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/ChildProcess.h"

namespace tarnu::test {

// A private X server for tests that start a windowed program: Xvfb picks a
// free display and writes its number on a descriptor. `display()` is empty
// when Xvfb is not installed or did not start in time.
class XvfbDisplay {
  public:
    XvfbDisplay() {
        if (::access(program, X_OK) != 0) return;
        int displayPipe[2];
        if (::pipe(displayPipe) != 0) return;
        server_.emplace(program,
                        // -noreset: by default the server starts over when its last client
                        // leaves, and refuses connections while it does, so a test that
                        // connects, leaves and connects again would race it.
                        std::vector<std::string>{"-displayfd", std::to_string(displayPipe[1]), "-nolisten", "tcp",
                                                 "-noreset", "-screen", "0", "1280x800x24"},
                        std::map<std::string, std::optional<std::string>>{});
        ::close(displayPipe[1]);
        std::string number;
        char c = 0;
        pollfd ready{displayPipe[0], POLLIN, 0};
        while (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(startLimit).count())) > 0 &&
               ::read(displayPipe[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(displayPipe[0]);
        if (!number.empty()) display_ = ":" + number;
    }

    static constexpr const char* program = "/usr/bin/Xvfb";
    // A loaded test machine can take long to start a server.
    static constexpr std::chrono::seconds startLimit{120};
    const std::string& display() const { return display_; }
    std::string output() const { return server_ ? server_->output() : std::string(); }

  private:
    std::optional<Child> server_;
    std::string display_;
};

}  // namespace tarnu::test
