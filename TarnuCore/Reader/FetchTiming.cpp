#include "TarnuCore/Reader/FetchTiming.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cmath>

namespace tarnu {

namespace {

std::optional<double> millis(std::optional<double> earlier, std::optional<double> later) {
    if (!earlier || !later) return std::nullopt;
    double ms = (*later - *earlier) * 1000.0;
    if (!(ms > 0)) return 0.0;  // negative or NaN
    return ms;
}

long long rounded(double ms) { return std::llround(ms); }

double seconds(CURL* easy, CURLINFO info) {
    curl_off_t micros = 0;
    if (curl_easy_getinfo(easy, info, &micros) != CURLE_OK) return 0;
    return static_cast<double>(micros) / 1e6;
}

std::optional<std::string> protocolName(long httpVersion) {
    switch (httpVersion) {
        case CURL_HTTP_VERSION_1_0:
            return "http/1.0";
        case CURL_HTTP_VERSION_1_1:
            return "http/1.1";
        case CURL_HTTP_VERSION_2_0:
            return "h2";
        case CURL_HTTP_VERSION_3:
            return "h3";
        default:
            return std::nullopt;
    }
}

}  // namespace

TransferMetrics readTransferMetrics(CURL* easy) {
    TransferMetrics m;
    m.nameLookup = seconds(easy, CURLINFO_NAMELOOKUP_TIME_T);
    m.connect = seconds(easy, CURLINFO_CONNECT_TIME_T);
    m.appConnect = seconds(easy, CURLINFO_APPCONNECT_TIME_T);
    m.preTransfer = seconds(easy, CURLINFO_PRETRANSFER_TIME_T);
    m.startTransfer = seconds(easy, CURLINFO_STARTTRANSFER_TIME_T);
    m.total = seconds(easy, CURLINFO_TOTAL_TIME_T);
    long value = 0;
    if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &value) == CURLE_OK) m.connectsOpened = value;
    value = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &value) == CURLE_OK) m.httpVersion = value;
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) m.primaryIP = ip;
    return m;
}

FetchTiming FetchTiming::fromInstants(double signMs, const Instants& i, std::optional<bool> reused,
                                      std::optional<std::string> proto, std::optional<std::string> remoteAddress) {
    FetchTiming t;
    t.signMs = signMs;
    auto firstStep = i.dnsStart ? i.dnsStart : i.connectStart ? i.connectStart : i.requestStart;
    t.queueMs = millis(i.fetchStart, firstStep);
    t.dnsMs = millis(i.dnsStart, i.dnsEnd);
    t.tcpMs = millis(i.connectStart, i.tlsStart ? i.tlsStart : i.connectEnd);
    t.tlsMs = millis(i.tlsStart, i.tlsEnd);
    t.ttfbMs = millis(i.requestStart, i.responseStart);
    t.transferMs = millis(i.responseStart, i.responseEnd);
    t.reused = reused;
    t.proto = std::move(proto);
    if (remoteAddress) t.ipFamily = remoteAddress->find(':') != std::string::npos ? "v6" : "v4";
    return t;
}

FetchTiming FetchTiming::fromMetrics(const TransferMetrics& m, double signMs) {
    // libcurl's times all count from the start of the transfer; the name
    // lookup is its first network step, so our own queue time (when measured)
    // ends there.
    Instants i;
    if (m.queueMs) i.fetchStart = -*m.queueMs / 1000.0;
    i.dnsStart = 0.0;
    i.dnsEnd = m.nameLookup;
    i.connectStart = m.nameLookup;
    i.connectEnd = m.appConnect > 0 ? m.appConnect : m.connect;
    if (m.appConnect > 0) {
        i.tlsStart = m.connect;
        i.tlsEnd = m.appConnect;
    }
    if (m.preTransfer > 0) i.requestStart = m.preTransfer;
    if (m.startTransfer > 0) i.responseStart = m.startTransfer;
    if (m.startTransfer > 0 && m.total > 0) i.responseEnd = m.total;
    // Whether a connection was opened is known only once a request went out.
    std::optional<bool> reused;
    if (m.preTransfer > 0) reused = m.connectsOpened == 0;
    std::optional<std::string> address;
    if (!m.primaryIP.empty()) address = m.primaryIP;
    return fromInstants(signMs, i, reused, protocolName(m.httpVersion), address);
}

std::string FetchTiming::summary() const {
    std::string out = fmt::format("sign={}", rounded(signMs));
    if (queueMs && *queueMs >= 1) out += fmt::format(" queue={}", rounded(*queueMs));
    out += !reused ? " conn=?" : *reused ? " conn=reused" : " conn=new";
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
    auto metrics = collected();
    if (!metrics) {
        FetchTiming signOnly;
        signOnly.signMs = signMs;
        return signOnly;
    }
    return FetchTiming::fromMetrics(*metrics, signMs);
}

}  // namespace tarnu
