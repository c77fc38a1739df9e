#pragma once

#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The programs the build names for real mounts; empty (and the tests skip)
// where a suite was built without them.
#ifndef TARNU_TEST_FS
#define TARNU_TEST_FS ""
#endif
#ifndef TARNU_FS_PROGRAM
#define TARNU_FS_PROGRAM ""
#endif

namespace tarnu::test {

// Sets an environment variable for one test (a mounted tarnu-fs reads its
// container from TARNU_CONTAINER) and puts back what was there before: a
// variable the test run itself was given, such as the session bus's address,
// must not be gone for the tests that come after.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* was = std::getenv(name)) old_ = was;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A tmpfs mounted at a folder while it lives (root only; `mounted`
// tells whether it is), detached however the test ends. A small one fills up
// on purpose; a large one gives a test room however full the machine's disk
// is, since the chunk cache and write staging each keep a share of the disk
// free and would otherwise change what the test sees.
class ScopedTmpfs {
  public:
    ScopedTmpfs(std::filesystem::path at, const char* size) : at_(std::move(at)) {
        std::filesystem::create_directories(at_);
        mounted = ::geteuid() == 0 && ::mount("tmpfs", at_.c_str(), "tmpfs", 0, size) == 0;
    }
    ~ScopedTmpfs() {
        if (mounted) ::umount2(at_.c_str(), MNT_DETACH);
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool mounted = false;

  private:
    std::filesystem::path at_;
};

// Real mounts for tests that run as root on a machine with FUSE.

// Why real mounts cannot be made here, or nothing when they can.
inline std::optional<std::string> whyNoMounts(const char* fuseProgram) {
    if (::geteuid() != 0) return "real mounts need root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "FUSE is not available (/dev/fuse)";
    if (!*fuseProgram || ::access(fuseProgram, X_OK) != 0) return "the test volume program was not built";
    return std::nullopt;
}

// Drops the calling (child) process to `uid`/`gid` for good.
inline bool becomeUser(uid_t uid, gid_t gid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Runs the test volume program SOURCE MOUNTPOINT and waits until it
// returns, that is until the volume is up; with a `uid` other than root the
// volume is mounted on that user's behalf. True when it succeeded.
inline bool mountTestVolume(const char* fuseProgram, const std::filesystem::path& source,
                            const std::filesystem::path& mountPoint, uid_t uid = 0) {
    std::string user = std::to_string(uid);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (uid == 0) {
            ::execl(fuseProgram, fuseProgram, source.c_str(), mountPoint.c_str(), static_cast<char*>(nullptr));
        } else {
            ::execl(fuseProgram, fuseProgram, source.c_str(), mountPoint.c_str(), user.c_str(),
                    static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Detaches whatever is mounted at `mountPoint` (as root).
// Runs `program` (tarnu-fs) as the mounter starts it, on `container`: it
// returns once the mount is up; its exit status, or -1.
inline int startVolumeProgram(const char* program, const std::filesystem::path& container,
                              const std::filesystem::path& source, const std::filesystem::path& point) {
    // The environment is made before the fork: the child of a process with
    // other threads may call nothing that allocates (one of them may have
    // held the allocator's lock at the fork, and the child would wait on it
    // for ever).
    std::vector<std::string> variables{"TARNU_CONTAINER=" + container.string()};
    for (char** variable = environ; *variable; ++variable)
        if (std::string_view(*variable).substr(0, 16) != "TARNU_CONTAINER=") variables.emplace_back(*variable);
    std::vector<char*> environment;
    for (auto& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    const char* arguments[] = {program, source.c_str(), point.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(program, const_cast<char* const*>(arguments), environment.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void unmountLazily(const std::filesystem::path& mountPoint) { ::umount2(mountPoint.c_str(), MNT_DETACH); }

// The `program` process (tarnu-fs, or tarnu-fp) serving `mountPoint` (its
// last argument), if any.
inline std::optional<pid_t> volumeProgram(const std::filesystem::path& mountPoint,
                                          std::string_view program = "tarnu-fs") {
    std::error_code error;  // processes come and go while /proc is listed
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const auto& entry = *it;
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        // A process that exits while it is read serves nothing.
        std::string line;
        try {
            std::ifstream file(entry.path() / "cmdline");
            line.assign(std::istreambuf_iterator<char>(file), {});
        } catch (const std::exception&) {
            continue;
        }
        std::vector<std::string> arguments;
        for (std::size_t start = 0; start < line.size();) {
            auto end = line.find('\0', start);
            if (end == std::string::npos) end = line.size();
            arguments.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        if (arguments.size() >= 2 && std::filesystem::path(arguments[0]).filename() == program &&
            arguments.back() == mountPoint.string())
            return pid;
    }
    return std::nullopt;
}

// Handles on the tarnu-fs processes serving `points`, taken before they are
// detached: a volume that stops writes its catalogue and folders into its
// container, which must not happen after the test removed it.
inline std::vector<int> volumeHandles(const std::vector<std::filesystem::path>& points,
                                      std::string_view program = "tarnu-fs") {
    std::vector<int> handles;
    for (const auto& point : points)
        if (auto pid = volumeProgram(point, program))
            if (int handle = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)); handle >= 0)
                handles.push_back(handle);
    return handles;
}

// Waits (bounded) until those processes have ended, and closes the handles.
inline void waitForVolumes(const std::vector<int>& handles) {
    for (int handle : handles) {
        pollfd exited{handle, POLLIN, 0};
        ::poll(&exited, 1, 60'000);
        ::close(handle);
    }
}

// Detaches the volumes at `points` and waits until their `program`
// processes have ended.
inline void unmountAndWait(const std::vector<std::filesystem::path>& points, std::string_view program = "tarnu-fs") {
    auto handles = volumeHandles(points, program);
    for (const auto& point : points) unmountLazily(point);
    waitForVolumes(handles);
}

}  // namespace tarnu::test
