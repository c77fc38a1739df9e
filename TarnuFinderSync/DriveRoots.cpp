/*
 * Splits absolute paths into lists of names and matches them, name by name, against the known
 * mount folders to tell which drive an item lies in. The list of roots is filled through add,
 * which keeps it sorted by depth, so locate can stop at its first match. Nothing here asks the
 * file system, so symbolic links are not resolved.
 */
#include "TarnuFinderSync/DriveRoots.h"

#include <algorithm>

namespace tarnu {

namespace fs = std::filesystem;

std::vector<std::string> pathComponents(const fs::path& path) {
    if (!path.is_absolute()) return {};
    std::vector<std::string> components{"/"};
    // A trailing slash leaves an empty last part, which is dropped: "/mnt/a/../b/" gives "/",
    // "mnt", "b".
    for (const auto& part : path.lexically_normal().relative_path())
        if (!part.empty()) components.push_back(part.string());
    return components;
}

DriveRoots::DriveRoots(const std::vector<DriveMounts::Mount>& mounts, const std::vector<fs::path>& mainCandidates) {
    for (const auto& mount : mounts) add(DriveScope{mount.id}, fs::path(mount.path));
    for (const auto& candidate : mainCandidates) add(DriveScope::main, candidate);
}

void DriveRoots::add(const DriveScope& scope, const fs::path& folder) {
    auto components = pathComponents(folder);
    // One check turns away both a relative folder (no components) and "/" (one component).
    if (components.size() < 2) return;
    if (std::any_of(roots.begin(), roots.end(), [&](const Root& root) { return root.components == components; }))
        return;
    fs::path path("/");
    for (std::size_t i = 1; i < components.size(); ++i) path /= components[i];
    // After every root at least as deep, so equal depths keep their order.
    auto place = std::find_if(roots.begin(), roots.end(),
                              [&](const Root& root) { return root.components.size() < components.size(); });
    roots.insert(place, Root{scope, std::move(components), std::move(path)});
}

std::optional<std::pair<DriveScope, std::string>> DriveRoots::locate(const fs::path& item) const {
    auto components = pathComponents(item);
    for (const auto& root : roots) {
        if (root.components.size() >= components.size()) continue;
        // Whole names are compared, so a root at /mnt/a does not claim /mnt/ab/x.
        if (!std::equal(root.components.begin(), root.components.end(), components.begin())) continue;
        std::string relative;
        for (std::size_t i = root.components.size(); i < components.size(); ++i) {
            if (!relative.empty()) relative += '/';
            relative += components[i];
        }
        return std::pair{root.scope, std::move(relative)};
    }
    return std::nullopt;
}

std::set<fs::path> DriveRoots::paths() const {
    std::set<fs::path> result;
    for (const auto& root : roots) result.insert(root.path);
    return result;
}

}  // namespace tarnu
