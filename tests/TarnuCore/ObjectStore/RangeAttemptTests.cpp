#include <gtest/gtest.h>

#include <thread>

#include "TarnuCore/ObjectStore/RangeAttempt.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "support/FaultStub.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::FaultStub;

HTTPRequest rangeRequest(const FaultStub& stub, const std::string& path) {
    HTTPRequest request;
    request.url = stub.url(path);
    request.headers = {{"Range", "bytes=0-9"}};
    request.timeout = 10s;
    return request;
}

std::shared_ptr<RangeAttempt> started(const FaultStub& stub, const std::string& path, const HTTPSession& session) {
    auto attempt = RangeAttempt::make();
    attempt->start(rangeRequest(stub, path), session);
    return attempt;
}

TEST(RangeAttempt, RecordsHeadBodyPiecesInOrderAndMetrics) {
    FaultStub stub;
    std::string body = FaultStub::pattern(1000);
    stub.script("/obj", FaultStub::Answer{.status = 206,
                                          .headers = {{"Content-Range", "bytes 0-999/5000"}},
                                          .body = body,
                                          .pieceSize = 100,
                                          .delayBetweenPieces = 2ms});
    HTTPSession session;
    auto attempt = started(stub, "/obj", session);
    attempt->waitDone();
    attempt->waitDone();  // at once when already done
    ASSERT_TRUE(attempt->response());
    EXPECT_EQ(attempt->response()->status, 206);
    EXPECT_EQ(attempt->response()->header("content-range"), "bytes 0-999/5000");
    EXPECT_EQ(toString(attempt->body()), body);
    EXPECT_FALSE(attempt->failure());
    ASSERT_TRUE(attempt->metrics());
    EXPECT_EQ(attempt->metrics()->bytesReceived, 1000u);
    EXPECT_EQ(stub.requests().at(0).method, "GET");
    EXPECT_EQ(headerValue(stub.requests().at(0).headers, "Range"), "bytes=0-9");
}

// A store that ignores the range sends the whole object: only its length
// is kept, so the owner can report it without holding the body.
TEST(RangeAttempt, ABodyBeyondWhatIsKeptIsCountedAndDropped) {
    FaultStub stub;
    std::string body = FaultStub::pattern(1000);
    stub.script("/obj", FaultStub::Answer{.status = 200, .body = body, .pieceSize = 100});
    HTTPSession session;
    for (auto [keep, kept] : std::vector<std::pair<std::uint64_t, std::string>>{{1000, body}, {999, ""}, {10, ""}}) {
        auto attempt = RangeAttempt::make();
        attempt->start(rangeRequest(stub, "/obj"), session, keep);
        attempt->waitDone();
        EXPECT_EQ(attempt->received(), 1000u) << keep;
        EXPECT_EQ(toString(attempt->body()), kept) << keep;
    }
}

// The owner follows the body while it arrives, as a fetch does that works on
// it as it comes: whatever count of bytes it sees, those bytes are kept and
// readable at once, and every view it was given stays right to the end.
TEST(RangeAttempt, AFollowerSeesEveryByteItIsToldOf) {
    FaultStub stub;
    const std::string body = FaultStub::pattern(64 << 10);
    stub.script("/obj", FaultStub::Answer{.status = 206, .body = body, .pieceSize = 1000});
    HTTPSession session;
    auto attempt = RangeAttempt::make();
    attempt->start(rangeRequest(stub, "/obj"), session, body.size());
    std::vector<ByteView> views;
    while (!attempt->done()) {
        const std::uint64_t told = attempt->received();
        ByteView kept = attempt->waitForBody(told);
        ASSERT_GE(kept.size(), told);
        ASSERT_EQ(toString(kept), body.substr(0, kept.size()));
        views.push_back(kept);
    }
    EXPECT_EQ(attempt->received(), body.size());
    for (ByteView view : views) EXPECT_EQ(toString(view), body.substr(0, view.size()));
    EXPECT_EQ(toString(attempt->takeBody()), body);
}

TEST(RangeAttempt, FirstHeadersPicksTheAttemptThatAnswersAndHonoursTheTimeLimit) {
    FaultStub stub;
    stub.script("/slow", FaultStub::Answer{.status = 206, .body = "0123456789", .delayBeforeHeaders = 5s});
    stub.script("/fast", FaultStub::Answer{.status = 206, .body = "0123456789", .delayBeforeHeaders = 500ms});
    HTTPSession session;
    auto slow = started(stub, "/slow", session);
    auto fast = started(stub, "/fast", session);

    // Neither answers within 10 ms.
    EXPECT_EQ(RangeAttempt::firstHeaders({slow, fast}, 10ms), nullptr);
    // Only the second answers: it wins, well before the slow one would.
    EXPECT_EQ(RangeAttempt::firstHeaders({slow, fast}, std::nullopt), fast);
    // One that already has its head wins at once, whatever the order.
    EXPECT_EQ(RangeAttempt::firstHeaders({slow, fast}, 1h), fast);

    // Cancelling releases waiters with the cancellation in `failure`.
    std::thread canceller([&] { slow->task()->cancel(); });
    slow->waitDone();
    canceller.join();
    EXPECT_TRUE(slow->done());
    EXPECT_FALSE(slow->response());
    EXPECT_THROW(std::rethrow_exception(slow->failure()), CancellationError);
    EXPECT_EQ(RangeAttempt::firstHeaders({slow}, std::nullopt), slow);
}

TEST(RangeAttempt, ATransferFailingBeforeHeadersCountsAsAnswering) {
    FaultStub stub;
    int closedPort;
    {
        FaultStub gone;
        closedPort = gone.port();
    }
    HTTPSession session;
    auto waiting = RangeAttempt::make();
    auto failing = RangeAttempt::make();
    std::thread starter([&] {
        HTTPRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
        failing->start(request, session);
    });
    stub.script("/never", FaultStub::Answer{.delayBeforeHeaders = 10s});
    waiting->start(rangeRequest(stub, "/never"), session);
    auto winner = RangeAttempt::firstHeaders({waiting, failing}, std::nullopt);
    starter.join();
    EXPECT_EQ(winner, failing);
    EXPECT_FALSE(failing->response());
    EXPECT_THROW(std::rethrow_exception(failing->failure()), HTTPError);
    waiting->task()->cancel();
    waiting->waitDone();
}

TEST(RangeAttempt, SeveralWaitersAreAllReleased) {
    FaultStub stub;
    stub.script("/obj", FaultStub::Answer{.status = 200, .body = "whole object", .delayBeforeHeaders = 30ms});
    HTTPSession session;
    auto attempt = started(stub, "/obj", session);
    std::vector<std::jthread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            attempt->waitDone();
            ++released;
        });
    waiters.clear();
    EXPECT_EQ(released, 4);
    // Status is recorded, never judged: a 200 to a range request is the owner's problem.
    EXPECT_EQ(attempt->response()->status, 200);
}

TEST(HTTPSession, ShortBodyIsATransportFailureAndPerHostLimitQueues) {
    FaultStub stub;
    stub.script("/short", FaultStub::Answer{.status = 206, .body = "01234", .contentLength = 10});
    HTTPSession session(HTTPSessionConfiguration{.maxConnectionsPerHost = 1});
    HTTPRequest request;
    request.url = stub.url("/short");
    try {
        session.send(request);
        ADD_FAILURE() << "a short body was accepted";
    } catch (const HTTPError& error) {
        EXPECT_EQ(error.code(), HTTPError::Code::connectionLost);
    }

    // With one connection per host, the second request waits for the first.
    stub.script("/held", FaultStub::Answer{.status = 200, .body = "x", .delayBeforeHeaders = 10s});
    stub.script("/next", FaultStub::Answer{.status = 200, .body = "y"});
    auto held = RangeAttempt::make();
    held->start(rangeRequest(stub, "/held"), session);
    auto next = RangeAttempt::make();
    next->start(rangeRequest(stub, "/next"), session);
    EXPECT_EQ(RangeAttempt::firstHeaders({next}, 200ms), nullptr);
    held->task()->cancel();
    next->waitDone();
    EXPECT_EQ(toString(next->body()), "y");

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(session.send(request, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace tarnu
