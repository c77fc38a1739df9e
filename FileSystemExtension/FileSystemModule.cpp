/*
 * Turns a source folder into a served volume and takes it down again. A load first passes
 * checkResource, then gathers the drive record, the mount config and the connection setup into one
 * options object, from which the volume is built. The connection pool is started before the volume
 * is made and kept in a member, so that a later load, an unload or the destructor can stop it.
 * That pool and the held source folder are the state shared between threads; both are swapped
 * under one lock, while pools are stopped outside it.
 */
#include "FileSystemExtension/FileSystemModule.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "FileSystemExtension/DriveSetup.h"
#include "FileSystemExtension/MountConfiguration.h"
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

std::optional<MountedDrive> readDriveRecord(const std::filesystem::path& source) {
    return MountedDrive::read(source / "drive.json");
}

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Two lines that tell whoever reads ranges.log whether this process reaches
// the shared container and the shared key store.
void writeStartUpProbe(RangeLog& log) {
    auto container = sharedContainerURL();
    if (!container) {
        log.write("probe app group: containerURL nil");
    } else {
        // The error code goes unread: the log line tells only whether the text could be read, not
        // why it could not.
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

}  // namespace

TarnuFileSystem::ProbeResult TarnuFileSystem::probeResource(const std::filesystem::path& source) const {
    std::error_code error;
    // The overload with an error code does not throw, so a folder that is missing or cannot be
    // examined gives the default result, with usable false.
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
        // The match is on any part of the option, so "-f" and "--force" are both refused, while
        // "force" passes.
        if (option.find("-f") != std::string::npos) return VolumeError{ENOTSUP};
    }
    return {};
}

VolumeResult<std::shared_ptr<TarnuVolume>> TarnuFileSystem::loadResource(const std::filesystem::path& source,
                                                                         const std::vector<std::string>& taskOptions,
                                                                         std::shared_ptr<Clock> clock) {
    // Runs before any member changes, so a refused load leaves the source and pool of an earlier
    // one in place.
    if (auto refused = checkResource(source, taskOptions); !refused) return VolumeError{refused.error()};
    // The nearest thing to the folder's access being granted: this process
    // may read, write and enter it.
    bool scoped = ::access(source.c_str(), R_OK | W_OK | X_OK) == 0;
    {
        std::lock_guard guard(lock_);
        // Lacking access does not stop the load; heldSource then answers nothing, even if an
        // earlier load had set a folder.
        source_ = scoped ? std::optional(source) : std::nullopt;
    }
    auto drive = readDriveRecord(source);
    if (drive) ServedDrive::set(*drive);
    filesystemLog().info(fmt::format("loadResource: source={} scoped={} drive={}", source.string(), scoped,
                                     drive ? drive->name : "main"));

    std::vector<ItemPtr> rootItems{TarnuVolume::demoItem()};
    auto log = std::make_shared<RangeLog>(source / "ranges.log");
    auto setup = DriveSetup::make(log, DriveSetup::Services::standard());
    // Without a mount config the item list holds just the demo item, and the cache settings and
    // probe lines are skipped.
    if (auto config = readMountConfig(source)) {
        applyCacheSettings(*config, log);
        writeStartUpProbe(*log);
        auto configured = configuredItems(*config, source, *setup, clock->date());
        rootItems.insert(rootItems.end(), configured.begin(), configured.end());
    }

    TarnuVolume::Options options;
    options.items = std::move(rootItems);
    options.drive = drive;
    // Both callbacks hold the setup by shared pointer, so it lives as long as either of them does.
    options.makeRemote = [setup](const DriveEntry& entry) { return setup->makeRemote(entry); };
    options.seedCache = [setup](const DriveEntry& entry, int copy, std::optional<ByteRange> released,
                                std::stop_token stop) {
        std::optional<DriveSetup::Released> skipped;
        if (released) skipped = DriveSetup::Released{released->start, released->end};
        setup->seedCache(entry, copy, skipped, std::move(stop));
    };
    options.log = log;
    options.scope = DriveScope::current();
    options.defaults = setup->services().defaults;
    // Moved only here because the configured items above still needed the clock's date.
    options.clock = std::move(clock);

    setup->pool()->start();
    std::shared_ptr<ConnectionPool> earlier;
    {
        std::lock_guard guard(lock_);
        // The new pool is stored and the old one taken in one step under the lock; stopping the
        // old one waits until the lock is free, so it does not hold up pool() or heldSource().
        earlier = std::exchange(pool_, setup->pool());
    }
    // A second load gives up the first one's pool rather than leave it warming.
    if (earlier) earlier->stop();
    return TarnuVolume::make(std::move(options));
}

TarnuFileSystem::~TarnuFileSystem() {
    // After an unload the member is null, so this stops a pool only while a load is still held.
    if (pool_) pool_->stop();
}

void TarnuFileSystem::unloadResource() {
    std::shared_ptr<ConnectionPool> pool;
    {
        std::lock_guard guard(lock_);
        source_.reset();
        // Taking the pool out under the lock means a second unload finds null and does no more
        // than log.
        pool = std::exchange(pool_, nullptr);
    }
    if (pool) {
        pool->stop();
        // A warming pass runs on a thread of its own and logs; it must not
        // outlive the program's logs at its exit.
        pool->waitForWarming();
    }
    filesystemLog().info("unloadResource");
}

std::shared_ptr<ConnectionPool> TarnuFileSystem::pool() const {
    std::lock_guard guard(lock_);
    // The caller gets shared ownership, so the pool object stays valid after an unload, though
    // stopped by then.
    return pool_;
}

std::optional<std::filesystem::path> TarnuFileSystem::heldSource() const {
    std::lock_guard guard(lock_);
    return source_;
}

}  // namespace tarnu
