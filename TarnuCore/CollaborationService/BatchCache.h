#pragma once

// The entries of activity batches already read and fully verified, by the
// batch's object key. A computer that runs for weeks would otherwise keep
// every batch of every team: the cache holds at most a byte budget, and when
// over it drops first the batches of days before the oldest since-day any
// feed asked for (no feed reads them again), then the least recently used.
// A dropped batch is only read again. Not thread-safe: its owner guards it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/Collaboration/ActivityEvent.h"

namespace tarnu {

class BatchCache {
  public:
    static constexpr std::size_t defaultBudget = std::size_t{64} << 20;

    explicit BatchCache(std::size_t budget = defaultBudget) : budget_(budget) {}

    bool contains(const std::string& key) const { return entries_.count(key) != 0; }
    // The batch's entries, marked as just used; nothing when not held.
    const std::vector<ActivityEntry>* find(const std::string& key);
    // Keeps (or replaces) the batch of `day`, then drops what the budget asks.
    void put(const std::string& key, const std::string& day, std::vector<ActivityEntry> entries);
    // A feed asked for the days from `sinceDay` on.
    void asked(const std::string& sinceDay);

    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }

    // What one batch counts against the budget.
    static std::size_t weight(const std::string& key, const std::vector<ActivityEntry>& entries);

  private:
    struct Held {
        std::string day;
        std::vector<ActivityEntry> entries;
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
