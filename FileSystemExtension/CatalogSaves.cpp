// Saving catalog.json: at once, or for a batch of changes together.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "FileSystemExtension/TarnuVolume.h"

namespace tarnu {

using SteadyClock = std::chrono::steady_clock;

void TarnuVolume::saveCatalog() {
    if (catalogDamaged) return;
    // catalog.json must not hand the application a closed file whose bytes
    // are not on the disk yet. The files of a batch are written out
    // together: every write-back is started first, so the syncs that follow
    // mostly wait for the same journal commit.
    CatalogSave report;
    for (const auto& staged : unsynced_) (void)::sync_file_range(staged->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    for (const auto& staged : unsynced_) (void)::fdatasync(staged->fd());
    report.stagedSynced = unsynced_.size();
    unsynced_.clear();
    report.journaled = catalog.journaled();
    auto started = SteadyClock::now();
    if (!catalog.save(scope)) return;
    lastSaveTook_ = SteadyClock::now() - started;
    unsavedChanges_ = 0;
    report.entries = catalog.size();
    if (catalogSaved_) catalogSaved_(report);
}

void TarnuVolume::catalogChanged(std::initializer_list<UUID> fileIds) {
    if (catalogDamaged) return;
    if (!batchSaves_) return saveCatalog();
    for (const auto& fileId : fileIds) catalog.journal(scope, fileId);
    auto now = SteadyClock::now();
    if (unsavedChanges_++ == 0) firstUnsaved_ = now;
    auto latest = firstUnsaved_ + std::max<SteadyClock::duration>(saveMaxDelay, saveSpacing * lastSaveTook_);
    auto due = unsavedChanges_ >= saveBatchLimit ? now : std::min(now + saveQuiet, latest);
    {
        std::lock_guard guard(saverSignal_->mutex);
        saverSignal_->due = due;
    }
    saverSignal_->wake.notify_all();
}

void TarnuVolume::flushCatalog() {
    std::lock_guard guard(lock);
    if (unsavedChanges_ > 0 || !unsynced_.empty()) saveCatalog();
}

void TarnuVolume::startCatalogSaver() {
    batchSaves_ = true;
    if (saver_.joinable()) return;
    saver_ = std::jthread([weak = weak_from_this(), signal = saverSignal_](std::stop_token stop) {
        std::unique_lock guard(signal->mutex);
        while (!stop.stop_requested()) {
            if (!signal->wake.wait(guard, stop, [&] { return signal->due.has_value(); })) return;
            // A change that came meanwhile moved the time: wait for the new one.
            auto due = *signal->due;
            if (SteadyClock::now() < due) {
                signal->wake.wait_until(guard, stop, due, [&] { return signal->due != due; });
                continue;
            }
            signal->due.reset();
            guard.unlock();
            if (auto volume = weak.lock()) {
                volume->flushCatalog();
            } else {
                return;
            }
            guard.lock();
        }
    });
}

}  // namespace tarnu
