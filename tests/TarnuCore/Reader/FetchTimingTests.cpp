/*
 * Checks how FetchTiming turns clock instants or engine metrics into phase durations, and how
 * summary prints them as one line. Missing phases must stay unset rather than become zero, since
 * summary leaves unset items out. MetricsCollector is checked last, before and after it has been
 * given metrics.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Reader/FetchTiming.h"

namespace tarnu {
namespace {

FetchTiming timing(double sign) {
    FetchTiming t;
    t.signMs = sign;
    return t;
}

TEST(FetchTiming, SummaryLines) {
    struct Case {
        const char* name;
        FetchTiming timing;
        std::string expected;
    };
    FetchTiming reused = timing(0.4);
    reused.ttfbMs = 38.5;
    reused.transferMs = 12.49;
    reused.reused = true;
    reused.proto = "h2";
    reused.ipFamily = "v4";

    FetchTiming fresh = timing(2);
    fresh.queueMs = 1.0;
    // A zero that was measured is still printed, as dns=0; an unset phase is not.
    fresh.dnsMs = 0;
    fresh.tcpMs = 20.5;
    fresh.tlsMs = 31.2;
    fresh.reused = false;
    FetchTiming freshReused = fresh;
    freshReused.reused = true;

    FetchTiming shortQueue = timing(1.5);
    shortQueue.queueMs = 0.7;
    FetchTiming hedged = timing(0);
    hedged.hedged = true;
    hedged.ttfbMs = 151;

    // Values are rounded to whole milliseconds: 38.5 gives 39 and 12.49 gives 12. The queue is
    // compared before rounding, so 0.7 is left out instead of showing as 1.
    for (const auto& c : std::vector<Case>{
             {"reused", reused, "sign=0 conn=reused ttfb=39 xfer=12 proto=h2 ip=v4"},
             {"new connection", fresh, "sign=2 queue=1 conn=new dns=0 tcp=21 tls=31"},
             {"reused hides connect phases", freshReused, "sign=2 queue=1 conn=reused"},
             {"queue below 1 ms", shortQueue, "sign=2 conn=?"},
             {"hedged", hedged, "sign=0 conn=? ttfb=151 hedged"},
         }) {
        EXPECT_EQ(c.timing.summary(), c.expected) << c.name;
    }
}

TEST(FetchTiming, DurationsFromInstants) {
    // Instants are in seconds and durations in milliseconds: 1.002 - 1.0 gives a queue of 2.
    FetchTiming::Instants i;
    i.fetchStart = 1.0;
    i.connectStart = 1.002;  // no name lookup: the queue ends at the connect
    i.connectEnd = 1.010;
    i.requestStart = 1.010;
    i.responseStart = 1.005;  // skewed before the request
    i.responseEnd = 1.020;
    auto t = FetchTiming::fromInstants(3, i, false, "http/1.1", "::ffff:10.0.0.1");
    EXPECT_NEAR(*t.queueMs, 2, 1e-6);
    EXPECT_FALSE(t.dnsMs);
    EXPECT_NEAR(*t.tcpMs, 8, 1e-6);
    EXPECT_FALSE(t.tlsMs);
    // The response starts 5 ms before the request, so the difference is clamped to exactly 0.
    // Transfer still counts from the response start: 1.020 - 1.005 gives 15.
    EXPECT_EQ(t.ttfbMs, 0.0);
    EXPECT_NEAR(*t.transferMs, 15, 1e-6);
    // An IPv4-mapped address in IPv6 notation counts as v6.
    EXPECT_EQ(t.ipFamily, "v6");
    EXPECT_FALSE(FetchTiming::fromInstants(0, {}, std::nullopt, std::nullopt, std::nullopt).ipFamily);
    EXPECT_EQ(FetchTiming::fromInstants(0, {}, std::nullopt, std::nullopt, "192.0.2.1").ipFamily, "v4");
}

TEST(FetchTiming, FromEngineMetrics) {
    using us = std::chrono::microseconds;
    // Engine times all count from the start of the transfer, so each phase is a difference: tcp 24
    // - 4 = 20, tls 55 - 24 = 31, ttfb 95 - 55 = 40.
    TransferMetrics tls;
    tls.nameLookup = us(4000);
    tls.connect = us(24000);
    tls.tlsHandshake = us(55000);
    tls.startTransfer = us(95000);
    tls.total = us(107000);
    EXPECT_EQ(FetchTiming::fromMetrics(tls, 1.2).summary(), "sign=1 conn=new dns=4 tcp=20 tls=31 ttfb=40 xfer=12");

    TransferMetrics reused;
    reused.startTransfer = us(20000);
    reused.total = us(30000);
    reused.reusedConnection = true;
    EXPECT_EQ(FetchTiming::fromMetrics(reused, 0).summary(), "sign=0 conn=reused ttfb=20 xfer=10");

    // No first byte: no ttfb or transfer item.
    TransferMetrics refused;
    refused.nameLookup = us(2000);
    refused.connect = us(3000);
    EXPECT_EQ(FetchTiming::fromMetrics(refused, 0).summary(), "sign=0 conn=new dns=2 tcp=1");
}

TEST(MetricsCollector, WithoutMetricsGivesTheSignTimeAlone) {
    MetricsCollector collector;
    auto t = collector.timing(5.4);
    EXPECT_EQ(t.summary(), "sign=5 conn=?");
    // The whole value must match, so no field besides the sign time may be set.
    EXPECT_EQ(t, timing(5.4));
    TransferMetrics m;
    m.reusedConnection = true;
    collector.collect(m);
    EXPECT_EQ(collector.timing(0).reused, true);
}

}  // namespace
}  // namespace tarnu
