#pragma once

// Where the time of one HTTP request went, and its one-line summary for the
// diagnostic logs. The HTTP engine reports what libcurl measured for a
// transfer (TransferMetrics, from curl_easy_getinfo); a MetricsCollector hands
// that over from the engine's thread to the thread waiting for the answer.
// libcurl here does not report the time a transfer waits in its own queue, so
// the queue item is left out.

#include <mutex>
#include <optional>
#include <string>

#include "TarnuCore/Net/HTTPClient.h"

namespace tarnu {

struct FetchTiming {
    double signMs = 0;
    std::optional<double> queueMs;
    std::optional<double> dnsMs;
    std::optional<double> tcpMs;
    std::optional<double> tlsMs;
    std::optional<double> ttfbMs;
    std::optional<double> transferMs;
    std::optional<bool> reused;
    std::optional<std::string> proto;
    std::optional<std::string> ipFamily;
    bool hedged = false;

    // Instants in seconds on one timeline; any may be missing.
    struct Instants {
        std::optional<double> fetchStart;
        std::optional<double> dnsStart;
        std::optional<double> dnsEnd;
        std::optional<double> connectStart;
        std::optional<double> tlsStart;
        std::optional<double> tlsEnd;
        std::optional<double> connectEnd;
        std::optional<double> requestStart;
        std::optional<double> responseStart;
        std::optional<double> responseEnd;
    };

    // Durations between instants, negative ones read as 0; the IP family from
    // the address ("v6" when it holds a colon).
    static FetchTiming fromInstants(double signMs, const Instants& instants, std::optional<bool> reused,
                                    std::optional<std::string> proto, std::optional<std::string> remoteAddress);
    // From the engine's metrics, whose phase times all count from the start
    // of the transfer; the request is taken to go out once the connection
    // (and its TLS) is ready.
    static FetchTiming fromMetrics(const TransferMetrics& metrics, double signMs);

    std::string summary() const;

    bool operator==(const FetchTiming&) const = default;
};

// Serves one request: the engine stores the transfer's metrics, the waiting
// thread takes the timing. Safe across threads.
class MetricsCollector {
  public:
    void collect(const TransferMetrics& metrics);
    std::optional<TransferMetrics> collected() const;
    // The timing of the collected metrics, or one with the sign time alone.
    FetchTiming timing(double signMs) const;

  private:
    mutable std::mutex lock_;
    std::optional<TransferMetrics> collected_;  // guarded by lock_
};

}  // namespace tarnu
