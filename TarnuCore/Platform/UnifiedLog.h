#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarnu {

enum class LogLevel { debug, info, notice, error, fault };

// Where log lines go. The default sends them to syslog; tests install a sink
// that keeps them.
class LogSink {
  public:
    virtual ~LogSink() = default;
    // Called from any thread; implementations must be thread-safe.
    virtual void write(LogLevel level, std::string_view category, std::string_view message) = 0;
};

// The system's diagnostic log: syslog with the program's name as ident and
// "[category] message" as the text.
//
// Callers must never pass a secret: no presigned or service link, no
// Authorization header, key, token, passphrase or link fragment. Log what
// happened and an identifier, not the credential that made it happen.
class UnifiedLog {
  public:
    explicit UnifiedLog(std::string category);

    const std::string& category() const { return category_; }

    void debug(std::string_view message) const { write(LogLevel::debug, message); }
    void info(std::string_view message) const { write(LogLevel::info, message); }
    void notice(std::string_view message) const { write(LogLevel::notice, message); }
    void error(std::string_view message) const { write(LogLevel::error, message); }
    void fault(std::string_view message) const { write(LogLevel::fault, message); }
    void write(LogLevel level, std::string_view message) const;

    // Replaces where every log of the process writes; nullptr restores syslog.
    // Returns the sink that was installed before (nullptr for syslog).
    static std::shared_ptr<LogSink> setSink(std::shared_ptr<LogSink> sink);

  private:
    std::string category_;
};

}  // namespace tarnu
