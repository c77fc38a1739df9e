/*
 * Pins the reading and writing of ISO 8601 times at whole-second precision. Writing gives UTC with
 * a capital `Z`; reading accepts that form alone unless the caller asks for other offsets. Refused
 * text yields no value, and that includes real dates beyond the clock's range.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "TarnuCore/Platform/ISO8601.h"

namespace tarnu {
namespace {

using namespace std::chrono;
using Date = system_clock::time_point;

// 2024-03-05T07:08:09Z
const Date exact = sys_days(year(2024) / 3 / 5) + hours(7) + minutes(8) + seconds(9);

TEST(ISO8601, WritesWholeSecondsInUTC) {
    EXPECT_EQ(wholeSecondISO8601(exact), "2024-03-05T07:08:09Z");
    // Fractions are dropped, not rounded, even at 999 ms.
    EXPECT_EQ(wholeSecondISO8601(exact + milliseconds(999)), "2024-03-05T07:08:09Z");
    EXPECT_EQ(wholeSecondISO8601(Date{}), "1970-01-01T00:00:00Z");
    // Rounding goes down, not towards zero: 1 ms before the epoch belongs to the last second of
    // 1969.
    EXPECT_EQ(wholeSecondISO8601(Date{} - milliseconds(1)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(parseWholeSecondISO8601(wholeSecondISO8601(exact)), exact);
}

TEST(ISO8601, ReadsOnlyTheZonesAsked) {
    struct Case {
        const char* text;
        std::optional<Date> utcOnly, anyOffset;
    };
    // The offset is subtracted to reach UTC: 09:08:09 at +02:00 and 06:38:09 at -00:30 are both
    // 07:08:09Z. Lower-case letters pass only in the wider mode.
    for (const auto& [text, utcOnly, anyOffset] : std::initializer_list<Case>{
             {"2024-03-05T07:08:09Z", exact, exact},
             {"2024-03-05t07:08:09z", std::nullopt, exact},
             {"2024-03-05T09:08:09+02:00", std::nullopt, exact},
             {"2024-03-05T06:38:09-00:30", std::nullopt, exact},
             {"2024-02-29T00:00:00Z", sys_days(year(2024) / 2 / 29), sys_days(year(2024) / 2 / 29)},
         }) {
        EXPECT_EQ(parseWholeSecondISO8601(text), utcOnly) << text;
        EXPECT_EQ(parseWholeSecondISO8601(text, ISO8601Zones::anyOffset), anyOffset) << text;
    }
}

TEST(ISO8601, RefusesOtherShapes) {
    for (const char* text :
         {"2024-03-05T07:08:09.5Z", "2024-03-05T07:08:09.000Z", "2024-03-05T07:08:09", "2024-03-05 07:08:09Z",
          "2024-02-30T07:08:09Z", "2023-02-29T07:08:09Z", "2024-03-05T24:00:00Z", "2024-03-05T07:60:00Z",
          "2024-03-05T07:08:60Z", "2024-03-05T-1:08:09Z", "2024-03-05T+7:08:09Z", "2024-3-05T07:08:09Z", "",
          "2024-03-05T07:08:09+0200", "2024-03-05T07:08:09+24:00", "2024-03-05T07:08:09 "}) {
        EXPECT_FALSE(parseWholeSecondISO8601(text)) << text;
        // The wider mode loosens the zone only; fractions, impossible dates and signed or short
        // fields stay refused.
        EXPECT_FALSE(parseWholeSecondISO8601(text, ISO8601Zones::anyOffset)) << text;
    }
}

// The clock holds nanoseconds in 64 bits: a date past either end used to wrap
// around into another date (and is undefined behaviour).
TEST(ISO8601, RefusesDatesTheClockCannotHold) {
    // 64 bits of nanoseconds reach about 292 years either side of 1970. The range check must
    // follow the offset: 00:12:44+00:01 looks like the first second that fits, but is 00:11:44Z, a
    // minute too early.
    for (const char* text : {"0917-01-01T00:00:00Z", "1677-09-21T00:12:43Z", "2262-04-11T23:47:17Z",
                             "9999-12-31T23:59:59Z", "1677-09-21T00:12:44+00:01", "2262-04-11T23:47:16-00:01"}) {
        EXPECT_FALSE(parseWholeSecondISO8601(text, ISO8601Zones::anyOffset)) << text;
    }
    // The first and last whole seconds that fit must survive a round trip, so the limit is not
    // drawn too tightly.
    for (const char* text : {"1677-09-21T00:12:44Z", "2262-04-11T23:47:16Z"}) {
        auto date = parseWholeSecondISO8601(text);
        ASSERT_TRUE(date) << text;
        EXPECT_EQ(wholeSecondISO8601(*date), text);
    }
}

}  // namespace
}  // namespace tarnu
