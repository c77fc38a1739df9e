/*
 * Checks the byte-budgeted store of decrypted chunks, first alone and then shared by many readers.
 * Entries are filed under an owner and a chunk number, but all owners draw on one budget and one
 * order of use, so keeping a chunk for one owner can push out another's. The reader tests pass one
 * store to several readers and check both the bytes returned and what the store still holds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "TarnuCore/Reader/ObjectReader.h"
#include "TarnuCore/Reader/RecentPlaintexts.h"
#include "tests/TarnuCore/Reader/ObjectReaderTestSupport.h"

namespace tarnu {
namespace {

using test::chunkSize;
using test::ObjectReaderTest;

PlaintextRef plaintextOf(std::size_t size, std::uint8_t fill) {
    return std::make_shared<const ChunkPlaintext>(Bytes(size, fill));
}

TEST(RecentPlaintexts, OneBudgetForEveryOwnerLetsTheLeastRecentlyUsedGoFirst) {
    RecentPlaintexts recent(300);
    recent.keep(1, 0, plaintextOf(100, 1));
    recent.keep(2, 0, plaintextOf(100, 2));
    recent.keep(3, 0, plaintextOf(100, 3));
    ASSERT_NE(recent.find(1, 0), nullptr);  // owner 1's chunk is now the most recent

    // The store is full at 300 bytes, so one entry must go. Owner 1 was kept first and would have
    // been the one, had the find above not renewed it.
    recent.keep(4, 0, plaintextOf(100, 4));
    EXPECT_EQ(recent.find(2, 0), nullptr) << "the least recently used goes, whoever kept it";
    EXPECT_NE(recent.find(1, 0), nullptr);
    EXPECT_NE(recent.find(3, 0), nullptr);
    EXPECT_EQ(recent.find(4, 0)->bytes()[0], 4);

    // A larger plaintext pushes out as many as it needs, oldest first.
    recent.keep(5, 0, plaintextOf(250, 5));
    // With 250 of 300 bytes taken, the 50 left cannot hold even one of the 100-byte entries, so
    // all three go.
    EXPECT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent.bytes(), 250u);
    EXPECT_NE(recent.find(5, 0), nullptr);
}

TEST(RecentPlaintexts, AHundredOwnersNeverHoldMoreThanTheBudget) {
    RecentPlaintexts recent(1000);
    for (std::uint64_t owner = 1; owner <= 100; ++owner)
        for (std::uint64_t chunk = 0; chunk < 3; ++chunk) {
            recent.keep(owner, chunk, plaintextOf(64, static_cast<std::uint8_t>(owner)));
            ASSERT_LE(recent.bytes(), recent.capacity());
        }
    EXPECT_EQ(recent.size(), 15u);  // 15 * 64 <= 1000 < 16 * 64
    // The 15 survivors are the last five owners' three chunks each, 96 to 100, so owner 95 has
    // none left.
    EXPECT_EQ(recent.size(100), 3u);
    EXPECT_EQ(recent.size(95), 0u);
}

TEST(RecentPlaintexts, ServedChunksAndClearedOwnersGoAtOnce) {
    RecentPlaintexts recent(1000);
    recent.keep(1, 0, plaintextOf(100, 1));
    recent.keep(1, 1, plaintextOf(100, 1));
    recent.keep(2, 0, plaintextOf(100, 2));
    recent.keep(1, 0, plaintextOf(100, 9));  // kept already: stays as it was
    EXPECT_EQ(recent.find(1, 0)->bytes()[0], 1);

    // Served bytes add up per chunk: 60 of 100 leaves it in place, and the next 40 complete it and
    // drop it.
    recent.served(1, 0, 60);
    EXPECT_NE(recent.find(1, 0), nullptr);
    recent.served(1, 0, 40);
    EXPECT_EQ(recent.find(1, 0), nullptr) << "every byte handed out";

    recent.clear(1);
    EXPECT_EQ(recent.size(1), 0u);
    EXPECT_NE(recent.find(2, 0), nullptr) << "another owner's chunk stays";
    EXPECT_EQ(recent.bytes(), 100u);
}

TEST(RecentPlaintexts, NothingLargerThanTheBudgetIsKept) {
    for (std::uint64_t capacity : {0u, 99u}) {
        RecentPlaintexts recent(capacity);
        recent.keep(1, 0, plaintextOf(100, 1));
        // A null plaintext is accepted and leaves no entry.
        recent.keep(1, 1, nullptr);
        EXPECT_EQ(recent.size(), 0u) << capacity;
        EXPECT_EQ(recent.bytes(), 0u);
    }
}

// Readers of the test object that share one small budget.
struct SharedBudgetTest : ObjectReaderTest {
    std::shared_ptr<ObjectReader> readerWithin(const std::shared_ptr<RecentPlaintexts>& recent) {
        return ObjectReader::make(ObjectDescriptor(ObjectID("object-1"), "data.bin", layout, cipher), fetcher, cache,
                                  sink, config, lineSpeed, activity, now, {}, recent);
    }
};

TEST_F(SharedBudgetTest, AHundredReadersStayWithinTheProcessBudget) {
    auto recent = std::make_shared<RecentPlaintexts>(4 * chunkSize);
    std::vector<std::shared_ptr<ObjectReader>> readers;
    for (int i = 0; i < 100; ++i) {
        readers.push_back(readerWithin(recent));
        // Half a chunk: the rest of it is kept for the reads to come.
        const auto offset = static_cast<std::uint64_t>(i % 9) * chunkSize;
        ASSERT_EQ(readers.back()->read(offset, chunkSize / 2), expected(offset, chunkSize / 2)) << i;
        ASSERT_LE(recent->bytes(), recent->capacity()) << i;
    }
    // All hundred readers are still alive here, so it is the budget that limits the count. The
    // four entries belong to the last four readers, one chunk each, and destroying the last reader
    // releases its own.
    EXPECT_EQ(recent->size(), 4u);
    readers.erase(readers.begin() + 99);
    EXPECT_EQ(recent->size(), 3u) << "a reader that goes lets go of what it kept";
}

TEST_F(SharedBudgetTest, AReaderMakesProgressWhenNothingFitsTheBudget) {
    // The second capacity is one byte short of a full chunk, the largest budget that still cannot
    // hold one.
    for (std::uint64_t capacity : {std::uint64_t{0}, static_cast<std::uint64_t>(chunkSize) - 1}) {
        auto recent = std::make_shared<RecentPlaintexts>(capacity);
        auto reader = readerWithin(recent);
        // Many small reads fall in the same chunk, and each must return the right bytes although
        // no remainder was kept from the read before.
        for (std::uint64_t offset = 0; offset < layout.plaintextSize(); offset += 24)
            ASSERT_EQ(reader->read(offset, 24), expected(offset, 24)) << capacity << " " << offset;
        EXPECT_EQ(recent->size(), 0u);
    }
}

}  // namespace
}  // namespace tarnu
