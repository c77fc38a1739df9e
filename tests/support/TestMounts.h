#pragma once

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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
// container from TARNU_CONTAINER) and takes it away again.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnvironment() { ::unsetenv(name_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    const char* name_;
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
inline void unmountLazily(const std::filesystem::path& mountPoint) { ::umount2(mountPoint.c_str(), MNT_DETACH); }

}  // namespace tarnu::test
