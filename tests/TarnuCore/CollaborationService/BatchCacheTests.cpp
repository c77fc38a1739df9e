// The bound on the verified batches kept: days no feed asks for go first,
// then the least recently used.

#include <gtest/gtest.h>

#include "TarnuCore/CollaborationService/BatchCache.h"

namespace tarnu {
namespace {

std::vector<ActivityEntry> batch(const std::string& key) {
    ActivityEntry entry;
    entry.id = key + "#0";
    entry.event.name = std::string(100, 'n');
    entry.trust = Trust::verified;
    return {entry};
}

std::vector<std::string> held(const BatchCache& cache, const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& key : keys)
        if (cache.contains(key)) out.push_back(key);
    return out;
}

TEST(BatchCacheTest, DropsUnaskedDaysFirstThenTheLeastRecentlyUsed) {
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
        BatchCache cache(2 * one + one / 2);
        if (c.since) cache.asked(*c.since);
        cache.put("k1", "2024-05-03", batch("k1"));
        cache.put("k2", "2024-05-01", batch("k2"));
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
    cache.put("k1", "2024-05-01", batch("k1"));
    EXPECT_EQ(cache.bytes(), bytes);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find("k2"), nullptr);
    ASSERT_NE(cache.find("k1"), nullptr);
    EXPECT_EQ(cache.find("k1")->at(0).id, "k1#0");
}

}  // namespace
}  // namespace tarnu
