/*
 * Runs the external mount and unmount programs with a time limit, collecting their output and exit
 * status, and ends volume programs left over from earlier mounts. runWith does the work: it spawns
 * the tool with its output on a pipe, then watches the pipe and the process together until both
 * are finished or the limit passes. runMount first calls endStaleVolumes, so that the new volume
 * program doesn't start beside an old one on the same source. runUnmount repeats its tool while
 * the mount point is reported busy. These calls block the calling thread.
 */
#include "Tarnu/Mounting/MountTool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>

#include "MountHelper/Common/MountHelperProtocol.h"
#include "Tarnu/Mounting/MountLog.h"
#include "TarnuCore/Platform/UniqueFd.h"

extern char** environ;

#ifndef TARNU_INSTALLED_MOUNT_PROGRAM
#define TARNU_INSTALLED_MOUNT_PROGRAM "/usr/bin/tarnu-fs"
#endif

namespace tarnu {

namespace {

using Clock = std::chrono::steady_clock;

// After the tool itself ended, a process it left behind may still hold the
// pipe (a volume program that did not let go of its output); the rest of the
// output is not waited for beyond this.
constexpr auto drainAfterExit = std::chrono::seconds(2);

// Cut to tenths, with no decimal for whole seconds: 1500 ms reads 1.5, 2000 ms reads 2 and 1999 ms
// reads 1.9.
std::string secondsText(std::chrono::milliseconds timeout) {
    auto tenths = timeout.count() / 100;
    if (tenths % 10 == 0) return fmt::format("{}", tenths / 10);
    return fmt::format("{}.{}", tenths / 10, tenths % 10);
}

int remainingMilliseconds(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, which poll would take as waiting without limit, and capped so that it fits
    // an int. A deadline that has passed gives 0: poll then looks once without waiting.
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

std::filesystem::path MountToolSettings::defaultMountProgram() { return TARNU_INSTALLED_MOUNT_PROGRAM; }

ToolResult MountTool::run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds timeout) {
    return runWith(program, arguments, timeout, {});
}

ToolResult MountTool::runWith(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds timeout, const std::vector<std::string>& variables) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {-1, std::system_category().message(errno)};
    UniqueFd reader(pipeEnds[0]), writer(pipeEnds[1]);

    // Both output streams go into the one pipe, so their texts arrive in the order written; dup2
    // leaves the tool's copies open across exec although the pipe itself is close-on-exec. Process
    // group 0 gives the tool a group numbered like its pid, which lets kill(-pid) below reach its
    // children too.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, writer.get(), STDERR_FILENO);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv0{program.string()};
    std::vector<char*> argv;
    argv.push_back(argv0[0].data());
    // argv wants writable pointers into strings that stay alive until the spawn has returned,
    // hence the copies.
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // This process's environment, each of `variables` replacing its namesake.
    std::vector<std::string> extra = variables;
    std::vector<char*> environment;
    for (char** variable = environ; variable && *variable; ++variable) {
        const std::string_view entry(*variable);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& given) {
            // The name is compared together with its "=", so TARNU_FS_OWNER= doesn't replace
            // TARNU_FS_OWNER_X=1. Each given variable must contain one: without it the name is
            // empty and matches every inherited entry.
            const auto name = given.substr(0, given.find('=') + 1);
            return entry.starts_with(name);
        });
        if (!replaced) environment.push_back(*variable);
    }
    for (auto& variable : extra) environment.push_back(variable.data());
    environment.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, and takes the program as a
    // path without searching PATH.
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // The tool has its own copies of the writing end. If this one stayed open, the reader would
    // never see the end of the output.
    writer.reset();
    if (spawned != 0)
        return {-1,
                fmt::format("{} couldn't be started: {}", program.string(), std::system_category().message(spawned))};

    std::string output;
    const auto deadline = Clock::now() + timeout;
    // The process's own descriptor says when it ends; without one (an old
    // kernel) the loop looks every tenth of a second.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::optional<int> waitStatus;
    Clock::time_point limit = deadline;
    bool open = true;
    bool timedOut = false;
    char buffer[8192];
    // Goes on until the output has ended and the tool has been reaped, which can happen in either
    // order.
    while (open || !waitStatus) {
        if (!waitStatus) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                waitStatus = status;
                // With a timeout of 30 seconds, a tool that ends after 1 second leaves its output
                // until second 3, and one that ends after 29 leaves it until second 30.
                limit = std::min(deadline, Clock::now() + drainAfterExit);
                continue;
            }
        }
        if (Clock::now() >= limit) {
            // If the tool has ended and only the pipe is still held open, this is no timeout: its
            // real status and the output so far are returned.
            timedOut = !waitStatus;
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (open) fds[count++] = {reader.get(), POLLIN, 0};
        if (!waitStatus && process) fds[count++] = {process.get(), POLLIN, 0};
        int wait = remainingMilliseconds(limit);
        if (!waitStatus && !process) wait = std::min(wait, 100);
        int ready = ::poll(fds, count, wait);
        if (ready < 0 && errno != EINTR) break;
        // While the pipe is open it is at index 0. A hang-up sets revents as well, and the read
        // then returns 0 for the end of the output. When only the process woke poll, the loop goes
        // back to waitpid.
        if (ready <= 0 || !open || fds[0].revents == 0) continue;
        ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            open = false;
        }
    }

    // SIGKILL can't be ignored, so the waitpid after it collects the tool and leaves no zombie.
    // What the tool had already printed stays in front of the message.
    if (timedOut) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (!output.empty() && output.back() != '\n') output += '\n';
        output += fmt::format("{} didn't finish within {} seconds", program.filename().string(), secondsText(timeout));
        return {-1, lossyUTF8(output)};
    }
    if (!waitStatus) {
        // Only a failed poll ends the loop this way.
        ::kill(-pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        waitStatus = status;
    }
    // A tool ended by a signal answers with the signal's number, such as 15 for SIGTERM, so it
    // counts as failed. -1 stands for a tool that couldn't be started or ran out of time.
    std::int32_t status = WIFEXITED(*waitStatus) ? WEXITSTATUS(*waitStatus) : WTERMSIG(*waitStatus);
    return {status, lossyUTF8(output)};
}

std::vector<pid_t> MountTool::endStaleVolumes(const std::filesystem::path& source, std::chrono::milliseconds wait) {
    std::error_code error;
    // Links are resolved here and for each candidate below, so a volume started through the alias
    // link matches its source folder. The weak form also accepts a path whose last parts don't
    // exist.
    const auto wanted = std::filesystem::weakly_canonical(source, error);
    if (error) return {};
    std::vector<std::pair<pid_t, UniqueFd>> found;
    const uid_t self = ::getuid();
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Process folders in /proc have purely numeric names; entries such as "self" or "mounts"
        // are passed over, and stol gets digits only.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        struct stat owner {};
        if (::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != self) continue;
        // A process that ends while it is read serves nothing.
        std::ifstream commFile(it->path() / "comm");
        std::string comm;
        std::getline(commFile, comm);
        if (comm != "tarnu-fs") continue;
        std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(cmdline)), {});
        std::vector<std::string> argv;
        // The kernel ends each argument with a zero byte: tarnu-fs, /s and /m, each followed by
        // one, give three strings. A last piece without its zero is kept too.
        for (std::size_t start = 0; start < text.size();) {
            auto stop = text.find('\0', start);
            if (stop == std::string::npos) stop = text.size();
            argv.push_back(text.substr(start, stop - start));
            start = stop + 1;
        }
        // tarnu-fs SOURCE MOUNTPOINT [options]: the first argument that is no option.
        auto first = std::find_if(argv.begin() + std::min<std::size_t>(argv.size(), 1), argv.end(),
                                  [](const std::string& argument) { return !argument.starts_with("-"); });
        // A process can have an empty command line, which leaves argv empty; the min above keeps
        // the start of the search within it, and the process is skipped here.
        if (first == argv.end()) continue;
        std::error_code unresolved;
        if (std::filesystem::weakly_canonical(*first, unresolved) != wanted || unresolved) continue;
        UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (handle.get() < 0) continue;
        found.emplace_back(pid, std::move(handle));
    }
    std::vector<pid_t> ended;
    for (auto& [pid, handle] : found) {
        // Sent through the handle, so a number used again reaches nobody else.
        if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGTERM, nullptr, 0) != 0) continue;
        ended.push_back(pid);
    }
    // One deadline covers all of them: with a wait of 5 seconds, three volumes take at most 5
    // seconds together, not 15. poll reports a process handle as readable once the process has
    // ended.
    const auto deadline = Clock::now() + wait;
    for (auto& [pid, handle] : found) {
        pollfd exited{handle.get(), POLLIN, 0};
        ::poll(&exited, 1, remainingMilliseconds(deadline));
    }
    // Holds the processes that took the signal, whether or not they had gone by the deadline.
    return ended;
}

ToolResult MountTool::runMount(const std::filesystem::path& source, const std::filesystem::path& mountPoint,
                               const MountToolSettings& settings) {
    // A volume program of this source left running would serve beside the
    // new one, both writing the one catalogue.
    for (pid_t stale : endStaleVolumes(source, settings.staleVolumeWait))
        MountLog::log(fmt::format("ended the volume program {} still serving {} before mounting it again", stale,
                                  displayPath(source)));
    // Source before mount point is the order endStaleVolumes relies on when it reads the command
    // line of a running volume. The variable carries this process's id to the volume program.
    return runWith(settings.mountProgram, {source.string(), mountPoint.string()}, settings.timeout,
                   {"TARNU_FS_OWNER=" + std::to_string(::getpid())});
}

ToolResult MountTool::runUnmount(const std::filesystem::path& mountPoint, bool lazy,
                                 const MountToolSettings& settings) {
    std::vector<std::string> arguments{lazy ? "-uz" : "-u", mountPoint.string()};
    auto result = run(settings.unmountProgram, arguments, settings.timeout);
    // A failure other than busy is returned at once. With busyRetries at 3 the tool runs up to 4
    // times, and each run gets the whole timeout, so the call can last several times that long.
    for (int retry = 0; retry < settings.busyRetries && result.status != 0 &&
                        result.output.find(std::strerror(EBUSY)) != std::string::npos;
         ++retry) {
        std::this_thread::sleep_for(settings.busyRetryPause);
        result = run(settings.unmountProgram, arguments, settings.timeout);
    }
    return result;
}

}  // namespace tarnu
