#pragma once

// The provider's log: every message goes to syslog (ident tarnu-fp, category
// "fetch") and, as one line, to fp-ranges.log at the top of the shared
// container: the local time of day with milliseconds, two spaces, the
// message. The file is appended to with one write per line, so lines of
// several threads or processes never replace or cut one another, and it is
// bounded: once a line would take it past the limit it becomes
// fp-ranges.log.1 (replacing the one before) and a new file starts.
//
// Logging never fails and never throws; a missing container or a file that
// cannot be written loses the file's line only. Messages carry no address:
// the configured one may be a signed link.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnu {

namespace FPLog {

inline constexpr std::string_view fileName = "fp-ranges.log";
inline constexpr std::string_view previousFileName = "fp-ranges.log.1";
// 1 MiB: thousands of fetches, small enough to attach to a report.
inline constexpr std::uint64_t defaultLimit = 1'048'576;

// "HH:MM:SS.mmm" in the computer's time zone.
std::string timeOfDay(std::chrono::system_clock::time_point now);
// The file's line, line feed included; control characters of the message
// (a line break in an error's text) become blanks.
std::string line(std::string_view message, std::chrono::system_clock::time_point now);
// Appends the line to `folder`/fp-ranges.log (created 0600 by its first line),
// rotating first when the file holds bytes and the line would pass `limit`.
void append(const std::filesystem::path& folder, std::string_view message, std::chrono::system_clock::time_point now,
            std::uint64_t limit = defaultLimit);

}  // namespace FPLog

// Logs one message of the provider to syslog and to the shared container's
// fp-ranges.log.
void fpLog(std::string_view message);

}  // namespace tarnu
