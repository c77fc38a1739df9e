#include "TarnuCore/Platform/UnifiedLog.h"

#include <errno.h>
#include <paths.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace tarnu {
namespace {

class SyslogSink final : public LogSink {
  public:
    SyslogSink() : noLogger_(!logSocketAnswers()) {
        // The ident must outlive every syslog call; the process's own short
        // name does.
        if (!noLogger_) ::openlog(program_invocation_short_name, LOG_PID | LOG_NDELAY, LOG_USER);
    }

    void write(LogLevel level, std::string_view category, std::string_view message) override {
        // Debug lines (one per read of a mounted file, for instance) are
        // kept only when someone asks for them, as the system log keeps
        // debug messages only while they are switched on: otherwise a
        // gigabyte read through the mount would leave a thousand lines in
        // the journal.
        if (level == LogLevel::debug && !keepDebug_) return;
        if (noLogger_) return;
        ::syslog(priority(level), "[%.*s] %.*s", int(category.size()), category.data(), int(message.size()),
                 message.data());
    }

  private:
    // Without a system logger listening, syslog(3) tries to connect again
    // for every line (a socket and a failed connect each time, thousands a
    // second while files are copied in) and drops it. This is decided once,
    // and the lines are dropped as syslog(3) drops them: not written to
    // standard error, where they would mix with what a command such as
    // `tarnu ls` prints for the person (and a pipe nobody reads would stop
    // the program once full).
    static bool logSocketAnswers() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, _PATH_LOG, sizeof(address.sun_path) - 1);
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
            ::close(fd);
            if (connected) return true;
        }
        return false;
    }

    const bool noLogger_;

    static bool debugWanted() {
        const char* value = ::getenv("TARNU_LOG_DEBUG");
        return value && *value && std::string_view(value) != "0";
    }

    const bool keepDebug_ = debugWanted();

    static int priority(LogLevel level) {
        switch (level) {
            case LogLevel::debug:
                return LOG_DEBUG;
            case LogLevel::info:
                return LOG_INFO;
            case LogLevel::notice:
                return LOG_NOTICE;
            case LogLevel::error:
                return LOG_ERR;
            case LogLevel::fault:
                return LOG_CRIT;
        }
        return LOG_NOTICE;
    }
};

// Never destroyed: threads that are still running while the program exits
// (fetches, transfers) log too.
struct Sinks {
    std::mutex mutex;
    std::shared_ptr<LogSink> installed;  // guarded by mutex; nullptr means syslog
    const std::shared_ptr<LogSink> syslog = std::make_shared<SyslogSink>();
};

Sinks& sinks() {
    static auto* all = new Sinks;
    return *all;
}

std::shared_ptr<LogSink> currentSink() {
    auto& all = sinks();
    std::lock_guard lock(all.mutex);
    return all.installed ? all.installed : all.syslog;
}

}  // namespace

UnifiedLog::UnifiedLog(std::string category) : category_(std::move(category)) {}

void UnifiedLog::write(LogLevel level, std::string_view message) const {
    currentSink()->write(level, category_, message);
}

std::shared_ptr<LogSink> UnifiedLog::setSink(std::shared_ptr<LogSink> sink) {
    auto& all = sinks();
    std::lock_guard lock(all.mutex);
    return std::exchange(all.installed, std::move(sink));
}

}  // namespace tarnu
