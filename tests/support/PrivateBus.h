#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TarnuCore/Platform/UniqueFd.h"
#include "support/TemporaryFolder.h"

extern char** environ;

namespace tarnu::test {

// A message bus of the test's own: dbus-daemon with a configuration that lets
// the current user connect and own any name, listening on a socket in a
// temporary folder. Ready once its address is known; stopped when dropped.
class PrivateBus {
  public:
    PrivateBus() {
        const auto config = folder_.path() / "bus.conf";
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << (folder_.path() / "bus").string()
                              << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        std::string configArgument = "--config-file=" + config.string();
        std::vector<char*> argv = {const_cast<char*>("dbus-daemon"),     configArgument.data(),
                                   const_cast<char*>("--nofork"),        const_cast<char*>("--nopidfile"),
                                   const_cast<char*>("--print-address"), nullptr};
        int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start dbus-daemon (is the dbus-daemon package installed?)");
        writeEnd.reset();

        // The daemon prints its address once it listens; a daemon that dies
        // first closes the pipe, and one that hangs fails the test in bounded time.
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd ready{.fd = readEnd.get(), .events = POLLIN};
            if (::poll(&ready, 1, 10'000) != 1) break;
            char buffer[256];
            ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
            if (count <= 0) break;
            line.append(buffer, std::size_t(count));
        }
        if (auto end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
        if (address_.empty()) {
            stop();
            throw std::runtime_error("dbus-daemon did not print its address");
        }
    }
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    const std::filesystem::path& folder() const { return folder_.path(); }

  private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    TemporaryFolder folder_;
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace tarnu::test
