#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "TarnuCore/Reader/ChunkPlaintext.h"

namespace tarnu {
namespace {

// Sizes no other test makes, so the process-wide storage counts only these.
constexpr std::size_t chunkLike = (3 << 20) + 4093;
constexpr std::size_t oddLast = (1 << 20) + 17;

bool eventually(std::size_t size, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ChunkPlaintext::keptForReuse(size) != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(ChunkPlaintextTest, ASizeMadeNewTwiceInARowGetsSparesMadeAheadAndOnlyThatMany) {
    // One new buffer of a size is no pattern yet: a file's short last chunk.
    { ChunkPlaintext last(oddLast); }
    ASSERT_TRUE(eventually(oddLast, 1)) << "the buffer itself is kept for reuse";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ChunkPlaintext::keptForReuse(oddLast), 1u) << "no spares for a size seen once";

    // Held plaintexts never come back, as while the recent ones fill.
    std::vector<std::unique_ptr<ChunkPlaintext>> held;
    held.push_back(std::make_unique<ChunkPlaintext>(chunkLike));
    held.push_back(std::make_unique<ChunkPlaintext>(chunkLike));
    ASSERT_TRUE(eventually(chunkLike, ChunkPlaintext::spareBuffers));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ChunkPlaintext::keptForReuse(chunkLike), ChunkPlaintext::spareBuffers) << "spares stop at their count";

    // Taking a spare has the warmer make another; what a spare held before
    // is undefined, and a plaintext written whole reads back as written.
    held.push_back(std::make_unique<ChunkPlaintext>(chunkLike));
    ASSERT_TRUE(eventually(chunkLike, ChunkPlaintext::spareBuffers));
    auto bytes = held.back()->writable();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(held.back()->bytes()[chunkLike - 1], static_cast<std::uint8_t>((chunkLike - 1) * 7));

    // Buffers that go are kept as before, spares counted with them.
    held.clear();
    EXPECT_EQ(ChunkPlaintext::keptForReuse(chunkLike), ChunkPlaintext::spareBuffers + 3);
}

// Read-ahead lets a window of plaintexts go at once: all of it is kept for
// the next window up to the byte budget, however many buffers that is, and
// never beyond it.
TEST(ChunkPlaintextTest, BuffersThatGoAreKeptUpToTheByteBudgetWhateverTheirCount) {
    constexpr std::size_t size = (1 << 20) + 5;
    constexpr std::size_t fit = ChunkPlaintext::keptBytes / size;
    std::vector<std::unique_ptr<ChunkPlaintext>> held;
    for (std::size_t i = 0; i < fit + 3; ++i) held.push_back(std::make_unique<ChunkPlaintext>(size));
    held.clear();
    EXPECT_EQ(ChunkPlaintext::keptForReuse(size), fit);
    EXPECT_GT(fit, 16u) << "more than a count of buffers sized for 4 MiB chunks would keep";

    // A larger size that comes back pushes the oldest out to stay within it.
    constexpr std::size_t larger = (4 << 20) + 9;
    { ChunkPlaintext one(larger); }
    EXPECT_EQ(ChunkPlaintext::keptForReuse(larger), 1u);
    EXPECT_EQ(ChunkPlaintext::keptForReuse(size), (ChunkPlaintext::keptBytes - larger) / size);
}

// A cached chunk's file is read into the buffer 12 bytes behind its place
// in the file; storage that started a few bytes into a page would make that
// copy several times slower.
TEST(ChunkPlaintextTest, StorageStartsOnAPageForReusedSizesAndOn64BytesBelow) {
    for (std::size_t size : {std::size_t{1}, std::size_t{4096}, ChunkPlaintext::reusedSize - 1,
                             ChunkPlaintext::reusedSize, (std::size_t{4} << 20) + 3}) {
        SCOPED_TRACE(size);
        ChunkPlaintext plaintext(size);
        const auto at = reinterpret_cast<std::uintptr_t>(plaintext.begin());
        EXPECT_EQ(at % (size >= ChunkPlaintext::reusedSize ? 4096 : 64), 0u);
    }
}

}  // namespace
}  // namespace tarnu
