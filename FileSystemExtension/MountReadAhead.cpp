/*
 * Finds the kernel device behind a mount and raises its read-ahead window through a settings file.
 * widenReadAhead reads the mount table, mountDevice picks the device from it, and the new size is
 * written under that device's folder.
 */
#include "FileSystemExtension/MountReadAhead.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace tarnu {

namespace {

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescaped(std::string_view field) {
    // For "My\040Drive", the digits 040 are octal for 32, a space, giving "My Drive". A backslash
    // without three octal digits after it is copied as it stands.
    std::string text;
    for (std::size_t at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && at + 3 < field.size()) {
            const auto digits = field.substr(at + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                text.push_back(static_cast<char>(std::stoi(std::string(digits), nullptr, 8)));
                at += 3;
                continue;
            }
        }
        text.push_back(field[at]);
    }
    return text;
}

}  // namespace

std::optional<std::string> mountDevice(std::string_view mountinfo, const std::filesystem::path& mountPoint) {
    std::optional<std::string> found;
    std::istringstream lines{std::string(mountinfo)};
    for (std::string line; std::getline(lines, line);) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // A line with fewer than five fields is passed over, not treated as an error.
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        // Later lines are mounted over earlier ones at the same place.
        if (unescaped(point) == mountPoint.string()) found = device;
    }
    return found;
}

bool widenReadAhead(const std::filesystem::path& mountPoint, unsigned kibibytes, const std::filesystem::path& mountinfo,
                    const std::filesystem::path& devices) {
    std::ifstream table(mountinfo);
    if (!table) return false;
    const std::string text((std::istreambuf_iterator<char>(table)), {});
    const auto device = mountDevice(text, mountPoint);
    // The device becomes a path component below, so text that could lead out of the devices folder
    // is refused.
    if (!device || device->find('/') != std::string::npos || device->starts_with(".")) return false;
    std::ofstream setting(devices / *device / "read_ahead_kb");
    if (!setting) return false;
    setting << kibibytes << '\n';
    // The stream buffers the number, so a refusal by the kernel shows up only once it is flushed.
    // Without this the function could report success for a write that failed later in the
    // destructor.
    setting.flush();
    return static_cast<bool>(setting);
}

}  // namespace tarnu
