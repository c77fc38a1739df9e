#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCore/Net/HTTPClient.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace tarnu::test {

// A programmable HTTP server on a free loopback port for retry and hedging
// tests: each path answers from a script (one answer per request in order,
// the last one repeating). Unscripted paths answer 404. Every request is
// recorded. Stopping (the destructor) wakes every delayed answer.
class FaultStub {
  public:
    struct Answer {
        int status = 200;
        HTTPHeaders headers;
        std::string body;
        // Before the status line and headers are sent.
        std::chrono::milliseconds delayBeforeHeaders{0};
        // The body goes out in pieces of this many bytes (0: one piece) with
        // this delay before each piece.
        std::size_t pieceSize = 0;
        std::chrono::milliseconds delayBetweenPieces{0};
        // Announced Content-Length when it should differ from the body
        // (larger: the connection closes after the body, a short body).
        std::optional<std::size_t> contentLength;
        // Close the connection after this many body bytes.
        std::optional<std::size_t> dropAfter;
    };

    struct Request {
        std::string method;
        std::string path;
        HTTPHeaders headers;
        std::string body;
    };

    explicit FaultStub(bool keepAlive = false);
    ~FaultStub();
    FaultStub(const FaultStub&) = delete;
    FaultStub& operator=(const FaultStub&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;

    void script(const std::string& path, std::vector<Answer> answers);
    void script(const std::string& path, Answer answer) { script(path, std::vector<Answer>{std::move(answer)}); }
    std::vector<Request> requests() const;
    // The most requests the stub held at once, each from its arrival until
    // its head goes out (a scripted delay before the headers included): a
    // client's next request can only arrive after that, so no limit it
    // keeps is ever counted as broken.
    std::size_t mostAtOnce() const;

    // Unscripted requests whose path starts with `prefix` act on objects kept
    // in memory, like a tiny S3 store: PUT keeps the body and answers a fresh
    // "ETag", GET answers the body with its tag (404 when absent), DELETE
    // removes it (204). With `honourConditions` a PUT carrying
    // "If-None-Match: *" over an existing object or an "If-Match" that is not
    // the current tag answers 412; without it both headers are ignored, as by
    // some S3-compatible servers.
    void serveObjects(const std::string& prefix, bool honourConditions);
    // How serveObjects compares an "If-Match" with the stored tag (which it
    // answers quoted in "ETag"), as S3-compatible stores are seen to.
    enum class TagComparison {
        exact,     // the header must be the tag as answered
        unquoted,  // the header must be the tag without its quotes
        never,     // no header matches: every If-Match is refused
    };
    void serveObjects(const std::string& prefix, TagComparison comparison);
    // The objects kept by serveObjects, by path.
    std::map<std::string, std::string> objects() const;

    // Bytes 0..255 repeated, handy as an object body.
    static std::string pattern(std::size_t size);

  private:
    // Sleeps unless the stub is stopping; false when woken by the stop.
    bool pause(std::chrono::milliseconds duration);
    // serveObjects' answer; needs mutex_ held.
    Answer objectAnswer(const httplib::Request& request);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;                               // guarded by mutex_
    std::map<std::string, std::vector<Answer>> scripts_;  // guarded by mutex_
    std::map<std::string, std::size_t> served_;           // guarded by mutex_
    std::vector<Request> requests_;                       // guarded by mutex_
    std::size_t inHand_ = 0;                              // guarded by mutex_
    std::size_t mostInHand_ = 0;                          // guarded by mutex_
    struct StoredObject {
        std::string body;
        std::string etag;
    };
    std::optional<std::string> objectPrefix_;          // guarded by mutex_
    bool honourConditions_ = true;                     // guarded by mutex_
    TagComparison comparison_ = TagComparison::exact;  // guarded by mutex_
    std::map<std::string, StoredObject> objects_;      // guarded by mutex_
    std::size_t objectVersions_ = 0;                   // guarded by mutex_
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace tarnu::test
