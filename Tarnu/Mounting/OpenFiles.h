#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnu {

// Which other programs hold files open under given folders (the drives'
// mount points), from a walk of /proc. Every call walks afresh; processes
// that end meanwhile or may not be inspected are skipped, so an empty answer
// can also mean that nothing could be seen.
namespace OpenFiles {

struct Holder {
    // The program's name as the system shows it (/proc/<pid>/comm).
    std::string app;
    // Distinct open files under the folders, over all its processes.
    int files = 0;

    bool operator==(const Holder&) const = default;
};

// By `files` descending, then `app` ascending. A file lies under a folder
// when its path begins with the folder followed by "/" (added when missing),
// compared as plain text. This process and the system's own programs
// (tarnu, tarnu-*) are never listed.
std::vector<Holder> holders(const std::vector<std::string>& folders);

// "", "A", "A and B", or "A and N other apps", in the order given.
std::string describe(const std::vector<Holder>& holders);

// What a person reads when the drive named `drive` (as it is mounted) stays
// connected because files are open on it: the programs holding them and how
// many, or, when none could be seen, only that files are open.
std::string ejectRefusal(const std::string& drive, const std::vector<Holder>& holders);

// (program name, file path) pairs, each once, in process then descriptor order.
std::vector<std::pair<std::string, std::string>> files(const std::vector<std::string>& folders);

// Every process id, ascending.
std::vector<pid_t> allPIDs();
// The paths of the open files of one process, in descriptor order; sockets,
// pipes and other objects without a path are left out.
std::vector<std::string> openPaths(pid_t pid);
// The name a process is shown by, or nothing for the system's own programs
// and processes that cannot be read.
std::optional<std::string> appName(pid_t pid);

}  // namespace OpenFiles

}  // namespace tarnu
