#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

// The dates of the system's stored JSON: ISO 8601 date-time text in UTC with
// whole seconds. One writer and one reader, so every file and every computer
// agrees on the exact text.

// "2024-05-01T12:00:00Z"; a fraction of a second is cut off (towards the past).
std::string wholeSecondISO8601(std::chrono::system_clock::time_point date);

// Which zone designators a reader accepts after "YYYY-MM-DDTHH:MM:SS".
enum class ISO8601Zones {
    // Exactly the form written above: upper-case "T" and "Z".
    utcOnly,
    // Also lower-case "t" and "z", and "+HH:MM" or "-HH:MM" offsets.
    anyOffset,
};

// The time the text names; nothing for fractional seconds, a date or time out
// of range (second 60 included), or any other shape.
std::optional<std::chrono::system_clock::time_point> parseWholeSecondISO8601(
    std::string_view text, ISO8601Zones zones = ISO8601Zones::utcOnly);

}  // namespace tarnu
