/*
 * Brings domains up and down by running external mount and unmount programs, and reads the mount
 * table afresh whenever it needs to know what is mounted. The manager keeps no list of domains:
 * its state is settings_, so a second manager built from the same settings sees the same domains.
 * Mounting and unmounting both take their folder from mountPoint, which refuses unsafe names, and
 * turn a tool's result into an error with failureOf. The add and remove calls and the item
 * manager's evict pass those results on to a completion.
 */
#include "Tarnu/Mounting/ProviderMounts.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "MountHelper/Common/MountInfo.h"
#include "Tarnu/Mounting/MountTool.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Changes ASCII capitals alone, so the bytes of multi-byte UTF-8 characters pass through
// untouched: "Tarnu" becomes "tarnu".
std::string lowered(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

// An empty result means success, and whatever the tool printed is then dropped. A failure always
// has text: fusermount3 ending with status 1 and no output gives "fusermount3 exited with status
// 1".
DomainError failureOf(const ToolResult& result, const std::filesystem::path& program) {
    if (result.status == 0) return std::nullopt;
    auto text = trimmed(result.output);
    if (text.empty()) text = program.filename().string() + " exited with status " + std::to_string(result.status);
    return text;
}

// A mount whose program died answers ENOTCONN until it is detached. Asked
// with statfs, which the kernel always sends on: a stat may be answered from
// cached attributes.
bool isDisconnected(const std::filesystem::path& point) {
    struct statfs ignored {};
    return ::statfs(point.c_str(), &ignored) != 0 && errno == ENOTCONN;
}

class RemountingItems final : public FileProviderItemManager {
  public:
    RemountingItems(std::shared_ptr<const ProviderMountManager> manager, FileProviderDomain domain)
        : manager_(std::move(manager)), domain_(std::move(domain)) {}

    // The mount keeps fetched bytes only while it is up: a new mount starts
    // with none.
    void evict(const std::string&, std::function<void(DomainError)> completion) override {
        // Mounting is tried only after a successful unmount. If the mount then fails, the domain
        // stays down and the completion receives that error.
        if (auto failed = manager_->unmount(domain_)) return completion(failed);
        completion(manager_->mount(domain_));
    }

  private:
    const std::shared_ptr<const ProviderMountManager> manager_;
    const FileProviderDomain domain_;
};

}  // namespace

ProviderMountSettings ProviderMountSettings::standard() {
    ProviderMountSettings settings;
    if (const char* program = std::getenv("TARNU_FP_PROGRAM"); program && *program == '/') settings.program = program;
    return settings;
}

std::filesystem::path ProviderMountSettings::defaultProgram() { return TARNU_INSTALLED_PROVIDER_PROGRAM; }

std::filesystem::path ProviderMountSettings::defaultRoot() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base =
        runtime && *runtime == '/' ? std::filesystem::path(runtime) : std::filesystem::temp_directory_path();
    return base / "tarnu-provider";
}

ProviderMountManager::ProviderMountManager(ProviderMountSettings settings) : settings_(std::move(settings)) {}

std::optional<std::filesystem::path> ProviderMountManager::mountPoint(const FileProviderDomain& domain) const {
    if (!isSafePathComponent(domain.displayName)) return std::nullopt;
    return settings_.root / domain.displayName;
}

// Another type of file system at the same point does not count as the domain's mount.
bool ProviderMountManager::isMounted(const std::filesystem::path& point) const {
    auto entry = mountAt(readMountInfo(settings_.mountTable), point.string());
    return entry && entry->type == providerMountType;
}

DomainError ProviderMountManager::mount(const FileProviderDomain& domain) const {
    auto point = mountPoint(domain);
    if (!point) return "The domain's name cannot name a folder.";
    // A mount whose program died stays in the mount table but serves
    // nothing, so it is detached and made again rather than taken as added.
    if (isDisconnected(*point))
        MountTool::run(settings_.unmountProgram, {"-uz", point->string()}, settings_.timeout);
    else if (isMounted(*point))
        return std::nullopt;
    // The folder must exist before the program is started, since it is handed the mount point as
    // its one argument.
    if (auto made = makePrivateFolders(*point)) return made.message();
    return failureOf(MountTool::run(settings_.program, {point->string()}, settings_.timeout), settings_.program);
}

// Removing a domain that is not mounted succeeds without running the tool. The folder goes last,
// because a live mount point cannot be removed; rmdir takes only an empty folder and its result is
// ignored.
DomainError ProviderMountManager::unmount(const FileProviderDomain& domain) const {
    auto point = mountPoint(domain);
    if (!point) return "The domain's name cannot name a folder.";
    if (isMounted(*point)) {
        MountToolSettings tool;
        tool.unmountProgram = settings_.unmountProgram;
        tool.timeout = settings_.timeout;
        if (auto failed = failureOf(MountTool::runUnmount(*point, false, tool), settings_.unmountProgram))
            return failed;
    }
    ::rmdir(point->c_str());
    return std::nullopt;
}

void ProviderMountManager::add(const FileProviderDomain& domain, std::function<void(DomainError)> completion) {
    completion(mount(domain));
}

void ProviderMountManager::remove(const FileProviderDomain& domain, std::function<void(DomainError)> completion) {
    completion(unmount(domain));
}

void ProviderMountManager::domains(std::function<void(std::vector<FileProviderDomain>, DomainError)> completion) {
    std::vector<FileProviderDomain> found;
    const uid_t me = ::getuid();
    for (const auto& entry : readMountInfo(settings_.mountTable)) {
        if (entry.type != providerMountType || entry.owner != me) continue;
        const std::filesystem::path point = entry.mountPoint;
        // Only direct children of the root are domains: root/a/b is skipped.
        if (point.parent_path() != settings_.root || isDisconnected(point)) continue;
        // The folder name is all the table offers, so the identifier is rebuilt from it: a mount
        // at "Tarnu" is reported as "tarnu" with the name "Tarnu".
        const auto name = point.filename().string();
        found.push_back({lowered(name), name});
    }
    completion(std::move(found), std::nullopt);
}

// The item manager gets its own manager with copied settings, so it stays usable after this one is
// destroyed.
std::shared_ptr<FileProviderItemManager> ProviderMountManager::itemManager(const FileProviderDomain& domain) {
    return std::make_shared<RemountingItems>(std::make_shared<const ProviderMountManager>(settings_), domain);
}

}  // namespace tarnu
