/*
 * Finds which other programs hold files under given folders by reading the links in
 * /proc/<pid>/fd. One walk feeds both public queries: `holders` merges its visits into counts per
 * program name, and `files` flattens them into pairs. `describe` and `ejectRefusal` then turn the
 * counts into text and rely on the order `holders` gives, because the first entry is the one
 * named. Processes come and go during a walk, so a failed read means skipping that entry, not an
 * error.
 */
#include "Tarnu/Mounting/OpenFiles.h"

#include <dirent.h>
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <string_view>

#include "MountHelper/Common/MountHelperProtocol.h"

namespace tarnu {

namespace {

// Gives the entries of a folder whose whole name is a non-negative number, in numeric order (9
// before 10). A folder that can't be opened, such as that of a process that has ended, gives an
// empty list.
std::vector<int> numericEntries(const std::string& folder) {
    std::vector<int> numbers;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) return numbers;
    while (const dirent* entry = ::readdir(directory)) {
        std::string_view name = entry->d_name;
        int value = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
        // The check on `end` rejects names that merely begin with digits: "12a" parses as 12 but
        // stops before the "a".
        if (error == std::errc() && end == name.data() + name.size() && value >= 0) numbers.push_back(value);
    }
    ::closedir(directory);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::optional<std::string> readLink(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    // readlink neither ends the text with a null nor reports truncation, so a completely filled
    // buffer is treated as cut off and dropped.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::vector<std::string> prefixes(const std::vector<std::string>& folders) {
    std::vector<std::string> out;
    for (auto folder : folders) {
        // The closing slash keeps "/mnt/a" from matching "/mnt/ab/x". It also means that a
        // descriptor open on the folder "/mnt/a" itself doesn't match. An empty folder becomes
        // "/", which matches any absolute path.
        if (folder.empty() || folder.back() != '/') folder += '/';
        out.push_back(std::move(folder));
    }
    return out;
}

// The process's paths under any prefix, each once per process walk step.
std::vector<std::string> pathsUnder(pid_t pid, const std::vector<std::string>& prefixes) {
    std::vector<std::string> kept;
    for (auto& path : OpenFiles::openPaths(pid)) {
        bool under = std::any_of(prefixes.begin(), prefixes.end(),
                                 [&](const std::string& prefix) { return path.starts_with(prefix); });
        if (under) kept.push_back(std::move(path));
    }
    return kept;
}

// Walks every other process with files under the prefixes and a name.
template <typename Visit>
void walk(const std::vector<std::string>& folders, Visit visit) {
    auto under = prefixes(folders);
    if (under.empty()) return;
    const pid_t self = ::getpid();
    for (pid_t pid : OpenFiles::allPIDs()) {
        if (pid == self) continue;
        // Paths are checked before the name, so the reads in `appName` are spent only on processes
        // that hold a matching file.
        auto paths = pathsUnder(pid, under);
        if (paths.empty()) continue;
        auto name = OpenFiles::appName(pid);
        if (!name) continue;
        visit(*name, paths);
    }
}

}  // namespace

std::vector<pid_t> OpenFiles::allPIDs() {
    std::vector<pid_t> pids;
    for (int pid : numericEntries("/proc")) {
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

std::vector<std::string> OpenFiles::openPaths(pid_t pid) {
    std::vector<std::string> paths;
    const std::string folder = fmt::format("/proc/{}/fd", pid);
    for (int fd : numericEntries(folder)) {
        // A descriptor closed since the listing has no link left to read and is skipped.
        auto target = readLink(fmt::format("{}/{}", folder, fd));
        // Sockets, pipes and anonymous objects read "socket:[...]" and the like.
        if (target && target->starts_with('/')) paths.push_back(lossyUTF8(*target));
    }
    return paths;
}

std::optional<std::string> OpenFiles::appName(pid_t pid) {
    auto executable = readLink(fmt::format("/proc/{}/exe", pid));
    // Kernel threads and processes this user may not inspect yield no link here and so go unnamed,
    // which makes `walk` pass over them.
    if (!executable) return std::nullopt;
    auto slash = executable->rfind('/');
    std::string_view program = std::string_view(*executable).substr(slash == std::string::npos ? 0 : slash + 1);
    // Judged by the executable's file name, not by comm, which a process can change for itself.
    // "/usr/bin/tarnu-fs" is left out, while a program called "tarnuish" is kept.
    if (program == "tarnu" || program.starts_with("tarnu-")) return std::nullopt;
    std::string name;
    // A process that exits while it is read fails the read with ESRCH, which
    // the stream library throws rather than reports.
    try {
        std::ifstream comm(fmt::format("/proc/{}/comm", pid));
        if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return lossyUTF8(name);
}

std::vector<OpenFiles::Holder> OpenFiles::holders(const std::vector<std::string>& folders) {
    std::map<std::string, std::set<std::string>> held;
    walk(folders, [&](const std::string& name, std::vector<std::string>& paths) {
        // Processes with the same name share one set, so two that both hold "/mnt/a/x" count it as
        // one file.
        held[name].insert(paths.begin(), paths.end());
    });
    std::vector<Holder> out;
    for (auto& [name, paths] : held) out.push_back({name, static_cast<int>(paths.size())});
    std::stable_sort(out.begin(), out.end(), [](const Holder& a, const Holder& b) {
        if (a.files != b.files) return a.files > b.files;
        return a.app < b.app;
    });
    return out;
}

std::string OpenFiles::describe(const std::vector<Holder>& holders) {
    switch (holders.size()) {
        case 0:
            return "";
        case 1:
            return holders[0].app;
        case 2:
            return holders[0].app + " and " + holders[1].app;
        default:
            // Three holders read "A and 2 other apps".
            return fmt::format("{} and {} other apps", holders[0].app, holders.size() - 1);
    }
}

std::string OpenFiles::ejectRefusal(const std::string& drive, const std::vector<Holder>& holders) {
    if (holders.empty()) return drive + " couldn't be ejected. Close any files open on it and try again.";
    int total = 0;
    // A file held by two programs counts once for each. With vim holding 2 files and mpv 1, the
    // text says "vim and mpv have 3 files open on it".
    for (const auto& holder : holders) total += holder.files;
    const bool one = total == 1;
    return fmt::format("{} couldn't be ejected: {} {} {} open on it. Close {} and try again.", drive, describe(holders),
                       holders.size() == 1 ? "has" : "have",
                       one ? std::string("a file") : std::to_string(total) + " files", one ? "it" : "them");
}

std::vector<std::pair<std::string, std::string>> OpenFiles::files(const std::vector<std::string>& folders) {
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::pair<std::string, std::string>> seen;
    walk(folders, [&](const std::string& name, std::vector<std::string>& paths) {
        for (auto& path : paths) {
            // The set drops repeats, such as one file open on two descriptors, while the vector
            // keeps the order in which pairs were first met.
            if (seen.insert({name, path}).second) out.emplace_back(name, path);
        }
    });
    return out;
}

}  // namespace tarnu
