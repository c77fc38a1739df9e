#pragma once

// The bytes of the file that the mount has fetched, kept in one sparse file
// in a private folder (mkdtemp, 0700) that goes with the object, so nothing
// of the file outlives the mount. This plays the part of the framework the
// provider was written for: a read is served from kept bytes; otherwise it
// asks, from its first byte not kept, for the aligned window around it
// (the whole file at once when the file fits in one minimum window). Readers
// that need a window already being fetched wait for that one GET instead of
// sending their own, and share its failure.
//
// The first answer's version is remembered and sent back with every later
// request; an answer of another version drops everything kept (the two
// versions must never be stitched together) and fails the read that met it.
// A fetch that was already under way when that happened, or whose answer
// names another version than the one kept by then, keeps nothing and drops
// the bytes it wrote over its window: they may be of the old version.
// Kept bytes under a fetch still in flight are not served until it lands,
// since its answer may yet turn out to be of another version.
//
// Thread-safe; the lock is never held across a fetch or a read of the file.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "FileProviderExtension/ContentFetch.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

class KeptContent {
  public:
    // A private folder under `parent` holding an empty sparse file of `size`
    // bytes; nothing, with `error` set, when either cannot be made.
    static std::unique_ptr<KeptContent> create(const std::filesystem::path& parent, std::int64_t size,
                                               std::shared_ptr<ContentSource> source, std::error_code& error);
    ~KeptContent();
    KeptContent(const KeptContent&) = delete;
    KeptContent& operator=(const KeptContent&) = delete;

    // The bytes [offset, offset + length) cut at the file's end (none at or
    // past it) into `out`; 0, or EIO when a fetch failed.
    int read(std::int64_t offset, std::size_t length, Bytes& out);

    const std::filesystem::path& folder() const { return folder_; }
    // Bytes kept so far.
    std::int64_t keptBytes() const;
    // Readers waiting for a fetch that another reader sent.
    int waitingReaders() const;

  private:
    struct Flight {
        std::int64_t start = 0;
        std::int64_t end = 0;
        // The count of version changes when it was sent.
        std::uint64_t generation = 0;
        bool finished = false;
        bool succeeded = false;
    };

    KeptContent(std::filesystem::path folder, UniqueFd file, std::int64_t size, std::shared_ptr<ContentSource> source);
    // The first byte of [from, to) that is not kept; `to` when all are. Needs lock_.
    std::int64_t firstMissing(std::int64_t from, std::int64_t to) const;
    // Marks [start, end) kept. Needs lock_.
    void keep(std::int64_t start, std::int64_t end);
    // Marks [start, end) not kept and empties it in the file. Needs lock_.
    void drop(std::int64_t start, std::int64_t end);
    // A flight whose window meets [from, to); nothing when none. Needs lock_.
    std::shared_ptr<Flight> flightOver(std::int64_t from, std::int64_t to) const;
    // Waits for `flight` to land. Needs lock_, held by `guard`.
    void await(std::unique_lock<std::mutex>& guard, const std::shared_ptr<Flight>& flight);
    // Fetches for `flight`, records what came, and wakes its waiters.
    void fly(const std::shared_ptr<Flight>& flight, std::int64_t location, std::int64_t length, bool whole);

    const std::filesystem::path folder_;
    const UniqueFd file_;
    const std::int64_t size_;
    const std::shared_ptr<ContentSource> source_;

    mutable std::mutex lock_;
    std::condition_variable landed_;
    std::map<std::int64_t, std::int64_t> kept_;     // start to end, disjoint, guarded by lock_
    std::vector<std::shared_ptr<Flight>> flights_;  // guarded by lock_
    std::optional<Validator> version_;              // guarded by lock_
    std::uint64_t generation_ = 0;                  // version changes so far, guarded by lock_
    std::uint64_t drops_ = 0;                       // drops so far, guarded by lock_
    int waiting_ = 0;                               // guarded by lock_
};

}  // namespace tarnu
