/*
 * Turns points in time into durations in milliseconds and prints them as one log line. fromMetrics
 * lays the engine's phase times out as instants and passes them to fromInstants, which does the
 * subtracting, so both follow the same rules for missing values. An item without both its instants
 * stays empty, and the summary leaves it out.
 */
#include "TarnuCore/Reader/FetchTiming.h"

#include <fmt/format.h>

#include <cmath>

namespace tarnu {

namespace {

std::optional<double> millis(std::optional<double> earlier, std::optional<double> later) {
    if (!earlier || !later) return std::nullopt;
    double ms = (*later - *earlier) * 1000.0;
    // Negated on purpose: NaN fails every comparison, so `ms <= 0` would let it through.
    if (!(ms > 0)) return 0.0;  // negative or NaN
    return ms;
}

long long rounded(double ms) { return std::llround(ms); }

double seconds(std::chrono::microseconds time) { return std::chrono::duration<double>(time).count(); }

}  // namespace

FetchTiming FetchTiming::fromInstants(double signMs, const Instants& i, std::optional<bool> reused,
                                      std::optional<std::string> proto, std::optional<std::string> remoteAddress) {
    FetchTiming t;
    t.signMs = signMs;
    auto firstStep = i.dnsStart ? i.dnsStart : i.connectStart ? i.connectStart : i.requestStart;
    t.queueMs = millis(i.fetchStart, firstStep);
    t.dnsMs = millis(i.dnsStart, i.dnsEnd);
    // With TLS, connectEnd lies after the handshake, so TCP has to end where TLS starts or the
    // handshake would count twice.
    t.tcpMs = millis(i.connectStart, i.tlsStart ? i.tlsStart : i.connectEnd);
    t.tlsMs = millis(i.tlsStart, i.tlsEnd);
    t.ttfbMs = millis(i.requestStart, i.responseStart);
    t.transferMs = millis(i.responseStart, i.responseEnd);
    t.reused = reused;
    t.proto = std::move(proto);
    if (remoteAddress) t.ipFamily = remoteAddress->find(':') != std::string::npos ? "v6" : "v4";
    return t;
}

// fetchStart stays unset, which keeps queueMs empty. A lookup of 0.010, connect of 0.030 and TLS
// of 0.070 seconds give dns 10, tcp 20 and tls 40 ms.
FetchTiming FetchTiming::fromMetrics(const TransferMetrics& m, double signMs) {
    double lookup = seconds(m.nameLookup), connect = seconds(m.connect), tls = seconds(m.tlsHandshake);
    double firstByte = seconds(m.startTransfer), total = seconds(m.total);
    Instants i;
    i.dnsStart = 0.0;
    i.dnsEnd = lookup;
    i.connectStart = lookup;
    i.connectEnd = tls > 0 ? tls : connect;
    if (tls > 0) {
        i.tlsStart = connect;
        i.tlsEnd = tls;
    }
    i.requestStart = i.connectEnd;
    // Without a first byte, both response instants stay missing, so ttfb and transfer are absent
    // instead of a misleading 0.
    if (firstByte > 0) {
        i.responseStart = firstByte;
        i.responseEnd = total;
    }
    return fromInstants(signMs, i, m.reusedConnection, m.protocol, m.peerAddress);
}

std::string FetchTiming::summary() const {
    std::string out = fmt::format("sign={}", rounded(signMs));
    if (queueMs && *queueMs >= 1) out += fmt::format(" queue={}", rounded(*queueMs));
    out += !reused ? " conn=?" : *reused ? " conn=reused" : " conn=new";
    // Also true while `reused` is unknown; the phases are dropped just for a connection known to
    // be reused.
    if (reused != true) {
        if (dnsMs) out += fmt::format(" dns={}", rounded(*dnsMs));
        if (tcpMs) out += fmt::format(" tcp={}", rounded(*tcpMs));
        if (tlsMs) out += fmt::format(" tls={}", rounded(*tlsMs));
    }
    if (ttfbMs) out += fmt::format(" ttfb={}", rounded(*ttfbMs));
    if (transferMs) out += fmt::format(" xfer={}", rounded(*transferMs));
    if (proto) out += " proto=" + *proto;
    if (ipFamily) out += " ip=" + *ipFamily;
    if (hedged) out += " hedged";
    return out;
}

void MetricsCollector::collect(const TransferMetrics& metrics) {
    std::lock_guard guard(lock_);
    collected_ = metrics;
}

std::optional<TransferMetrics> MetricsCollector::collected() const {
    std::lock_guard guard(lock_);
    return collected_;
}

FetchTiming MetricsCollector::timing(double signMs) const {
    // collected() locks and returns a copy. Holding lock_ here as well would deadlock, as the
    // mutex is not recursive.
    auto metrics = collected();
    if (!metrics) {
        FetchTiming signOnly;
        signOnly.signMs = signMs;
        return signOnly;
    }
    return FetchTiming::fromMetrics(*metrics, signMs);
}

}  // namespace tarnu
