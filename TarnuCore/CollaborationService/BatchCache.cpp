/*
 * Keeps activity batches in memory within a byte budget, in a compact form from which full entries
 * are rebuilt on reading. CachedBatch takes over the fields of its entries and cuts its own key
 * off the ids that begin with it. BatchCache holds the batches by key, with one index by last use
 * and one by day; the three must always agree, so removal goes through drop. find changes the use
 * index, so it counts as a write when threads share a cache.
 */
#include "TarnuCore/CollaborationService/BatchCache.h"

#include <algorithm>

namespace tarnu {

namespace {

// The bytes a string holds outside itself (none while it fits inside).
std::size_t outside(const std::string& text) {
    // An empty string's capacity is what fits inside the object. If that is 15, a capacity of 15
    // counts 0 and one of 30 counts 31, with the terminator.
    std::string empty;
    return text.capacity() > empty.capacity() ? text.capacity() + 1 : 0;
}

// Compares a + b with c + d as std::string compares text.
int compareJoined(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    // With equal heads the tails alone decide. Otherwise the joined texts are compared byte by
    // byte without being built: "ab" + "c" against "a" + "bd" differs at the third byte and gives
    // -1. Only the sign of the result has meaning.
    if (a == c) return b.compare(d);
    const std::size_t left = a.size() + b.size(), right = c.size() + d.size();
    for (std::size_t i = 0; i < std::min(left, right); ++i) {
        // std::string orders bytes as unsigned, so a plain char would misplace bytes above 127
        // where char is signed.
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : b[i - a.size()]);
        const auto y = static_cast<unsigned char>(i < c.size() ? c[i] : d[i - c.size()]);
        if (x != y) return x < y ? -1 : 1;
    }
    return left == right ? 0 : left < right ? -1 : 1;
}

}  // namespace

CachedBatch::CachedBatch(std::string key, std::vector<ActivityEntry> entries) : key_(std::move(key)) {
    held_.reserve(entries.size());
    for (auto& entry : entries) add(std::move(entry));
}

void CachedBatch::add(ActivityEntry entry) {
    Held held;
    // This must be settled before the id is moved from. With key "k1", the id "k1-7" is held as
    // "-7" and marked keyed, while "x7" is held whole.
    held.keyed = entry.id.compare(0, key_.size(), key_) == 0;
    held.idTail = held.keyed ? entry.id.substr(key_.size()) : std::move(entry.id);
    held.name = std::move(entry.event.name);
    held.path = std::move(entry.event.path);
    held.by = std::move(entry.event.by);
    held.deviceName = std::move(entry.deviceName);
    if (entry.event.details)
        held.details = std::make_unique<const ActivityEvent::Details>(std::move(*entry.event.details));
    held.at = entry.event.at;
    held.itemId = entry.event.itemId;
    held.driveId = entry.event.driveId;
    held.kind = entry.event.kind;
    held.trust = entry.trust;
    held_.push_back(std::move(held));
}

ActivityEntry CachedBatch::entry(std::size_t i) const {
    ActivityEntry entry;
    fill(i, entry);
    return entry;
}

// The index is not checked and must be below the number of held entries. Passing the same out
// again lets its strings reuse their memory.
void CachedBatch::fill(std::size_t i, ActivityEntry& out) const {
    const Held& held = held_[i];
    const std::string_view head = idHead(held);
    out.id.reserve(head.size() + held.idTail.size());
    out.id.assign(head).append(held.idTail);
    out.event.kind = held.kind;
    out.event.itemId = held.itemId;
    out.event.driveId = held.driveId;
    out.event.name = held.name;
    out.event.path = held.path;
    out.event.by = held.by;
    out.event.at = held.at;
    // An out that is used again may still carry the details of the entry before, so they are
    // cleared when this one has none.
    if (held.details)
        out.event.details = *held.details;
    else
        out.event.details.reset();
    out.deviceName = held.deviceName;
    out.trust = held.trust;
}

std::vector<ActivityEntry> CachedBatch::entries() const {
    std::vector<ActivityEntry> out;
    out.reserve(held_.size());
    for (std::size_t i = 0; i < held_.size(); ++i) out.push_back(entry(i));
    return out;
}

int CachedBatch::compareIds(std::size_t i, const CachedBatch& other, std::size_t j) const {
    const Held& mine = held_[i];
    const Held& theirs = other.held_[j];
    return compareJoined(idHead(mine), mine.idTail, other.idHead(theirs), theirs.idTail);
}

std::size_t CachedBatch::weight() const {
    // Capacity is counted, not size, since reserved but unused places take memory too.
    std::size_t total = sizeof(CachedBatch) + outside(key_) + held_.capacity() * sizeof(Held);
    for (const auto& held : held_) {
        total += outside(held.idTail) + outside(held.name) + outside(held.path) + outside(held.by) +
                 outside(held.deviceName);
        if (const auto& details = held.details) {
            total += sizeof(ActivityEvent::Details);
            for (const auto* text :
                 {&details->from, &details->source, &details->drive, &details->role, &details->actor})
                if (*text) total += outside(**text);
        }
    }
    return total;
}

std::size_t BatchCache::weight(const CachedBatch& batch) {
    // The batch, and its key kept once more by each of the cache's indexes.
    return sizeof(Held) + batch.weight() + 3 * batch.key().size();
}

// Builds a temporary batch from copies to weigh it, so it costs about as much as making the batch;
// the caller's entries stay as they were.
std::size_t BatchCache::weight(const std::string& key, const std::vector<ActivityEntry>& entries) {
    return weight(CachedBatch(key, entries));
}

// Gives null for a key not held. A batch that is found becomes the most recently used, and the
// shared pointer keeps it alive for the caller even after it is evicted.
std::shared_ptr<const CachedBatch> BatchCache::find(const std::string& key) {
    auto at = entries_.find(key);
    if (at == entries_.end()) return nullptr;
    // The node is moved to its new place, not made again with a copy of the key.
    auto node = byUse_.extract(at->second.used);
    // The old tick had to find the node first; from here the entry and the index must carry the
    // same new one.
    at->second.used = ++tick_;
    node.key() = at->second.used;
    byUse_.insert(std::move(node));
    return at->second.batch;
}

void BatchCache::put(const std::string& key, const std::string& day, std::vector<ActivityEntry> entries) {
    put(day, std::make_shared<const CachedBatch>(key, std::move(entries)));
}

void BatchCache::put(const std::string& day, std::shared_ptr<const CachedBatch> batch) {
    // This refers to the key inside the batch, which the parameter keeps alive even if the drop
    // below removes the same batch from the cache.
    const std::string& key = batch->key();
    // The old batch must go first: its weight leaves the total and its index rows disappear, so a
    // key has one row in each index.
    if (auto old = entries_.find(key); old != entries_.end()) drop(old);
    Held held{day, batch, weight(*batch), ++tick_};
    bytes_ += held.weight;
    byUse_.emplace(held.used, key);
    byDay_.emplace(day, key);
    entries_.emplace(key, std::move(held));
    // The new batch can be evicted at once: one heavier than the whole budget does not stay.
    trim();
}

// Only an earlier day changes the mark. Days compare as text, so their text order must be their
// date order.
void BatchCache::asked(const std::string& sinceDay) {
    if (!oldestSince_ || sinceDay < *oldestSince_) oldestSince_ = sinceDay;
}

void BatchCache::drop(std::map<std::string, Held>::iterator at) {
    byUse_.erase(at->second.used);
    auto [first, last] = byDay_.equal_range(at->second.day);
    for (auto each = first; each != last; ++each)
        if (each->second == at->first) {
            // Several keys can share a day, so only this key's row goes. Erasing ends the
            // iterator's validity, so the loop must stop here.
            byDay_.erase(each);
            break;
        }
    bytes_ -= at->second.weight;
    // This comes last because the lines above still read the day, key and weight through at.
    entries_.erase(at);
}

// Before the first call of asked, only the order of use decides. With a budget of 100 and weights
// 60, 30 and 50 from oldest to newest use, the total of 140 falls to 80 once the first is dropped,
// and the other two stay.
void BatchCache::trim() {
    // Days no feed asks for any more go first, oldest day first.
    while (bytes_ > budget_ && oldestSince_ && !byDay_.empty() && byDay_.begin()->first < *oldestSince_)
        drop(entries_.find(byDay_.begin()->second));
    while (bytes_ > budget_ && !byUse_.empty()) drop(entries_.find(byUse_.begin()->second));
}

}  // namespace tarnu
