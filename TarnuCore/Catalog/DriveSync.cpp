#include "TarnuCore/Catalog/DriveSync.h"

#include <string>

namespace tarnu::DriveSync {

std::pair<std::string, std::string> splitExtension(std::string_view name, bool folder) {
    std::pair<std::string, std::string> whole{std::string(name), ""};
    if (folder) return whole;
    auto bounds = graphemeBoundaries(name);
    // Clusters run from bounds[i] to bounds[i + 1]; look from the end for one
    // that is a bare ".".
    for (std::size_t i = bounds.size() - 1; i-- > 0;) {
        auto start = bounds[i], end = bounds[i + 1];
        if (end - start != 1 || name[start] != '.') continue;
        if (start == 0 || end == name.size()) return whole;
        return {std::string(name.substr(0, start)), std::string(name.substr(start))};
    }
    return whole;
}

std::string conflictName(std::string_view name, std::string_view device, bool folder) {
    std::string label(device);
    for (auto& c : label)
        if (c == '/') c = '-';
    if (label.empty()) label = "another computer";
    auto [stem, extension] = splitExtension(name, folder);
    return stem + " (" + label + ")" + extension;
}

std::string uniqueName(std::string_view name, bool folder, const NameSet& taken) {
    if (!taken.contains(name)) return std::string(name);
    auto [stem, extension] = splitExtension(name, folder);
    // The set is finite, so some number is free; at most size() + 2 tries.
    for (std::size_t n = 2;; ++n) {
        auto candidate = stem + " " + std::to_string(n) + extension;
        if (!taken.contains(candidate)) return candidate;
    }
}

}  // namespace tarnu::DriveSync
