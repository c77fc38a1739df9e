#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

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
    // The timer and the saver end first, each after the pass it is in. A
    // pass still running would take the volume's last hold when the program
    // lets go of it, and run on past the program's exit (seeding the cache
    // while the exit takes the crypto library down).
    for (auto* thread : {&timer_, &saver_}) {
        thread->request_stop();
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
    }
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
    // Changes not yet in catalog.json are durable through their journal.
    catalog.syncJournal();
}

void TarnuVolume::flushStagedFiles() {
    std::vector<ItemPtr> waiting;
    items.forEachStaged([&](const ItemPtr& item) {
        // An uploaded file may read its copy without a name until it is seeded.
        auto* found = item->entryID ? catalog.find(*item->entryID) : nullptr;
        if (found && found->state != DriveEntry::State::uploaded && found->state != DriveEntry::State::deleting)
            waiting.push_back(item);
    });
    for (const auto& item : waiting) keepStagedName(*item->entryID, *item);
    items.forEachStaged([](const ItemPtr& item) {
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
    // A write can take only the room staging has left, so that is what is
    // available; free stays the store's, as a disk's reserved blocks do, so
    // `df` does not count the shortfall as used.
    if (auto room = stagingRoom())
        statistics.availableBlocks = std::min(statistics.availableBlocks, *room / statistics.blockSize);
    return statistics;
}

VolumeResult<> TarnuVolume::readSymbolicLink() { return VolumeError{EINVAL}; }
VolumeResult<> TarnuVolume::createSymbolicLink() { return VolumeError{ENOTSUP}; }
VolumeResult<> TarnuVolume::createLink() { return VolumeError{ENOTSUP}; }

}  // namespace tarnu
