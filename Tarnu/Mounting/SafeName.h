#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

// The folder name a drive mounts under in ~/Tarnu Drives when its volume
// name cannot be a folder of the helper's root. Team drives are named by
// other people, so the name is made one path component: every "/" becomes
// "-", and a name too long for a folder is cut (at a character boundary) so
// that the numbered folders of later mount generations ("<name> 6") still
// fit. Everything else the helper refuses (":", spaces at either end, more
// than 64 characters) is harmless in a home folder and kept.
//
// Nothing for a name no folder may have: empty, holding NUL, or beginning
// with "." (which covers "." and "..", and keeps the folder from hiding);
// nor for one that is not UTF-8, which the drive's record cannot hold.
std::optional<std::string> safeName(std::string_view name);

}  // namespace tarnu
