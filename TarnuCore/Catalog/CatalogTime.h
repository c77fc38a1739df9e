#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCore/Platform/ISO8601.h"

namespace tarnu {

// The clock of catalogue time stamps: seconds since 2001-01-01T00:00:00Z as a
// double, the very number the stored catalogue holds. Keeping the double
// (rather than a system_clock time point in nanoseconds) means a catalogue
// read and written again carries every time stamp back bit for bit.
struct CatalogClock {
    using rep = double;
    using period = std::ratio<1>;
    using duration = std::chrono::duration<double>;
    using time_point = std::chrono::time_point<CatalogClock>;
    static constexpr bool is_steady = false;

    // Seconds between 1970-01-01T00:00:00Z and the catalogue's reference date.
    static constexpr double referenceOffset = 978307200.0;

    static time_point fromSys(std::chrono::system_clock::time_point t) {
        return time_point(duration(std::chrono::duration<double>(t.time_since_epoch()).count() - referenceOffset));
    }
    // The whole seconds (since 1970) that this computer's clock holds: it
    // counts nanoseconds in 64 bits, which reach only the years 1677 to
    // 2262, and the stored dates are whole seconds.
    static constexpr double earliestSince1970 = -9'223'372'036.0;
    static constexpr double latestSince1970 = 9'223'372'036.0;

    // The clock's time; a time it cannot hold (another computer's stamp of
    // the year 1600 or 3000) is held to its nearest end rather than wrapped
    // into some other date, which the conversion would do.
    static std::chrono::system_clock::time_point toSys(time_point t) {
        double since1970 = t.time_since_epoch().count() + referenceOffset;
        if (!(since1970 >= earliestSince1970)) since1970 = earliestSince1970;
        if (since1970 > latestSince1970) since1970 = latestSince1970;
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(since1970)));
    }
    static time_point now() { return fromSys(std::chrono::system_clock::now()); }
};

using CatalogTime = CatalogClock::time_point;

// The instant that lies the given number of seconds after the reference date.
inline constexpr CatalogTime catalogTime(double secondsSince2001) {
    return CatalogTime(CatalogClock::duration(secondsSince2001));
}

// Seconds since the reference date, as stored.
inline constexpr double secondsSince2001(CatalogTime t) { return t.time_since_epoch().count(); }

// A whole-second ISO 8601 date of the local files that carry catalogue times
// (remote-changes.json, catalog.json), read as parseWholeSecondISO8601 does,
// except that a well-formed date the clock cannot hold is held to the
// clock's nearest end rather than refused: the entry that carries it keeps
// its item. Nothing for text of any other shape.
inline std::optional<std::chrono::system_clock::time_point> boundedISO8601(std::string_view text, ISO8601Zones zones) {
    if (auto date = parseWholeSecondISO8601(text, zones)) return date;
    if (text.size() < 4) return std::nullopt;
    int year = 0;
    for (char c : text.substr(0, 4)) {
        if (c < '0' || c > '9') return std::nullopt;
        year = year * 10 + (c - '0');
    }
    // The same date in a year the clock holds, with the same leap day, tells
    // a date out of range from a malformed one.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    std::string inRange(text);
    inRange.replace(0, 4, leap ? "2000" : "2001");
    if (!parseWholeSecondISO8601(inRange, zones)) return std::nullopt;
    const double end = year < 1970 ? CatalogClock::earliestSince1970 : CatalogClock::latestSince1970;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(static_cast<std::int64_t>(end))));
}

}  // namespace tarnu
