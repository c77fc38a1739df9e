#pragma once

// Taking Tarnu off this computer for the person using it, as far as a program
// that the package manager installed may go: the package itself is the
// package manager's to remove, so the last word is that removing it finishes
// the job.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Settings/Window/ComputerSettings.h"
#include "Tarnu/Store/DriveScope.h"

namespace tarnu {

class AppModel;

// Starts `arguments` (the program first, looked up on PATH) as a process of
// its own, never through a shell, so each argument stays one argument, and
// calls `done` on the main thread with its exit status (-1 when it did not
// start or crashed).
using CommandRunner = std::function<void(const std::vector<std::string>& arguments, std::function<void(int)> done)>;
// The application's runner: QProcess.
CommandRunner processRunner();

namespace Uninstall {

// Switches the mount helper's socket unit off and stops it; pkexec asks for
// an administrator's approval, since the unit is the system's.
const std::vector<std::string>& helperDisable();

// The wait over these drives' file lists and the uploads under way: a list
// that is missing holds nothing, one that is there but does not read makes
// the wait unreadable. Uploads under way count when the lists show fewer.
ComputerSettings::UninstallWait readWait(const std::vector<DriveScope>& drives, std::size_t uploading);
// The same over every drive the model's mounter serves, the main one first.
ComputerSettings::UninstallWait waitOf(AppModel& model);

struct Steps {
    CommandRunner runner;
    // Ends the application; QCoreApplication::quit when null.
    std::function<void()> quit;
    // The file manager's bookmarks; FinderSidebar::bookmarksFile() when empty.
    std::filesystem::path bookmarks;
};

// The steps, in order, each failure tolerated so the rest still run: eject
// every drive, switch the helper off, remove the login entry, the sidebar
// bookmarks of every drive and the chunk cache (the rest of the container,
// catalogues and logs among it, stays), log it, quit. Returns at once; the
// steps run on the main thread as each answer arrives.
void run(AppModel& model, Steps steps);

}  // namespace Uninstall

}  // namespace tarnu
