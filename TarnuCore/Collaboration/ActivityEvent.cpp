/*
 * Maps event kinds to and from their stored texts, finds an event's folder, and groups events by
 * UTC day; the batch code relies on the two kind functions when writing and reading.
 */
#include "TarnuCore/Collaboration/ActivityEvent.h"

#include <array>
#include <cstdio>
#include <stdexcept>

namespace tarnu {

namespace {

using Kind = ActivityEvent::Kind;

// Both directions search this table, so a kind needs one row here. The texts end up in batch
// bodies, and changing one makes bodies that hold it unreadable.
constexpr std::array<std::pair<Kind, std::string_view>, 13> kindTexts{{
    {Kind::add, "add"},
    {Kind::edit, "edit"},
    {Kind::move, "move"},
    {Kind::rename, "rename"},
    {Kind::remove, "delete"},
    {Kind::restore, "restore"},
    {Kind::versionRestore, "version-restore"},
    {Kind::fork, "fork"},
    {Kind::driveCreate, "drive-create"},
    {Kind::driveDelete, "drive-delete"},
    {Kind::join, "join"},
    {Kind::leave, "leave"},
    {Kind::role, "role"},
}};

}  // namespace

std::string_view rawValue(ActivityEvent::Kind kind) {
    for (const auto& [each, text] : kindTexts) {
        if (each == kind) return text;
    }
    return {};
}

std::optional<ActivityEvent::Kind> parseActivityKind(std::string_view raw) {
    for (const auto& [each, text] : kindTexts) {
        if (text == raw) return each;
    }
    return std::nullopt;
}

std::string ActivityEvent::folderPath() const {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string ActivityKeys::day(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // floor keeps instants before 1970 on their own day, where truncation would move them to the
    // next.
    year_month_day ymd{floor<days>(at)};
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    return buffer;
}

// Days come out in the map's text order, and events within a day keep their input order.
std::map<std::string, std::vector<ActivityEvent>> ActivityKeys::byDay(const std::vector<ActivityEvent>& events) {
    std::map<std::string, std::vector<ActivityEvent>> result;
    for (const auto& event : events) result[day(event.at)].push_back(event);
    return result;
}

}  // namespace tarnu
