#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// Whether the account's vault is on this computer and open.
enum class VaultState { none, locked, unlocked };

// Whether the kernel's FUSE module lets drives mount here; unknown when that
// cannot be read.
enum class ModuleState { on, off, unknown };

// The module state and, when drives cannot mount, what is missing.
struct ModuleReport {
    ModuleState state = ModuleState::unknown;
    // A sentence naming what is missing; empty when the state is on.
    std::string problem;
    bool operator==(const ModuleReport&) const = default;
};

// Drives mount when `devFuse` is a character device this user can open for
// reading and writing and "fusermount3" is an executable file in one of the
// folders of `searchPath` (a PATH value). Unknown when /dev/fuse cannot be
// looked at for another reason than its absence.
ModuleReport readModuleState(const std::filesystem::path& devFuse, std::string_view searchPath);

// The system facts the root model reads on every refresh, behind one class
// tests can replace. The cache reading walks a folder and asks the disk for
// free space: it runs on a worker thread, everything else is cheap.
class AppSystem {
  public:
    // `container`: the application-group container (nothing when there is
    // none); `sourceDir`: the main drive's volume source folder.
    AppSystem(std::optional<std::filesystem::path> container, std::filesystem::path sourceDir);
    virtual ~AppSystem() = default;

    // readModuleState of /dev/fuse and $PATH.
    virtual ModuleReport moduleReport() const;
    ModuleState moduleState() const { return moduleReport().state; }
    // The XDG autostart entry "tarnu.desktop" exists and is not hidden.
    virtual bool loginItemEnabled() const;
    // Writes (atomically) or removes that entry, starting `program`; throws
    // std::system_error when it cannot.
    virtual void setLoginItem(bool on, const std::filesystem::path& program) const;
    // Shows a folder in the file manager (xdg-open, no shell involved).
    virtual void openFolder(const std::filesystem::path& folder) const;
    // none without vault.json in the container; locked when the master key's
    // item ("nrrko-kqbjwi") is missing or not 32 bytes; else unlocked.
    VaultState readVaultState() const;

    struct CacheReading {
        // Allocated bytes of every file under the chunk-cache folder.
        std::uint64_t usage = 0;
        // Free space of the volume holding the cache; nothing when unreadable.
        std::optional<std::uint64_t> freeBytes;
        // From the mount configuration config.json in the source folder.
        std::optional<std::int64_t> cacheLimitMB;
        bool cacheLimitOverride = false;
        bool operator==(const CacheReading&) const = default;
    };
    // Safe from any thread; never throws.
    virtual CacheReading readCache() const;

    // <container>/Library/Caches/TarnuChunks, or nothing without a container.
    std::optional<std::filesystem::path> chunkCacheFolder() const;
    const std::optional<std::filesystem::path>& container() const { return container_; }
    const std::filesystem::path& sourceDir() const { return sourceDir_; }

    // Records a cache limit chosen in gigabytes in config.json: "cacheLimitMB"
    // = gigabytes × 1024, "cacheLimitOverride" true up to 3 GB and removed
    // above; every other key is kept. A missing or malformed file starts from
    // {"files": []}. Written pretty-printed with sorted keys, atomically;
    // failures are ignored and leave the previous file.
    void writeCacheLimit(std::int64_t gigabytes) const;

    // Deletes every file under the chunk-cache folder except those whose
    // extension is exactly "pinned"; folders stay. False (and nothing done)
    // when there is no folder to walk. Failed deletions are skipped.
    bool clearCache() const;

  private:
    std::optional<std::filesystem::path> container_;
    std::filesystem::path sourceDir_;
};

// The Exec value of a desktop entry that starts `program` with no arguments,
// quoted as the desktop-entry rules ask; throws std::invalid_argument for a
// path no entry can hold (a line break).
std::string desktopExec(const std::filesystem::path& program);

// What starts Tarnu at login as the run command starts it: from a build
// tree (<build>/Tarnu/tarnu, its cache naming a source tree with
// scripts/start) that script and the build folder, so that this computer's
// store and the build's volume program come with it; otherwise the program.
std::vector<std::filesystem::path> loginCommand(const std::filesystem::path& program);

// The allocated size of every regular file under `folder` (0 when it cannot
// be walked); symbolic links are not followed.
std::uint64_t allocatedSize(const std::filesystem::path& folder);

}  // namespace tarnu
