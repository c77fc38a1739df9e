#pragma once

// A program started by a test, as a person would start it from a shell.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnu::test {

// How long a started program may take to say something; generous for a
// loaded machine running sanitizer builds.
inline constexpr std::chrono::seconds patience{30};

// Processes of one test meet through files in a folder they share: one
// touches a file when it has come to a point, another waits for it.
inline void touch(const std::filesystem::path& path) { std::ofstream(path) << "1"; }
// Whether `path` appears within `limit`.
inline bool waitForFile(const std::filesystem::path& path, std::chrono::seconds limit = patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A program's argument and environment vectors, made before any fork.
struct Command {
    Command(const std::string& program, const std::vector<std::string>& arguments,
            const std::map<std::string, std::optional<std::string>>& environment) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [name, value] : environment) {
            if (value)
                vars[name] = *value;
            else
                vars.erase(name);
        }
        for (const auto& [name, value] : vars) envText.push_back(name + "=" + value);
        for (auto& text : envText) envp.push_back(text.data());
        envp.push_back(nullptr);
        all.push_back(program);
        all.insert(all.end(), arguments.begin(), arguments.end());
        for (auto& text : all) argv.push_back(text.data());
        argv.push_back(nullptr);
    }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    std::vector<std::string> envText, all;
    std::vector<char*> envp, argv;
};

// A child process whose standard error (and optionally a given descriptor)
// the test reads.
class Child {
  public:
    // `environment` changes the test's own: a value replaces, nothing removes.
    // With `ownGroup` the child leads a process group of its own, so that
    // everything it starts can be signalled together.
    Child(const std::string& program, const std::vector<std::string>& arguments,
          const std::map<std::string, std::optional<std::string>>& environment, bool ownGroup = false) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        Command command(program, arguments, environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownGroup) {
            posix_spawnattr_setpgroup(&attributes, 0);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        }
        const int status =
            ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, command.argv.data(), command.envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (status != 0) {
            ::close(pipeFds[0]);
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
        output_ = pipeFds[0];
    }

    // The program on a terminal of its own, as a person starts it from a
    // shell: it leads a session (and a process group) whose controlling
    // terminal is a new pseudo-terminal, and everything it shows there,
    // standard output and error included, is what `waitFor` reads; `type`
    // is what the person types.
    struct OnTerminal {};
    Child(OnTerminal, const std::string& program, const std::vector<std::string>& arguments,
          const std::map<std::string, std::optional<std::string>>& environment) {
        Command command(program, arguments, environment);
        int terminal = -1;
        pid_ = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("no pseudo-terminal here");
        if (pid_ == 0) {
            ::execve(program.c_str(), command.argv.data(), command.envp.data());
            ::_exit(127);
        }
        ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
        output_ = terminal;
    }

    // Writes `text` to the program's terminal.
    void type(const std::string& text) {
        if (::write(output_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot type on the terminal");
    }

    ~Child() {
        stop();
        if (output_ >= 0) ::close(output_);
    }

    // Reads standard error until `text` appears at or after offset `from` of
    // what was read; false at the end of the output or after `limit`.
    bool waitFor(const std::string& text, std::chrono::seconds limit = patience, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (seen_.find(text, from) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got <= 0) return seen_.find(text, from) != std::string::npos;
            seen_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    std::size_t count(const std::string& text) {
        std::size_t n = 0;
        for (auto at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1)) ++n;
        return n;
    }
    const std::string& output() const { return seen_; }

    bool running() {
        if (pid_ < 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    // The exit status, waiting at most `limit`; nothing when it did not end.
    std::optional<int> exitStatus(std::chrono::seconds limit = patience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            waitFor("\x01never", std::chrono::seconds(1));  // drains output meanwhile
            ::usleep(10'000);
        }
        return exit_;
    }
    pid_t pid() const { return pid_; }
    void signal(int number) {
        if (pid_ >= 0) ::kill(pid_, number);
    }
    void stop() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string seen_;
    std::optional<int> exit_;
};

}  // namespace tarnu::test
