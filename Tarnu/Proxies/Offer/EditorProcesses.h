#pragma once

// Which applications run, and which files they hold open, as the offer
// watcher asks it. A process is named by the desktop entry whose program is
// its executable (/proc/<pid>/exe), so an editor counts as what the person
// installed, whatever the process calls itself; a process no entry starts
// has no name and is not listed. This program and the system's own
// (tarnu, tarnu-*) are never listed.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tarnu/Store/Applications.h"

namespace tarnu::EditorProcesses {

// Executable path to application name, from desktop entries in their order
// of precedence (the first entry for a program wins). A program written as
// a bare name is found on `path` (a PATH value); symbolic links are
// followed, as the kernel does for /proc/<pid>/exe.
using Programs = std::map<std::filesystem::path, std::string>;
Programs programs(const std::vector<Applications::App>& apps, const std::string& path);

// The installed entries' programs, read again only when one of the
// applications folders changed. Main thread only.
const Programs& installedPrograms();

std::optional<std::string> nameOf(pid_t pid, const Programs& programs);

// The names of the running applications, each once, in process order.
std::vector<std::string> runningApps(const Programs& programs);

// (application name, absolute path) of the files the named processes hold
// open under `folders` (a "/" is added to each), each pair once, in process
// then descriptor order. Any thread.
std::vector<std::pair<std::string, std::string>> openFiles(const Programs& programs,
                                                           const std::vector<std::string>& folders);

}  // namespace tarnu::EditorProcesses
