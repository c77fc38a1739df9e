// The INIT exchange as the kernel and libfuse make it, byte for byte.
#include <gtest/gtest.h>
#include <linux/fuse.h>

#include <cstring>
#include <vector>

#include "FileSystemExtension/fuse/FuseChannel.h"

namespace tarnu {
namespace {

using fuse_channel::InitState;

std::vector<std::byte> request(std::uint32_t opcode, std::uint64_t unique, std::uint32_t flags) {
    fuse_in_header header{};
    header.opcode = opcode;
    header.unique = unique;
    fuse_init_in init{};
    init.major = FUSE_KERNEL_VERSION;
    init.minor = FUSE_KERNEL_MINOR_VERSION;
    init.flags = flags;
    header.len = sizeof header + sizeof init;
    std::vector<std::byte> bytes(header.len);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &init, sizeof init);
    return bytes;
}

// The flags libfuse's answer carries after the channel saw it.
std::uint32_t answered(InitState& state, std::uint64_t unique, std::int32_t error = 0) {
    fuse_out_header header{};
    header.unique = unique;
    header.error = error;
    fuse_init_out init{};
    init.flags = FUSE_HANDLE_KILLPRIV | FUSE_ASYNC_READ;
    iovec parts[2] = {{&header, sizeof header}, {&init, sizeof init}};
    fuse_channel::amendAnswer(state, parts, 2);
    return init.flags;
}

TEST(FuseChannelTest, OnlyTheAnswerToAnInitThatOffersItMakesThePromise) {
    constexpr std::uint32_t plain = FUSE_HANDLE_KILLPRIV | FUSE_ASYNC_READ;
    constexpr std::uint32_t promised = plain | FUSE_HANDLE_KILLPRIV_V2;
    struct Case {
        const char* what;
        std::uint32_t opcode;
        std::uint32_t offered;
        std::uint64_t answeredUnique;
        std::int32_t error;
        std::uint32_t flags;
    } cases[] = {
        {"offered and answered", FUSE_INIT, FUSE_HANDLE_KILLPRIV_V2 | FUSE_INIT_EXT, 7, 0, promised},
        {"not offered", FUSE_INIT, FUSE_INIT_EXT, 7, 0, plain},
        {"another request's answer", FUSE_INIT, FUSE_HANDLE_KILLPRIV_V2, 8, 0, plain},
        {"an INIT refused", FUSE_INIT, FUSE_HANDLE_KILLPRIV_V2, 7, -EPROTO, plain},
        {"not an INIT", FUSE_GETATTR, FUSE_HANDLE_KILLPRIV_V2, 7, 0, plain},
    };
    for (const auto& c : cases) {
        InitState state;
        auto bytes = request(c.opcode, 7, c.offered);
        fuse_channel::noteRequest(state, bytes);
        EXPECT_EQ(answered(state, c.answeredUnique, c.error), c.flags) << c.what;
    }
}

TEST(FuseChannelTest, ThePromiseIsMadeOnceAndShortOrCutExchangesAreLeftAlone) {
    InitState state;
    fuse_channel::noteRequest(state, request(FUSE_INIT, 3, FUSE_HANDLE_KILLPRIV_V2));
    EXPECT_NE(answered(state, 3) & FUSE_HANDLE_KILLPRIV_V2, 0u);
    // Later answers, even one reusing the number, are never touched.
    EXPECT_EQ(answered(state, 3) & FUSE_HANDLE_KILLPRIV_V2, 0u);

    // A request too short to hold the INIT's flags is not read.
    InitState shortRequest;
    auto bytes = request(FUSE_INIT, 4, FUSE_HANDLE_KILLPRIV_V2);
    bytes.resize(sizeof(fuse_in_header) + 8);
    fuse_channel::noteRequest(shortRequest, bytes);
    EXPECT_EQ(shortRequest.unique, 0u);

    // An answer whose second part cannot hold the flags is left as it is.
    InitState cut;
    fuse_channel::noteRequest(cut, request(FUSE_INIT, 5, FUSE_HANDLE_KILLPRIV_V2));
    fuse_out_header header{};
    header.unique = 5;
    std::uint32_t major = FUSE_KERNEL_VERSION;
    iovec parts[2] = {{&header, sizeof header}, {&major, sizeof major}};
    EXPECT_FALSE(fuse_channel::amendAnswer(cut, parts, 2));
    EXPECT_EQ(major, static_cast<std::uint32_t>(FUSE_KERNEL_VERSION));
}

// A reader looks at the device before sleeping only while writes come soon
// after a reader is back for one, one reader at a time. A look that found
// nothing, or any other request, ends the looks until writes come quickly
// again; a look that found a request already waiting (requests from several
// programs at once) ends them for a while even though writes keep coming
// quickly.
TEST(FuseChannelTest, ReadersLookBeforeSleepingOnlyWhileWritesComeBackToBack) {
    using fuse_channel::QuickWait;
    using Found = QuickWait::Found;
    constexpr std::int64_t window = QuickWait::window;
    QuickWait wait;
    EXPECT_FALSE(wait.startLook(0)) << "a fresh channel has seen no requests";

    // A request long after a reader came back: looking would have been wasted.
    wait.cameBack(1'000'000);
    wait.arrived(1'000'000 + window + 1, true);
    EXPECT_FALSE(wait.startLook(1'000'000 + window + 2));

    // One soon after: a single write (a small file's) is not a stream yet,
    // and the next reader does not look.
    std::int64_t now = 2'000'000;
    wait.cameBack(now);
    wait.arrived(now + window - 1, true);
    EXPECT_FALSE(wait.startLook(now + window));

    // A second in a row: the next reader looks, and only that one.
    wait.cameBack(now + window);
    wait.arrived(now + 2 * window - 1, true);
    now += window;
    ASSERT_TRUE(wait.startLook(now + window));
    EXPECT_FALSE(wait.startLook(now + window)) << "a second reader sleeps while one looks";
    wait.looked(Found::caught, now + window);
    ASSERT_TRUE(wait.startLook(now + window)) << "a look that caught a request keeps the looks";

    // The burst ended: the look found nothing, and readers sleep at once
    // until a write comes quickly again.
    wait.looked(Found::nothing, now + 2 * window);
    EXPECT_FALSE(wait.startLook(now + 2 * window));
    wait.cameBack(now + 3 * window);
    wait.arrived(now + 3 * window + 1, true);
    ASSERT_TRUE(wait.startLook(now + 3 * window + 1)) << "the writes never stopped";
    wait.looked(Found::caught, now + 3 * window + 2);

    // Another request, however soon it came (the writer's close), ends them.
    wait.cameBack(now + 4 * window);
    wait.arrived(now + 4 * window + 1, false);
    EXPECT_FALSE(wait.startLook(now + 4 * window + 1));
    now = 3'000'000;
    for (auto at : {now, now + window}) {
        wait.cameBack(at);
        wait.arrived(at + window / 2, true);
    }
    now += window;
    ASSERT_TRUE(wait.startLook(now + window));

    // A request was already waiting when the look began: looks stay off
    // for the pause, however quickly requests come meanwhile.
    now += window;
    wait.looked(Found::waiting, now);
    for (auto at : {now + 1, now + QuickWait::crowdedPause - 1}) {
        wait.cameBack(at - 1);
        wait.arrived(at, true);
        EXPECT_FALSE(wait.startLook(at)) << at - now;
    }
    EXPECT_TRUE(wait.startLook(now + QuickWait::crowdedPause));
}

}  // namespace
}  // namespace tarnu
