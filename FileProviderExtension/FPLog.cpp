#include "FileProviderExtension/FPLog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UnifiedLog.h"

namespace tarnu {

namespace FPLog {

namespace {

// Rotation is a check then a rename: one process's threads take turns.
std::mutex rotation;

}  // namespace

std::string timeOfDay(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const time_t whole = static_cast<time_t>(seconds.count());
    struct tm local {};
    ::localtime_r(&whole, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

std::string line(std::string_view message, std::chrono::system_clock::time_point now) {
    std::string text = timeOfDay(now);
    text += "  ";
    for (char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte < 0x20 || byte == 0x7F ? ' ' : c;
    }
    text += '\n';
    return text;
}

void append(const std::filesystem::path& folder, std::string_view message, std::chrono::system_clock::time_point now,
            std::uint64_t limit) {
    const std::string entry = line(message, now);
    const auto file = folder / fileName;
    std::lock_guard guard(rotation);
    struct stat info {};
    if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) + entry.size() > limit)
        ::rename(file.c_str(), (folder / previousFileName).c_str());
    std::error_code error;
    UniqueFd fd = openRegular(file, O_WRONLY | O_APPEND | O_CREAT, 0600, error);
    if (!fd) return;
    // One write: with O_APPEND the whole line lands at the end at once. A
    // short write leaves a cut line, which is lost, not retried into another
    // writer's line.
    [[maybe_unused]] auto written = ::write(fd.get(), entry.data(), entry.size());
}

}  // namespace FPLog

void fpLog(std::string_view message) {
    static const UnifiedLog log("fetch");
    log.info(message);
    if (auto container = sharedContainerURL()) FPLog::append(*container, message, std::chrono::system_clock::now());
}

}  // namespace tarnu
