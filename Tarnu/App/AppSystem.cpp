/*
 * Reads and changes what the application needs from the computer: the FUSE device and its helper,
 * the login entry, the vault state, and the chunk cache with its limit in config.json. The module,
 * login entry and cache reads turn failure into a value such as unknown, false or an empty field,
 * while switching the login item throws. The object holds two paths and no results, so each call
 * looks at the disk again and a change needs no invalidation.
 */
#include "Tarnu/App/AppSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "Tarnu/App/VaultKeeper.h"
#include "Tarnu/Mounting/MounterState.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/DesktopEntryExec.h"
#include "TarnuCore/Platform/DesktopOpen.h"
#include "TarnuCore/Reader/CacheBudget.h"
#include "TarnuCore/Reader/DiskChunkCache.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

// An unreadable file, text that isn't JSON and JSON that isn't an object all give nullopt. A
// caller that must tell a missing file from a damaged one checks for the file itself, as
// writeCacheLimit does.
std::optional<nlohmann::json> readConfig(const fs::path& sourceDir) {
    std::error_code error;
    auto bytes = readFile(sourceDir / "config.json", error);
    if (!bytes) return std::nullopt;
    auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

fs::path autostartEntry() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // The XDG rules accept only absolute paths here, so a relative value falls back to .config
    // just as an unset or empty one does.
    fs::path base = config && *config == '/' ? fs::path(config) : homeFolder() / ".config";
    return base / "autostart" / "tarnu.desktop";
}

}  // namespace

AppSystem::AppSystem(std::optional<fs::path> container, fs::path sourceDir)
    : container_(std::move(container)), sourceDir_(std::move(sourceDir)) {}

ModuleReport readModuleState(const fs::path& devFuse, std::string_view searchPath) {
    struct stat info {};
    if (::stat(devFuse.c_str(), &info) != 0) {
        // Only ENOENT proves the device absent. Other errors leave the state unknown, on which
        // AppModel::refresh keeps its last value unless a drive is mounted.
        if (errno != ENOENT) return {ModuleState::unknown, devFuse.string() + " can't be looked at."};
        return {ModuleState::off, devFuse.string() + " is missing: the FUSE kernel module isn't loaded."};
    }
    if (!S_ISCHR(info.st_mode)) return {ModuleState::off, devFuse.string() + " isn't the FUSE device."};
    if (::access(devFuse.c_str(), R_OK | W_OK) != 0)
        return {ModuleState::off, devFuse.string() + " can't be opened by this user."};
    bool found = false;
    // With "/usr/bin:/bin" (13 characters) the entries start at 0 and 9; the last one ends at 13,
    // so start becomes 14 and the loop stops.
    for (std::size_t start = 0; !found && start <= searchPath.size();) {
        auto end = searchPath.find(':', start);
        if (end == std::string_view::npos) end = searchPath.size();
        auto folder = searchPath.substr(start, end - start);
        // An empty entry is the working folder, which must not decide this.
        if (!folder.empty()) {
            fs::path tool = fs::path(folder) / "fusermount3";
            struct stat toolInfo {};
            found =
                ::stat(tool.c_str(), &toolInfo) == 0 && S_ISREG(toolInfo.st_mode) && ::access(tool.c_str(), X_OK) == 0;
        }
        start = end + 1;
    }
    if (!found) return {ModuleState::off, "fusermount3 isn't installed (the fuse3 package)."};
    return {ModuleState::on, ""};
}

ModuleReport AppSystem::moduleReport() const {
    const char* path = std::getenv("PATH");
    return readModuleState("/dev/fuse", path ? path : "");
}

bool AppSystem::loginItemEnabled() const {
    std::error_code error;
    auto bytes = readFile(autostartEntry(), error);
    if (!bytes) return false;
    // The desktop-entry rules: Hidden=true means the entry is deleted.
    std::string text(bytes->begin(), bytes->end());
    // The leading newline ties the match to the start of a line, so a commented "#Hidden=true"
    // doesn't count.
    return text.find("\nHidden=true") == std::string::npos;
}

std::string desktopExec(const fs::path& program) {
    auto exec = desktopExecArgument(program.string());
    if (!exec) throw std::invalid_argument("program path cannot go into a desktop entry");
    return *exec;
}

// Gives the words of the command, not yet escaped: the start script followed by the build folder
// when run from a build tree, otherwise the program alone. For /b/Tarnu/tarnu the build folder is
// /b.
std::vector<fs::path> loginCommand(const fs::path& program) {
    // <build>/Tarnu/tarnu: the build names its source tree in its cache.
    const fs::path build = program.parent_path().parent_path();
    // Without a cache file the stream fails to open, the loop body never runs and the program
    // itself is the answer.
    std::ifstream cache(build / "CMakeCache.txt");
    const std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);) {
        if (!line.starts_with(key)) continue;
        const fs::path start = fs::path(line.substr(key.size())) / "scripts" / "start";
        struct stat info {};
        if (::stat(start.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(start.c_str(), X_OK) == 0)
            return {start, build};
        break;
    }
    return {program};
}

void AppSystem::setLoginItem(bool on, const fs::path& program) const {
    const fs::path entry = autostartEntry();
    if (!on) {
        // Removing an entry that isn't there sets no error, so switching off twice succeeds.
        std::error_code error;
        fs::remove(entry, error);
        if (error) throw std::system_error(error, entry.string());
        return;
    }
    fs::create_directories(entry.parent_path());
    std::string exec;
    // Each word is escaped by itself, so the spaces added here stay separators and those inside a
    // path don't split it.
    for (const auto& word : loginCommand(program)) exec += (exec.empty() ? "" : " ") + desktopExec(word);
    const std::string text =
        "[Desktop Entry]\nType=Application\nName=Tarnu\nExec=" + exec + "\nX-GNOME-Autostart-enabled=true\n";
    if (auto error = writeFileAtomically(entry, asBytes(text), 0644)) throw std::system_error(error, entry.string());
}

void AppSystem::openFolder(const fs::path& folder) const { openWithDesktop(folder.string()); }

VaultState AppSystem::readVaultState() const { return tarnu::readVaultState(container_); }

std::optional<fs::path> AppSystem::chunkCacheFolder() const {
    if (!container_) return std::nullopt;
    return DiskChunkCache::folderIn(*container_);
}

AppSystem::CacheReading AppSystem::readCache() const {
    CacheReading reading;
    if (auto folder = chunkCacheFolder()) {
        reading.usage = allocatedSize(*folder);
        reading.freeBytes = CacheBudgetController::volumeFreeSpace(folder->parent_path())();
    }
    if (auto config = readConfig(sourceDir_)) {
        auto limit = config->find("cacheLimitMB");
        // A limit stored as text or as a fraction is left unset rather than converted.
        if (limit != config->end() && limit->is_number_integer()) reading.cacheLimitMB = limit->get<std::int64_t>();
        auto override = config->find("cacheLimitOverride");
        reading.cacheLimitOverride = override != config->end() && override->is_boolean() && override->get<bool>();
    }
    return reading;
}

void AppSystem::writeCacheLimit(std::int64_t gigabytes) const {
    const auto file = sourceDir_ / "config.json";
    auto read = readConfig(sourceDir_);
    std::error_code error;
    // A file that does not decode holds the drive's file list all the same:
    // keep it aside, as the shared defaults do, before writing a fresh one.
    if (!read && fs::exists(file, error)) {
        auto aside = file;
        aside += ".corrupt";
        fs::rename(file, aside, error);
        // If the damaged file can't be moved aside, nothing is written, because the write below
        // would replace it.
        if (error) return;
    }
    // The object that was read is carried over whole, so the file list and other keys survive a
    // change of limit.
    nlohmann::json config = read.value_or(nlohmann::json{{"files", nlohmann::json::array()}});
    config["cacheLimitMB"] = gigabytes * 1024;
    // A limit of 3 or less needs the override flag beside it: 2 is stored as 2048 with the flag, 5
    // as 5120 with the flag erased.
    if (gigabytes > 3)
        config.erase("cacheLimitOverride");
    else
        config["cacheLimitOverride"] = true;
    fs::create_directories(sourceDir_, error);
    if (error) return;
    // nlohmann::json keeps its keys sorted.
    std::string text = config.dump(2);
    writeFileAtomically(file, asBytes(text), 0644);
}

// True means the walk could begin, not that every file went: files that can't be removed are
// passed over. Folders stay in place.
bool AppSystem::clearCache() const {
    auto folder = chunkCacheFolder();
    if (!folder) return false;
    std::error_code error;
    fs::recursive_directory_iterator it(*folder, fs::directory_options::skip_permission_denied, error);
    if (error) return false;
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Chunks of pinned files stay; the comparison is exact, "x.PINNED" goes.
        if (it->path().extension() == ".pinned") continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
        // A separate error code, since the loop ends on the other one and a single failed removal
        // must not stop it.
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
    return true;
}

// Adds up allocated blocks, not file lengths: a sparse file of 1 MiB with 8 blocks in use counts
// as 4096 bytes.
std::uint64_t allocatedSize(const fs::path& folder) {
    // The volume places and evicts chunks while this walks: a folder removed
    // between being listed and being opened is skipped, where a recursive
    // iterator would end the whole walk there and report a part as the usage.
    std::uint64_t total = 0;
    std::vector<fs::path> folders{folder};
    while (!folders.empty()) {
        // Taken out of the vector first, because push_back below may move its storage.
        const fs::path at = std::move(folders.back());
        folders.pop_back();
        std::error_code error;
        for (fs::directory_iterator it(at, error), end; !error && it != end; it.increment(error)) {
            struct stat info {};
            // lstat doesn't follow links, so the walk can't leave the folder or go round in
            // circles through one.
            if (::lstat(it->path().c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode))
                folders.push_back(it->path());
            else if (S_ISREG(info.st_mode))
                total += static_cast<std::uint64_t>(info.st_blocks) * 512;
        }
    }
    return total;
}

}  // namespace tarnu
