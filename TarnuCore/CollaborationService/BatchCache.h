#pragma once

// The entries of activity batches already read and fully verified, by the
// batch's object key. A computer that runs for weeks would otherwise keep
// every batch of every team: the cache holds at most a byte budget, and when
// over it drops first the batches of days before the oldest since-day any
// feed asked for (no feed reads them again), then the least recently used.
// A dropped batch is only read again. Not thread-safe: its owner guards it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Collaboration/ActivityEvent.h"

namespace tarnu {

// One batch's entries as they are kept, immutable once made, so that a feed
// can go on reading them after the cache let go of them. A busy fortnight
// holds over a hundred thousand entries: each is kept without the batch key
// its id repeats and with its rarely present details out of line, about
// half the size of the entry itself, and made into an entry again only when
// a feed hands it out.
class CachedBatch {
  public:
    CachedBatch(std::string key, std::vector<ActivityEntry> entries);
    // Made entry by entry, before it is shared.
    explicit CachedBatch(std::string key) : key_(std::move(key)) {}
    void add(ActivityEntry entry);

    const std::string& key() const { return key_; }
    std::size_t size() const { return held_.size(); }
    std::chrono::system_clock::time_point at(std::size_t i) const { return held_[i].at; }
    const std::optional<UUID>& driveId(std::size_t i) const { return held_[i].driveId; }
    // The entry as it was put; `fill` makes it in `out`, whatever it held.
    ActivityEntry entry(std::size_t i) const;
    void fill(std::size_t i, ActivityEntry& out) const;
    void reserve(std::size_t entries) { held_.reserve(entries); }
    std::vector<ActivityEntry> entries() const;
    // How entry `i`'s id and entry `j` of `other`'s compare as text: below,
    // at or above zero.
    int compareIds(std::size_t i, const CachedBatch& other, std::size_t j) const;
    // What the batch counts against a budget: its own bytes and those of the
    // texts it holds outside their strings.
    std::size_t weight() const;

  private:
    struct Held {
        std::string idTail;  // the id after the key, or the whole id when it does not start with it
        std::string name, path, by, deviceName;
        std::unique_ptr<const ActivityEvent::Details> details;
        std::chrono::system_clock::time_point at{};
        std::optional<UUID> itemId, driveId;
        ActivityEvent::Kind kind = ActivityEvent::Kind::add;
        Trust trust = Trust::unconfirmed;
        bool keyed = false;
    };

    std::string_view idHead(const Held& held) const { return held.keyed ? std::string_view(key_) : std::string_view(); }

    std::string key_;
    std::vector<Held> held_;
};

class BatchCache {
  public:
    static constexpr std::size_t defaultBudget = std::size_t{64} << 20;

    explicit BatchCache(std::size_t budget = defaultBudget) : budget_(budget) {}

    bool contains(const std::string& key) const { return entries_.count(key) != 0; }
    // The batch, marked as just used; nothing when not held.
    std::shared_ptr<const CachedBatch> find(const std::string& key);
    // Keeps (or replaces) the batch of `day`, then drops what the budget asks.
    void put(const std::string& day, std::shared_ptr<const CachedBatch> batch);
    void put(const std::string& key, const std::string& day, std::vector<ActivityEntry> entries);
    // A feed asked for the days from `sinceDay` on.
    void asked(const std::string& sinceDay);

    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }

    // What one batch counts against the budget.
    static std::size_t weight(const std::string& key, const std::vector<ActivityEntry>& entries);
    static std::size_t weight(const CachedBatch& batch);

  private:
    struct Held {
        std::string day;
        std::shared_ptr<const CachedBatch> batch;
        std::size_t weight = 0;
        std::uint64_t used = 0;
    };

    void drop(std::map<std::string, Held>::iterator at);
    void trim();

    std::size_t budget_;
    std::size_t bytes_ = 0;
    std::uint64_t tick_ = 0;
    std::optional<std::string> oldestSince_;
    std::map<std::string, Held> entries_;
    std::map<std::uint64_t, std::string> byUse_;     // least recently used first
    std::multimap<std::string, std::string> byDay_;  // day to key
};

}  // namespace tarnu
