/*
 * Converts between system_clock times and whole-second date-time text. Writing splits a time into
 * a UTC day and the time within it. Reading checks the length first, then separators, digits,
 * ranges and zone, and only then does calendar arithmetic, so each step may rely on the ones
 * before it.
 */
#include "TarnuCore/Platform/ISO8601.h"

#include <fmt/format.h>

namespace tarnu {

namespace {

// Digits of a fixed width at text[at...]; nothing on any other character
// (signs included).
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
    // Does no bounds check: the caller must have made sure that text holds at + width characters.
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::string wholeSecondISO8601(std::chrono::system_clock::time_point date) {
    using namespace std::chrono;
    // Floor, not truncation, matters before 1970: half a second before the epoch becomes
    // 1969-12-31T23:59:59Z. Flooring the day as well keeps the time of day from going negative.
    auto seconds = floor<std::chrono::seconds>(date);
    auto day = floor<days>(seconds);
    year_month_day ymd{day};
    hh_mm_ss<std::chrono::seconds> time{seconds - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

std::optional<std::chrono::system_clock::time_point> parseWholeSecondISO8601(std::string_view text,
                                                                             ISO8601Zones zones) {
    using namespace std::chrono;
    const bool anyOffset = zones == ISO8601Zones::anyOffset;
    // "YYYY-MM-DDTHH:MM:SS" and the zone.
    if (text.size() != 20 && !(anyOffset && text.size() == 25)) return std::nullopt;
    bool t = text[10] == 'T' || (anyOffset && text[10] == 't');
    if (text[4] != '-' || text[7] != '-' || !t || text[13] != ':' || text[16] != ':') return std::nullopt;
    auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    if (*h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    int offsetMinutes = 0;
    if (text.size() == 20) {
        if (text[19] != 'Z' && !(anyOffset && text[19] == 'z')) return std::nullopt;
    } else {
        if ((text[19] != '+' && text[19] != '-') || text[22] != ':') return std::nullopt;
        auto oh = digits(text, 20, 2), om = digits(text, 23, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offsetMinutes = (*oh * 60 + *om) * (text[19] == '-' ? -1 : 1);
    }
    year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    // Refuses days the month lacks, such as 2023-02-29, which sys_days would otherwise carry over
    // into 1 March.
    if (!ymd.ok()) return std::nullopt;
    // The offset is how far local time runs ahead of UTC, so it is subtracted:
    // 2024-05-01T01:00:00+02:00 has offsetMinutes 120 and becomes 23:00 UTC on 30 April.
    auto utc = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s) - minutes(offsetMinutes);
    // system_clock counts nanoseconds in 64 bits (years 1678 to 2261): a date
    // outside would wrap around into another one, so it is refused.
    if (utc < ceil<seconds>(system_clock::time_point::min()) || utc > floor<seconds>(system_clock::time_point::max()))
        return std::nullopt;
    return system_clock::time_point(utc);
}

}  // namespace tarnu
