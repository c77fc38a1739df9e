#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

// mount.log in the shared Drive folder: everything mounting does, one line
// per event ("2026-03-04T05:06:07Z message\n"), only ever appended, never
// rotated. Only the application writes it.
namespace MountLog {

// Appends one line stamped with `now`; makes the file with its first line.
// Messages may hold line feeds of their own. Every failure is silent.
void log(std::string_view message, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// <container>/Drive/mount.log, or nothing without a container.
std::optional<std::filesystem::path> url();

}  // namespace MountLog

// How log lines and status texts show a folder: one trailing "/" dropped,
// and a path inside the home folder written as "~/...". The home folder
// itself keeps its full path.
std::string displayPath(const std::filesystem::path& path);

// How mount points are compared: lexically normalised, without a trailing "/".
std::string standardisedPath(const std::filesystem::path& path);

}  // namespace tarnu
