#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCore/Platform/SecretServiceKeychain.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "support/PrivateBus.h"
#include "support/TemporaryFolder.h"

extern char** environ;

namespace tarnu::test {

// The environment of this process with `name` set to `value`, for a child.
inline std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, name.c_str(), name.size()) != 0 || (*entry)[name.size()] != '=')
            result.emplace_back(*entry);
    result.push_back(name + "=" + value);
    return result;
}

// A desktop's Secret Service of the test's own, as this process's session
// while it lives: gnome-keyring-daemon on a message bus private to the test
// process, with its keyrings in a temporary home and its login
// keyring made and unlocked with a test password (given on its standard input,
// as a login manager does). Ready once the service answers; stopped when
// dropped. Throws with what to install when it cannot be started: a machine
// without it fails these tests rather than skipping them.
//
// The bus lives as long as the process (GLib keeps one session connection per
// process); each session brings a fresh daemon with empty keyrings onto it.
class SecretServiceSession {
  public:
    static constexpr const char* password = "tarnu test password";

    SecretServiceSession() {
        const auto home = folder_.path() / "home";
        std::filesystem::create_directories(home / "data");
        std::filesystem::create_directories(home / "config");
        std::filesystem::create_directories(folder_.path() / "run");
        ::chmod((folder_.path() / "run").c_str(), 0700);

        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view variable(*entry);
            if (variable.starts_with("DBUS_SESSION_BUS_ADDRESS=") || variable.starts_with("HOME=") ||
                variable.starts_with("XDG_"))
                continue;
            environment.emplace_back(variable);
        }
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
        environment.push_back("HOME=" + home.string());
        environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
        environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (folder_.path() / "run").string());
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        const auto logPath = folder_.path() / "keyring.log";
        UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, log.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, log.get(), STDERR_FILENO);
        std::vector<char*> argv = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                                   const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"), nullptr};
        int spawned = ::posix_spawnp(&pid_, "gnome-keyring-daemon", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            throw std::runtime_error(
                "cannot start gnome-keyring-daemon: install the gnome-keyring package (scripts/setup does)");
        readEnd.reset();
        std::string_view secret(password);
        [[maybe_unused]] auto written = ::write(writeEnd.get(), secret.data(), secret.size());
        writeEnd.reset();

        // This process's session is the test's own from here on.
        if (const char* previous = ::getenv("DBUS_SESSION_BUS_ADDRESS")) previousBus_ = previous;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        busSet_ = true;

        // The daemon takes its name on the bus once the login keyring is open;
        // one that dies or hangs fails the test in bounded time.
        std::string why;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(keychain_ = SecretServiceKeychain::connect(&why))) {
            int status = 0;
            bool exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (exited) pid_ = -1;
            if (exited || std::chrono::steady_clock::now() > deadline) {
                stop();
                std::ostringstream output;
                output << std::ifstream(logPath).rdbuf();
                throw std::runtime_error("gnome-keyring-daemon offered no Secret Service (" + why +
                                         "); its output: " + output.str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~SecretServiceSession() { stop(); }
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    const std::string& address() const { return bus_.address(); }
    // A connection of the test process to the service.
    const std::shared_ptr<SecretServiceKeychain>& keychain() const { return keychain_; }

    // Locks the default collection, as the desktop does when the screen locks;
    // unlocking it again takes a prompt, which this session cannot show.
    void lockDefaultCollection() const {
        sd_bus* bus = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int result = sd_bus_new(&bus);
        if (result >= 0) result = sd_bus_set_address(bus, bus_.address().c_str());
        if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
        if (result >= 0) result = sd_bus_start(bus);
        if (result >= 0)
            result = sd_bus_call_method(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                        "org.freedesktop.Secret.Service", "Lock", &error, &reply, "ao", 1,
                                        "/org/freedesktop/secrets/aliases/default");
        std::string message = error.message ? error.message : std::strerror(-result);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        sd_bus_close_unref(bus);
        if (result < 0) throw std::runtime_error("cannot lock the default collection: " + message);
    }

  private:
    void stop() {
        keychain_.reset();
        if (busSet_) {
            if (previousBus_)
                ::setenv("DBUS_SESSION_BUS_ADDRESS", previousBus_->c_str(), 1);
            else
                ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            busSet_ = false;
        }
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    static PrivateBus& processBus() {
        static PrivateBus bus;
        return bus;
    }

    TemporaryFolder folder_;
    PrivateBus& bus_ = processBus();
    pid_t pid_ = -1;
    bool busSet_ = false;
    std::optional<std::string> previousBus_;
    std::shared_ptr<SecretServiceKeychain> keychain_;
};

}  // namespace tarnu::test
