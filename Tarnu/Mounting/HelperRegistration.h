#pragma once

// The privileged mount helper's place in the system: whether its systemd
// socket is up, installed but off, or not installed at all, and turning it on.
// Turning it on is one fixed command run through pkexec, never through a
// shell and never built from anything outside; pkexec asks for an
// administrator's password.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tarnu/Mounting/MountTool.h"
#include "Tarnu/Mounting/MounterState.h"

namespace tarnu {

// A failed registration; what() is the sentence a person reads.
class HelperRegistrationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct HelperRegistration {
    struct Settings {
        // The socket systemd listens on once the unit is enabled.
        std::filesystem::path socket;
        // Where systemd finds unit files; the socket unit in one of them
        // means the helper is installed.
        std::vector<std::filesystem::path> unitFolders;
        // pkexec as the system installs it: a copy elsewhere on PATH could
        // be anyone's, and it is handed an administrator's password.
        std::filesystem::path pkexec = "/usr/bin/pkexec";
        // Runs the command (program first) and reports how it ended; the
        // real one is MountTool::run. Tests record it.
        std::function<ToolResult(const std::vector<std::string>& command)> run;

        static Settings standard();
    };

    static constexpr const char* socketUnit = "tarnu-mount-helper.socket";

    // enabled while the socket is there; notRegistered when the unit files
    // are installed but the socket is not up; notFound without them.
    // Requires approval never arises here. Reads a few file names only.
    static HelperStatus status(const Settings& settings);

    // The helper lets in only the installed application (it checks the
    // program behind each connection), so a Tarnu run from a build tree is
    // never served however the socket is set up.
    static std::filesystem::path installedApplication();
    static bool servesThisProgram();

    // pkexec systemctl enable --now tarnu-mount-helper.socket
    static std::vector<std::string> command(const Settings& settings);

    // Runs `command` when the helper is not enabled; blocks (call it from a
    // worker). Throws HelperRegistrationError with the reason when the unit
    // is not installed, pkexec is missing, the person declined, or
    // systemctl failed.
    static void registerHelper(const Settings& settings);
};

}  // namespace tarnu
