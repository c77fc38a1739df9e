#include <gtest/gtest.h>

#include "tests/TarnuCore/Catalog/CatalogMergeFixtures.h"

namespace tarnu {
namespace {

using namespace testing;

const double hour = 3600;

// Every size the merged catalogue records for a content, as current content or kept version.
std::vector<std::uint64_t> sizesOf(const SyncItems& items, const UUID& contentId) {
    std::vector<std::uint64_t> sizes;
    for (const auto& [id, item] : items) {
        if (item.contentId == contentId) sizes.push_back(item.size);
        for (const auto& version : item.history)
            if (version.contentId == contentId) sizes.push_back(version.size);
    }
    return sizes;
}

// The sequence the two-computer runs met: content 1 (10 bytes) was replaced
// by content 2 (25 bytes) and kept as a version; then this computer's entry
// named content 1 again beside content 2's size (its content id taken back
// from a link renewed for content 1). The merge takes the entry as a change
// back to content 1, and records content 1 with the size the store holds
// for it, both as the file and as the version the next edit keeps; the
// change it sends back corrects the entry.
TEST(CatalogMergeSizes, AStoredContentKeepsTheSizeItWasStoredWith) {
    auto stored = fileItem(1, "a.txt", std::nullopt, content(2), 25, earlierTime + hour);
    SyncVersion older;
    older.contentId = content(1);
    older.size = 10;
    older.chunkSize = stored.chunkSize;
    older.saved = catalogTime(earlierTime);
    older.replaced = catalogTime(earlierTime + hour);
    older.device = "D1";
    older.deviceName = "Studio Mac";
    stored.history = {older};

    auto entry = stored;
    entry.history.clear();
    entry.contentId = content(1);
    entry.modified = catalogTime(earlierTime + 2 * hour);
    auto outcome = mergeOf(itemsOf({stored}), itemsOf({entry}), itemsOf({stored}));
    auto& merged = outcome.manifest.items;
    EXPECT_EQ(merged.at(id(1)).contentId, content(1));
    EXPECT_EQ(sizesOf(merged, content(1)), std::vector<std::uint64_t>{10});
    EXPECT_EQ(sizesOf(merged, content(2)), std::vector<std::uint64_t>{25});
    ASSERT_EQ(outcome.changes.size(), 1u);
    EXPECT_EQ(outcome.changes[0].item.size, 10u) << "the entry here is told the stored size";
    EXPECT_EQ(outcome.changes[0].expected->size, 25u);

    // The next edit keeps content 1 as a version that opens.
    auto edited = merged.at(id(1));
    edited.history.clear();
    edited.contentId = content(3);
    edited.size = 7;
    edited.modified = catalogTime(earlierTime + 3 * hour);
    auto next = mergeOf(merged, itemsOf({edited}), merged, {}, {}, mergeTime + std::chrono::seconds(60));
    EXPECT_EQ(sizesOf(next.manifest.items, content(1)), std::vector<std::uint64_t>{10});
    EXPECT_EQ(sizesOf(next.manifest.items, content(3)), std::vector<std::uint64_t>{7});

    // An entry that describes its content as stored changes nothing.
    auto same = mergeOf(merged, itemsOf({merged.at(id(1))}), merged);
    EXPECT_TRUE(same.changes.empty());
    EXPECT_FALSE(same.needsUpload);
}

}  // namespace
}  // namespace tarnu
