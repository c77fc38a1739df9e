#include <unistd.h>

#include <cerrno>

#include "FileSystemExtension/TarnuVolume.h"
#include "FileSystemExtension/VolumeLog.h"

namespace tarnu {

ItemPtr TarnuVolume::activate() {
    volumeLog().info("activate");
    return root;
}

void TarnuVolume::deactivate() { volumeLog().info("deactivate"); }

void TarnuVolume::mount() { volumeLog().info("mount"); }

void TarnuVolume::unmount() {
    volumeLog().info("unmount");
    // One hold from the flush through both saves, so nothing changes the
    // items or the catalogue in between.
    std::lock_guard guard(lock);
    flushStagedFiles();
    saveCatalog();
    saveXattrs();
}

void TarnuVolume::synchronize() {
    std::lock_guard guard(lock);
    flushStagedFiles();
}

void TarnuVolume::flushStagedFiles() {
    items.forEach([](const ItemPtr& item) {
        if (auto staged = std::dynamic_pointer_cast<StagingSource>(item->source())) (void)::fsync(staged->fd());
    });
}

TarnuVolume::Statistics TarnuVolume::volumeStatistics() {
    Statistics statistics;
    std::size_t count;
    {
        std::lock_guard guard(lock);
        count = items.size();
    }
    statistics.totalFiles = count + 1;
    return statistics;
}

VolumeResult<> TarnuVolume::readSymbolicLink() { return VolumeError{EINVAL}; }
VolumeResult<> TarnuVolume::createSymbolicLink() { return VolumeError{ENOTSUP}; }
VolumeResult<> TarnuVolume::createLink() { return VolumeError{ENOTSUP}; }

}  // namespace tarnu
