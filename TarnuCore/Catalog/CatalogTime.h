#pragma once

#include <chrono>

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
    static std::chrono::system_clock::time_point toSys(time_point t) {
        auto since1970 = std::chrono::duration<double>(t.time_since_epoch().count() + referenceOffset);
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970));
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

}  // namespace tarnu
