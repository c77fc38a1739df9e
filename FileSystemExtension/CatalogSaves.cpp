// Saving catalog.json: at once, or for a batch of changes together.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "FileSystemExtension/FaultPoints.h"
#include "FileSystemExtension/TarnuVolume.h"
#include "Tarnu/Store/CatalogJournal.h"

namespace tarnu {

using SteadyClock = std::chrono::steady_clock;

void TarnuVolume::syncStaged(const std::vector<std::shared_ptr<StagingSource>>& staged, StagingSpares* spares) {
    // The write-back of every staged copy starts first, so that the syncs
    // that follow mostly wait for the same journal commit of the file system.
    for (const auto& copy : staged) (void)::sync_file_range(copy->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    for (const auto& copy : staged) (void)::fdatasync(copy->fd());
    if (!spares || !spares->namedSinceLastAsked()) return;
    // A spare's name is a link the file's own sync may leave out.
    if (auto folder = scope.stagingFolder()) {
        UniqueFd directory(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory) (void)::fsync(directory.get());
    }
}

void TarnuVolume::saveCatalog() {
    if (catalogDamaged) return;
    std::lock_guard gate(saveGate_);
    // catalog.json must not hand the application a closed file whose bytes
    // are not on the disk yet; the files of a batch are synced together.
    CatalogSave report;
    syncStaged(unsynced_, stagingSpares.get());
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

void TarnuVolume::syncClosedCopies() {
    std::unique_lock guard(lock);
    if (unsynced_.empty()) return;
    auto staged = std::exchange(unsynced_, {});
    auto* spares = stagingSpares.get();
    // Every save takes the gate before it writes: none names these files
    // pending before their copies are synced.
    std::lock_guard gate(saveGate_);
    guard.unlock();
    syncStaged(staged, spares);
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
    std::unique_lock guard(lock);
    if (catalogDamaged || (unsavedChanges_ == 0 && unsynced_.empty())) return;
    saveUnlocked(guard);
}

bool TarnuVolume::saveUnlocked(std::unique_lock<std::mutex>& guard) {
    // The catalogue is copied under the lock and written without it: encoding
    // and writing 100,000 entries takes long, and creates and writes go on
    // meanwhile (into the next batch and a new journal).
    if (catalogDamaged) return false;
    auto staged = std::exchange(unsynced_, {});
    auto changes = std::exchange(unsavedChanges_, 0);
    CatalogSave report{.entries = catalog.size(), .stagedSynced = staged.size(), .journaled = catalog.journaled()};
    DriveCatalog copy{catalog.entries()};
    catalog.rotateJournal(scope);
    auto* spares = stagingSpares.get();
    // Saves follow each other in the order of their copies.
    std::unique_lock gate(saveGate_);
    guard.unlock();
    if (savingUnlocked_) savingUnlocked_();
    holdPoint("saving-unlocked");
    syncStaged(staged, spares);
    auto started = SteadyClock::now();
    bool saved = CatalogJournal::replaceCatalog(scope, copy);
    auto took = SteadyClock::now() - started;
    gate.unlock();
    guard.lock();
    if (!saved) {
        // Tried again with the next batch; the journals keep the changes.
        unsavedChanges_ += changes;
        return false;
    }
    lastSaveTook_ = took;
    if (catalogSaved_) catalogSaved_(report);
    return true;
}

void TarnuVolume::useStagingSpares() {
    std::lock_guard guard(lock);
    if (auto folder = scope.stagingFolder(); folder && !catalogDamaged && !stagingSpares)
        stagingSpares = std::make_unique<StagingSpares>(*folder);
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
