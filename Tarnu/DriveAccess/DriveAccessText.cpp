/*
 * Turns names, byte counts and access states into the sentences shown to the user. Byte counts
 * first pass through unitFor: size prints the number and unit it picks, while progress divides
 * both of its counts by that unit's byte count and prints them with number. The functions share no
 * state, so the order of calls doesn't matter.
 */
#include "Tarnu/DriveAccess/DriveAccessText.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "TarnuCore/Platform/ByteCountText.h"

namespace tarnu::DriveAccessText {

namespace {

// The unit every screen writes `value` bytes in; a negative count is bytes.
ByteCount unitFor(std::int64_t value) {
    // Handled apart because the cast below would turn a negative count into a huge positive one.
    if (value < 0) return {std::to_string(value), "bytes", 1};
    return byteCount(static_cast<std::uint64_t>(value));
}

}  // namespace

std::string number(double value) {
    // 1.96 becomes 19.6, then 20, then 2.0, and is printed as "2"; 1.25 becomes 12.5, then 13, and
    // is printed as "1.3". The 9.2e18 bound below keeps the integer cast in range; larger values
    // and NaN take the decimal format.
    const double rounded = std::round(value * 10) / 10;
    // fmt formats independently of the locale the application sets from the
    // environment, where printf would write a decimal comma in many.
    if (rounded == std::trunc(rounded) && std::abs(rounded) < 9.2e18)
        return fmt::format("{}", static_cast<std::int64_t>(rounded));
    return fmt::format("{:.1f}", rounded);
}

std::string size(std::int64_t bytes) {
    const auto count = unitFor(bytes);
    return count.number + " " + count.unit;
}

std::string progress(std::int64_t done, std::int64_t total) {
    const auto count = unitFor(total);
    const auto divisor = static_cast<double>(count.unitBytes);
    // The singular would read wrongly after two numbers, so a total of one byte gives "0 of 1
    // bytes".
    const std::string unit = count.unit == "byte" ? "bytes" : count.unit;
    return number(static_cast<double>(std::min(done, total)) / divisor) + " of " +
           number(static_cast<double>(total) / divisor) + " " + unit;
}

std::string unconfirmed(const std::string& drive, bool widened) {
    if (widened)
        return drive +
               " was private, but its drive list now says everyone can open it. It stays private on this computer "
               "until that's settled.";
    return "Who can open " + drive +
           " couldn't be confirmed: Tarnu's service says it's private, but its drive list doesn't. New files wait "
           "here until that's settled.";
}

std::string couldntFinish(const std::string& drive, const std::optional<std::string>& error) {
    return "Couldn't finish making " + drive + " private" + (error ? ": " + *error : std::string("."));
}

std::string makePrivate(const std::string& drive, const std::string& team, std::optional<std::int64_t> bytes) {
    const std::string what = bytes ? "all " + size(*bytes) + " of " + drive : "everything on " + drive;
    return "Only the people you pick can open " + drive + ". This computer re-encrypts " + what +
           " in the background; until it's done, everyone in " + team + " can still open it.";
}

std::string fork(const std::string& drive, const DriveAccessState& source, const DriveAudience& audience,
                 std::optional<std::int64_t> bytes) {
    auto key = [](const DrivePerson& person) { return std::tuple(person.id, person.email, person.role); };
    if (source.isRestricted && audience.kind == DriveAudience::Kind::only) {
        const auto& listed = source.people ? *source.people : std::vector<DrivePerson>{};
        // Compared as sets, so neither the order of the people nor a repeated entry makes a
        // difference. A changed role does: the same person as viewer instead of editor leads to
        // the copy sentence at the end.
        std::set<std::tuple<std::string, std::string, DriveRole>> theirs, chosen;
        for (const auto& person : listed) theirs.insert(key(person));
        for (const auto& person : audience.people) chosen.insert(key(person));
        if (theirs == chosen) {
            const std::string count = listed.size() == 1 ? "person" : std::to_string(listed.size()) + " people";
            return "Keeps " + drive + "'s " + count + ". Made instantly.";
        }
    }
    if (!source.isRestricted && audience.kind == DriveAudience::Kind::everyone)
        return "Made instantly. Nothing is copied.";
    // Left here are an open drive narrowed to chosen people, a private one opened to everyone, and
    // a private one given other people or roles.
    return "This makes a copy" + (bytes ? " (" + size(*bytes) + ")" : std::string()) + ", with its own key.";
}

}  // namespace tarnu::DriveAccessText
