/*
 * Follows the protocol and peer address of one finished loopback transfer from the metrics
 * callback into the FetchTiming built from them, up to its printed summary.
 */
#include <gtest/gtest.h>

#include <future>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Reader/FetchTiming.h"
#include "support/FaultStub.h"

namespace tarnu {
namespace {

// What libcurl knows of a transfer's protocol and peer reaches the timing.
TEST(TransferMetrics, CarryTheProtocolAndThePeerAddress) {
    test::FaultStub stub;
    stub.script("/chunk", test::FaultStub::Answer{.body = "bytes"});
    HTTPRequest request;
    request.url = stub.url("/chunk");
    std::promise<TransferMetrics> measured;
    std::promise<void> done;
    TransferCallbacks callbacks;
    // Copies the metrics into the promise, so they can be read on the test's thread after the
    // transfer has ended.
    callbacks.onMetrics = [&](const TransferMetrics& metrics) { measured.set_value(metrics); };
    callbacks.onComplete = [&](std::exception_ptr) { done.set_value(); };
    HTTPSession session;
    auto transfer = session.start(request, callbacks);
    // Waits for the end of the transfer whatever its outcome; the error is not looked at, as only
    // the metrics matter here.
    done.get_future().get();
    auto metrics = measured.get_future().get();
    EXPECT_EQ(metrics.protocol, "http/1.1");
    EXPECT_EQ(metrics.peerAddress, "127.0.0.1");

    auto timing = FetchTiming::fromMetrics(metrics, 0);
    EXPECT_EQ(timing.proto, "http/1.1");
    EXPECT_EQ(timing.ipFamily, "v4");
    EXPECT_NE(timing.summary().find("proto=http/1.1"), std::string::npos) << timing.summary();
}

}  // namespace
}  // namespace tarnu
