/*
 * Works out whether the mount helper can be reached and, if it is merely switched off, has systemd
 * switch it on. The state is read afresh from the file system on each call. registerHelper asks
 * for it first, so a password is requested only when there is a unit to enable and pkexec can be
 * run. The command then goes to the caller's runner or to MountTool::run, and its exit status
 * decides between returning and throwing.
 */
#include "Tarnu/Mounting/HelperRegistration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "MountHelper/Common/MountHelperProtocol.h"

#ifndef TARNU_INSTALLED_APPLICATION
#define TARNU_INSTALLED_APPLICATION "/usr/bin/tarnu"
#endif

namespace tarnu {

namespace {

// The person may take a while to type the password into pkexec's dialog.
constexpr std::chrono::minutes commandTimeout{5};

// pkexec ends with 126 when the person declined to authenticate, 127 when
// no authentication agent could ask.
constexpr int declined = 126, noAgent = 127;

}  // namespace

HelperRegistration::Settings HelperRegistration::Settings::standard() {
    Settings settings;
    settings.socket = std::filesystem::path(std::string(defaultHelperSocket));
    settings.unitFolders = {"/etc/systemd/system", "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
                            "/lib/systemd/system"};
    return settings;
}

std::filesystem::path HelperRegistration::installedApplication() { return TARNU_INSTALLED_APPLICATION; }

bool HelperRegistration::servesThisProgram() {
    std::error_code error;
    // The kernel keeps this link pointing at the running binary. The comparison is exact, so a
    // build at another path, or a binary replaced on disk since it started (the link then ends in
    // " (deleted)"), answers false.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return !error && self == installedApplication();
}

HelperStatus HelperRegistration::status(const Settings& settings) {
    struct stat info {};
    // lstat doesn't follow links, so a symbolic link at this path doesn't count as the socket.
    if (::lstat(settings.socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return HelperStatus::enabled;
    for (const auto& folder : settings.unitFolders) {
        std::error_code error;
        if (std::filesystem::is_regular_file(folder / socketUnit, error)) return HelperStatus::notRegistered;
    }
    return HelperStatus::notFound;
}

std::vector<std::string> HelperRegistration::command(const Settings& settings) {
    return {settings.pkexec.string(), "systemctl", "enable", "--now", socketUnit};
}

void HelperRegistration::registerHelper(const Settings& settings) {
    const HelperStatus now = status(settings);
    if (now == HelperStatus::enabled) return;
    // Nothing for systemctl to turn on: no password is asked for in vain.
    if (now == HelperStatus::notFound)
        throw HelperRegistrationError(
            "Couldn't turn on the mount helper: tarnu-mount-helper.socket isn't installed on this computer.");
    if (::access(settings.pkexec.c_str(), X_OK) != 0)
        throw HelperRegistrationError(
            "Couldn't turn on the mount helper: pkexec isn't installed (the pkexec package).");
    const auto argv = command(settings);
    ToolResult result;
    if (settings.run) {
        result = settings.run(argv);
    } else {
        // MountTool::run puts the program in front of the arguments itself; passing it here too
        // would give pkexec its own name as the command.
        const std::vector<std::string> arguments(argv.begin() + 1, argv.end());
        result = MountTool::run(argv.front(), arguments, commandTimeout);
    }
    if (result.status == 0) return;
    if (result.status == declined || result.status == noAgent)
        throw HelperRegistrationError("The mount helper wasn't turned on: permission was not given.");
    // Also reached with -1, the answer of MountTool::run when pkexec couldn't be started or hadn't
    // finished after five minutes.
    throw HelperRegistrationError("Couldn't turn on the mount helper (systemctl failed).");
}

}  // namespace tarnu
