/*
 * Turns a time into display text through ICU, using the locale, zone and relative wording that
 * DateStyle asks for, and yields an empty string when ICU supplies no formatter.
 */
#include "Tarnu/Versions/VersionFormat.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace tarnu {

std::string formatDateTime(Date date, const DateStyle& style) {
    const icu::Locale locale = style.locale.empty() ? icu::Locale::getDefault() : icu::Locale(style.locale.c_str());
    const auto dateStyle = style.relative ? icu::DateFormat::kMediumRelative : icu::DateFormat::kMedium;
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(dateStyle, icu::DateFormat::kShort, locale));
    if (!format) return {};
    // adoptTimeZone takes ownership of the zone, so it is not deleted here.
    if (!style.timeZone.empty())
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(style.timeZone)));
    if (style.relative) {
        UErrorCode status = U_ZERO_ERROR;
        format->setContext(UDISPCTX_CAPITALIZATION_FOR_BEGINNING_OF_SENTENCE, status);
    }
    // ICU counts time as a double of milliseconds since 1970, so 1.5 seconds after the epoch is
    // 1500.0.
    const double millis = std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
    icu::UnicodeString text;
    format->format(millis, text);
    text.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x202F)), icu::UnicodeString(" "));
    text.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x00A0)), icu::UnicodeString(" "));
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace tarnu
