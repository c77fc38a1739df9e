#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// One line of the kernel's mount table (/proc/<pid>/mountinfo). Reading it
// never touches a mounted file system, so a hung volume cannot block the
// reader.
struct MountInfoEntry {
    // The mounted-from name and the mounted-on path, with the kernel's octal
    // escapes ("\040" for a space) undone and ill-formed UTF-8 replaced.
    std::string source;
    std::string mountPoint;
    // "fuse.tarnu" for the system's volumes.
    std::string type;
    // Who mounted it: the "user_id" of a FUSE volume; root for anything else,
    // which only root can mount.
    uid_t owner = 0;

    bool operator==(const MountInfoEntry&) const = default;
};

// The file-system type of every volume of the system.
inline constexpr std::string_view tarnuMountType = "fuse.tarnu";

// The entries of a mountinfo text in table order; malformed lines are skipped.
std::vector<MountInfoEntry> parseMountInfo(std::string_view text);

// The entries of this process's mount namespace; empty when the table cannot
// be read.
std::vector<MountInfoEntry> readMountInfo(const std::filesystem::path& table = "/proc/self/mountinfo");

// The topmost mount whose mount point is exactly `path` (compared as text).
std::optional<MountInfoEntry> mountAt(const std::vector<MountInfoEntry>& table, std::string_view path);

}  // namespace tarnu
