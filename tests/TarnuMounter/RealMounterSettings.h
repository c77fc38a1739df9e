#pragma once

#include <filesystem>

#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Mounting/MountSystem.h"

namespace tarnu::test {

// A mounter against the real system with `fuseProgram` as the volume
// program and no helper (its socket is missing), so the main drive goes to
// `home`/Tarnu; everything else it keeps lives in `folder`. Its waits
// between attempts end at once.
inline MounterSettings realMounterSettings(const char* fuseProgram, const std::filesystem::path& folder,
                                           const std::filesystem::path& home) {
    MounterSettings settings;
    LinuxMountSettings platform;
    platform.tools.mountProgram = fuseProgram;
    platform.helper.socket = folder / "no-helper.sock";
    platform.pause = [](std::chrono::milliseconds, std::stop_token) {};
    settings.system = makeLinuxMountSystem(platform);
    settings.helperRoot = folder / "media";
    settings.sourceDir = folder / "tarnu-volume";
    settings.home = home;
    settings.bookmarks = folder / "bookmarks";
    return settings;
}

}  // namespace tarnu::test
