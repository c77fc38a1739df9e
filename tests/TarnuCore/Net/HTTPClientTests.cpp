/*
 * Runs real transfers against loopback servers to check how they are scheduled, cancelled and
 * authenticated. Most tests start GETs through one helper that ties a transfer's completion to a
 * promise, then wait on its future with a limit, so a stuck transfer shows as a failed wait. The
 * stub's record of requests tells which were sent, in what order and how many overlapped. The
 * certificate test sends its requests directly to an https server that it starts itself.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "support/FaultStub.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::FaultStub;

// Holds the outcome of one transfer: a null exception_ptr means success. The promise is declared
// first because the future's initializer reads it. Completion callbacks keep a reference to this
// object, so it must stay in place and outlive its transfer; the vectors of these are sized once
// and never grow.
struct Ended {
    std::promise<std::exception_ptr> promise;
    std::future<std::exception_ptr> future = promise.get_future();
};

// Starts a GET of `path`; `ended` learns how it completed.
std::shared_ptr<HTTPTransfer> startGET(const HTTPSession& session, const FaultStub& stub, const std::string& path,
                                       bool bulk, Ended& ended, std::function<void(ByteView)> onData = {}) {
    HTTPRequest request;
    request.url = stub.url(path);
    request.bulk = bulk;
    // Longer than the 20 s the tests wait at most, so a stuck transfer fails the test's own wait
    // before its timeout can end it.
    request.timeout = 30s;
    TransferCallbacks callbacks;
    callbacks.onData = std::move(onData);
    // A promise takes one value, so a transfer must complete exactly once: a second call would
    // throw std::future_error here.
    callbacks.onComplete = [&ended](std::exception_ptr error) { ended.promise.set_value(error); };
    return session.start(std::move(request), std::move(callbacks));
}

// Only waits, leaving the result in the future for a later get(), which may be called once. A
// limit of 0 ms just asks whether the transfer has ended yet.
bool endsWithin(Ended& ended, std::chrono::milliseconds limit) {
    return ended.future.wait_for(limit) == std::future_status::ready;
}

// Polls every 10 ms, giving up after 500 sleeps, about 5 s. The predicate runs once more after the
// loop, so a condition that came true during the last sleep still counts.
template <typename Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 500 && !predicate(); ++i) std::this_thread::sleep_for(10ms);
    return predicate();
}

// Bulk transfers run on several loops, but one session's connections to a
// host are counted once across all of them, control requests included, and
// the transfers that wait are admitted in the order they were started.
TEST(TransferLoops, ASessionsPerHostLimitHoldsAcrossEveryLoopAndWaitersGoInOrder) {
    FaultStub stub;
    // The delay keeps each answered request open long enough for others to overlap it; with
    // instant answers a broken limit might not show in the stub's count.
    stub.script("/held", FaultStub::Answer{.body = "x", .delayBeforeHeaders = 40ms});
    HTTPSession session(HTTPSessionConfiguration{.maxConnectionsPerHost = 2});
    std::vector<Ended> ended(12);
    std::vector<std::shared_ptr<HTTPTransfer>> transfers;
    // Every fourth request is a control one: of the twelve, 3, 7 and 11 are control and the other
    // nine bulk, so both kinds compete for the same two connections.
    for (std::size_t i = 0; i < ended.size(); ++i)
        transfers.push_back(startGET(session, stub, "/held", i % 4 != 3, ended[i]));
    for (auto& each : ended) {
        ASSERT_TRUE(endsWithin(each, 20s));
        EXPECT_EQ(each.future.get(), nullptr);
    }
    EXPECT_EQ(stub.requests().size(), ended.size());
    EXPECT_LE(stub.mostAtOnce(), 2u);

    FaultStub ordered;
    // With a single connection the requests reach the stub one after another, so their order of
    // arrival is the order in which they were admitted.
    HTTPSession one(HTTPSessionConfiguration{.maxConnectionsPerHost = 1});
    std::vector<Ended> queue(6);
    std::vector<std::string> started;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        started.push_back("/q" + std::to_string(i));
        // Each path is scripted before its transfer starts, and the delay keeps the first one busy
        // while the later ones line up.
        ordered.script(started.back(), FaultStub::Answer{.body = "y", .delayBeforeHeaders = 10ms});
        transfers.push_back(startGET(one, ordered, started.back(), true, queue[i]));
    }
    for (auto& each : queue) ASSERT_TRUE(endsWithin(each, 20s));
    std::vector<std::string> arrived;
    for (const auto& request : ordered.requests()) arrived.push_back(request.path);
    EXPECT_EQ(arrived, started);
}

// A control request runs on the shared control loop: it is answered while
// every bulk transfer's loop is held up. The bulk callbacks block here (which
// real callbacks must never do) to stand for loops busy with their copies.
TEST(TransferLoops, ControlRequestsAreNotStuckBehindBulkOnes) {
    FaultStub stub;
    stub.script("/bulk", FaultStub::Answer{.body = std::string(64 << 10, 'b')});
    stub.script("/control", FaultStub::Answer{.body = "answer"});
    std::promise<void> release;
    // Shared, because several blocked callbacks wait on the same release.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};
    HTTPSession bulkSession(HTTPSessionConfiguration{.maxConnectionsPerHost = 0});
    std::vector<Ended> bulk(6);
    std::vector<std::shared_ptr<HTTPTransfer>> transfers;
    for (auto& each : bulk)
        transfers.push_back(startGET(bulkSession, stub, "/bulk", true, each, [&](ByteView) {
            ++held;
            released.wait();
        }));
    // The control request means something only once a bulk callback is really blocking, so this
    // waits for the first of them.
    ASSERT_TRUE(eventually([&] { return held > 0; }));

    Ended control;
    auto controlTransfer = startGET(HTTPSession(), stub, "/control", false, control);
    // The outcome is stored rather than asserted at once: the bulk callbacks must be released
    // first, or their transfers could not finish when the control request fails.
    const bool answered = endsWithin(control, 20s);
    release.set_value();
    EXPECT_TRUE(answered) << "the control request waited for the bulk transfers";
    for (auto& each : bulk) ASSERT_TRUE(endsWithin(each, 20s));
    // Without an answer the get() would block until the transfer ended, so it is skipped.
    if (answered) EXPECT_EQ(control.future.get(), nullptr);
}

// A bulk transfer waiting for its session's slot ends at once when
// cancelled, is never sent, and leaves the slot to the next one started.
TEST(TransferLoops, CancellingAWaitingBulkTransferEndsItWithoutSendingIt) {
    FaultStub stub;
    // Ten seconds without headers keep the session's only slot taken for as long as the test needs
    // it.
    stub.script("/held", FaultStub::Answer{.body = "x", .delayBeforeHeaders = 10s});
    stub.script("/waiting", FaultStub::Answer{.body = "never"});
    stub.script("/after", FaultStub::Answer{.body = "after"});
    HTTPSession session(HTTPSessionConfiguration{.maxConnectionsPerHost = 1});
    Ended held, waiting;
    auto running = startGET(session, stub, "/held", true, held);
    auto queued = startGET(session, stub, "/waiting", true, waiting);
    // Once the stub has seen a request, the first transfer is on the wire and holds the slot, so
    // the second one is truly waiting when it is cancelled.
    ASSERT_TRUE(eventually([&] { return !stub.requests().empty(); }));

    queued->cancel();
    ASSERT_TRUE(endsWithin(waiting, 5s));
    EXPECT_THROW(std::rethrow_exception(waiting.future.get()), CancellationError);
    // The slot was still taken, so the waiting transfer ended because of its cancel and not
    // because its turn came.
    EXPECT_FALSE(endsWithin(held, 0ms));

    // Cancelling the running transfer must free the slot well before the stub's ten-second answer
    // would.
    running->cancel();
    ASSERT_TRUE(endsWithin(held, 5s));
    Ended after;
    auto next = startGET(session, stub, "/after", true, after);
    ASSERT_TRUE(endsWithin(after, 5s)) << "the cancelled transfers kept the slot";
    EXPECT_EQ(after.future.get(), nullptr);
    std::vector<std::string> paths;
    for (const auto& request : stub.requests()) paths.push_back(request.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/held", "/after"}));
}

// A loopback https server whose certificate is its own, made here for
// 127.0.0.1 only.
class SelfSignedServer {
  public:
    // Makes the key and certificate, loads them, then binds before the listening thread starts, so
    // that port_ is set when url() is first called. The final loop waits until the server runs; a
    // request sent earlier could fail for want of a listener. The thread captures this, so the
    // object must not be moved.
    explicit SelfSignedServer(const std::filesystem::path& folder)
        : certificate_(folder / "certificate.pem"), key_(folder / "key.pem") {
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
            key_.string() + " -out " + certificate_.string() + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
        server_ = std::make_unique<httplib::SSLServer>(certificate_.c_str(), key_.c_str());
        if (!server_->is_valid()) throw std::runtime_error("the https server did not take the certificate");
        // Stopping waits out kept-alive connections, and the engine keeps its own warm.
        server_->set_keep_alive_max_count(1);
        server_->Get("/hello", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("hello", "text/plain");
        });
        // Takes whatever port is free, so test programs running side by side don't collide.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    // The order matters: listen_after_bind() returns only once the server is stopped, so joining
    // first would wait forever.
    ~SelfSignedServer() {
        server_->stop();
        thread_.join();
    }

    const std::filesystem::path& certificate() const { return certificate_; }
    // The host is the caller's choice, so the same server can be reached under a name its
    // certificate covers and under one it doesn't.
    std::string url(const std::string& host) const {
        return "https://" + host + ":" + std::to_string(port_) + "/hello";
    }

  private:
    std::filesystem::path certificate_, key_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
};

// The order of steps carries the test: the refusal has to be seen before the certificate is
// trusted, since sessions made afterwards accept it without being told. The two failed attempts in
// between must not stand in the way of the real one.
TEST(TrustedCertificates, AServerWithItsOwnCertificateIsReachedOnlyOnceTrustedAndOnlyByItsName) {
    test::TemporaryFolder folder;
    SelfSignedServer server(folder.path());
    HTTPRequest request;
    request.url = server.url("127.0.0.1");
    request.timeout = 10s;
    EXPECT_THROW(HTTPSession().send(request), HTTPError);

    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(folder.path() / "empty.pem") << "not a certificate\n";
    EXPECT_THROW(trustAdditionalCertificates((folder.path() / "empty.pem").string()), std::invalid_argument);
    EXPECT_THROW(trustAdditionalCertificates((folder.path() / "missing.pem").string()), std::runtime_error);

    trustAdditionalCertificates(server.certificate().string());
    // Bulk and control requests run on different loops, so each kind is checked to know the added
    // certificate.
    for (bool bulk : {false, true}) {
        request.bulk = bulk;
        auto response = HTTPSession().send(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(toString(response.body), "hello");
    }
    // Trusting the certificate is not trusting any name: it is for 127.0.0.1.
    request.url = server.url("localhost");
    EXPECT_THROW(HTTPSession().send(request), HTTPError);
}

}  // namespace
}  // namespace tarnu
