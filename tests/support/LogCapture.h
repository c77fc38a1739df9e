#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TarnuCore/Platform/UnifiedLog.h"

namespace tarnu::test {

// Keeps every log line of the process while it lives, then puts the previous
// sink back. Lines read "[category] message".
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<Sink>()), previous_(UnifiedLog::setSink(sink_)) {}
    ~LogCapture() { UnifiedLog::setSink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }

  private:
    struct Sink : LogSink {
        std::mutex mutex;
        std::vector<std::string> lines;  // guarded by mutex
        void write(LogLevel, std::string_view category, std::string_view message) override {
            std::lock_guard lock(mutex);
            lines.push_back("[" + std::string(category) + "] " + std::string(message));
        }
    };
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<LogSink> previous_;
};

}  // namespace tarnu::test
