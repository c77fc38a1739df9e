#include "TarnuCore/CollaborationService/BatchCache.h"

namespace tarnu {

std::size_t BatchCache::weight(const std::string& key, const std::vector<ActivityEntry>& entries) {
    std::size_t total = sizeof(Held) + 2 * key.size();
    for (const auto& entry : entries) {
        total += sizeof(ActivityEntry) + entry.id.size() + entry.deviceName.size() + entry.event.name.size() +
                 entry.event.path.size() + entry.event.by.size();
        if (const auto& details = entry.event.details) {
            total += sizeof(ActivityEvent::Details);
            for (const auto* text :
                 {&details->from, &details->source, &details->drive, &details->role, &details->actor})
                if (*text) total += (*text)->size();
        }
    }
    return total;
}

const std::vector<ActivityEntry>* BatchCache::find(const std::string& key) {
    auto at = entries_.find(key);
    if (at == entries_.end()) return nullptr;
    byUse_.erase(at->second.used);
    at->second.used = ++tick_;
    byUse_.emplace(at->second.used, key);
    return &at->second.entries;
}

void BatchCache::put(const std::string& key, const std::string& day, std::vector<ActivityEntry> entries) {
    if (auto old = entries_.find(key); old != entries_.end()) drop(old);
    Held held{day, std::move(entries), 0, ++tick_};
    held.weight = weight(key, held.entries);
    bytes_ += held.weight;
    byUse_.emplace(held.used, key);
    byDay_.emplace(day, key);
    entries_.emplace(key, std::move(held));
    trim();
}

void BatchCache::asked(const std::string& sinceDay) {
    if (!oldestSince_ || sinceDay < *oldestSince_) oldestSince_ = sinceDay;
}

void BatchCache::drop(std::map<std::string, Held>::iterator at) {
    byUse_.erase(at->second.used);
    auto [first, last] = byDay_.equal_range(at->second.day);
    for (auto each = first; each != last; ++each)
        if (each->second == at->first) {
            byDay_.erase(each);
            break;
        }
    bytes_ -= at->second.weight;
    entries_.erase(at);
}

void BatchCache::trim() {
    // Days no feed asks for any more go first, oldest day first.
    while (bytes_ > budget_ && oldestSince_ && !byDay_.empty() && byDay_.begin()->first < *oldestSince_)
        drop(entries_.find(byDay_.begin()->second));
    while (bytes_ > budget_ && !byUse_.empty()) drop(entries_.find(byUse_.begin()->second));
}

}  // namespace tarnu
