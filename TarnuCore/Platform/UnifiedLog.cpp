#include "TarnuCore/Platform/UnifiedLog.h"

#include <errno.h>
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
        ::syslog(priority(level), "[%.*s] %.*s", int(category.size()), category.data(), int(message.size()),
                 message.data());
    }

  private:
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

std::mutex sinkMutex;
std::shared_ptr<LogSink> installedSink;  // guarded by sinkMutex; nullptr means syslog

std::shared_ptr<LogSink> currentSink() {
    {
        std::lock_guard lock(sinkMutex);
        if (installedSink) return installedSink;
    }
    static const auto syslogSink = std::make_shared<SyslogSink>();
    return syslogSink;
}

}  // namespace

UnifiedLog::UnifiedLog(std::string category) : category_(std::move(category)) {}

void UnifiedLog::write(LogLevel level, std::string_view message) const {
    currentSink()->write(level, category_, message);
}

std::shared_ptr<LogSink> UnifiedLog::setSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex);
    return std::exchange(installedSink, std::move(sink));
}

}  // namespace tarnu
