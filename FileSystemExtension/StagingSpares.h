#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

// Empty staged copies made ahead on a thread of their own, so that a create in
// the volume does not wait, under the volume lock, for the file system to find
// a free inode: ext4 without a journal walks past every inode freed in the
// last minute or more, and after a copy of a thousand small files (their
// staged copies, result records and cache files freed behind it) that walk
// took about half of each create. A spare is an unnamed file (O_TMPFILE) in
// the staging folder that gets its name when it is taken, so a crash leaves
// none behind. Where the file system makes no unnamed files, none are made
// and every create makes its own file. Thread-safe.
class StagingSpares {
  public:
    // Keeps up to `depth` spares ready in `folder` from now on.
    explicit StagingSpares(std::filesystem::path folder, std::size_t depth = defaultDepth);
    // Stops making spares; those not taken go with their descriptors.
    ~StagingSpares();
    StagingSpares(const StagingSpares&) = delete;
    StagingSpares& operator=(const StagingSpares&) = delete;

    // A spare given the name `path` (in the same file system; nothing may be
    // there), open read-write; an empty descriptor when none is ready or the
    // name cannot be given (the caller makes the file itself).
    UniqueFd take(const std::filesystem::path& path);
    // Whether a spare was named since the last call. A name given this way
    // becomes durable only with its folder (a sync of the file alone may
    // leave it out), so whoever makes a batch of staged copies durable syncs
    // the folder too when this answers true; calls must not overlap.
    bool namedSinceLastAsked() { return named_.exchange(false); }
    // Spares ready now.
    std::size_t ready() const;

    static constexpr std::size_t defaultDepth = 64;

  private:
    void keepReady(std::stop_token stop);

    const std::filesystem::path folder_;
    const std::size_t depth_;
    mutable std::mutex lock_;
    std::condition_variable_any wanted_;
    std::vector<UniqueFd> spares_;  // guarded by lock_
    std::atomic<bool> named_{false};
    std::jthread maker_;  // last: it stops before the rest goes
};

}  // namespace tarnu
