#include "FileSystemExtension/FileSystemModule.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "FileSystemExtension/RangeLog.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Platform/UnifiedLog.h"

namespace tarnu {

namespace {

const UnifiedLog& filesystemLog() {
    static const UnifiedLog log("filesystem");
    return log;
}

struct ServedDriveState {
    std::mutex lock;
    std::optional<std::string> workspaceId;  // guarded by lock
    std::optional<UUID> keyDriveId;          // guarded by lock
};

ServedDriveState& servedDrive() {
    static ServedDriveState state;
    return state;
}

std::optional<MountedDrive> readDriveRecord(const std::filesystem::path& source) {
    return MountedDrive::read(source / "drive.json");
}

// Whether config.json has the shape the mount configuration needs: a `files`
// list of objects with a text `name` and a whole `size`, and the optional
// keys of their own types. The configured files themselves need the remote
// sources; only the document's validity matters here.
std::optional<std::string> mountConfigFault(const nlohmann::json& config) {
    if (!config.is_object()) return "the document is not an object";
    auto files = config.find("files");
    if (files == config.end()) return "missing key \"files\"";
    if (!files->is_array()) return "\"files\" is not a list";
    for (const auto& file : *files) {
        if (!file.is_object()) return "a file is not an object";
        auto name = file.find("name");
        if (name == file.end() || !name->is_string()) return "a file has no text \"name\"";
        auto size = file.find("size");
        if (size == file.end() || !size->is_number_unsigned()) return "a file has no whole \"size\"";
    }
    auto typed = [&](const char* key, auto check) { return !config.contains(key) || check(config.at(key)); };
    if (!typed("engine", [](const auto& v) { return v.is_string(); })) return "\"engine\" is not text";
    if (!typed("cacheLimitMB", [](const auto& v) { return v.is_number_integer(); }))
        return "\"cacheLimitMB\" is not a whole number";
    if (!typed("cacheLimitOverride", [](const auto& v) { return v.is_boolean(); }))
        return "\"cacheLimitOverride\" is not true or false";
    if (!typed("indexLimitMB", [](const auto& v) { return v.is_number_integer(); }))
        return "\"indexLimitMB\" is not a whole number";
    return std::nullopt;
}

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Two lines that tell whoever reads ranges.log whether this process reaches
// the shared container and the shared key store.
void writeStartUpProbe(RangeLog& log) {
    auto container = sharedContainerURL();
    if (!container) {
        log.write("probe app group: containerURL nil");
    } else {
        std::error_code error;
        auto probe = readFile(*container / "probe.txt", error);
        log.write(fmt::format("probe app group: container {}; probe.txt {}", container->string(),
                              probe ? "read: " + textOf(*probe) : std::string("NOT READABLE")));
    }
    auto item = SharedKeychain().read("probe");
    if (item.data) {
        log.write("probe keychain: read: " + textOf(*item.data));
    } else {
        log.write("probe keychain: FAILED " + SharedKeychain::describe(item.status));
    }
}

// Reads config.json of the source folder. A missing or unreadable file says
// nothing; an invalid one is logged. True when it decodes.
bool readMountConfig(const std::filesystem::path& source) {
    std::error_code error;
    auto bytes = readFile(source / "config.json", error);
    if (!bytes) return false;
    std::optional<std::string> fault;
    try {
        fault = mountConfigFault(nlohmann::json::parse(bytes->begin(), bytes->end()));
    } catch (const nlohmann::json::exception& parseError) {
        fault = parseError.what();
    }
    if (fault) {
        filesystemLog().error(fmt::format("loadResource: bad config.json: {}", *fault));
        return false;
    }
    return true;
}

}  // namespace

namespace ServedDrive {

std::optional<std::string> workspaceId() {
    auto& state = servedDrive();
    std::lock_guard guard(state.lock);
    return state.workspaceId;
}

std::optional<UUID> keyDriveId() {
    auto& state = servedDrive();
    std::lock_guard guard(state.lock);
    return state.keyDriveId;
}

void set(const MountedDrive& drive) {
    DriveScope::setCurrent(DriveScope{drive.id});
    auto& state = servedDrive();
    std::lock_guard guard(state.lock);
    state.workspaceId = drive.workspaceId;
    state.keyDriveId = drive.keyDriveId ? drive.keyDriveId : drive.driveId;
}

}  // namespace ServedDrive

TarnuFileSystem::ProbeResult TarnuFileSystem::probeResource(const std::filesystem::path& source) const {
    std::error_code error;
    if (!std::filesystem::is_directory(source, error)) return {};
    auto drive = readDriveRecord(source);
    auto identity = TarnuVolume::identity(drive);
    filesystemLog().info(fmt::format("probeResource: usable ({})", drive ? drive->name : "main drive"));
    return {true, identity.name, identity.uuid};
}

VolumeResult<> TarnuFileSystem::checkResource(const std::filesystem::path& source,
                                              const std::vector<std::string>& taskOptions) {
    std::error_code error;
    if (!std::filesystem::is_directory(source, error)) return VolumeError{EINVAL};
    for (const auto& option : taskOptions) {
        if (option.find("-f") != std::string::npos) return VolumeError{ENOTSUP};
    }
    return {};
}

VolumeResult<std::shared_ptr<TarnuVolume>> TarnuFileSystem::loadResource(const std::filesystem::path& source,
                                                                         const std::vector<std::string>& taskOptions,
                                                                         std::shared_ptr<Clock> clock) {
    if (auto refused = checkResource(source, taskOptions); !refused) return VolumeError{refused.error()};
    // The nearest thing to the folder's access being granted: this process
    // may read, write and enter it.
    bool scoped = ::access(source.c_str(), R_OK | W_OK | X_OK) == 0;
    {
        std::lock_guard guard(lock_);
        source_ = scoped ? std::optional(source) : std::nullopt;
    }
    auto drive = readDriveRecord(source);
    if (drive) ServedDrive::set(*drive);
    filesystemLog().info(fmt::format("loadResource: source={} scoped={} drive={}", source.string(), scoped,
                                     drive ? drive->name : "main"));

    std::vector<ItemPtr> rootItems{TarnuVolume::demoItem()};
    auto log = std::make_shared<RangeLog>(source / "ranges.log");
    if (readMountConfig(source)) writeStartUpProbe(*log);

    TarnuVolume::Options options;
    options.items = std::move(rootItems);
    options.drive = drive;
    // Stored files are streamed by the remote sources; until a drive has
    // them its uploaded entries read as unavailable.
    options.makeRemote = [](const DriveEntry&) -> std::shared_ptr<ByteSource> { return nullptr; };
    options.seedCache = [](const DriveEntry&, const std::filesystem::path&) {};
    options.log = log;
    options.scope = DriveScope::current();
    if (auto container = sharedContainerURL()) options.defaults = std::make_shared<SharedDefaults>(*container);
    options.clock = std::move(clock);
    return TarnuVolume::make(std::move(options));
}

void TarnuFileSystem::unloadResource() {
    {
        std::lock_guard guard(lock_);
        source_.reset();
    }
    filesystemLog().info("unloadResource");
}

std::optional<std::filesystem::path> TarnuFileSystem::heldSource() const {
    std::lock_guard guard(lock_);
    return source_;
}

}  // namespace tarnu
