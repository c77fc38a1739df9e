#include "Tarnu/App/AppSystem.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Tarnu/Mounting/MounterState.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Reader/CacheBudget.h"
#include "TarnuCore/Reader/DiskChunkCache.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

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
    fs::path base = config && *config == '/' ? fs::path(config) : homeFolder() / ".config";
    return base / "autostart" / "tarnu.desktop";
}

}  // namespace

AppSystem::AppSystem(std::optional<fs::path> container, fs::path sourceDir)
    : container_(std::move(container)), sourceDir_(std::move(sourceDir)) {}

ModuleState AppSystem::moduleState() const {
    struct stat info {};
    if (::stat("/dev/fuse", &info) == 0) return S_ISCHR(info.st_mode) ? ModuleState::on : ModuleState::off;
    return errno == ENOENT ? ModuleState::off : ModuleState::unknown;
}

bool AppSystem::loginItemEnabled() const {
    std::error_code error;
    auto bytes = readFile(autostartEntry(), error);
    if (!bytes) return false;
    // The desktop-entry rules: Hidden=true means the entry is deleted.
    std::string text(bytes->begin(), bytes->end());
    return text.find("\nHidden=true") == std::string::npos;
}

VaultState AppSystem::readVaultState() const {
    if (!container_) return VaultState::none;
    std::error_code error;
    if (!fs::exists(*container_ / "vault.json", error)) return VaultState::none;
    auto key = SharedKeychain(container_).read(personalKeyAccount);
    return key.data && key.data->size() == 32 ? VaultState::unlocked : VaultState::locked;
}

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
        if (limit != config->end() && limit->is_number_integer()) reading.cacheLimitMB = limit->get<std::int64_t>();
        auto override = config->find("cacheLimitOverride");
        reading.cacheLimitOverride = override != config->end() && override->is_boolean() && override->get<bool>();
    }
    return reading;
}

void AppSystem::writeCacheLimit(std::int64_t gigabytes) const {
    nlohmann::json config = readConfig(sourceDir_).value_or(nlohmann::json{{"files", nlohmann::json::array()}});
    config["cacheLimitMB"] = gigabytes * 1024;
    if (gigabytes > 3)
        config.erase("cacheLimitOverride");
    else
        config["cacheLimitOverride"] = true;
    std::error_code error;
    fs::create_directories(sourceDir_, error);
    if (error) return;
    // nlohmann::json keeps its keys sorted.
    std::string text = config.dump(2);
    writeFileAtomically(sourceDir_ / "config.json", asBytes(text), 0644);
}

std::uint64_t allocatedSize(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            total += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
    return total;
}

}  // namespace tarnu
