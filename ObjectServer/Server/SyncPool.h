#pragma once

// The early syncs of large bodies' files, by a small fixed set of threads
// shared by every body.
//
// A body's file is synced once more before its answer, and that sync waits
// for every byte the disk has not yet made durable: on a disk whose cache
// is written through only when told, that is most of the body, long after
// its last byte came. Synced while it still arrives, by a thread that is not
// the connection's, the file reaches the disk beside the receiving, and the
// last sync waits for the last few mebibytes only.
//
// An early sync is a hint and never waits for the one who asks: the sync
// before the answer still covers every byte. Its failure is kept and told by
// `finish`, since a write-back error is reported once per open file, and
// the early sync may be the one that hears it.
//
// Thread-safe. One body's file is asked for and finished from one thread at
// a time.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

class SyncPool {
  public:
    // `threads`: at least one.
    explicit SyncPool(unsigned threads);
    ~SyncPool();
    SyncPool(const SyncPool&) = delete;
    SyncPool& operator=(const SyncPool&) = delete;

    struct Entry;

    // One body's file. Dropped before `finish`, a sync asked for and not
    // begun is let go; one under way ends on its own, on a descriptor of
    // its own.
    class File {
      public:
        // `fd`: the body's open file; the pool syncs a duplicate of it.
        // Throws ObjectFolderError when it cannot be duplicated.
        File(std::shared_ptr<SyncPool> pool, int fd);
        ~File();
        File(const File&) = delete;
        File& operator=(const File&) = delete;

        // Syncs what the file holds soon; a sync under way is followed by
        // another once it ends. Never waits.
        void ask();
        // Lets go of a sync not begun, waits for one under way, and gives
        // the errno of the first early sync that failed (0 when none did).
        // No sync is asked for after it.
        int finish();

      private:
        std::shared_ptr<SyncPool> pool_;
        std::shared_ptr<Entry> entry_;
    };

  private:
    void work();

    std::mutex mutex_;  // guards the queue, stopping_ and every entry's state
    std::condition_variable ready_;
    std::condition_variable synced_;  // an entry's sync ended
    std::deque<std::shared_ptr<Entry>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tarnu
