/*
 * Keeps recently opened chunks in memory under a byte capacity, keyed by owner and chunk, and
 * drops the least recently used first. A chunk also leaves once as many bytes as it holds have
 * been reported served, or when its owner is cleared. The entry map, the recency list, the byte
 * total and the per-owner counts change together under one lock.
 */
#include "TarnuCore/Reader/RecentPlaintexts.h"

#include <atomic>
#include <vector>

namespace tarnu {

const std::shared_ptr<RecentPlaintexts>& RecentPlaintexts::shared() {
    // Never destroyed, so a fetch still running at exit finds it.
    static const auto* recent =
        new std::shared_ptr<RecentPlaintexts>(std::make_shared<RecentPlaintexts>(defaultCapacity));
    return *recent;
}

// Numbers start at 1, so 0 is not handed out. Relaxed order is enough because only uniqueness
// matters.
std::uint64_t RecentPlaintexts::newOwner() {
    static std::atomic<std::uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The caller must hold the lock and pass a valid entry. The plaintext is handed back rather than
// dropped here, so that the caller can release it after unlocking.
PlaintextRef RecentPlaintexts::erase(std::unordered_map<Key, Entry, KeyHash>::iterator entry) {
    PlaintextRef plaintext = std::move(entry->second.plaintext);
    bytes_ -= plaintext->size();
    if (auto count = perOwner_.find(entry->first.owner); count != perOwner_.end() && --count->second == 0)
        perOwner_.erase(count);
    // The list node goes first, as its position is stored in the map entry.
    order_.erase(entry->second.position);
    entries_.erase(entry);
    return plaintext;
}

PlaintextRef RecentPlaintexts::find(std::uint64_t owner, std::uint64_t chunk) {
    std::lock_guard guard(lock_);
    auto entry = entries_.find(Key{owner, chunk});
    if (entry == entries_.end()) return nullptr;
    // Splicing moves the node to the front without invalidating the position kept in the entry.
    order_.splice(order_.begin(), order_, entry->second.position);
    return entry->second.plaintext;
}

void RecentPlaintexts::keep(std::uint64_t owner, std::uint64_t chunk, PlaintextRef plaintext) {
    if (!plaintext || plaintext->size() > capacity_) return;
    // Declared before the guard and so destroyed after it: evicted plaintexts are released with
    // the lock already free. served() and clear() do the same.
    std::vector<PlaintextRef> evicted;
    std::lock_guard guard(lock_);
    const Key key{owner, chunk};
    if (auto entry = entries_.find(key); entry != entries_.end()) {
        // The same chunk opens to the same bytes: what is kept stays, with
        // its count of bytes served.
        order_.splice(order_.begin(), order_, entry->second.position);
        return;
    }
    // With capacity 100 and 90 bytes held, a chunk of 20 evicts from the old end until 20 are
    // free. The size check above guarantees that an emptied store has room.
    while (!order_.empty() && capacity_ - bytes_ < plaintext->size())
        evicted.push_back(erase(entries_.find(order_.back())));
    bytes_ += plaintext->size();
    perOwner_[owner] += 1;
    // The key goes into the list first because the entry records its position there.
    order_.push_front(key);
    entries_.emplace(key, Entry{std::move(plaintext), 0, order_.begin()});
}

void RecentPlaintexts::served(std::uint64_t owner, std::uint64_t chunk, std::uint64_t bytes) {
    PlaintextRef done;
    std::lock_guard guard(lock_);
    auto entry = entries_.find(Key{owner, chunk});
    if (entry == entries_.end()) return;
    entry->second.served += bytes;
    // A chunk of 100 bytes stays after 60 are served and goes after 40 more.
    if (entry->second.served < entry->second.plaintext->size()) return;
    done = erase(entry);
}

void RecentPlaintexts::clear(std::uint64_t owner) {
    std::vector<PlaintextRef> gone;
    std::lock_guard guard(lock_);
    // Spares the walk over all entries when this owner has none.
    if (!perOwner_.contains(owner)) return;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        // Taken before erase() invalidates the current iterator; the others stay valid.
        auto next = std::next(entry);
        if (entry->first.owner == owner) gone.push_back(erase(entry));
        entry = next;
    }
}

std::size_t RecentPlaintexts::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

std::uint64_t RecentPlaintexts::bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

std::size_t RecentPlaintexts::size(std::uint64_t owner) const {
    std::lock_guard guard(lock_);
    auto count = perOwner_.find(owner);
    return count == perOwner_.end() ? 0 : count->second;
}

}  // namespace tarnu
