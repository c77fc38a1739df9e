/*
 * Turns byte counts into short decimal text with integer arithmetic alone. Counts become whole
 * steps of a unit's last decimal in rounded(), and figure() writes those steps out. byteCount()
 * picks the unit and returns its scale with the figure, so that byteCountNumber() can write a
 * second count at the same scale.
 */
#include "TarnuCore/Platform/ByteCountText.h"

#include <algorithm>
#include <array>

namespace tarnu {

namespace {

struct Unit {
    const char* name;
    std::uint64_t bytes;
    int decimals;
};

constexpr std::array<Unit, 6> units{{
    {"KB", 1'000, 0},
    {"MB", 1'000'000, 1},
    {"GB", 1'000'000'000, 2},
    {"TB", 1'000'000'000'000, 2},
    {"PB", 1'000'000'000'000'000, 2},
    {"EB", 1'000'000'000'000'000'000, 2},
}};

std::uint64_t tenTo(int power) {
    std::uint64_t value = 1;
    while (power-- > 0) value *= 10;
    return value;
}

// `bytes` in steps of `step`, halves rounded up, without overflowing near
// the largest count.
std::uint64_t rounded(std::uint64_t bytes, std::uint64_t step) {
    // For a step of 1 the threshold is 1, which the remainder of 0 never reaches, so plain bytes
    // stay exact.
    return bytes / step + (bytes % step >= step - step / 2 ? 1 : 0);
}

// A count of `decimals`-place steps of a unit (tenths for one decimal) as
// its figure, trailing zeros dropped.
std::string figure(std::uint64_t steps, int decimals) {
    const std::uint64_t scale = tenTo(decimals);
    std::string number = std::to_string(steps / scale);
    if (decimals > 0) {
        std::string fraction = std::to_string(steps % scale);
        // Restores the zeros to_string leaves out: 105 steps at two decimals have the fraction 5,
        // padded to 05 for "1.05".
        fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (!fraction.empty()) number += "." + fraction;
    }
    return number;
}

}  // namespace

ByteCount byteCount(std::uint64_t bytes) {
    if (bytes < 1'000) return {std::to_string(bytes), bytes == 1 ? "byte" : "bytes", 1, 0};
    std::size_t index = units.size() - 1;
    while (index > 0 && bytes < units[index].bytes) --index;
    for (;; ++index) {
        const Unit& unit = units[index];
        const std::uint64_t scale = tenTo(unit.decimals);
        const std::uint64_t steps = rounded(bytes, unit.bytes / scale);
        // 999,950,000 bytes round to 10,000 tenths of a MB, so the loop moves on to GB and writes
        // 1. EB has no next unit and is kept.
        if (steps >= 1'000 * scale && index + 1 < units.size()) continue;
        return {figure(steps, unit.decimals), unit.name, unit.bytes, unit.decimals};
    }
}

std::string byteCountNumber(std::uint64_t bytes, const ByteCount& count) {
    const std::uint64_t step = std::max<std::uint64_t>(count.unitBytes / tenTo(count.decimals), 1);
    return figure(rounded(bytes, step), count.decimals);
}

std::string byteCountText(std::uint64_t bytes) {
    const ByteCount count = byteCount(bytes);
    return count.number + " " + count.unit;
}

}  // namespace tarnu
