#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reader/HTTPRangeFetcher.h"
#include "support/FaultStub.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::FaultStub;
using Answer = FaultStub::Answer;
using FetchError = HTTPRangeFetcher::FetchError;

// Polls for something the HTTP engine does on its own thread.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::size_t countRange(const FaultStub& stub, const std::string& range) {
    std::size_t count = 0;
    for (const auto& request : stub.requests())
        if (headerValue(request.headers, "Range") == range) ++count;
    return count;
}

Answer partial(std::string body, std::chrono::milliseconds delay = 0ms) {
    return Answer{.status = 206, .body = std::move(body), .delayBeforeHeaders = delay};
}

const std::string object = FaultStub::pattern(300);
constexpr ByteRange middle{100, 200};

TEST(HTTPRangeFetcher, AskedRangeComesBackWithItsTiming) {
    FaultStub stub;
    stub.script("/obj", partial(object.substr(100, 100)));
    HTTPRangeFetcher fetcher(stub.url("/obj"), std::nullopt, nullptr);

    EXPECT_EQ(toString(fetcher.fetch(middle, {})), object.substr(100, 100));
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].method, "GET");
    EXPECT_EQ(headerValue(stub.requests()[0].headers, "Range"), "bytes=100-199");

    auto timing = fetcher.takeTiming(middle);
    ASSERT_TRUE(timing);
    EXPECT_EQ(timing->reused, false);  // the stub closes every connection
    EXPECT_TRUE(timing->ttfbMs);
    EXPECT_FALSE(timing->hedged);
    EXPECT_FALSE(fetcher.takeTiming(middle));
    EXPECT_FALSE(fetcher.takeTiming(ByteRange{100, 199}));  // exact bounds only
}

TEST(HTTPRangeFetcher, OnlyA206WithExactlyTheAskedLengthIsAnAnswer) {
    struct Case {
        const char* name;
        Answer answer;
        FetchError::Code code;
        std::string text;
    };
    const std::vector<Case> cases{
        {"whole object", Answer{.status = 200, .body = object}, FetchError::Code::badStatus, "HTTP 200 (expected 206)"},
        {"one byte short", partial(object.substr(100, 99)), FetchError::Code::shortBody,
         "range body 99 bytes, expected 100"},
        {"one byte long", partial(object.substr(100, 101)), FetchError::Code::shortBody,
         "range body 101 bytes, expected 100"},
        {"not found", Answer{.status = 404}, FetchError::Code::badStatus, "HTTP 404 (expected 206)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultStub stub;
        stub.script("/obj", c.answer);
        HTTPRangeFetcher fetcher(stub.url("/obj"), std::nullopt, nullptr);
        try {
            fetcher.fetch(middle, {});
            ADD_FAILURE() << "no error";
        } catch (const FetchError& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.what(), c.text);
        }
        EXPECT_TRUE(fetcher.takeTiming(middle));  // failed fetches are timed too
        EXPECT_EQ(stub.requests().size(), 1u);    // and never retried
    }
}

TEST(HTTPRangeFetcher, ABodyCutOffInTransportIsTheEnginesError) {
    FaultStub stub;
    stub.script("/obj", Answer{.status = 206, .body = object.substr(100, 40), .contentLength = 100});
    HTTPRangeFetcher fetcher(stub.url("/obj"), std::nullopt, nullptr);
    EXPECT_THROW(fetcher.fetch(middle, {}), HTTPError);
    EXPECT_TRUE(fetcher.takeTiming(middle));
}

TEST(HTTPRangeFetcher, ARefusedLinkIsRenewedOnce) {
    for (int refusal : {401, 403}) {
        SCOPED_TRACE(refusal);
        FaultStub stub;
        stub.script("/old", Answer{.status = refusal});
        stub.script("/new", partial(object.substr(100, 100)));
        std::vector<bool> asked;
        HTTPRangeFetcher fetcher(std::nullopt, nullptr, [&](bool renew, std::stop_token) {
            asked.push_back(renew);
            return std::optional(stub.url(renew ? "/new" : "/old"));
        });
        EXPECT_EQ(toString(fetcher.fetch(middle, true, {})), object.substr(100, 100));
        EXPECT_EQ(asked, (std::vector<bool>{false, true}));
        // Both requests were timed.
        EXPECT_TRUE(fetcher.takeTiming(middle));
        EXPECT_TRUE(fetcher.takeTiming(middle));
    }

    // Refused again: that status is the error, with no third request.
    FaultStub stub;
    stub.script("/obj", Answer{.status = 403});
    HTTPRangeFetcher fetcher(stub.url("/obj"), std::nullopt, nullptr);
    try {
        fetcher.fetch(middle, {});
        ADD_FAILURE() << "no error";
    } catch (const FetchError& error) {
        EXPECT_EQ(error.status(), 403);
    }
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST(HTTPRangeFetcher, NoLinkMeansNoRequest) {
    HTTPRangeFetcher fetcher(std::nullopt, nullptr, [](bool, std::stop_token) { return std::optional<std::string>(); });
    try {
        fetcher.fetch(middle, true, {});
        ADD_FAILURE() << "no error";
    } catch (const FetchError& error) {
        EXPECT_EQ(error.code(), FetchError::Code::noURL);
        EXPECT_STREQ(error.what(), "no URL to fetch from (R2 keys missing?)");
    }
    EXPECT_FALSE(fetcher.takeTiming(middle));
}

TEST(HTTPRangeFetcher, UrgentFetchesAreHedgedAfterTheDelay) {
    const std::string body = object.substr(100, 100);
    struct Case {
        const char* name;
        bool urgent;
        std::optional<std::chrono::milliseconds> hedgeAfter;
        std::vector<Answer> answers;  // first request, second request
        std::size_t requests;
        HTTPRangeFetcher::HedgeCounts counts;
        bool hedged;
    };
    const std::vector<Case> cases{
        // Seconds apart, so that a loaded machine cannot change who answers first.
        {"first answers in time", true, 1s, {partial(body), partial(body)}, 1, {0, 0}, false},
        {"hedge answers first", true, 1s, {partial(body, 4s), partial(body)}, 2, {1, 1}, true},
        {"first still answers first", true, 1s, {partial(body, 2500ms), partial(body, 6s)}, 2, {1, 0}, true},
        {"hedging off", true, std::nullopt, {partial(body, 250ms), partial(body)}, 1, {0, 0}, false},
        {"not urgent", false, 150ms, {partial(body, 250ms), partial(body)}, 1, {0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultStub stub;
        stub.script("/obj", c.answers);
        HTTPRangeFetcher fetcher(stub.url("/obj"), std::nullopt, nullptr);
        EXPECT_EQ(fetcher.hedgeAfter(), 150ms);
        fetcher.setHedgeAfter(c.hedgeAfter);

        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(toString(fetcher.fetch(middle, c.urgent, {})), body);
        auto took = std::chrono::steady_clock::now() - began;

        EXPECT_EQ(stub.requests().size(), c.requests);
        EXPECT_EQ(fetcher.hedgeCounts(), c.counts);
        auto timing = fetcher.takeTiming(middle);
        ASSERT_TRUE(timing);
        EXPECT_EQ(timing->hedged, c.hedged);
        EXPECT_FALSE(fetcher.takeTiming(middle));  // one timing per fetch, hedged or not
        if (c.counts.won == 1) {
            // The hedge went out after 1 s and its answer did not wait for the
            // first request's 4 s.
            EXPECT_GE(took, 1s);
            EXPECT_LT(took, 4s);
            EXPECT_EQ(headerValue(stub.requests()[1].headers, "Range"), "bytes=100-199");
        }
    }
}

TEST(HTTPRangeFetcher, ProgressSeesOnlyTheFirstBytesOfTheAnswerThatIsReturned) {
    // A megabyte in four pieces, far enough apart that the fetch sees them come.
    const std::size_t size = 4 * HTTPRangeFetcher::progressStep;
    const std::string large = FaultStub::pattern(size + 10);
    const ByteRange range{10, 10 + size};
    auto inPieces = [&](int status, std::string body, std::size_t piece = HTTPRangeFetcher::progressStep,
                        std::chrono::milliseconds apart = 100ms) {
        return Answer{.status = status, .body = std::move(body), .pieceSize = piece, .delayBetweenPieces = apart};
    };
    struct Case {
        const char* name;
        bool urgent;
        std::vector<Answer> answers;  // to the first link, to the renewed one
        bool answered;
        bool waited = false;  // for a read on this thread: polled for
    };
    const std::vector<Case> cases{
        {"one answer", false, {inPieces(206, large.substr(10, size))}, true},
        {"hedged", true, {inPieces(206, large.substr(10, size))}, true},
        // A waited fetch polls for small steps: a line that keeps up, and
        // one whose pieces come further apart than the poll window.
        {"waited, a fast line", true, {inPieces(206, large.substr(10, size), 16 << 10, 0ms)}, true, true},
        {"waited, small pieces apart", true, {inPieces(206, large.substr(10, size), 16 << 10, 2ms)}, true, true},
        {"waited, after a refusal",
         true,
         {Answer{.status = 403, .body = std::string(size, 'x')}, inPieces(206, large.substr(10, size), 16 << 10, 1ms)},
         true,
         true},
        {"after a refusal",
         false,
         {Answer{.status = 403, .body = std::string(size, 'x')}, inPieces(206, large.substr(10, size))},
         true},
        {"the whole object", false, {inPieces(200, large)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultStub stub;
        stub.script("/old", c.answers.front());
        stub.script("/new", c.answers.back());
        HTTPRangeFetcher fetcher(std::nullopt, nullptr, [&](bool renew, std::stop_token) {
            return std::optional(stub.url(renew ? "/new" : "/old"));
        });
        fetcher.setHedgeAfter(5s);
        std::vector<std::string> told;
        auto progress = [&](ByteView received) { told.push_back(toString(received)); };
        auto fetch = [&] {
            return c.waited ? fetcher.fetchWaited(range, {}, progress) : fetcher.fetch(range, c.urgent, {}, progress);
        };
        if (c.answered) {
            EXPECT_EQ(toString(fetch()), large.substr(10, size));
            ASSERT_FALSE(told.empty());
            for (std::size_t i = 0; i < told.size(); ++i) {
                EXPECT_EQ(told[i], large.substr(10, told[i].size())) << i;
                if (i > 0) {
                    EXPECT_GT(told[i].size(), told[i - 1].size());
                }
            }
        } else {
            EXPECT_THROW(fetch(), FetchError);
            EXPECT_TRUE(told.empty());
        }
    }
}

TEST(HTTPRangeFetcher, TimingsAreTakenNewestFirstAndOnlyTheLatest64Kept) {
    FaultStub stub;
    // The second fetch is hedged after 1 ms, which tells its timing apart.
    stub.script("/obj", {partial("a"), partial("b", 50ms), partial("c")});
    HTTPRangeFetcher fetcher(stub.url("/obj"), std::nullopt, nullptr);
    fetcher.setHedgeAfter(1ms);
    fetcher.fetch(ByteRange{0, 1}, false, {});
    fetcher.fetch(ByteRange{0, 1}, true, {});
    EXPECT_EQ(fetcher.takeTiming(ByteRange{0, 1})->hedged, true);
    EXPECT_EQ(fetcher.takeTiming(ByteRange{0, 1})->hedged, false);
    EXPECT_FALSE(fetcher.takeTiming(ByteRange{0, 1}));

    fetcher.fetch(ByteRange{0, 1}, {});
    for (int i = 0; i < 64; ++i) fetcher.fetch(ByteRange{1, 2}, {});
    EXPECT_FALSE(fetcher.takeTiming(ByteRange{0, 1}));
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(fetcher.takeTiming(ByteRange{1, 2})) << i;
    EXPECT_FALSE(fetcher.takeTiming(ByteRange{1, 2}));
}

TEST(HTTPRangeFetcher, CancellingEndsTheFetchAndWarmsUpOneConnectionAtATime) {
    FaultStub stub;
    stub.script("/obj", partial(object.substr(100, 100), 5s));
    // The warm-up's own request for the link carries no stop token; hold it
    // until the test has cancelled more fetches.
    std::mutex mutex;
    std::condition_variable changed;
    int warmUps = 0;
    bool release = false;
    HTTPRangeFetcher fetcher(std::nullopt, nullptr, [&](bool, std::stop_token stop) {
        if (!stop.stop_possible()) {
            std::unique_lock guard(mutex);
            ++warmUps;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
        }
        return std::optional(stub.url("/obj"));
    });

    std::stop_source scrub;
    std::thread reader([&] { EXPECT_THROW(fetcher.fetch(middle, false, scrub.get_token()), CancellationError); });
    ASSERT_TRUE(eventually([&] { return stub.requests().size() == 1; }));
    scrub.request_stop();
    reader.join();
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return warmUps == 1; }));
    }
    // Scrubbing on: every further fetch is cancelled at once.
    for (int i = 0; i < 5; ++i) EXPECT_THROW(fetcher.fetch(middle, scrub.get_token()), CancellationError);
    std::this_thread::sleep_for(50ms);  // room for a wrongly started second warm-up to show
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(warmUps, 1);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(eventually([&] { return countRange(stub, "bytes=0-0") == 1; }));
    EXPECT_TRUE(fetcher.takeTiming(middle));  // the cancelled request was timed
}

TEST(HTTPRangeFetcher, WarmUpWithoutAPoolSendsOneOneByteRequest) {
    FaultStub stub;
    stub.script("/obj", partial("x"));
    HTTPRangeFetcher fetcher(stub.url("/obj"), std::nullopt, nullptr);
    fetcher.warmUp();
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(headerValue(stub.requests()[0].headers, "Range"), "bytes=0-0");

    // A failed fetch that was not cancelled warms nothing up.
    stub.script("/obj", Answer{.status = 500});
    EXPECT_THROW(fetcher.fetch(middle, {}), FetchError);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST(HTTPRangeFetcher, WithAPoolRequestsAreCountedAndProbesFollowTheLink) {
    FaultStub stub;
    stub.script("/obj", partial("x"));
    HTTPSession session;
    auto clock = std::make_shared<TestClock>();
    auto pool = ConnectionPool::make(session, {}, clock, nullptr, [] { return std::optional<std::string>(); });
    HTTPRangeFetcher fetcher(stub.url("/obj"), session, pool);
    EXPECT_EQ(fetcher.pool(), pool);

    // warmUp goes through the pool, which has no link yet.
    fetcher.warmUp();
    pool->waitForWarming();
    EXPECT_TRUE(stub.requests().empty());

    EXPECT_EQ(toString(fetcher.fetch(ByteRange{0, 1}, {})), "x");
    pool->waitForWarming();
    // The demand request found no idle connection, so the pool warmed up
    // connections to the link it was shown (3 or 4, depending on whether the
    // demand request had ended when the pass counted).
    auto model = pool->snapshot();
    EXPECT_EQ(model.busy, 0);
    EXPECT_GE(pool->probesSent(), 3);
    // Every probe and the demand request left a connection, less one when a
    // probe's fresh connection arrived while the demand one was still counted
    // idle (the model then drops the oldest idle).
    EXPECT_GE(model.idle(), pool->probesSent());
    EXPECT_LE(model.idle(), pool->probesSent() + 1);
    EXPECT_EQ(stub.requests().size(), static_cast<std::size_t>(pool->probesSent()) + 1);
    for (const auto& request : stub.requests()) EXPECT_EQ(request.path, "/obj");

    // A transport failure is not kept.
    stub.script("/obj", Answer{.status = 206, .body = "x", .contentLength = 2});
    EXPECT_THROW(fetcher.fetch(ByteRange{0, 1}, {}), HTTPError);
    pool->waitForWarming();
    EXPECT_EQ(pool->snapshot().busy, 0);
}

TEST(HTTPRangeFetcher, OnlyWholeAnswersArePacedOnTheSharedLine) {
    FaultStub stub;
    stub.script("/obj", {Answer{.status = 500}, partial("x")});
    HTTPRangeFetcher fetcher(stub.url("/obj"), std::nullopt, nullptr);
    auto& line = LineLimit::shared();
    // Fast enough that nobody waits, but every booking shows.
    line.setRate({});
    line.pace(0, ContinuousClock::now());  // nothing booked from earlier tests
    line.setRate([] { return std::optional(1e9); });
    EXPECT_THROW(fetcher.fetch(ByteRange{0, 1}, {}), FetchError);
    EXPECT_FALSE(line.bookedUntil());
    fetcher.fetch(ByteRange{0, 1}, {});
    EXPECT_TRUE(line.bookedUntil());
    line.setRate({});
}

}  // namespace
}  // namespace tarnu
