#include "FileSystemExtension/RangeLog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "FileSystemExtension/VolumeLog.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

// The lines name files, so only the owner may read them, like the other
// logs; a file left by an earlier version with wider rights is narrowed.
RangeLog::RangeLog(const std::filesystem::path& file)
    : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)) {
    // Only a regular file (O_NONBLOCK above: a FIFO in its place would hold
    // the volume's start waiting for a reader).
    if (fd_ && regularFileCheck(fd_.get())) fd_.reset();
    if (fd_) (void)::fchmod(fd_.get(), 0600);
}

std::string RangeLog::timeStamp(std::chrono::system_clock::time_point time) {
    auto since = time.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    time_t whole = static_cast<time_t>(seconds.count());
    struct tm local {};
    localtime_r(&whole, &local);
    return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

void RangeLog::write(std::string_view message) {
    sourceLog().info(message);
    std::string line = timeStamp(std::chrono::system_clock::now());
    line += "  ";
    line += message;
    line += '\n';
    std::lock_guard guard(lock_);
    if (!fd_) return;
    // One append per line (O_APPEND), so lines of concurrent writers never mix.
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace tarnu
