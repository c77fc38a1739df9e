/*
 * Puts application names to running processes by matching their /proc executable link against a
 * table of resolved program paths. `programs` builds that table from desktop entries, and
 * installedPrograms keeps one copy and rebuilds it when folder times change. runningApps and
 * openFiles walk the process list and ask nameOf about the processes they meet, taking the table
 * as an argument. The kept copy is the one piece of shared state.
 */
#include "Tarnu/Proxies/Offer/EditorProcesses.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "Tarnu/Mounting/OpenFiles.h"

namespace tarnu::EditorProcesses {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> executable(pid_t pid) {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the returned length bounds the string. A result that
    // fills the buffer may have been cut and is refused.
    const ssize_t length = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return fs::path(std::string(buffer, static_cast<std::size_t>(length)));
}

bool ourOwn(const fs::path& program) {
    const std::string name = program.filename().string();
    return name == "tarnu" || name.starts_with("tarnu-");
}

// A path with a slash must be absolute and is returned unchecked; the caller's canonical call
// weeds out those that don't exist. A bare name goes through the search folders in order, and the
// first executable match wins.
std::optional<fs::path> locate(const std::string& program, const std::string& path) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (program.front() != '/') return std::nullopt;
        return fs::path(program);
    }
    std::size_t start = 0;
    // An entry that is empty or relative is passed over, so the current directory is never
    // searched. At the last entry `end` equals the size, and start = end + 1 ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string folder = path.substr(start, end - start);
        if (!folder.empty() && folder.front() == '/') {
            const fs::path candidate = fs::path(folder) / program;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

Programs programs(const std::vector<Applications::App>& apps, const std::string& path) {
    Programs found;
    for (const auto& app : apps) {
        auto program = locate(app.exec, path);
        if (!program) continue;
        std::error_code error;
        fs::path real = fs::canonical(*program, error);
        if (error) continue;
        // emplace leaves an existing key alone, which is what gives the earlier entry precedence.
        found.emplace(std::move(real), app.name);
    }
    return found;
}

const Programs& installedPrograms() {
    // These statics have no lock. The returned reference points at `known`, which a later call may
    // overwrite, so work on another thread needs its own copy of the table.
    static Applications folders;
    static std::vector<std::optional<fs::file_time_type>> stamps;
    static Programs known;
    static bool read = false;
    std::vector<std::optional<fs::file_time_type>> now;
    for (const auto& folder : folders.folders()) {
        std::error_code error;
        const auto time = fs::last_write_time(folder, error);
        // A folder whose time can't be read is stored as empty, so its later appearance counts as
        // a change. The times are taken before the scan, so a change made during it shows up on
        // the next call.
        now.push_back(error ? std::nullopt : std::optional(time));
    }
    // `read` covers the case of no folders, where both lists are empty and would compare equal
    // before the first scan.
    if (!read || now != stamps) {
        const char* path = std::getenv("PATH");
        known = programs(Applications::scan(folders.folders()), path ? path : "/usr/local/bin:/usr/bin:/bin");
        stamps = std::move(now);
        read = true;
    }
    return known;
}

std::optional<std::string> nameOf(pid_t pid, const Programs& programs) {
    if (pid == ::getpid()) return std::nullopt;
    auto program = executable(pid);
    if (!program || ourOwn(*program)) return std::nullopt;
    auto found = programs.find(*program);
    if (found == programs.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> runningApps(const Programs& programs) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    if (programs.empty()) return names;
    for (pid_t pid : OpenFiles::allPIDs())
        if (auto name = nameOf(pid, programs); name && seen.insert(*name).second) names.push_back(*name);
    return names;
}

std::vector<std::pair<std::string, std::string>> openFiles(const Programs& programs,
                                                           const std::vector<std::string>& folders) {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string> prefixes;
    for (auto folder : folders) {
        // The closing slash keeps "/media/a" from matching "/media/ab/clip.mov".
        if (folder.empty() || folder.back() != '/') folder += '/';
        prefixes.push_back(std::move(folder));
    }
    if (prefixes.empty() || programs.empty()) return out;
    std::set<std::pair<std::string, std::string>> seen;
    for (pid_t pid : OpenFiles::allPIDs()) {
        auto name = nameOf(pid, programs);
        if (!name) continue;
        for (auto& path : OpenFiles::openPaths(pid)) {
            const bool under = std::any_of(prefixes.begin(), prefixes.end(),
                                           [&](const std::string& prefix) { return path.starts_with(prefix); });
            // The set takes a copy of the path before the move into `out`, so the two steps must
            // stay in this order.
            if (under && seen.insert({*name, path}).second) out.emplace_back(*name, std::move(path));
        }
    }
    return out;
}

}  // namespace tarnu::EditorProcesses
