#pragma once

// How the versions panel and its copies word a time: the user's locale (ICU's
// default, from the environment), medium date and short time, in the local
// zone. Tests pass a locale and a zone of their own.

#include <string>

#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {

struct DateStyle {
    // An ICU locale id ("en_US"); empty: the process's default locale.
    std::string locale;
    // An IANA zone id ("UTC"); empty: the process's local zone.
    std::string timeZone;
    // Today and yesterday by their names instead of their dates.
    bool relative = false;
};

// "Mar 4, 2025, 3:04 PM" in en_US; "Today, 3:04 PM" when relative. The
// narrow and no-break spaces ICU puts before AM and PM become plain spaces.
std::string formatDateTime(Date date, const DateStyle& style = {});

}  // namespace tarnu
