/*
 * Finds a drive's stored colour or icon id by scanning the fixed tables in order.
 */
#include "Tarnu/DriveAccess/DriveLook.h"

namespace tarnu::DriveLook {

std::optional<std::uint32_t> color(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    for (const auto& swatch : swatches)
        if (swatch.id == *id) return swatch.color;
    return std::nullopt;
}

std::optional<std::string_view> symbol(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    // The returned view points into the constant table, so it outlives `id`.
    for (const auto& icon : icons)
        if (icon.id == *id) return icon.symbol;
    return std::nullopt;
}

}  // namespace tarnu::DriveLook
