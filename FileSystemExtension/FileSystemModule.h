#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileSystemExtension/ServedDrive.h"
#include "FileSystemExtension/TarnuVolume.h"
#include "FileSystemExtension/VolumeResult.h"
#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCore/Reader/ConnectionPool.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The file-system module: `tarnu-fs` probes and loads a volume's source
// folder when it starts and unloads it when it stops. The source folder holds
// drive.json (written by the application before mounting), the optional
// config.json and the module's ranges.log.
class TarnuFileSystem {
  public:
    TarnuFileSystem() = default;
    // Stops the pool of a load that was never unloaded.
    ~TarnuFileSystem();
    TarnuFileSystem(const TarnuFileSystem&) = delete;
    TarnuFileSystem& operator=(const TarnuFileSystem&) = delete;

    struct ProbeResult {
        bool usable = false;
        // The drive's name, "Tarnu" without a drive record.
        std::string name;
        // The volume's identifier (the same the volume itself uses).
        UUID containerID;
    };

    // Whether the folder is one this module can serve, and under which name.
    // Never fails: a folder that is not there is not recognised.
    ProbeResult probeResource(const std::filesystem::path& source) const;

    // The refusals of a load, made before anything is started: EINVAL when
    // the source is not a folder, ENOTSUP when a task option contains "-f".
    static VolumeResult<> checkResource(const std::filesystem::path& source,
                                        const std::vector<std::string>& taskOptions);

    // Reads drive.json and config.json of the source folder, sets the served
    // drive, makes the drive's connections (the warm pool starts here and
    // stops at unload) and the configured files, and builds the volume. EINVAL when the source is not a folder;
    // ENOTSUP when a task option contains "-f" (nothing is started then).
    // Nothing else fails: the volume is built whatever the folder holds.
    VolumeResult<std::shared_ptr<TarnuVolume>> loadResource(const std::filesystem::path& source,
                                                            const std::vector<std::string>& taskOptions,
                                                            std::shared_ptr<Clock> clock = Clock::system());

    // Gives the source folder back and stops the connection pool. Always
    // succeeds; doing it twice is harmless.
    void unloadResource();

    // The started pool of the loaded volume; nothing before a load and after
    // unload.
    std::shared_ptr<ConnectionPool> pool() const;

    // The source folder a load holds, if any.
    std::optional<std::filesystem::path> heldSource() const;

  private:
    mutable std::mutex lock_;
    std::optional<std::filesystem::path> source_;  // guarded by lock_
    std::shared_ptr<ConnectionPool> pool_;         // guarded by lock_
};

}  // namespace tarnu
