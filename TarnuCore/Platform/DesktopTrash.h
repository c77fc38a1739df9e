#pragma once

// The person's Trash in the layout freedesktop.org desktops share, so
// that the file manager lists what was moved there and restores it to where
// it was. A trashed file goes to `files/` of the Trash that serves its file
// system (the home Trash, else the top folder's `.Trash/<uid>` or
// `.Trash-<uid>`) under a name not taken in `files/` or `info/`, and beside
// it `info/<name>.trashinfo` tells where it came from:
//
//   [Trash Info]
//   Path=<the original path, percent-encoded>
//   DeletionDate=<local time, YYYY-MM-DDThh:mm:ss>
//
// The info file is made first and exclusively, which reserves the name
// against other programs trashing at the same moment; the file is then
// renamed into place without replacing anything. A file is never copied
// across file systems: without a Trash on its own it stays where it is.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnu::DesktopTrash {

// $XDG_DATA_HOME/Trash, else ~/.local/share/Trash (an empty or relative
// XDG_DATA_HOME is ignored); nothing without a home folder. Not created here.
std::optional<std::filesystem::path> homeTrash();

// A path as the info file's `Path=` holds it: every byte other than the
// unreserved characters (letters, digits, "-", ".", "_", "~") and "/"
// written as "%" and two upper-case hex digits.
std::string escapedPath(std::string_view path);
// The reverse; a "%" not followed by two hex digits stays as it is.
std::string unescapedPath(std::string_view value);

// Moves `file` (a file, folder or link; a relative path is taken from the
// working folder) into the Trash that serves it, stamped `deleted`. On
// failure nothing is moved, no info file is left behind and the error says
// why (EXDEV when its file system has no usable Trash).
std::error_code moveToTrash(const std::filesystem::path& file,
                            std::chrono::system_clock::time_point deleted = std::chrono::system_clock::now());

}  // namespace tarnu::DesktopTrash
