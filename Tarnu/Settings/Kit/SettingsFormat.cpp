/*
 * Builds the short texts the settings panes show for times, folders, uploads, retries and sign-in
 * methods, and checks whether the file manager's extension is installed. The functions keep no
 * state between calls; times of day and the home folder can be passed in, which makes results
 * repeatable. Relative times and durations are worded by ICU in the default locale, while the
 * words around them are fixed English.
 */
#include "Tarnu/Settings/Kit/SettingsFormat.h"

#include <fmt/format.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/reldatefmt.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "Tarnu/Store/LabelBackfill.h"

namespace tarnu {
namespace {

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The largest unit with a whole count, as the relative wording names it.
std::string relativeWords(double seconds) {
    struct Step {
        double length;
        URelativeDateTimeUnit unit;
    };
    // Ordered from longest to shortest, because the loop takes the first step that fits. A year is
    // 365 days and a month 30, so 364 days come out as 12 months.
    static constexpr Step steps[] = {{31'536'000, UDAT_REL_UNIT_YEAR}, {2'592'000, UDAT_REL_UNIT_MONTH},
                                     {604'800, UDAT_REL_UNIT_WEEK},    {86'400, UDAT_REL_UNIT_DAY},
                                     {3'600, UDAT_REL_UNIT_HOUR},      {60, UDAT_REL_UNIT_MINUTE}};
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    for (const auto& step : steps) {
        if (seconds < step.length) continue;
        const double count = std::floor(seconds / step.length);
        icu::UnicodeString text;
        // A negative count means the past. 200,000 seconds are 2 whole days, in English "2 days
        // ago"; 90,000 seconds are one, which this call words as "yesterday". If ICU fails, the
        // text falls back to "just now".
        formatter.format(-count, step.unit, text, status);
        if (U_SUCCESS(status)) return utf8(text);
        break;
    }
    return "just now";
}

// "1h 5m", "3m 20s", "0s": hours, minutes and seconds, at most two units.
std::string durationText(double seconds) {
    const auto total = static_cast<std::uint64_t>(std::max(0.0, std::floor(seconds)));
    const std::uint64_t parts[3] = {total / 3600, total / 60 % 60, total % 60};
    UErrorCode status = U_ZERO_ERROR;
    std::vector<icu::Measure> measures;
    // Stops at the seconds even when they are 0 too, so a zero duration still has one part to
    // show.
    std::size_t first = 0;
    while (first < 2 && parts[first] == 0) ++first;
    for (std::size_t i = first; i < std::min<std::size_t>(first + 2, 3); ++i) {
        // A zero second part is left out: 3,605 seconds split into 1, 0 and 5 and read "1h",
        // because the seconds lie beyond the two units.
        if (parts[i] == 0 && i != first) continue;
        icu::MeasureUnit* unit = i == 0   ? icu::MeasureUnit::createHour(status)
                                 : i == 1 ? icu::MeasureUnit::createMinute(status)
                                          : icu::MeasureUnit::createSecond(status);
        // The measure takes ownership of the unit created above, so nothing here deletes it.
        measures.emplace_back(icu::Formattable(static_cast<std::int64_t>(parts[i])), unit, status);
    }
    icu::MeasureFormat formatter(icu::Locale::getDefault(), UMEASFMT_WIDTH_NARROW, status);
    icu::UnicodeString text;
    icu::FieldPosition position;
    formatter.formatMeasures(measures.data(), static_cast<std::int32_t>(measures.size()), text, position, status);
    return U_SUCCESS(status) ? utf8(text) : std::string();
}

}  // namespace

std::string relativeTimeText(std::chrono::system_clock::time_point when, std::chrono::system_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - when).count();
    // A time in the future gives a negative number and also reads "just now". From 60 on,
    // relativeWords has a step that fits.
    if (seconds < 60) return "just now";
    return relativeWords(seconds);
}

std::string mountLocationText(const std::filesystem::path& location, std::optional<std::string> home) {
    std::string path = location.string();
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!home) {
        const char* variable = std::getenv("HOME");
        home = variable ? std::string(variable) : std::string();
    }
    std::string prefix = *home;
    // The closing slash keeps a sibling from matching: with home "/home/user", "/home/user/Drive"
    // becomes "~/Drive" but "/home/user2" stays whole, as does the home folder itself.
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    // An unset or empty home leaves just "/", which would match every absolute path, so it
    // shortens nothing.
    if (prefix.size() > 1 && path.rfind(prefix, 0) == 0) {
        std::string rest = path.substr(prefix.size());
        while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
        return "~/" + rest;
    }
    return path;
}

std::string uploadProgressText(const UploadEngine::Job& job) {
    std::string text = byteCountText(job.done) + " of " + byteCountText(job.total);
    if (job.bytesPerSecond > 0) text += " · " + byteCountText(static_cast<std::uint64_t>(job.bytesPerSecond)) + "/s";
    // At one byte a second or less no time left is given.
    if (job.bytesPerSecond > 1) {
        // The sizes are unsigned, so done is capped at total to keep the difference from wrapping.
        // 6,000,000 bytes left at 30,000 a second are 200 seconds, "3m 20s left".
        const std::uint64_t remaining = job.total - std::min(job.done, job.total);
        text += " · " + durationText(static_cast<double>(remaining) / job.bytesPerSecond) + " left";
    }
    return text;
}

std::string retryText(const UploadEngine::Failure& failure, std::chrono::system_clock::time_point now) {
    // Rounded up, so 0.2 seconds still reads "in 1 s."; a time already reached gives 0 or less and
    // the first text.
    const double seconds = std::ceil(std::chrono::duration<double>(failure.retryAt - now).count());
    if (seconds < 1) return "Trying again…";
    const auto whole = static_cast<std::int64_t>(seconds);
    if (whole < 60) return fmt::format("Trying again in {} s.", whole);
    // Whole minutes are rounded down: 119 seconds read "in 1 min."
    return fmt::format("Trying again in {} min.", whole / 60);
}

std::pair<std::string, std::optional<std::string>> signInMethodName(const TarnuAPI::Me::Method& method) {
    if (method.provider == "apple") return {"Apple", method.email};
    if (method.provider == "google") return {"Google", method.email};
    // The service's accounts sign in with a code a signed-in computer approves.
    if (method.provider == "code") return {"Sign-in code", method.email};
    // Any provider not named above ends here; the email is passed on as it is, present or not.
    return {"Email and password", method.email};
}

// Folders given by the caller replace the standard list, so an empty list gives false.
bool finderExtensionEnabled(const std::optional<std::vector<std::filesystem::path>>& folders) {
    // Where Nautilus loads its extension modules from (Debian's multiarch
    // folder first, then a locally installed build).
    static const std::vector<std::filesystem::path> standard{
        "/usr/lib/x86_64-linux-gnu/nautilus/extensions-4", "/usr/lib/aarch64-linux-gnu/nautilus/extensions-4",
        "/usr/lib/nautilus/extensions-4", "/usr/local/lib/nautilus/extensions-4"};
    // With an error code, a folder that is missing or cannot be read counts as not having the file
    // instead of throwing.
    std::error_code error;
    for (const auto& folder : folders.value_or(standard))
        if (std::filesystem::is_regular_file(folder / fileManagerExtensionName, error)) return true;
    return false;
}

}  // namespace tarnu
