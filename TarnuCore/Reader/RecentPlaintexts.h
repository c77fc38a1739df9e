#pragma once

// The plaintexts of chunks that object readers opened lately, kept in memory
// within one byte budget for the whole process.
//
// A file-system read hands over at most 1 MiB while a chunk holds 4 MiB, so
// one chunk serves several reads in a row. Without this each of them would
// read the whole stored chunk back from the disk cache and decrypt all of it
// again (AES-GCM authenticates only whole chunks) to take a quarter of it.
// Here the chunk is opened once, by the fetch that brought it or by the first
// read that took it from the disk cache, and the reads after it slice the
// plaintext in memory.
//
// The budget is the process's, not a reader's: a program that opens a
// hundred files holds no more than one that opens one. When a plaintext does
// not fit, the least recently used ones (of any reader) go first; one larger
// than the whole budget is not kept. Nothing here ever makes a read wait:
// a read holds the plaintexts it is slicing itself, and what falls out of
// the budget is found again in the disk cache or fetched.
//
// A chunk whose every byte has been handed out to reads is let go at once: a
// reader going through the file is done with it, and one that comes back
// finds it in the disk cache. Entries are keyed by reader (`owner`), never
// by object alone: only plaintexts that opened under a reader's own key are
// served to it, so nothing here bypasses the check of a cached chunk.
//
// Safe from any thread. Its lock is taken alone and never held across a call
// out; evicted plaintexts are freed after it is let go.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "TarnuCore/Reader/ChunkPlaintext.h"

namespace tarnu {

class RecentPlaintexts {
  public:
    // What the process keeps unless told otherwise: the full read-ahead
    // windows (64 MiB each) of four streams at once, far from what a desktop
    // misses.
    static constexpr std::uint64_t defaultCapacity = 256ull << 20;

    // Keeps at most `capacityBytes` of plaintext; 0 keeps none.
    explicit RecentPlaintexts(std::uint64_t capacityBytes) : capacity_(capacityBytes) {}

    // The one every reader of the process shares by default.
    static const std::shared_ptr<RecentPlaintexts>& shared();
    // A key no other reader of the process has.
    static std::uint64_t newOwner();

    // The kept plaintext of the owner's chunk, or nullptr. A use: it becomes
    // the most recent.
    PlaintextRef find(std::uint64_t owner, std::uint64_t chunk);
    // Keeps the plaintext as the most recent, letting the least recently used
    // go until it fits; for a chunk already kept it only makes that the most
    // recent.
    void keep(std::uint64_t owner, std::uint64_t chunk, PlaintextRef plaintext);
    // Counts `bytes` of the chunk as handed to a read; the chunk goes once as
    // many have been handed out as it holds.
    void served(std::uint64_t owner, std::uint64_t chunk, std::uint64_t bytes);

    // Lets go of every chunk the owner kept.
    void clear(std::uint64_t owner);

    std::uint64_t capacity() const { return capacity_; }
    // Chunks and plaintext bytes kept now.
    std::size_t size() const;
    std::uint64_t bytes() const;
    std::size_t size(std::uint64_t owner) const;

  private:
    struct Key {
        std::uint64_t owner = 0;
        std::uint64_t chunk = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::uint64_t>{}(key.chunk) ^
                   (std::hash<std::uint64_t>{}(key.owner) * 0x9e3779b97f4a7c15ull);
        }
    };
    struct Entry {
        PlaintextRef plaintext;
        std::uint64_t served = 0;
        std::list<Key>::iterator position;
    };

    // With lock_ held: removes the entry and hands its plaintext back to be
    // freed once the lock is let go.
    PlaintextRef erase(std::unordered_map<Key, Entry, KeyHash>::iterator entry);

    const std::uint64_t capacity_;
    mutable std::mutex lock_;
    // All guarded by lock_. Most recent first.
    std::list<Key> order_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::unordered_map<std::uint64_t, std::size_t> perOwner_;
    std::uint64_t bytes_ = 0;
};

}  // namespace tarnu
