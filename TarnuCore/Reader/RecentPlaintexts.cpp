#include "TarnuCore/Reader/RecentPlaintexts.h"

namespace tarnu {

std::shared_ptr<const Bytes> RecentPlaintexts::find(std::uint64_t chunk) {
    std::lock_guard guard(lock_);
    auto entry = entries_.find(chunk);
    if (entry == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, entry->second.position);
    return entry->second.plaintext;
}

void RecentPlaintexts::keep(std::uint64_t chunk, std::shared_ptr<const Bytes> plaintext) {
    if (capacity_ == 0 || !plaintext) return;
    // The chunk that falls out is freed after the lock is let go.
    std::shared_ptr<const Bytes> evicted;
    std::lock_guard guard(lock_);
    if (auto entry = entries_.find(chunk); entry != entries_.end()) {
        // The same chunk opens to the same bytes: what is kept stays, with
        // its count of bytes served.
        order_.splice(order_.begin(), order_, entry->second.position);
        return;
    }
    if (entries_.size() >= capacity_) {
        auto oldest = entries_.find(order_.back());
        evicted = std::move(oldest->second.plaintext);
        entries_.erase(oldest);
        order_.pop_back();
    }
    order_.push_front(chunk);
    entries_.emplace(chunk, Entry{std::move(plaintext), 0, order_.begin()});
}

void RecentPlaintexts::served(std::uint64_t chunk, std::uint64_t bytes) {
    std::shared_ptr<const Bytes> done;
    std::lock_guard guard(lock_);
    auto entry = entries_.find(chunk);
    if (entry == entries_.end()) return;
    entry->second.served += bytes;
    if (entry->second.served < entry->second.plaintext->size()) return;
    done = std::move(entry->second.plaintext);
    order_.erase(entry->second.position);
    entries_.erase(entry);
}

void RecentPlaintexts::clear() {
    std::unordered_map<std::uint64_t, Entry> gone;
    std::lock_guard guard(lock_);
    gone.swap(entries_);
    order_.clear();
}

std::size_t RecentPlaintexts::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace tarnu
