#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

// The kernel reads ahead of a FUSE file only as far as the mount's backing
// device allows, 128 KiB unless changed, and no FUSE reply can raise it: a
// sequential read of a stored file then reaches the volume as a queue of
// small requests, each paying a round trip. Root may widen the window through
// the device's read_ahead_kb, which lasts as long as the mount.

// The backing device ("MAJOR:MINOR") of the topmost mount at `mountPoint` in
// a /proc/self/mountinfo text; `mountPoint` absolute and normal.
std::optional<std::string> mountDevice(std::string_view mountinfo, const std::filesystem::path& mountPoint);

// Sets the read-ahead of the mount at `mountPoint` to `kibibytes`; false when
// the mount or its device is not found or the setting is refused (not root).
// Touches nothing inside the mount, so it is safe before the session serves.
bool widenReadAhead(const std::filesystem::path& mountPoint, unsigned kibibytes,
                    const std::filesystem::path& mountinfo = "/proc/self/mountinfo",
                    const std::filesystem::path& devices = "/sys/class/bdi");

}  // namespace tarnu
