// The bound on the verified batches kept: days no feed asks for go first,
// then the least recently used.

#include <gtest/gtest.h>

#include "TarnuCore/CollaborationService/BatchCache.h"

namespace tarnu {
namespace {

// Checks a cache of verified batches that is bounded by weight in bytes, and the packed form in
// which it holds them. The first test fills a cache that has room for two batches with three and
// looks at which are left; the second puts one key twice. The last packs entries into a batch
// without any cache, reads them back and compares ids across batches. The batches made here differ
// in nothing but their key, so with keys of equal length they weigh the same.
std::vector<ActivityEntry> batch(const std::string& key) {
    ActivityEntry entry;
    entry.id = key + "#0";
    entry.event.name = std::string(100, 'n');
    entry.trust = Trust::verified;
    return {entry};
}

// The result follows the order of the keys asked for, not the order of use, so it can be compared
// with a fixed list.
std::vector<std::string> held(const BatchCache& cache, const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& key : keys)
        if (cache.contains(key)) out.push_back(key);
    return out;
}

TEST(BatchCacheTest, DropsUnaskedDaysFirstThenTheLeastRecentlyUsed) {
    // The keys k1, k2 and k3 are equally long, so this one weight stands for all three batches.
    const std::size_t one = BatchCache::weight("k1", batch("k1"));
    struct Case {
        const char* name;
        std::optional<std::string> since;
        bool touchFirst;
        std::vector<std::string> kept;
    };
    // Three batches put in the order k1 (day 03), k2 (day 01), k3 (day 02)
    // where only two fit.
    const std::vector<Case> cases{
        {"least recently used without a since", std::nullopt, false, {"k2", "k3"}},
        {"a use keeps the first", std::nullopt, true, {"k1", "k3"}},
        {"a day before the oldest since goes first", "2024-05-02", true, {"k1", "k3"}},
        {"even before one used less recently", "2024-05-02", false, {"k1", "k3"}},
        {"days at the since stay", "2024-05-01", false, {"k2", "k3"}},
    };
    for (const auto& c : cases) {
        // Room for two and a half batches: two fit with some slack, and the third put must push
        // one out.
        BatchCache cache(2 * one + one / 2);
        if (c.since) cache.asked(*c.since);
        cache.put("k1", "2024-05-03", batch("k1"));
        cache.put("k2", "2024-05-01", batch("k2"));
        // Finding a batch counts as using it. It moves k1 ahead of k2, which makes k2 the next to
        // go when k3 arrives.
        if (c.touchFirst) EXPECT_NE(cache.find("k1"), nullptr);
        cache.put("k3", "2024-05-02", batch("k3"));
        EXPECT_EQ(held(cache, {"k1", "k2", "k3"}), c.kept) << c.name;
        EXPECT_LE(cache.bytes(), 2 * one + one / 2) << c.name;
        EXPECT_EQ(cache.size(), 2u) << c.name;
    }
}

TEST(BatchCacheTest, AReplacedBatchCountsOnce) {
    BatchCache cache;
    cache.put("k1", "2024-05-01", batch("k1"));
    const auto bytes = cache.bytes();
    // The weight of the old batch has to be taken off before the new one is added, or the total
    // would creep up with each repeated put.
    cache.put("k1", "2024-05-01", batch("k1"));
    EXPECT_EQ(cache.bytes(), bytes);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find("k2"), nullptr);
    ASSERT_NE(cache.find("k1"), nullptr);
    EXPECT_EQ(cache.find("k1")->entry(0).id, "k1#0");
}

// The cache keeps entries in a form of its own: each must come back as put,
// and ids must order as the texts they stand for.
TEST(BatchCacheTest, ABatchGivesBackItsEntriesAsPutAndOrdersTheirIdsAsText) {
    // The key has a "#" of its own, so the first id holds two. Splitting an id at its first "#"
    // would cut inside the key.
    const std::string key = "workspaces/T/activity/2024-05-01/u#1.dev.7.enc";
    ActivityEntry plain;
    plain.id = key + "#0";
    plain.event = {ActivityEvent::Kind::edit,
                   UUID::random(),
                   UUID::random(),
                   "a.txt",
                   "Docs/a.txt",
                   "u#1",
                   std::chrono::system_clock::time_point(std::chrono::milliseconds(1'714'521'600'123)),
                   std::nullopt};
    plain.deviceName = "A computer with a name longer than a short string";
    plain.trust = Trust::verified;
    ActivityEntry detailed;
    detailed.id = "event-12";  // not under the key
    detailed.event.kind = ActivityEvent::Kind::move;
    // Set and unset optional fields are mixed so that a packed form that confuses "not set" with
    // an empty text would show.
    detailed.event.details = ActivityEvent::Details{
        true, "Old/place/that/is/long/enough.txt", std::nullopt, "x", std::nullopt, "viewer", "actor-id"};
    ActivityEntry empty;
    const std::vector<ActivityEntry> entries{plain, detailed, empty};
    const CachedBatch batch(key, entries);
    EXPECT_EQ(batch.entries(), entries);
    // The entry starts out full of another entry's values, details included. Fields that are unset
    // in the batch must be cleared, not skipped.
    ActivityEntry reused = detailed;
    batch.fill(0, reused);
    EXPECT_EQ(reused, plain) << "filling over an entry leaves nothing of it";
    // The weight worked out from loose entries must equal that of the packed batch, since the
    // limits in these tests are set from the first.
    EXPECT_EQ(BatchCache::weight(key, entries), BatchCache::weight(batch));

    // As text "a#10" sorts before "a#2", so comparing the numbers after the "#" would give the
    // wrong order. The byte 0xff must sort last, which fails if bytes are compared as signed.
    const std::vector<std::string> ids{"a", "ab", "a#1", "a#10", "a#2", "", "b", "event-1", "\xff"};
    std::vector<ActivityEntry> idEntries;
    for (const auto& id : ids) {
        ActivityEntry entry;
        entry.id = id;
        idEntries.push_back(entry);
    }
    // The same ids under keys that hold them and keys that do not.
    for (const std::string& one : {std::string("a"), std::string("a#"), std::string("zz"), std::string()}) {
        for (const std::string& other : {std::string("a"), std::string("ab"), std::string()}) {
            // Under the key "a" the id "a#1" is the key plus an index, while under "ab" it is
            // unrelated text. Each pair of ids is compared across such differing batches, and the
            // result must not depend on the keys.
            const CachedBatch left(one, idEntries), right(other, idEntries);
            for (std::size_t i = 0; i < ids.size(); ++i)
                for (std::size_t j = 0; j < ids.size(); ++j) {
                    const int expected = ids[i].compare(ids[j]);
                    const int got = left.compareIds(i, right, j);
                    // Just the sign is compared, because the size of a compare result has no fixed
                    // meaning.
                    EXPECT_EQ(got < 0, expected < 0) << one << "|" << other << " " << ids[i] << " vs " << ids[j];
                    EXPECT_EQ(got == 0, expected == 0) << one << "|" << other << " " << ids[i] << " vs " << ids[j];
                }
        }
    }
}

}  // namespace
}  // namespace tarnu
