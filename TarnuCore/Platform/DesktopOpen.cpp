#include "TarnuCore/Platform/DesktopOpen.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tarnu {

bool openWithDesktop(const std::string& target) {
    if (target.empty()) return false;
    // Everything the children need is made before the fork: after it, in a
    // threaded process, only async-signal-safe calls are allowed.
    char program[] = "xdg-open";
    char* const arguments[] = {program, const_cast<char*>(target.c_str()), nullptr};
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    if (child == 0) {
        // The intermediate child starts the opener in a session of its own
        // and leaves at once, so init adopts and reaps it.
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        const pid_t opener = ::fork();
        if (opener == 0) {
            ::execvp(program, arguments);
            // The pipe's write end closes with exec; a failed exec says so.
            const char failed = 1;
            [[maybe_unused]] auto written = ::write(ready[1], &failed, 1);
            ::_exit(127);
        }
        ::_exit(opener < 0 ? 1 : 0);
    }
    ::close(ready[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    bool started = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    char failed = 0;
    ssize_t got;
    while ((got = ::read(ready[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    if (got > 0) started = false;
    ::close(ready[0]);
    return started;
}

}  // namespace tarnu
