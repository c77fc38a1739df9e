#include <gtest/gtest.h>

#include "ObjectServer/Server/ConnectionGuard.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<ConnectionGuard::Id>;

struct GuardTest : ::testing::Test {
    std::chrono::steady_clock::time_point now{};
    ConnectionGuard::Limits limits{.total = 8, .unproven = 6, .perPeer = 4, .head = 10s, .bodyIdle = 30s, .idle = 60s};
    ConnectionGuard guard{limits, [this] { return now; }};
};

TEST_F(GuardTest, StalledConnectionsCannotTakeTheLastSlots) {
    // One peer opens more than its share and stalls: its oldest go first.
    for (ConnectionGuard::Id id = 1; id <= 4; ++id) EXPECT_EQ(guard.opened(id, "127.0.0.1"), Ids{});
    EXPECT_EQ(guard.opened(5, "127.0.0.1"), Ids{1});
    guard.closed(1);
    // Signed requests prove their connections, which no cap counts.
    guard.headReceived(2, true);
    guard.answered(2);
    EXPECT_EQ(guard.opened(6, "127.0.0.1"), Ids{});
    // Others' stalled connections together stay below the total.
    EXPECT_EQ(guard.opened(7, "10.0.0.2"), Ids{});
    EXPECT_EQ(guard.opened(8, "10.0.0.3"), Ids{});
    EXPECT_EQ(guard.opened(9, "10.0.0.4"), Ids{3});
    guard.closed(3);
    // The proven connection is never the one let go.
    for (ConnectionGuard::Id id = 10; id < 20; ++id)
        for (auto dropped : guard.opened(id, "10.0.1." + std::to_string(id))) {
            EXPECT_NE(dropped, 2u);
            EXPECT_NE(dropped, id) << "a fresh connection was dropped before older stalled ones";
            guard.closed(dropped);
        }
}

TEST_F(GuardTest, EachPhaseHasItsDeadline) {
    guard.opened(1, "a");  // never sends its head
    guard.opened(2, "a");  // sends a signed head, then its body stalls
    guard.opened(3, "a");  // refused, then idles
    guard.opened(4, "a");  // signed, answered, idles
    guard.opened(5, "a");  // a long answer
    guard.headReceived(2, true);
    guard.headReceived(3, false);
    guard.answered(3);
    guard.headReceived(4, true);
    guard.answered(4);
    guard.headReceived(5, true);
    guard.serving(5);
    now += 9s;
    EXPECT_EQ(guard.expired(), Ids{});
    now += 2s;
    EXPECT_EQ(guard.expired(), (Ids{1, 3}));
    guard.bodyReceived(2);
    now += 29s;
    EXPECT_EQ(guard.expired(), (Ids{1, 3}));
    now += 2s;
    EXPECT_EQ(guard.expired(), (Ids{1, 2, 3}));
    now += 30s;
    EXPECT_EQ(guard.expired(), (Ids{1, 2, 3, 4}));
    now += 1h;
    guard.closed(1);
    EXPECT_EQ(guard.expired(), (Ids{2, 3, 4}));
}

}  // namespace
}  // namespace tarnu
