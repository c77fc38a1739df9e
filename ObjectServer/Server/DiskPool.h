#pragma once

// The disk's slow work that no answer needs to wait for, done by a small
// fixed set of threads shared by every connection: the early syncs of large
// bodies' files and the release of files that were replaced or removed.
//
// A body's file is synced once more before its answer, and that sync waits
// for every byte the disk has not yet made durable: on a disk whose cache
// is written through only when told, that is most of the body, long after
// its last byte came. Synced while it still arrives, by a thread that is not
// the connection's, the file reaches the disk beside the receiving, and the
// last sync waits for the last few mebibytes only. An early sync is a hint
// and never waits for the one who asks: the sync before the answer still
// covers every byte. Its failure is kept and told by `finish`, since a
// write-back error is reported once per open file, and the early sync may
// be the one that hears it.
//
// A file's blocks are freed when its last name and its last descriptor are
// gone, and freeing those of a large file takes as long as writing a few
// mebibytes (longer with online discard). A writer that replaces or removes
// a file holds a descriptor of it across the rename or unlink and hands it
// to `release`, so the blocks are freed here, after the answer.
//
// Thread-safe. One body's early syncs are asked for and finished from one
// thread at a time.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

class DiskPool {
  public:
    // `threads`: at least one.
    explicit DiskPool(unsigned threads);
    // Waits for the work under way; descriptors still queued are closed.
    ~DiskPool();
    DiskPool(const DiskPool&) = delete;
    DiskPool& operator=(const DiskPool&) = delete;

    struct Entry;

    // One body's early syncs. Dropped before `finish`, a sync asked for and
    // not begun is let go; one under way ends on its own, on a descriptor
    // of its own.
    class EarlySync {
      public:
        // `fd`: the body's open file; the pool syncs a duplicate of it.
        // Throws ObjectFolderError when it cannot be duplicated.
        EarlySync(std::shared_ptr<DiskPool> pool, int fd);
        ~EarlySync();
        EarlySync(const EarlySync&) = delete;
        EarlySync& operator=(const EarlySync&) = delete;

        // Syncs what the file holds soon; a sync under way is followed by
        // another once it ends. Never waits.
        void ask();
        // Lets go of a sync not begun, waits for one under way, and gives
        // the errno of the first early sync that failed (0 when none did).
        // No sync is asked for after it.
        int finish();

      private:
        std::shared_ptr<DiskPool> pool_;
        std::shared_ptr<Entry> entry_;
    };

    // Closes `file` on one of the pool's threads. Never waits.
    void release(UniqueFd file);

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
