#pragma once

// The plaintexts of the chunks an object reader opened last, kept in memory.
//
// A file-system read hands over at most 1 MiB while a chunk holds 4 MiB, so
// one chunk serves several reads in a row. Without this each of them would
// read the whole stored chunk back from the disk cache and decrypt all of it
// again (AES-GCM authenticates only whole chunks) to take a quarter of it.
// Here the chunk is opened once, by the fetch that brought it or by the first
// read that took it from the disk cache, and the reads after it slice the
// plaintext in memory.
//
// Bounded by a number of chunks; the least recently used goes first. A chunk
// whose every byte has been handed out to reads is let go at once: a reader
// going through the file is done with it, and one that comes back finds it in
// the disk cache. Only plaintexts that opened under the reader's key are ever
// kept, so nothing here bypasses the check of a cached chunk.
//
// Safe from any thread. Its lock is taken alone and never held across a call
// out.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

class RecentPlaintexts {
  public:
    // Keeps at most `capacity` chunks; 0 keeps none.
    explicit RecentPlaintexts(std::size_t capacity) : capacity_(capacity) {}

    // The kept plaintext of the chunk, or nullptr. A use: it becomes the most
    // recent.
    std::shared_ptr<const Bytes> find(std::uint64_t chunk);
    // Keeps the plaintext as the most recent; for a chunk already kept it only
    // makes that the most recent.
    void keep(std::uint64_t chunk, std::shared_ptr<const Bytes> plaintext);
    // Counts `bytes` of the chunk as handed to a read; the chunk goes once as
    // many have been handed out as it holds.
    void served(std::uint64_t chunk, std::uint64_t bytes);

    // Lets go of every kept chunk.
    void clear();

    std::size_t size() const;

  private:
    struct Entry {
        std::shared_ptr<const Bytes> plaintext;
        std::uint64_t served = 0;
        std::list<std::uint64_t>::iterator position;
    };

    const std::size_t capacity_;
    mutable std::mutex lock_;
    // Both guarded by lock_: most recent first.
    std::list<std::uint64_t> order_;
    std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace tarnu
