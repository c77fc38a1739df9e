#include <gtest/gtest.h>

#include <thread>

#include "TarnuCore/Reader/ConnectionPool.h"
#include "support/FaultStub.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::FaultStub;
using Answer = FaultStub::Answer;

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The pool's log; it may be written from the pool's threads.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;

    std::vector<std::string> all() {
        std::lock_guard guard(mutex);
        return lines;
    }
    std::size_t starting(const std::string& prefix) {
        std::size_t count = 0;
        for (const auto& line : all())
            if (line.starts_with(prefix)) ++count;
        return count;
    }
};

// A probe answer that breaks off in transport.
const Answer cutOff{.status = 206, .body = "x", .contentLength = 5};

struct PoolFixture {
    FaultStub stub;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
    std::shared_ptr<ConnectionPool> pool;

    explicit PoolFixture(ConnectionPool::Config config = {}, bool probeLink = true) {
        std::string link = stub.url("/probe");
        pool = ConnectionPool::make(
            HTTPSession(), config, clock,
            [log = log](const std::string& line) {
                std::lock_guard guard(log->mutex);
                log->lines.push_back(line);
            },
            [link, probeLink] { return probeLink ? std::optional(link) : std::nullopt; });
    }
    ~PoolFixture() {
        pool->stop();
        pool->waitForWarming();
    }

    std::size_t requestsTo(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : stub.requests())
            if (request.path == path) ++count;
        return count;
    }
};

TEST(ConnectionPool, StartOpensFourIdleConnectionsWithOneByteProbes) {
    PoolFixture f;
    f.stub.script("/probe", Answer{.status = 206, .body = "x"});
    f.pool->start();
    f.pool->waitForWarming();

    EXPECT_EQ(f.pool->probesSent(), 4);
    auto model = f.pool->snapshot();
    EXPECT_EQ(model.busy, 0);
    EXPECT_EQ(model.idle(), 4);
    ASSERT_EQ(f.stub.requests().size(), 4u);
    for (const auto& request : f.stub.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(headerValue(request.headers, "Range"), "bytes=0-0");
    }
    EXPECT_EQ(f.log->starting("warm (mount): opened connection sign=0 conn=new "), 4u);
    for (const auto& line : f.log->all()) EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
}

TEST(ConnectionPool, OnlyTheFirstFailureOfAPassIsLogged) {
    struct Case {
        const char* name;
        Answer answer;
        std::string line;
        int idleAfter;  // an HTTP error keeps its connection, a transport failure does not
    };
    const std::vector<Case> cases{
        {"refused", Answer{.status = 403}, "warm (mount): request failed: HTTP 403", 4},
        {"cut off", cutOff, "warm (mount): request failed: HTTP transfer failed: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolFixture f;
        f.stub.script("/probe", c.answer);
        f.pool->start();
        f.pool->waitForWarming();
        EXPECT_EQ(f.pool->probesSent(), 4);
        EXPECT_EQ(f.pool->snapshot().idle(), c.idleAfter);
        auto lines = f.log->all();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    }
}

TEST(ConnectionPool, WithNoLinkNothingIsSentOrLogged) {
    PoolFixture f({}, false);
    auto before = f.pool->snapshot();
    f.pool->start();
    f.pool->waitForWarming();
    EXPECT_EQ(f.pool->probesSent(), 0);
    EXPECT_EQ(f.pool->snapshot(), before);
    EXPECT_TRUE(f.stub.requests().empty());
    EXPECT_TRUE(f.log->all().empty());
}

TEST(ConnectionPool, DemandRequestsWarmUpAsBusyOrSpare) {
    ConnectionPool::Config config;
    config.minIdle = 4;
    PoolFixture f(config);
    f.stub.script("/probe", Answer{.status = 206, .body = "x"});

    // No idle connection: the pass tops the pool up to 4 idle.
    EXPECT_FALSE(f.pool->beginRequest());
    f.pool->waitForWarming();
    EXPECT_EQ(f.log->starting("warm (busy): opened connection"), 4u);

    // This one takes an idle connection, leaving 3 of the 4 wanted.
    EXPECT_TRUE(f.pool->beginRequest());
    f.pool->waitForWarming();
    EXPECT_EQ(f.log->starting("warm (spare): opened connection"), 4u);
    EXPECT_EQ(f.pool->snapshot().busy, 2);
}

TEST(ConnectionPool, AsksDuringAPassMergeIntoExactlyOneMorePass) {
    PoolFixture f;
    auto slow = cutOff;
    slow.delayBeforeHeaders = 600ms;
    f.stub.script("/probe", {slow, slow, slow, slow, Answer{.status = 206, .body = "x"}});
    f.pool->start();
    ASSERT_TRUE(eventually([&] { return f.stub.requests().size() == 4; }));
    // While the mount pass waits for its probes.
    f.pool->beginRequest();
    f.pool->beginRequest();
    f.pool->ensureIdle("open");
    f.pool->waitForWarming();

    // The failed probes left no idle connection and 2 busy demand requests:
    // one more pass sends 2 probes.
    EXPECT_EQ(f.stub.requests().size(), 6u);
    EXPECT_EQ(f.log->starting("warm (mount): request failed"), 1u);
    EXPECT_EQ(f.log->starting("warm (again): opened connection"), 2u);
    EXPECT_EQ(f.log->all().size(), 3u);
}

TEST(ConnectionPool, AFreshConnectionWhereAnIdleOneWasCountedDropsTheOldestIdle) {
    FetchTiming newConnection, reusedConnection;
    newConnection.reused = false;
    reusedConnection.reused = true;
    struct Case {
        const char* name;
        bool warm;
        std::optional<FetchTiming> timing;
        bool kept;
        std::deque<double> idleAfter;  // seconds after the start
    };
    const std::vector<Case> cases{
        {"opened a new one", true, newConnection, true, {3}},
        {"reused", true, reusedConnection, true, {1, 3}},
        {"no timing", true, std::nullopt, true, {1, 3}},
        {"not kept", true, newConnection, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolFixture f({}, false);
        double start = std::chrono::duration<double>(f.clock->now().time_since_epoch()).count();
        f.pool->beginRequest();
        f.pool->beginRequest();
        f.clock->advance(1s);
        f.pool->endRequest(false, std::nullopt, true);
        f.clock->advance(1s);
        f.pool->endRequest(false, std::nullopt, true);
        // Takes the connection idle since 2 s.
        f.clock->advance(1s);
        bool warm = f.pool->beginRequest();
        EXPECT_TRUE(warm);
        f.pool->endRequest(c.warm, c.timing, c.kept);

        std::deque<double> idle;
        for (double t : f.pool->snapshot().idleSince) idle.push_back(t - start);
        EXPECT_EQ(idle, c.idleAfter);
        EXPECT_EQ(f.pool->snapshot().busy, 0);
    }
}

TEST(ConnectionPool, RefreshTicksRefreshAgedConnectionsUntilStopped) {
    PoolFixture f;
    f.stub.script("/probe", Answer{.status = 206, .body = "x"});
    f.pool->start();
    f.pool->waitForWarming();
    ASSERT_EQ(f.pool->probesSent(), 4);
    // A read: the pool is kept warm while reads are under way.
    ASSERT_TRUE(f.pool->beginRequest());
    f.pool->endRequest(true, std::nullopt, true);

    // One tick 20 s later: every idle connection is past the refresh age.
    f.clock->waitForSleepers(1);
    f.clock->advance(20s);
    ASSERT_TRUE(eventually([&] { return f.pool->probesSent() == 8; }));
    EXPECT_TRUE(eventually([&] { return f.log->starting("warm (refresh): opened connection") == 4; }));

    f.pool->stop();
    EXPECT_EQ(f.clock->sleepers(), 0u);
    f.clock->advance(100s);  // would be ten ticks
    f.pool->waitForWarming();
    EXPECT_EQ(f.pool->probesSent(), 8);
}

// What a computer left alone sends: the mount's probes and nothing after
// them; a read keeps the pool warm for a while, then it falls silent again.
TEST(ConnectionPool, AnIdlePoolSendsNothingAndAReadKeepsItWarmOnlyAWhile) {
    PoolFixture f;
    f.stub.script("/probe", Answer{.status = 206, .body = "x"});
    // Each step waits until the refresh loop has woken for it and is asleep
    // again, its probes (if any) answered.
    auto ticks = [&](int count) {
        for (int i = 0; i < count; ++i) {
            f.clock->waitForSleepers(1);
            const auto woken = f.clock->wakeups();
            f.clock->advance(10s);
            f.clock->waitForWakeups(woken + 1);
        }
        f.clock->waitForSleepers(1);
        f.pool->waitForWarming();
    };
    f.pool->start();
    f.pool->waitForWarming();
    ASSERT_EQ(f.stub.requests().size(), 4u);

    ticks(60);  // ten minutes without a read
    EXPECT_EQ(f.stub.requests().size(), 4u);

    // A read after the server closed them all: the pool opens three more
    // beside it at once, and refreshes them while reads are recent.
    EXPECT_FALSE(f.pool->beginRequest());
    f.pool->waitForWarming();
    EXPECT_EQ(f.stub.requests().size(), 7u);
    f.pool->endRequest(false, std::nullopt, true);
    ticks(2);
    EXPECT_GT(f.stub.requests().size(), 7u) << "refreshed 20 s after the read";

    // From a minute after that read the pool is quiet for good.
    ticks(4);
    const auto afterRead = f.stub.requests().size();
    ticks(60);
    EXPECT_EQ(f.stub.requests().size(), afterRead);
    EXPECT_EQ(f.pool->snapshot().idle(), 0) << "the model lets the closed connections go";
}

TEST(ConnectionPool, ProbesFollowTheRememberedLinkUntilItIsRefusedOrOld) {
    PoolFixture f;
    // Transport failures keep the pool empty, so every pass sends 4 probes.
    f.stub.script("/noted", cutOff);
    f.stub.script("/probe", cutOff);
    auto pass = [&] {
        f.pool->ensureIdle("open");
        f.pool->waitForWarming();
    };

    f.pool->noteURL(f.stub.url("/noted"));
    pass();
    f.pool->forgetURL(f.stub.url("/other"));  // not the remembered one
    pass();
    EXPECT_EQ(f.requestsTo("/noted"), 8u);
    EXPECT_EQ(f.requestsTo("/probe"), 0u);

    f.pool->forgetURL(f.stub.url("/noted"));
    pass();
    EXPECT_EQ(f.requestsTo("/probe"), 4u);

    f.pool->noteURL(f.stub.url("/noted"));
    f.clock->advance(600s);
    pass();
    EXPECT_EQ(f.requestsTo("/noted"), 8u);
    EXPECT_EQ(f.requestsTo("/probe"), 8u);
}

}  // namespace
}  // namespace tarnu
