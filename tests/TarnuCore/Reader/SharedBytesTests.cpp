#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "TarnuCore/Reader/SharedBytes.h"

namespace tarnu {
namespace {

// Two owners' buffers, as two chunks' plaintexts: the bytes 0..99 and 100..199.
struct TwoBuffers {
    std::shared_ptr<Bytes> head = std::make_shared<Bytes>(100);
    std::shared_ptr<Bytes> tail = std::make_shared<Bytes>(100);
    TwoBuffers() {
        std::iota(head->begin(), head->end(), 0);
        std::iota(tail->begin(), tail->end(), 100);
    }
    // The slice [from, 100) of the head and [100, to) of the tail.
    SharedBytes across(std::size_t from, std::size_t to) const {
        return SharedBytes(head, ByteView(*head).subspan(from), tail, ByteView(*tail).first(to - 100));
    }
};

Bytes counting(std::size_t from, std::size_t to) {
    Bytes bytes(to - from);
    std::iota(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(from));
    return bytes;
}

TEST(SharedBytesTest, TwoSlicesGoOutAsTheyAreAndJoinOnlyForContiguousAccess) {
    TwoBuffers buffers;
    SharedBytes bytes = buffers.across(90, 130);
    ASSERT_EQ(bytes.size(), 40u);
    auto pieces = bytes.pieces();
    EXPECT_EQ(pieces[0].data(), buffers.head->data() + 90) << "no copy for the reply";
    EXPECT_EQ(pieces[0].size(), 10u);
    EXPECT_EQ(pieces[1].data(), buffers.tail->data());
    EXPECT_EQ(pieces[1].size(), 30u);
    EXPECT_EQ(bytes, counting(90, 130));

    // Contiguous access joins once, and every copy shares that join.
    SharedBytes copy = bytes;
    const std::uint8_t* joined = bytes.data();
    EXPECT_NE(joined, buffers.head->data() + 90);
    EXPECT_EQ(copy.data(), joined);
    EXPECT_EQ(Bytes(copy.begin(), copy.end()), counting(90, 130));

    // The slices outlive their owners' other holders.
    buffers = TwoBuffers();
    EXPECT_EQ(std::move(copy).takeBytes(), counting(90, 130));
}

// Shortening within the head leaves one slice; within the tail, two. A copy
// shortened differently never shortens what another copy reads.
TEST(SharedBytesTest, ShorteningKeepsTheBytesEveryCopyHolds) {
    struct Case {
        std::size_t size;
        bool twoPieces;
    };
    for (const Case& c :
         {Case{40, true}, Case{25, true}, Case{11, true}, Case{10, false}, Case{3, false}, Case{0, false}}) {
        TwoBuffers buffers;
        SharedBytes whole = buffers.across(90, 130);
        SharedBytes shortened = whole;
        shortened.resize(c.size);
        EXPECT_EQ(shortened.size(), c.size);
        EXPECT_EQ(!shortened.pieces()[1].empty(), c.twoPieces) << c.size;
        EXPECT_EQ(shortened, counting(90, 90 + c.size)) << c.size;
        // The shortened copy joins first; the whole one still reads all 40.
        EXPECT_EQ(Bytes(shortened.begin(), shortened.end()), counting(90, 90 + c.size)) << c.size;
        EXPECT_EQ(Bytes(whole.begin(), whole.end()), counting(90, 130)) << c.size;
        EXPECT_EQ(std::move(shortened).takeBytes(), counting(90, 90 + c.size)) << c.size;
    }
}

TEST(SharedBytesTest, AnEmptySliceLeavesOnePiece) {
    TwoBuffers buffers;
    SharedBytes tailOnly = buffers.across(100, 120);
    EXPECT_TRUE(tailOnly.pieces()[1].empty());
    EXPECT_EQ(tailOnly.data(), buffers.tail->data());
    EXPECT_EQ(tailOnly, counting(100, 120));
    SharedBytes headOnly = buffers.across(95, 100);
    EXPECT_TRUE(headOnly.pieces()[1].empty());
    EXPECT_EQ(headOnly.data(), buffers.head->data() + 95);
}

TEST(SharedBytesTest, CopiesJoinOnceWhenManyThreadsAskAtOnce) {
    TwoBuffers buffers;
    SharedBytes bytes = buffers.across(50, 150);
    std::vector<const std::uint8_t*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([copy = bytes, &seen, i] { seen[i] = copy.data(); });
    for (auto& thread : threads) thread.join();
    for (const auto* data : seen) EXPECT_EQ(data, seen.front());
    EXPECT_EQ(Bytes(seen.front(), seen.front() + 100), counting(50, 150));
}

}  // namespace
}  // namespace tarnu
