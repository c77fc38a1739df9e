#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

// Names that come from catalogues, drive lists, other computers, team members
// or the service pass through here before they become part of a path.

// The longest drive path this computer takes from elsewhere, in bytes:
// Linux's PATH_MAX. A longer one can be neither made nor opened under a mount
// point, so it is treated like an unsafe name.
inline constexpr std::size_t maxPathBytes = 4096;

// True when `name` can stand as exactly one entry inside a folder: not empty,
// not "." or "..", and free of '/' and NUL. Any other byte is allowed; the
// name is not required to be valid UTF-8.
bool isSafePathComponent(std::string_view name);

// `root` followed by each component, or nothing when any component is unsafe
// or the lexical result would leave `root`. Symbolic links are not resolved:
// use the descriptor-relative helpers below where a link inside the tree could
// point elsewhere.
std::optional<std::filesystem::path> containedJoin(const std::filesystem::path& root,
                                                   std::initializer_list<std::string_view> components);

template <typename... Components>
std::optional<std::filesystem::path> containedJoin(const std::filesystem::path& root, const Components&... components) {
    return containedJoin(root, {std::string_view(components)...});
}

// `root` followed by the '/'-separated components of a drive path such as
// "Photos/2024/a.jpg", each checked as by containedJoin; nothing when any is
// unsafe (so an empty path, a leading, trailing or doubled '/' are refused).
std::optional<std::filesystem::path> containedJoinPath(const std::filesystem::path& root, std::string_view path);

// Makes `folder` and every missing folder above it with mode 0700, whatever
// the umask (folders that already exist are left as they are): for folders
// that hold a person's records. Success, or the failure of the first folder
// that could not be made.
std::error_code makePrivateFolders(const std::filesystem::path& folder);

// Opens a folder for descriptor-relative work; the last component is never
// followed when it is a symbolic link. Returns an empty descriptor and sets
// `error` on failure.
UniqueFd openDirectory(const std::filesystem::path& path, std::error_code& error);

// Opens (and with `create`, makes with `mode`) the folder `name` inside
// `directory` without following a symbolic link.
UniqueFd openDirectoryAt(int directory, std::string_view name, bool create, mode_t mode, std::error_code& error);

// Opens `name` inside `directory` with O_NOFOLLOW and O_CLOEXEC added to `flags`.
UniqueFd openAt(int directory, std::string_view name, int flags, mode_t mode, std::error_code& error);

// Opens the drive path `path` ('/'-separated components, each checked as by
// containedJoinPath) beneath the folder `root` with openat2's
// RESOLVE_BENEATH: no "..", absolute link or magic link can take the open
// outside `root`, whatever another computer named the files. O_NOFOLLOW and
// O_CLOEXEC are added. ENOSYS where the kernel lacks openat2.
UniqueFd openBeneath(int root, std::string_view path, int flags, mode_t mode, std::error_code& error);

// Opens `name` inside `directory` as openAt does, for a file that must be a
// regular one, such as a record or a log in the container: the open never
// waits (a FIFO put where the file belongs would otherwise block its reader
// for good), and anything but a regular file is refused, EISDIR for a folder
// and EINVAL for the rest.
UniqueFd openRegularAt(int directory, std::string_view name, int flags, mode_t mode, std::error_code& error);
// The same for a full path (the last component is not followed).
UniqueFd openRegular(const std::filesystem::path& path, int flags, mode_t mode, std::error_code& error);
// Nothing when the open descriptor `fd` is a regular file; otherwise EISDIR
// for a folder, EINVAL for anything else, or why it could not be examined.
std::error_code regularFileCheck(int fd);

// The names in `directory` other than "." and ".."; empty when it cannot be
// listed. The descriptor stays open and usable.
std::vector<std::string> listNames(int directory);

// Removes the entry `name` inside `directory`. A symbolic link is removed
// itself, never its target. With `isDirectory` the entry must be an empty folder.
std::error_code removeAt(int directory, std::string_view name, bool isDirectory = false);

// Renames `from` inside `fromDirectory` to `to` inside `toDirectory`, without
// following links at either end. With `replace` false an existing `to` makes
// it fail with EEXIST instead of being replaced.
std::error_code renameAt(int fromDirectory, std::string_view from, int toDirectory, std::string_view to,
                         bool replace = true);

}  // namespace tarnu
