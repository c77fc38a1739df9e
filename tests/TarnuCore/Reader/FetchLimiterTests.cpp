/*
 * Drives a FetchLimiter through enqueue, release, cancel, promote and wait, and checks which
 * tickets hold a slot afterwards. The fixture builds limiters whose bulk cap and clock the tests
 * control, so caps and ageing are exercised without real time passing. Several tests fill the
 * slots first, queue further tickets behind them, then free a slot and look at who was let in.
 * Tickets are granted inside the limiter's own calls, so a status can be read straight after an
 * enqueue or release. Threads appear just where a blocking wait is tested.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reader/FetchLimiter.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Lane = FetchLimiter::Lane;
using Status = FetchLimiter::Ticket::Status;

struct FetchLimiterTest : testing::Test {
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    // 99 is above every limit used here, so the bulk cap has no effect until a test lowers it.
    int bulkSlots = 99;

    // Without aging, demand tickets keep their lane however long they wait. Without playbackSlots,
    // playback is capped by readAheadSlots instead.
    FetchLimiter make(int limit, int lowLimit, std::optional<std::chrono::milliseconds> aging = std::nullopt,
                      std::function<int()> playbackSlots = nullptr) {
        FetchLimiter::Settings settings;
        settings.limit = limit;
        settings.lowLimit = lowLimit;
        // Passed as a function, so the limiter sees the value bulkSlots has when it calls. The
        // lambda holds a plain pointer to the fixture, so a limiter must not outlive its test.
        settings.readAheadSlots = [this] { return bulkSlots; };
        settings.playbackSlots = std::move(playbackSlots);
        settings.demandAging = aging;
        // The lambda owns a share of the same clock, so advancing it in a test moves the limiter's
        // time too.
        settings.now = [clock = clock] { return clock->now(); };
        return FetchLimiter(std::move(settings));
    }
};

TEST_F(FetchLimiterTest, LanesFromRawValues) {
    EXPECT_EQ(FetchLimiter::laneFromRaw(0), Lane::interactive);
    EXPECT_EQ(FetchLimiter::laneFromRaw(4), Lane::speculative);
    // The valid raw values are 0 to 4. The neighbours on both sides must give nullopt, not a lane
    // that doesn't exist.
    EXPECT_EQ(FetchLimiter::laneFromRaw(5), std::nullopt);
    EXPECT_EQ(FetchLimiter::laneFromRaw(-1), std::nullopt);
}

// Which of a sequence of tickets run at once, lane by lane: each row queues
// tickets in order on a fresh limiter and says which are granted.
TEST_F(FetchLimiterTest, LaneTable) {
    struct Row {
        const char* what;
        int limit, lowLimit, bulk;
        std::vector<Lane> lanes;
        std::string granted;  // one letter per ticket: g granted, q queued
    };
    const auto I = Lane::interactive, P = Lane::playback, D = Lane::demand, R = Lane::readAhead, S = Lane::speculative;
    // In the second row four read-aheads fill the low limit of 4 and the fifth queues. Two
    // interactive tickets then take the slots up to the limit of 6, and the third queues:
    // "ggggqggq".
    for (const auto& row : std::vector<Row>{
             {"read-ahead stops at the low limit", 6, 4, 4, {R, R, R, R, R}, "ggggq"},
             {"interactive ignores the low limit", 6, 4, 4, {R, R, R, R, R, I, I, I}, "ggggqggq"},
             {"demand reaches the limit", 6, 4, 6, {D, D, D, D, D, D, D}, "ggggggq"},
             {"the bulk cap bounds demand", 6, 4, 2, {D, D, D}, "ggq"},
             {"the bulk cap bounds read-ahead below the low limit", 6, 4, 2, {R, R, R}, "ggq"},
             {"playback stops at the low limit", 6, 4, 6, {P, P, P, P, P}, "ggggq"},
             {"a running interactive fetch holds every lower lane", 6, 4, 6, {I, D, P, R, S}, "gqqqq"},
             {"running playback holds demand", 6, 4, 6, {P, D}, "gq"},
             {"running demand holds read-ahead and fill", 6, 4, 6, {D, R, S}, "gqq"},
             {"running read-ahead holds fill", 6, 4, 6, {R, S}, "gq"},
             {"fill runs when all else is idle, below the low limit", 6, 4, 6, {S, S, S, S, S}, "ggggq"},
             {"a bulk cap of 0 counts as 1", 6, 4, 0, {D, D}, "gq"},
             {"a bulk cap below 0 counts as 1", 6, 4, -3, {R, R}, "gq"},
         }) {
        bulkSlots = row.bulk;
        auto limiter = make(row.limit, row.lowLimit);
        std::string granted;
        std::vector<FetchLimiter::TicketRef> tickets;
        // Nothing is released between tickets, so earlier grants count against later ones and the
        // order within a row matters.
        for (auto lane : row.lanes) tickets.push_back(limiter.enqueue(lane, false));
        for (const auto& ticket : tickets) granted += limiter.status(ticket) == Status::granted ? 'g' : 'q';
        EXPECT_EQ(granted, row.granted) << row.what;
    }
}

// Tickets that name their stream: one that holds no slot is admitted past
// another stream's busy lanes, a player's read-ahead crosses one run at a
// time, and a player that starts keeps the others' read-ahead waiting.
TEST_F(FetchLimiterTest, StreamTable) {
    using Order = FetchLimiter::Order;
    struct Ticket {
        Lane lane;
        // A ticket with no stream gets no exemption from lane priority: beside stream 1's
        // playback, its demand and read-ahead both queue.
        std::optional<int> stream;
        Order order = Order::any;
    };
    struct Row {
        const char* what;
        int bulk;
        std::vector<Ticket> tickets;
        std::string granted;
    };
    const auto I = Lane::interactive, P = Lane::playback, D = Lane::demand, R = Lane::readAhead, S = Lane::speculative;
    const auto serial = Order::serial, starting = Order::starting;
    // In the third row stream 2 holds nothing, so its first read-ahead passes stream 1's playback.
    // Its second must wait because stream 2 now has a slot, while stream 3, still without one,
    // gets in: "ggqg".
    for (const auto& row : std::vector<Row>{
             {"a stream holding nothing goes past another's busy playback", 1, {{P, 1}, {P, 1}, {R, 2}}, "gqg"},
             {"and so does its demand", 1, {{P, 1}, {D, 2}}, "gg"},
             {"one slot each, then strict priority again", 6, {{P, 1}, {R, 2}, {R, 2}, {R, 3}}, "ggqg"},
             {"a stream holding a slot waits by lane", 6, {{P, 1}, {R, 1}}, "gq"},
             {"a running interactive fetch still holds every stream", 6, {{I, 1}, {R, 2}, {D, 3}}, "gqq"},
             {"fetches of no stream keep strict priority", 6, {{P, 1}, {D, {}}, {R, {}}}, "gqq"},
             {"the fill never jumps the queue", 6, {{P, 1}, {S, 2}}, "gq"},
             {"a stream's serial tickets cross one at a time",
              6,
              {{P, 1, serial}, {P, 1, serial}, {P, 2, serial}},
              "gqg"},
             {"beside its other fetches", 6, {{I, 1, serial}, {I, 1}, {I, 1, serial}}, "ggq"},
             {"a starting player holds the others' serial tickets",
              6,
              {{I, 2, starting}, {I, 1, serial}, {I, 1}},
              "gqg"},
             {"even while it only waits", 6, {{I, 2, starting}, {I, 2, starting}, {I, 1, serial}}, "gqq"},
         }) {
        bulkSlots = row.bulk;
        // No row has more than four tickets, so neither limit is reached; a queued ticket is held
        // by its lane, the bulk cap, its stream or its order.
        auto limiter = make(6, 5);
        std::string granted;
        std::vector<FetchLimiter::TicketRef> tickets;
        for (const auto& ticket : row.tickets)
            tickets.push_back(limiter.enqueue(ticket.lane, false, ticket.stream, ticket.order));
        for (const auto& ticket : tickets) granted += limiter.status(ticket) == Status::granted ? 'g' : 'q';
        EXPECT_EQ(granted, row.granted) << row.what;
    }
}

TEST_F(FetchLimiterTest, ASerialTicketGoesOnceItsStreamsLastHasMovedItsBytes) {
    using Order = FetchLimiter::Order;
    auto limiter = make(6, 5);
    auto starting = limiter.enqueue(Lane::interactive, false, 2, Order::starting);
    auto first = limiter.enqueue(Lane::playback, false, 1, Order::serial);
    auto second = limiter.enqueue(Lane::playback, false, 1, Order::serial);
    // A ticket counts as on the line while it is still queued, and stops counting once it is
    // released.
    EXPECT_TRUE(limiter.onTheLine(first));
    EXPECT_EQ(limiter.status(first), Status::queued) << "the starting player has the line";
    limiter.release(starting);
    EXPECT_FALSE(limiter.onTheLine(starting));
    EXPECT_EQ(limiter.status(first), Status::granted);
    // Both tickets belong to stream 1 and are serial, so the second stays queued although slots
    // are free, until the first is released.
    EXPECT_EQ(limiter.status(second), Status::queued);
    limiter.release(first);
    EXPECT_EQ(limiter.status(second), Status::granted);
    EXPECT_TRUE(limiter.onTheLine(second));
}

TEST_F(FetchLimiterTest, ReleasesAdmitTheNextTicketByLaneThenArrival) {
    bulkSlots = 4;
    auto limiter = make(6, 4);
    std::vector<FetchLimiter::TicketRef> readAhead;
    for (int i = 0; i < 5; ++i) readAhead.push_back(limiter.enqueue(Lane::readAhead, false));
    auto first = limiter.enqueue(Lane::interactive, false);
    auto second = limiter.enqueue(Lane::interactive, false);
    // Four read-aheads fill the low limit and the fifth queues; the two interactive tickets bring
    // the total to the limit of 6.
    EXPECT_EQ(limiter.active(), 6);

    // A plain bool is enough: the waiter writes it, and the test reads it after join.
    bool admitted = false;
    std::jthread waiter([&] {
        limiter.wait(readAhead[4]);
        admitted = true;
    });
    limiter.release(first);
    limiter.release(second);
    EXPECT_EQ(limiter.status(readAhead[4]), Status::queued) << "read-ahead stops at the low limit";
    // Releasing both interactive tickets left four read-aheads running, which is still the low
    // limit. This release brings it to three, so the fifth is granted and the waiter wakes.
    limiter.release(readAhead[0]);
    waiter.join();
    EXPECT_TRUE(admitted);
    EXPECT_EQ(limiter.active(), 4);
    EXPECT_EQ(limiter.peak(), 6);

    // A second release of the same ticket frees nothing.
    limiter.release(readAhead[0]);
    EXPECT_EQ(limiter.active(), 4);
}

TEST_F(FetchLimiterTest, PlaybackCapFollowsItsSlotFunctionOrTheBulkCap) {
    bulkSlots = 3;
    // The slot function's 1 applies although the bulk cap is 3. The second limiter has no such
    // function, so there the bulk cap lets three playbacks run.
    auto capped = make(6, 5, std::nullopt, [] { return 1; });
    EXPECT_EQ(capped.status(capped.enqueue(Lane::playback, false)), Status::granted);
    EXPECT_EQ(capped.status(capped.enqueue(Lane::playback, false)), Status::queued);
    auto bulk = make(6, 5);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bulk.status(bulk.enqueue(Lane::playback, false)), Status::granted);
    EXPECT_EQ(bulk.status(bulk.enqueue(Lane::playback, false)), Status::queued);
}

TEST_F(FetchLimiterTest, AgingDemandTicketsBecomeInteractiveAtTheNextPass) {
    // With a single slot held by the running playback, the other tickets stay queued while the
    // clock moves.
    auto limiter = make(1, 1, 2000ms);
    auto running = limiter.enqueue(Lane::playback, false);
    auto aging = limiter.enqueue(Lane::demand, true);
    auto notAging = limiter.enqueue(Lane::demand, false);
    auto interactive = limiter.enqueue(Lane::interactive, false);
    clock->advance(1999ms);
    limiter.promote(notAging, Lane::demand, false);  // no change: no pass
    // Queueing and cancelling a throwaway ticket makes the limiter run a pass without freeing the
    // slot. At 1999 ms that pass must leave the lane alone; at exactly 2000 ms it must change it.
    limiter.cancel(limiter.enqueue(Lane::speculative, false));
    EXPECT_EQ(limiter.lane(aging), Lane::demand);
    clock->advance(1ms);
    limiter.cancel(limiter.enqueue(Lane::speculative, false));  // any pass ages it
    EXPECT_EQ(limiter.lane(aging), Lane::interactive);
    EXPECT_EQ(limiter.lane(notAging), Lane::demand);
    EXPECT_EQ(limiter.aged(), 1);

    limiter.release(running);
    EXPECT_EQ(limiter.status(aging), Status::granted) << "it kept its place ahead of the later interactive ticket";
    EXPECT_EQ(limiter.status(interactive), Status::queued);
    // The release ran another pass, yet a ticket that has already aged is not counted again.
    EXPECT_EQ(limiter.aged(), 1);

    // No aging time is set here, so even a ticket queued with the aging flag stays in demand after
    // an hour.
    auto never = make(1, 1);
    auto busy = never.enqueue(Lane::interactive, false);
    auto demand = never.enqueue(Lane::demand, true);
    clock->advance(1h);
    never.release(busy);
    EXPECT_EQ(never.lane(demand), Lane::demand);
    EXPECT_EQ(never.aged(), 0);
}

TEST_F(FetchLimiterTest, PromotionTakesTheBetterLaneOnlyWhileQueued) {
    auto limiter = make(1, 1);
    auto running = limiter.enqueue(Lane::demand, false);
    auto queued = limiter.enqueue(Lane::readAhead, false);
    // Promotion never worsens a lane: speculative ranks below read-ahead, so this call changes
    // nothing.
    limiter.promote(queued, Lane::speculative, false);
    EXPECT_EQ(limiter.lane(queued), Lane::readAhead);
    limiter.promote(queued, Lane::interactive, false);
    EXPECT_EQ(limiter.lane(queued), Lane::interactive);
    // A running ticket keeps the lane it was granted in, even when a better one is offered.
    limiter.promote(running, Lane::interactive, false);
    EXPECT_EQ(limiter.lane(running), Lane::demand);
}

TEST_F(FetchLimiterTest, AStoppedWaiterLeavesTheQueueAndLetsTheNextIn) {
    auto limiter = make(1, 1);
    auto running = limiter.enqueue(Lane::demand, false);
    auto stopped = limiter.enqueue(Lane::demand, false);
    auto next = limiter.enqueue(Lane::demand, false);

    std::stop_source stop;
    std::jthread waiter([&] { EXPECT_THROW(limiter.wait(stopped, stop.get_token()), CancellationError); });
    while (limiter.queued() != 2) std::this_thread::yield();
    // The stop may come before or during the wait. Either way wait throws and the ticket is
    // abandoned, so the outcome doesn't depend on thread timing.
    stop.request_stop();
    waiter.join();
    EXPECT_EQ(limiter.status(stopped), Status::abandoned);
    EXPECT_EQ(limiter.queued(), 1u);
    EXPECT_FALSE(limiter.cancel(stopped));

    // A granted ticket is not cancelled: its fetch releases it.
    EXPECT_FALSE(limiter.cancel(running));
    EXPECT_EQ(limiter.active(), 1);
    limiter.release(running);
    EXPECT_EQ(limiter.status(next), Status::granted);
    limiter.wait(next);  // returns at once

    // Already stopped before waiting: the queued ticket is given up.
    auto late = limiter.enqueue(Lane::demand, false);
    std::stop_source already;
    already.request_stop();
    EXPECT_THROW(limiter.wait(late, already.get_token()), CancellationError);
    EXPECT_EQ(limiter.status(late), Status::abandoned);
}

TEST_F(FetchLimiterTest, CancellingSeveralTicketsAdmitsOnlyWhatRemains) {
    bulkSlots = 6;
    auto limiter = make(2, 2);
    auto playback = limiter.enqueue(Lane::playback, false);
    auto playback2 = limiter.enqueue(Lane::playback, false);
    auto queuedPlayback = limiter.enqueue(Lane::playback, false);
    auto readAhead = limiter.enqueue(Lane::readAhead, false);
    // The result has one flag per ticket, in the order given: true if it was taken out of the
    // queue. The running playback gets false and keeps its slot until it is released.
    auto wasQueued = limiter.cancel({queuedPlayback, readAhead, playback});
    EXPECT_EQ(wasQueued, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(limiter.queued(), 0u);
    // With the queue already empty, the two releases admit nobody and the active count falls to 0.
    limiter.release(playback);
    limiter.release(playback2);
    EXPECT_EQ(limiter.active(), 0);
}

}  // namespace
}  // namespace tarnu
