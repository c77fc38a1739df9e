#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

// ranges.log in a volume's source folder: one time-stamped line per
// diagnostic message of the volume and its workers, each also sent to the
// system log (category "source"). Made fresh (emptied) at each load; nothing
// reads it back. Safe from any thread.
class RangeLog {
  public:
    // Creates or empties the file. When it cannot be opened, lines still go
    // to the system log.
    explicit RangeLog(const std::filesystem::path& file);

    void write(std::string_view message);
    bool hasFile() const { return fd_.get() >= 0; }

    // "HH:MM:SS.mmm" in local time.
    static std::string timeStamp(std::chrono::system_clock::time_point time);

  private:
    std::mutex lock_;
    UniqueFd fd_;
};

}  // namespace tarnu
