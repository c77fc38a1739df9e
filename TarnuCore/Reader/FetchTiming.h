#pragma once

// Where the time of one HTTP request went, and its one-line summary for the
// diagnostic logs. The HTTP engine reports what libcurl measured for a
// transfer (TransferMetrics); a MetricsCollector hands that over from the
// engine's thread to the thread waiting for the answer.

#include <mutex>
#include <optional>
#include <string>

typedef void CURL;

namespace tarnu {

// What libcurl reports for one finished transfer (curl_easy_getinfo). Phase
// times are seconds from the start of the transfer, each cumulative as libcurl
// gives them; 0 means the phase was not reached (or took no time on a reused
// connection). libcurl here does not report time spent waiting in its own
// queue, so queueMs is present only when the engine measured it itself.
struct TransferMetrics {
    std::optional<double> queueMs;
    double nameLookup = 0;     // CURLINFO_NAMELOOKUP_TIME_T
    double connect = 0;        // CURLINFO_CONNECT_TIME_T
    double appConnect = 0;     // CURLINFO_APPCONNECT_TIME_T (0 without TLS)
    double preTransfer = 0;    // CURLINFO_PRETRANSFER_TIME_T
    double startTransfer = 0;  // CURLINFO_STARTTRANSFER_TIME_T
    double total = 0;          // CURLINFO_TOTAL_TIME_T
    long connectsOpened = 0;   // CURLINFO_NUM_CONNECTS
    long httpVersion = 0;      // CURLINFO_HTTP_VERSION
    std::string primaryIP;     // CURLINFO_PRIMARY_IP

    bool operator==(const TransferMetrics&) const = default;
};

// Reads the metrics of a finished transfer. Call it on the thread that owns
// the handle, before the handle is reused or cleaned up.
TransferMetrics readTransferMetrics(CURL* easy);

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
