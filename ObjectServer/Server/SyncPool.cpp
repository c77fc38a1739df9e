/*
 * Runs fdatasync for queued files on worker threads, with one mutex over the queue and the state
 * of each entry. `File::ask` queues an entry, or marks it `again` when it is being synced; `work`
 * syncs it with the mutex released; `finish` bars new syncs and waits for the one under way.
 * Queue, worker and `File` share ownership of the entry, so its descriptor outlives whichever lets
 * go first.
 */
#include "ObjectServer/Server/SyncPool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "ObjectServer/Server/ObjectFolder.h"

namespace tarnu {

// A body's file as the pool sees it; all but the descriptor guarded by the
// pool's mutex.
struct SyncPool::Entry {
    UniqueFd fd;
    bool queued = false;   // in the pool's queue
    bool syncing = false;  // a thread is syncing it
    bool again = false;    // asked for while syncing: once more after it
    bool done = false;     // finished or dropped: no sync begins any more
    int error = 0;         // the first early sync's failure
};

SyncPool::SyncPool(unsigned threads) {
    threads = std::max(threads, 1u);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

SyncPool::~SyncPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void SyncPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Entries still queued are dropped unsynced at shutdown.
        if (stopping_) return;
        std::shared_ptr<Entry> entry = std::move(queue_.front());
        queue_.pop_front();
        entry->queued = false;
        // `finish` and ~File leave a queued entry in place; it is discarded here.
        if (entry->done) continue;
        entry->syncing = true;
        lock.unlock();
        // errno is read at once, before locking can change it.
        const int failed = ::fdatasync(entry->fd.get()) == 0 ? 0 : errno;
        lock.lock();
        entry->syncing = false;
        if (failed && !entry->error) entry->error = failed;
        synced_.notify_all();
        if (entry->again && !entry->done) {
            entry->again = false;
            entry->queued = true;
            // Goes to the back, so one busy file cannot hold up the others. No notify is needed:
            // this thread checks the queue next.
            queue_.push_back(std::move(entry));
        }
    }
}

SyncPool::File::File(std::shared_ptr<SyncPool> pool, int fd)
    : pool_(std::move(pool)), entry_(std::make_shared<Entry>()) {
    entry_->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!entry_->fd) {
        const int code = errno;
        throw ObjectFolderError(std::string("duplicate a body's file: ") + std::strerror(code), code);
    }
}

SyncPool::File::~File() {
    std::lock_guard lock(pool_->mutex_);
    entry_->done = true;
}

void SyncPool::File::ask() {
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

int SyncPool::File::finish() {
    std::unique_lock lock(pool_->mutex_);
    Entry& entry = *entry_;
    // Set before the wait, so a pending `again` is not followed.
    entry.done = true;
    pool_->synced_.wait(lock, [&] { return !entry.syncing; });
    return entry.error;
}

}  // namespace tarnu
