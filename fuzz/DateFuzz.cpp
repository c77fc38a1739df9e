// Whole-second ISO 8601 dates from stored JSON, in both reading modes. Any
// time the reader accepts must be written as text that the strict reader
// takes back as the same time, since records read here are written again;
// text in the strict form is exactly what the writer makes of its time.
#include "TarnuCore/Catalog/CatalogTime.h"
#include "TarnuCore/Platform/ISO8601.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text(data, size);
    auto strict = parseWholeSecondISO8601(text, ISO8601Zones::utcOnly);
    auto lenient = parseWholeSecondISO8601(text, ISO8601Zones::anyOffset);
    if (strict) {
        fuzz::expect(lenient == strict, "every strict date reads the same with any offset");
        fuzz::expect(wholeSecondISO8601(*strict) == text, "a strict date is its own written form");
    }
    if (lenient) {
        fuzz::expect(parseWholeSecondISO8601(wholeSecondISO8601(*lenient)) == lenient,
                     "a date read in any offset is written as a date that reads back");
    }
    // The catalogue-time reader of local files takes every date the lenient
    // reader takes, as it is, and holds the rest to the clock's ends, always
    // as a date that the strict reader takes back.
    auto bounded = boundedISO8601(text, ISO8601Zones::anyOffset);
    if (lenient) fuzz::expect(bounded == lenient, "a date the clock holds is read as it is");
    if (bounded) {
        fuzz::expect(parseWholeSecondISO8601(wholeSecondISO8601(*bounded)) == bounded,
                     "a bounded date is written as a date that reads back");
    }
    return 0;
}
