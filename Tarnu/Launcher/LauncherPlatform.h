#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace tarnu {

// What the launcher's actions ask of the desktop, behind function objects a
// test replaces. `standard()` is the session's own: `xdg-open` (started
// directly, never through a shell), the file manager's ShowItems over the
// user bus (the folder through `xdg-open` when no file manager answers),
// `gio launch` for an application's desktop entry, the clipboard and the
// alert sound. Main thread only.
struct LauncherPlatform {
    std::function<void(const std::filesystem::path&)> open;
    // Shows the items selected in one file-manager window; an empty list is
    // passed on as it is.
    std::function<void(const std::vector<std::filesystem::path>&)> reveal;
    std::function<void(const std::filesystem::path& desktopEntry)> launchApplication;
    std::function<void(const std::string&)> setClipboard;
    std::function<void()> beep;
    // Removal from the cloud deletes only inside tarnu's own mounted file
    // system: a drive ejected after its mount point was looked up leaves a
    // plain folder there, perhaps with local files, that must not be emptied.
    // Off only where the drives are plain folders (tests).
    bool removeOnlyFromMounts = true;

    static LauncherPlatform standard();
};

// Deletes the item at the drive path `path` (components separated by "/")
// under `root`, a folder with everything in it, working from directory
// descriptors without following a symbolic link at any step. A path with an
// unsafe component (empty, ".", "..", NUL) is refused with EINVAL before
// anything is touched; with `rootMustBeMount`, a root that is not a FUSE
// file system is refused with ENODEV. Success also when the item is already
// gone. A stop request ends the walk between entries (ECANCELED).
// Blocking; any thread.
std::error_code removeInsideDrive(const std::filesystem::path& root, const std::string& path,
                                  bool rootMustBeMount = true, std::stop_token stop = {});

}  // namespace tarnu
