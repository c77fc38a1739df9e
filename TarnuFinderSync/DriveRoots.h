#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/DriveScope.h"

namespace tarnu {

// Where each connected drive is mounted, deepest mount point first, so that
// an item below a drive mounted inside another drive belongs to the inner
// one. Paths are taken lexically (no file-system access): a trailing "/" and
// "." or ".." components are normalised away.
struct DriveRoots {
    struct Root {
        DriveScope scope;
        // "/" and then one name per level; always at least two.
        std::vector<std::string> components;
        std::filesystem::path path;

        bool operator==(const Root&) const = default;
    };

    // Ordered by component count, most first; equal counts keep the order in
    // which they were added. No two roots have equal components.
    std::vector<Root> roots;

    DriveRoots() = default;
    // The mounts in file order, then the personal drive at each candidate;
    // the first root at a folder wins.
    DriveRoots(const std::vector<DriveMounts::Mount>& mounts, const std::vector<std::filesystem::path>& mainCandidates);

    // Adds a root unless the folder is "/" (or not absolute) or already a root.
    void add(const DriveScope& scope, const std::filesystem::path& folder);

    // The drive an item lies in and its path inside the drive ("a/b.txt");
    // nothing for a mount point itself or a path outside every root.
    std::optional<std::pair<DriveScope, std::string>> locate(const std::filesystem::path& item) const;

    std::set<std::filesystem::path> paths() const;

    bool operator==(const DriveRoots&) const = default;
};

// The components DriveRoots compares: "/" then each name of the normalised
// absolute path; empty for a relative path.
std::vector<std::string> pathComponents(const std::filesystem::path& path);

}  // namespace tarnu
