#include "TarnuCore/RestrictedDrives/DriveAccess.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tarnu {

namespace {

struct Unit {
    const char* name;
    double size;
    int decimals;
};

// A file manager's decimal units: whole kilobytes, one decimal for
// megabytes, two above.
constexpr std::array<Unit, 5> units{{{"KB", 1e3, 0}, {"MB", 1e6, 1}, {"GB", 1e9, 2}, {"TB", 1e12, 2}, {"PB", 1e15, 2}}};

// The unit a total of `bytes` is shown in; none for plain bytes.
const Unit* unitFor(std::uint64_t bytes) {
    if (bytes < 1000) return nullptr;
    const Unit* chosen = &units.front();
    for (const auto& unit : units)
        if (static_cast<double>(bytes) >= unit.size) chosen = &unit;
    // Rounding may carry a value to the next unit (999,999 bytes is 1 MB).
    return chosen;
}

std::string number(std::uint64_t bytes, const Unit* unit) {
    if (!unit) return std::to_string(bytes);
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", unit->decimals, static_cast<double>(bytes) / unit->size);
    std::string out(text);
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    return out;
}

std::string withUnit(std::uint64_t bytes, const Unit* unit) {
    if (!unit) return bytes == 1 ? "1 byte" : std::to_string(bytes) + " bytes";
    return number(bytes, unit) + " " + unit->name;
}

}  // namespace

double ReencryptionProgress::fraction() const {
    if (bytes == 0) return phase == Phase::cleaningUp || phase == Phase::done ? 1.0 : 0.0;
    return std::min(1.0, static_cast<double>(bytesDone) / static_cast<double>(bytes));
}

std::string ReencryptionProgress::sizeText() const {
    const Unit* unit = unitFor(bytes);
    return number(bytesDone, unit) + " of " + withUnit(bytes, unit);
}

std::string_view rawValue(ReencryptionProgress::Phase phase) {
    switch (phase) {
        case ReencryptionProgress::Phase::preparing:
            return "preparing";
        case ReencryptionProgress::Phase::copying:
            return "copying";
        case ReencryptionProgress::Phase::cleaningUp:
            return "cleaningUp";
        case ReencryptionProgress::Phase::done:
            break;
    }
    return "done";
}

}  // namespace tarnu
