#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TarnuCore/Net/BodyBuffers.h"

namespace tarnu {
namespace {

// Faulting pages in must never change what they hold: a transfer may be
// writing into the buffer at the same time, and the bytes already there are
// a body being received.
TEST(BodyBuffers, FaultingInKeepsTheBytesEvenWhileTheyAreWritten) {
    constexpr std::size_t size = 8 << 20;
    bool newPages = false;
    Bytes body = bodyBuffer(size, &newPages);
    ASSERT_GE(body.capacity(), size);
    EXPECT_TRUE(body.empty());

    auto valueAt = [](std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 12)); };
    const std::size_t before = size / 3;
    for (std::size_t i = 0; i < before; ++i) body.push_back(valueAt(i));
    const std::uint8_t* room = body.data();
    const std::size_t roomSize = body.capacity();
    std::atomic<bool> go{false};
    std::thread writer([&] {
        while (!go) std::this_thread::yield();
        for (std::size_t i = before; i < size; ++i) body.push_back(valueAt(i));
    });
    go = true;
    faultIn(room, roomSize);
    writer.join();

    ASSERT_EQ(body.data(), room);  // the room was made up front: it never moved
    ASSERT_EQ(body.size(), size);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < size; ++i) wrong += body[i] != valueAt(i);
    EXPECT_EQ(wrong, 0u);

    // Handed back, the same memory serves the next body of its size, which
    // starts empty; faulting in memory already handed back changes nothing.
    recycleBody(std::move(body));
    faultIn(room, size);
    Bytes next = bodyBuffer(size, &newPages);
    EXPECT_FALSE(newPages);
    EXPECT_EQ(next.data(), room);
    EXPECT_TRUE(next.empty());
    recycleBody(std::move(next));
}

}  // namespace
}  // namespace tarnu
