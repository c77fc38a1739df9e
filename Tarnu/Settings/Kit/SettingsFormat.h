#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

// The texts every settings screen writes numbers, times and paths with, so
// that each pane uses the same wording. Times and numbers follow the person's
// locale (ICU's default locale).

// "0 bytes" for zero, else decimal units as a file manager shows sizes.
std::string byteCountText(std::uint64_t bytes);

// "just now" under a minute (and for any time after `now`), else the named
// relative wording in full words ("1 minute ago", "yesterday", "3 weeks ago").
std::string relativeTimeText(std::chrono::system_clock::time_point when,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A mount point as the drive row shows it: no trailing slash, the home
// folder written "~". `home` is the person's home folder (with or without a
// trailing slash); nothing: $HOME.
std::string mountLocationText(const std::filesystem::path& location, std::optional<std::string> home = std::nullopt);

// "12 MB of 40 MB · 2 MB/s · 14s left".
std::string uploadProgressText(const UploadEngine::Job& job);

// "Trying again…", "Trying again in 5 s." or "Trying again in 2 min.".
std::string retryText(const UploadEngine::Failure& failure, std::chrono::system_clock::time_point now);

// The method's display name and its e-mail address.
std::pair<std::string, std::optional<std::string>> signInMethodName(const TarnuAPI::Me::Method& method);

// Whether the file-manager extension is installed where the file manager
// loads it. It starts no process, so the Permissions pane may ask on its
// timer from the main thread. `folders`: where to look (nothing: the file
// manager's extension folders).
bool finderExtensionEnabled(const std::optional<std::vector<std::filesystem::path>>& folders = std::nullopt);
// The file name the file-manager extension is installed under.
inline constexpr const char* fileManagerExtensionName = "libtarnu-nautilus.so";

}  // namespace tarnu
