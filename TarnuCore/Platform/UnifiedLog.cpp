#include "TarnuCore/Platform/UnifiedLog.h"

#include <errno.h>
#include <stdlib.h>
#include <syslog.h>

#include <mutex>
#include <utility>

namespace tarnu {
namespace {

class SyslogSink final : public LogSink {
  public:
    SyslogSink() {
        // The ident must outlive every syslog call; the process's own short
        // name does.
        ::openlog(program_invocation_short_name, LOG_PID | LOG_NDELAY, LOG_USER);
    }

    void write(LogLevel level, std::string_view category, std::string_view message) override {
        // Debug lines (one per read of a mounted file, for instance) are
        // kept only when someone asks for them, as the system log keeps
        // debug messages only while they are switched on: otherwise a
        // gigabyte read through the mount would leave a thousand lines in
        // the journal.
        if (level == LogLevel::debug && !keepDebug_) return;
        ::syslog(priority(level), "[%.*s] %.*s", int(category.size()), category.data(), int(message.size()),
                 message.data());
    }

  private:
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
