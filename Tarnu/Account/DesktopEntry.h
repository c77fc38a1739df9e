#pragma once

// The tarnu: link handler: a desktop entry for x-scheme-handler/tarnu in the
// user's applications folder, so that a browser (or anything else) opening a
// tarnu: link starts `tarnu <link>`, which hands the link to the running
// copy. Written at every normal launch, so it follows the program's path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::DesktopEntry {

inline constexpr std::string_view fileName = "tarnu.desktop";
inline constexpr std::string_view mimeType = "x-scheme-handler/tarnu";
// What the entry's "Drop files…" action passes to the program.
inline constexpr std::string_view dropFilesArgument = "tarnu:drop-files";

// $XDG_DATA_HOME/applications (an absolute XDG_DATA_HOME), else
// ~/.local/share/applications; nothing without either.
std::optional<std::filesystem::path> applicationsFolder();

// The entry's text for `program`; nothing for a path that cannot be written
// into an Exec line (not absolute, or holding a line break or NUL).
std::optional<std::string> text(const std::filesystem::path& program);

// Writes the entry into `folder` (made when missing) by temp file and
// rename. False on failure.
bool write(const std::filesystem::path& folder, const std::filesystem::path& program);

// Makes the entry the default handler of tarnu: links (`xdg-mime default`,
// started directly, not waited for). False when xdg-mime cannot start.
bool registerHandler();

// Both, for the running program, at a normal launch.
void install();

}  // namespace tarnu::DesktopEntry
