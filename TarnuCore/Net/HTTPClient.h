#pragma once

// The process's HTTP engine. Every request of the system (object store,
// service, range fetches, uploads) goes through an HTTPSession here, and no
// other part of the process spins its own network loop. Control requests
// (catalogues, small objects, the service) share one libcurl multi loop on
// one thread, so their warm connections are reused across clients; bulk
// transfers (`HTTPRequest::bulk`: upload parts, chunk runs) run on a small
// fixed set of transfer loops of their own (three, at most one per core),
// each taking the next bulk transfer when it has the fewest, so that one
// thread's copies do not cap a fast line. Each loop keeps its own idle
// connections. A session's per-host limit counts its transfers on every
// loop at once.
//
// Two ways to use it:
//  - `HTTPSession::send` blocks the calling worker thread until the whole
//    answer is in memory (or throws);
//  - `HTTPSession::start` returns at once with a handle; the callbacks run on
//    the transfer's loop thread as the answer arrives and the handle can
//    cancel it.
//
// Nothing here logs a URL or a header: URLs may carry presigned signatures
// and headers may carry credentials.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared without regard to ASCII case.
std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name);
// Replaces every header of that name (any case) with one new value.
void setHeader(HTTPHeaders& headers, std::string_view name, std::string value);
void removeHeader(HTTPHeaders& headers, std::string_view name);

struct HTTPRequest {
    std::string method = "GET";
    // Sent exactly as given (the path is not normalised: object keys may hold "./").
    std::string url;
    HTTPHeaders headers;
    Bytes body;
    // Sent in place of `body` when it points anywhere: bytes the caller owns
    // and keeps unchanged until the transfer has ended (`HTTPSession::send`
    // returns only then), so that large bodies are not copied.
    ByteView borrowedBody;
    // Longest time without any progress (connecting, or no byte moving in
    // either direction) before the request fails with `HTTPError::timedOut`.
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    // Bulk transfers (upload parts, chunk and read-ahead runs) run on the
    // transfer loops; everything else on the shared control loop.
    bool bulk = false;
};

struct HTTPResponseHead {
    int status = 0;
    HTTPHeaders headers;
    std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
};

struct HTTPResponse {
    int status = 0;
    HTTPHeaders headers;
    Bytes body;
    std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
};

// Timings of one transfer, each measured from the start of the transfer.
struct TransferMetrics {
    std::chrono::microseconds nameLookup{0};
    std::chrono::microseconds connect{0};
    std::chrono::microseconds tlsHandshake{0};   // zero without TLS
    std::chrono::microseconds startTransfer{0};  // first response byte
    std::chrono::microseconds total{0};
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesSent = 0;
    bool reusedConnection = false;
    // The protocol's ALPN token ("http/1.1", "h2", "h3") and the peer's IP
    // address as libcurl reports them; nothing when it reports none.
    std::optional<std::string> protocol;
    std::optional<std::string> peerAddress;
};

// A transport failure: no answer, or an answer cut off. A cancelled transfer
// ends with `CancellationError` instead.
class HTTPError : public std::runtime_error {
  public:
    enum class Code { cannotConnect, timedOut, connectionLost, other };
    HTTPError(Code code, const std::string& detail);
    Code code() const { return code_; }

  private:
    Code code_;
};

// Callbacks of a streaming transfer. They run on the loop thread that
// carries the transfer, one at a time per transfer, and must return quickly:
// never block, never call `HTTPSession::send`. Exceptions they throw are
// swallowed.
struct TransferCallbacks {
    // Once, when the final (non-1xx) response head has arrived.
    std::function<void(const HTTPResponseHead&)> onHeaders;
    // Body bytes in arrival order; the view is valid only during the call.
    std::function<void(ByteView)> onData;
    // Once, just before onComplete, when the transfer got far enough to be timed.
    std::function<void(const TransferMetrics&)> onMetrics;
    // Exactly once: nullptr on success, else the HTTPError or CancellationError.
    std::function<void(std::exception_ptr)> onComplete;
};

// Handle of a started transfer. Thread-safe.
class HTTPTransfer {
  public:
    virtual ~HTTPTransfer() = default;
    // Asks the engine to stop the transfer; it completes with
    // CancellationError unless it has already completed. Safe to call more
    // than once and from a callback.
    virtual void cancel() = 0;
};

struct HTTPSessionConfiguration {
    // Transfers running at once to one scheme+host+port within this session,
    // control and bulk ones together on every loop; more wait in the order
    // they were started. 0 means no limit.
    int maxConnectionsPerHost = 6;
};

// A group of requests with its own connection limit; a cheap handle that may
// be copied and used from any thread.
class HTTPSession {
  public:
    explicit HTTPSession(HTTPSessionConfiguration configuration = {});

    // The process-wide session for occasional requests (conditional reads).
    static HTTPSession shared();

    std::shared_ptr<HTTPTransfer> start(HTTPRequest request, TransferCallbacks callbacks) const;

    // Blocks until the whole answer is in memory. Any HTTP status is an
    // answer; only transport failures throw (HTTPError), and a stop request
    // throws CancellationError.
    HTTPResponse send(HTTPRequest request, std::stop_token stop = {}) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Trusts the certificate authorities of `pemFile` (PEM) for every https
// request of the process started from now on, beside the system's roots
// (a store or test server with a certificate of its own). Peers are still
// verified, name included; nothing here turns verification off. Calls add
// up. Throws std::runtime_error when the file cannot be read and
// std::invalid_argument when it holds no certificate. Thread-safe.
void trustAdditionalCertificates(const std::string& pemFile);

}  // namespace tarnu
