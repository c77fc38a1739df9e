/*
 * Runs one queue of entries on a few threads, where an entry is either a file to sync early or a
 * descriptor only to close. ask() and release() queue entries, work() takes them, and finish()
 * waits for a sync under way. The flags of an entry change only under the pool's mutex, while
 * fdatasync and the closing of released files run without it. Entries are shared, so a thread can
 * end its sync after the EarlySync that asked for it is gone.
 */
#include "ObjectServer/Server/DiskPool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "ObjectServer/Server/ObjectFolder.h"

namespace tarnu {

// A body's file, or a file to let go of; all but the descriptor guarded by
// the pool's mutex.
struct DiskPool::Entry {
    UniqueFd fd;
    bool releaseOnly = false;  // closed, never synced
    bool queued = false;       // in the pool's queue
    bool syncing = false;      // a thread is syncing it
    bool again = false;        // asked for while syncing: once more after it
    bool done = false;         // finished or dropped: no sync begins any more
    int error = 0;             // the first early sync's failure
};

DiskPool::DiskPool(unsigned threads) {
    threads = std::max(threads, 1u);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

DiskPool::~DiskPool() {
    {
        // Set under the mutex, so a thread between checking the condition and going to sleep
        // cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void DiskPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::shared_ptr<Entry> entry = std::move(queue_.front());
        queue_.pop_front();
        entry->queued = false;
        if (entry->releaseOnly) {
            lock.unlock();
            // Drops the last reference, which closes the file; done unlocked because freeing its
            // blocks may be slow and would hold up every caller.
            entry.reset();
            lock.lock();
            continue;
        }
        if (entry->done) continue;
        // Set in the same hold of the mutex as the check of done, so finish() sees either a sync
        // it must wait for or none that can begin.
        entry->syncing = true;
        lock.unlock();
        // errno is copied at once, before locking can change it.
        const int failed = ::fdatasync(entry->fd.get()) == 0 ? 0 : errno;
        lock.lock();
        entry->syncing = false;
        if (failed && !entry->error) entry->error = failed;
        // All bodies share this condition, so waking just one waiter could wake the wrong one.
        synced_.notify_all();
        // However many asks came during the sync, one more sync covers them. No wake-up is needed,
        // as this thread goes straight back to the queue.
        if (entry->again && !entry->done) {
            entry->again = false;
            entry->queued = true;
            queue_.push_back(std::move(entry));
        }
    }
}

void DiskPool::release(UniqueFd file) {
    if (!file) return;
    auto entry = std::make_shared<Entry>();
    entry->fd = std::move(file);
    entry->releaseOnly = true;
    entry->queued = true;
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(entry));
    ready_.notify_one();
}

DiskPool::EarlySync::EarlySync(std::shared_ptr<DiskPool> pool, int fd)
    : pool_(std::move(pool)), entry_(std::make_shared<Entry>()) {
    // The duplicate stays valid when the caller closes its own descriptor, and refers to the same
    // open file.
    entry_->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!entry_->fd) {
        const int code = errno;
        throw ObjectFolderError(std::string("duplicate a body's file: ") + std::strerror(code), code);
    }
}

DiskPool::EarlySync::~EarlySync() {
    std::lock_guard lock(pool_->mutex_);
    entry_->done = true;
}

void DiskPool::EarlySync::ask() {
    std::lock_guard lock(pool_->mutex_);
    Entry& entry = *entry_;
    if (entry.done) return;
    if (entry.syncing) {
        entry.again = true;
    } else if (!entry.queued) {
        entry.queued = true;
        pool_->queue_.push_back(entry_);
        pool_->ready_.notify_one();
    }
}

int DiskPool::EarlySync::finish() {
    std::unique_lock lock(pool_->mutex_);
    Entry& entry = *entry_;
    // Set before waiting, so a queued sync is skipped and one under way is not followed by
    // another.
    entry.done = true;
    pool_->synced_.wait(lock, [&] { return !entry.syncing; });
    return entry.error;
}

}  // namespace tarnu
