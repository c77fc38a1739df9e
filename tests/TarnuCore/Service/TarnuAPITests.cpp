/*
 * Drives TarnuAPI against a fake service and checks the requests it sends, the errors it raises
 * and the session it leaves behind. Three pieces of fixture state work together: the store holds
 * the client's saved session, the model holds what the fake accepts, and the clock moves when a
 * test advances it. A test makes a token stale through its lifetime or by changing the model, then
 * follows the path from call to renewal to retry in the recorded requests. Tests with waiting
 * calls run them on a second thread and advance the clock once that thread is asleep. Sign-in,
 * sign-out, address checks, cancellation and logging are covered in the same way.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Service/ServicePath.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "support/LogCapture.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::FakeResponse;
using test::reply;
using test::serviceErrorOf;
using Error = TarnuAPI::ServiceError;

// Adds no state: service, model, store and clock come from the fixture. GoogleTest builds a new
// object for each test, so sessions and scripted routes don't carry over.
class TarnuAPITest : public ::testing::Test, public test::ServiceFixture {};

TEST_F(TarnuAPITest, HeadersFollowTokenBodyAndBuildSetting) {
    signIn();
    // A base address that ends in "/" names the same origin (one with a
    // path of its own is refused: TarnuAPIBaseURL).
    auto client = std::make_shared<TarnuAPI>(service.baseURL() + "/", store, false, nullptr, std::function<void()>{},
                                             std::nullopt, clock);
    service.on("GET", "/v1/echo", reply(200, "{}"));
    service.on("POST", "/v1/echo", reply(200, "{}"));

    client->authorized<json>("GET", "/v1/echo");
    client->authorized<json>("POST", "/v1/echo", json{{"a", 1}});
    // The third request differs from the first in two independent ways: the anonymous call drops
    // Authorization, and this setting drops the build header.
    client->setReportsBuild(false);
    client->anonymous<json>("GET", "/v1/echo");

    auto sent = service.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(sent[0].header("X-Tarnu-Build"), "1");
    // Content-Type goes with a body, so the GET has none.
    EXPECT_FALSE(sent[0].headers.count("Content-Type"));
    EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(sent[1].body), (json{{"a", 1}}));
    EXPECT_FALSE(sent[2].headers.count("Authorization"));
    EXPECT_FALSE(sent[2].headers.count("X-Tarnu-Build"));
    // The "/" at the end of the base address isn't doubled in the target.
    EXPECT_EQ(sent[0].target, "/v1/echo");
}

TEST_F(TarnuAPITest, AnswersBecomeTheRightErrors) {
    signIn();
    auto client = makeClient(false);
    // The error value and its what() text are checked separately, since the text is composed: an
    // unreachable error wraps its detail in a sentence, a refusal shows its message as it is.
    struct Case {
        int status;
        std::string body;
        Error expected;
        std::string description;
    };
    // A refusal takes its code and message from the body where it can. Without a message the
    // sentence is built from the status, and without a readable body the code is too: a 502 with
    // HTML becomes "http_502". A 200 whose body doesn't fit the expected type, with a field
    // missing or text in place of a number, counts as unreachable, not refused.
    const Case cases[] = {
        {404, R"({"error":"no_vault"})", Error::refused(404, "no_vault", "Tarnu's service answered 404."),
         "Tarnu's service answered 404."},
        {403, R"({"error":"forbidden","message":"Not your drive."})",
         Error::refused(403, "forbidden", "Not your drive."), "Not your drive."},
        {502, "<html>Bad gateway</html>", Error::refused(502, "http_502", "Tarnu's service answered 502."),
         "Tarnu's service answered 502."},
        {500, "", Error::refused(500, "http_500", "Tarnu's service answered 500."), "Tarnu's service answered 500."},
        {200, R"({"teamsLeft":1})", Error::unreachable("unexpected reply to /v1/thing?x=1&y=2"),
         "Tarnu's service didn't answer (unexpected reply to /v1/thing?x=1&y=2)."},
        {200, R"({"teamsDeleted":"1","teamsLeft":1})", Error::unreachable("unexpected reply to /v1/thing?x=1&y=2"),
         "Tarnu's service didn't answer (unexpected reply to /v1/thing?x=1&y=2)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The route is registered without the query that the call sends, so the fake matches on
        // the path; the error text keeps the query.
        service.on("GET", "/v1/thing", reply(c.status, c.body));
        auto error = serviceErrorOf([&] { client->authorized<TarnuAPI::DeletedAccount>("GET", "/v1/thing?x=1&y=2"); });
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(std::string(error.what()), c.description);
    }
}

TEST_F(TarnuAPITest, ReplyLongerThanTheBoundIsRefusedUnread) {
    signIn();
    auto client = makeClient(false);
    // Two braces around this filler give exactly maxReplyBytes, which is accepted. The second
    // reply has one more space and is one byte over. Spaces are valid JSON padding, so length is
    // the sole difference between the two.
    std::string longest(TarnuAPI::maxReplyBytes - 2, ' ');
    service.on("GET", "/v1/big", reply(200, "{" + longest + "}"));
    EXPECT_EQ(client->authorized<json>("GET", "/v1/big"), json::object());
    service.on("GET", "/v1/big", reply(200, "{ " + longest + "}"));
    auto error = serviceErrorOf([&] { client->authorized<json>("GET", "/v1/big"); });
    EXPECT_EQ(error.errorCase(), Error::Case::unreachable);
    EXPECT_EQ(error.detail(), "The answer is larger than 33554432 bytes.");
}

TEST_F(TarnuAPITest, UnreachableServiceAndSignedOutSentences) {
    std::string closedBase;
    {
        // The fake lives just for this block. Its address is kept, and by the time the client
        // calls it nothing listens there.
        test::FakeService gone;
        closedBase = gone.baseURL();
    }
    signIn();
    TarnuAPI client(closedBase, store, false, nullptr, {}, std::nullopt, clock);
    auto error = serviceErrorOf([&] { client.anonymous<json>("GET", "/v1/ping"); });
    EXPECT_EQ(error.errorCase(), Error::Case::unreachable);
    // rfind with position 0 is a prefix test. The rest of the sentence depends on the system's
    // connection error and isn't compared.
    EXPECT_EQ(std::string(error.what()).rfind("Tarnu's service didn't answer (", 0), 0u);

    EXPECT_STREQ(Error::signedOut().what(), "You're signed out of Tarnu. Sign in again in Settings.");
    TarnuAPI::setSignInAgain("Open Tarnu to sign in.");
    EXPECT_STREQ(Error::signedOut().what(), "You're signed out of Tarnu. Open Tarnu to sign in.");
    // The hint is static and shared by the whole process, so it is put back for the tests that run
    // after this one.
    TarnuAPI::setSignInAgain("Sign in again in Settings.");
}

TEST_F(TarnuAPITest, WithoutSessionNothingIsSent) {
    // The client may renew, but without a session there is no refresh token to send, so not even a
    // renewal request goes out.
    auto client = makeClient(true);
    EXPECT_EQ(serviceErrorOf([&] { client->me(); }), Error::signedOut());
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(TarnuAPITest, RenewsBeforeSendingOnlyWhenTheTokenIsAboutToExpire) {
    // The two lifetimes lie on either side of a 60-second margin: with 59 seconds left the token
    // is renewed before the call, with 61 it is used as it is.
    for (int lifetime : {59, 61}) {
        SCOPED_TRACE(lifetime);
        service.clearRequests();
        signIn(lifetime);
        makeClient(true)->me();
        EXPECT_EQ(service.requests("POST", "/v1/auth/refresh").size(), lifetime == 59 ? 1u : 0u);
        auto me = service.requests("GET", "/v1/me");
        ASSERT_EQ(me.size(), 1u);
        // Read from the store after the call, so after a renewal this is the new token and
        // otherwise the one from signIn.
        EXPECT_EQ(me[0].header("Authorization"), "Bearer " + store->peek()->accessToken);
    }
}

TEST_F(TarnuAPITest, RefusedTokenLeadsToOneRenewalAndOneRetry) {
    auto stale = signIn();
    {
        // The client's token hasn't expired by the clock, but the fake now expects another one.
        // The refusal therefore comes as a 401 to the call itself and not from the expiry check.
        std::lock_guard lock(model.mutex);
        model.accessToken = "revoked-at-the-service";
    }
    auto client = makeClient(true);
    client->me();
    EXPECT_EQ(service.requests("POST", "/v1/auth/refresh").size(), 1u);
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/auth/refresh")[0].body),
              (json{{"refreshToken", stale.refreshToken}}));
    auto me = service.requests("GET", "/v1/me");
    // The order is call, 401, renewal with the old refresh token, then the same call with
    // "access-2".
    ASSERT_EQ(me.size(), 2u);
    EXPECT_EQ(me[0].header("Authorization"), "Bearer " + stale.accessToken);
    EXPECT_EQ(me[1].header("Authorization"), "Bearer access-2");
    EXPECT_EQ(store->peek()->accessToken, "access-2");
}

TEST_F(TarnuAPITest, SecondRefusalAfterRetryIsSignedOut) {
    signIn();
    service.on("GET", "/v1/x", reply(401, R"({"error":"unauthorized"})"));
    auto client = makeClient(true);
    EXPECT_EQ(serviceErrorOf([&] { client->authorized<json>("GET", "/v1/x"); }), Error::signedOut());
    EXPECT_EQ(service.requests("GET", "/v1/x").size(), 2u);
    // Being refused twice ends the call, not the stored session. A refused renewal is what removes
    // it; see RenewalRefusedEndsTheSessionOnce.
    EXPECT_TRUE(store->peek().has_value());
}

TEST_F(TarnuAPITest, NonRefreshingClientNeverRenewsAndPicksUpAStoredSession) {
    auto old = signIn(10);  // about to expire: still no renewal
    {
        std::lock_guard lock(model.mutex);
        model.accessToken = "elsewhere";
    }
    auto client = makeClient(false);
    EXPECT_EQ(serviceErrorOf([&] { client->me(); }), Error::signedOut());
    EXPECT_EQ(store->peek(), old);  // left as it was

    // The main application renews meanwhile: the retry uses its session.
    service.on("GET", "/v1/me", [&](const test::FakeRequest& request) {
        // The new session is stored before the 401 goes out. The client then has to look in the
        // store again for its retry; repeating the token it holds in memory would get a second
        // 401.
        if (request.header("Authorization") == "Bearer " + old.accessToken) {
            auto renewed = old;
            renewed.accessToken = "elsewhere";
            store->put(renewed);
            return reply(401, R"({"error":"unauthorized"})");
        }
        return reply(
            200, json{{"user", json(old.user)}, {"signInMethods", json::array()}, {"devices", json::array()}}.dump());
    });
    client->me();
    EXPECT_TRUE(service.requests("POST", "/v1/auth/refresh").empty());
}

TEST_F(TarnuAPITest, ConcurrentCallersShareOneRenewal) {
    // 30 seconds is inside the renewal margin, so all eight callers find the token due. One
    // renews, and the others have to wait for its result instead of sending the same refresh
    // token.
    signIn(30);
    auto client = makeClient(true);
    std::vector<std::thread> callers;
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            client->me();
            ++done;
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(service.requests("POST", "/v1/auth/refresh").size(), 1u);
}

TEST_F(TarnuAPITest, ForcedRenewalsWhileOneRunsShareIt) {
    signIn();
    // False keeps ordinary calls from renewing on their own. A direct refreshIfNeeded still
    // renews, as the first thread relies on.
    auto client = makeClient(false);
    std::mutex gate;
    // Taken before the first thread starts, so that the renewal hook blocks on the gate and the
    // renewal stays in flight until the unlock below.
    std::unique_lock hold(gate);
    std::atomic<bool> inRefresh{false};
    beforeRenewal([&] {
        inRefresh = true;
        std::lock_guard wait(gate);
    });
    std::thread first([&] { client->refreshIfNeeded(std::chrono::seconds(0), true); });
    while (!inRefresh) std::this_thread::yield();
    // The second caller arrives while the first renewal is in flight.
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        client->refreshIfNeeded(std::chrono::seconds(0), true);
        secondDone = true;
    });
    // Has to come before the joins: the first thread waits for a renewal that can't finish while
    // the gate is held.
    hold.unlock();
    first.join();
    second.join();
    // Either it shared the running renewal or, arriving after it, renewed the
    // new session; it never sends the old refresh token a second time.
    auto refreshes = service.requests("POST", "/v1/auth/refresh");
    EXPECT_TRUE(secondDone);
    for (std::size_t i = 1; i < refreshes.size(); ++i) EXPECT_NE(refreshes[i].body, refreshes[0].body);
    EXPECT_TRUE(store->peek().has_value());
}

TEST_F(TarnuAPITest, RenewalRefusedEndsTheSessionOnce) {
    // Another computer holding a copy of the session renews it first and
    // uses its new tokens, so this client's refresh token has been turned in
    // already and its successor presented: a replay, not a lost answer.
    auto stale = signIn(5);
    auto elsewhere = std::make_shared<test::MemorySessionStore>();
    elsewhere->put(stale);
    // This client has a store of its own, so its renewal leaves the session in the fixture's store
    // outdated.
    TarnuAPI other(service.baseURL(), elsewhere, true, nullptr, {}, std::nullopt, clock);
    other.refreshIfNeeded(std::chrono::seconds(0), true);
    ASSERT_NE(elsewhere->peek()->refreshToken, stale.refreshToken);
    other.me();
    service.clearRequests();

    int ended = 0;
    auto client = makeClient(true, [&] { ++ended; });
    // With 5 seconds left the client renews before it calls. The refusal ends everything there,
    // which is why "/v1/me" is not requested at all.
    EXPECT_EQ(serviceErrorOf([&] { client->me(); }), Error::signedOut());
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(store->peek().has_value());
    // session(false) may answer from memory, so this checks that the client's own copy is gone as
    // well as the stored one.
    EXPECT_FALSE(client->session(false).has_value());
    EXPECT_FALSE(client->isSignedIn());
    EXPECT_TRUE(service.requests("GET", "/v1/me").empty());
}

TEST_F(TarnuAPITest, FailedRenewalKeepsTheSession) {
    auto old = signIn(5);
    // A 200 with an unreadable body says nothing about the refresh token. It is an unreachable
    // service, not a refusal, so the session has to survive.
    service.on("POST", "/v1/auth/refresh", reply(200, "<html>"));
    auto client = makeClient(true);
    // Without force, the duration is the remaining lifetime below which to renew: 5 seconds is
    // under 3000, while the 3600 set further down is not.
    EXPECT_EQ(serviceErrorOf([&] { client->refreshIfNeeded(std::chrono::seconds(3000), false); }),
              Error::unreachable("unexpected reply to /v1/auth/refresh"));
    EXPECT_EQ(store->peek(), old);
    // A condition that does not hold sends nothing.
    service.clearRequests();
    // The client last saw a session with 5 seconds left. That nothing is sent shows it reads the
    // store again before deciding.
    signIn(3600);
    client->refreshIfNeeded(std::chrono::seconds(3000), false);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(TarnuAPITest, SessionIsReadOnceUnlessReloaded) {
    signIn();
    auto client = makeClient(false);
    // The first call loads from the store; the second one and isSignedIn answer from memory.
    // Passing true forces another load.
    client->session(false);
    client->session(false);
    EXPECT_TRUE(client->isSignedIn());
    EXPECT_EQ(store->loads, 1);
    client->session(true);
    EXPECT_EQ(store->loads, 2);
}

TEST_F(TarnuAPITest, LockHeldElsewhereFailsTheRenewalWithoutARequest) {
    test::TemporaryFolder folder;
    auto lockFile = folder.path() / "renewal.lock";
    int other = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(other, 0);
    // flock ties the lock to this open of the file. The client's lock opens the file separately,
    // so it is kept out just as it would be by another process.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);

    signIn(5);
    auto client = makeClient(true, {}, std::make_shared<CrossProcessLock>(lockFile, clock));
    std::optional<std::filesystem::filesystem_error> failure;
    // me() waits for the lock on the test clock, so it needs its own thread while this one
    // advances the time. The exception is carried out in a variable because one that escaped a
    // thread would end the process.
    std::thread caller([&] {
        try {
            client->me();
        } catch (const std::filesystem::filesystem_error& error) {
            failure = error;
        }
    });
    // Time may move only once the caller is asleep. The 30 seconds then use up its patience in one
    // step, and the renewal fails with nothing sent.
    clock->waitForSleepers(1);
    clock->advance(std::chrono::seconds(30));
    caller.join();
    ::close(other);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), std::errc::no_lock_available);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(std::filesystem::status(lockFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(TarnuAPITest, LockFileThatCannotBeOpenedIsAPermissionError) {
    // The folder doesn't exist, yet the lock reports permission_denied, with the lock file as the
    // error's path.
    CrossProcessLock lock("/nonexistent-folder/renewal.lock", clock);
    try {
        lock.acquire(std::chrono::seconds(30));
        FAIL();
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::permission_denied);
        EXPECT_EQ(error.path1(), "/nonexistent-folder/renewal.lock");
    }
}

// ---- Sign-in -------------------------------------------------------------------

TEST_F(TarnuAPITest, DeviceCodeSignInPollsPatientlyAndIsApprovedFromAnotherClient) {
    {
        std::lock_guard lock(model.mutex);
        // The fake gives its poll answers in order: pending, slow down, and after that the outcome
        // of the approval. An interval of 0 is raised to one second by the client.
        model.deviceInterval = 0;
        model.pollAnswers = {"authorization_pending", "slow_down"};
    }
    auto device = makeClient(false);
    auto start = device->startDeviceSignIn("Linux desktop");
    EXPECT_EQ(start.userCode, "ABCD-EFGH");
    // Starting only yields the codes; a session is stored once the polling has succeeded.
    EXPECT_FALSE(store->peek());

    std::optional<TarnuAPI::Session> result;
    std::thread poller([&] { result = device->finishDeviceSignIn(start); });
    auto polls = [&] { return service.requests("POST", "/v1/auth/device/token").size(); };
    auto awaitPolls = [&](std::size_t count) {
        while (polls() < count) std::this_thread::yield();
    };

    // The poller sleeps before its first poll. Advancing the clock before it sleeps could leave it
    // waiting for a moment that has already passed.
    clock->waitForSleepers(1);
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(polls(), 0u);
    clock->advance(std::chrono::milliseconds(1));  // interval 0 waits 1 s
    awaitPolls(1);                                 // pending
    clock->waitForSleepers(1);
    clock->advance(std::chrono::seconds(1));
    awaitPolls(2);  // slow down: the wait grows by 5 s
    clock->waitForSleepers(1);

    // Another signed-in computer approves the code.
    auto otherStore = std::make_shared<test::MemorySessionStore>();
    {
        std::lock_guard lock(model.mutex);
        // A second session in a separate store, so that the approving client and the waiting
        // device share nothing but the fake.
        otherStore->put(model.issueSession(nowSeconds()).get<TarnuAPI::Session>());
    }
    TarnuAPI other(service.baseURL(), otherStore, true, nullptr, {}, std::nullopt, clock);
    // With nullopt the body holds the user code and nothing else, as the exact comparison shows.
    auto approval = other.deviceSignIn("ABCD-EFGH", std::nullopt);
    EXPECT_TRUE(approval.approved);
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/auth/device/approve")[0].body),
              (json{{"userCode", "ABCD-EFGH"}}));

    // The wait is now 1 + 5 = 6 seconds. After five there are still two polls; the sixth brings
    // the third, which finds the approval.
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(polls(), 2u);
    clock->advance(std::chrono::seconds(1));
    poller.join();
    EXPECT_EQ(polls(), 3u);
    ASSERT_TRUE(result);
    EXPECT_EQ(store->peek(), result);
    EXPECT_EQ(device->session(false), result);
}

TEST_F(TarnuAPITest, DeviceCodePollEndsOnExpiryAndOnOtherRefusals) {
    auto device = makeClient(false);
    struct Case {
        std::string answer;
        Error expected;
    };
    // Both rows end with the code "expired_token" and status 400, so callers can treat them alike.
    // The sentence differs: the first comes from the client's own deadline, the second is built
    // from the service's status.
    const Case cases[] = {
        {"", Error::refused(400, "expired_token", "The sign-in code expired. Try again.")},  // own deadline
        {"expired_token", Error::refused(400, "expired_token", "Tarnu's service answered 400.")},
    };
    auto polls = [&] { return service.requests("POST", "/v1/auth/device/token").size(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        service.clearRequests();
        {
            std::lock_guard lock(model.mutex);
            model.pollAnswers = c.answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.answer};
        }
        // The code lasts 3 seconds and is polled at 1-second intervals, so polls fall at seconds
        // 1, 2 and 3.
        TarnuAPI::DeviceSignIn start{"device-code-1", "ABCD-EFGH", 3, 1};
        std::optional<Error> error;
        std::thread poller([&] { error = serviceErrorOf([&] { device->finishDeviceSignIn(start); }); });
        // Three polls fit before the deadline; a refusal ends after the first.
        const std::size_t expected = c.answer.empty() ? 3 : 1;
        // A step waits for the sleeper, advances one second and then waits for the poll to arrive.
        // Without that last wait the next advance could run ahead of the poller.
        for (std::size_t poll = 1; poll <= expected; ++poll) {
            clock->waitForSleepers(1);
            clock->advance(std::chrono::seconds(1));
            while (polls() < poll) std::this_thread::yield();
        }
        // The clock stands still from here, so the join returns only if the client gives up after
        // its last poll without sleeping again.
        poller.join();
        EXPECT_EQ(polls(), expected);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected);
    }
    // A 500 ends it at once, too.
    service.on("POST", "/v1/auth/device/token", reply(500, ""));
    std::optional<Error> error;
    std::thread poller([&] {
        // With 600 seconds to go the deadline can't be what ends the polling after one second.
        error = serviceErrorOf([&] { device->finishDeviceSignIn({"device-code-1", "X", 600, 1}); });
    });
    clock->waitForSleepers(1);
    clock->advance(std::chrono::seconds(1));
    poller.join();
    EXPECT_EQ(error->status(), 500);
}

TEST_F(TarnuAPITest, SignInBodiesLeaveOutAnEmptyInviteCode) {
    auto client = makeClient(true);
    // An empty invite code is treated like a missing one: the exact comparison below has no
    // "inviteCode" member. The Google call shows the member when there is a code.
    client->signInWithApple("id-token", "nonce", "Desk", std::string());
    client->signInWithGoogle("code", "verifier", "http://127.0.0.1:1/", "Desk", std::string("INV"));
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/auth/apple")[0].body),
              (json{{"identityToken", "id-token"}, {"nonce", "nonce"}, {"deviceName", "Desk"}}));
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/auth/google")[0].body),
              (json{{"code", "code"},
                    {"codeVerifier", "verifier"},
                    {"redirectUri", "http://127.0.0.1:1/"},
                    {"deviceName", "Desk"},
                    {"inviteCode", "INV"}}));
    EXPECT_FALSE(service.requests("POST", "/v1/auth/apple")[0].headers.count("Authorization"));
    // The second sign-in replaced the session of the first, in the client's memory too.
    EXPECT_EQ(client->session(false)->accessToken, "access-2");

    service.on("POST", "/v1/auth/apple", reply(403, R"({"error":"invite_required","message":"Ask for an invite."})"));
    EXPECT_EQ(serviceErrorOf([&] { client->signInWithApple("t", "n", "Desk", std::nullopt); }).message(),
              "Ask for an invite.");
    // A refused sign-in leaves the earlier session in place.
    EXPECT_EQ(store->peek()->accessToken, "access-2");
}

TEST_F(TarnuAPITest, SignOutAlwaysRemovesTheLocalSession) {
    auto client = makeClient(true);
    // Without a session: nothing sent, store cleared.
    client->signOut();
    EXPECT_TRUE(service.requests().empty());
    // The store is written even though it held no session, so signing out clears it without first
    // checking what is there.
    EXPECT_EQ(store->saves, 1);

    auto session = signIn();
    // The client remembers that it is signed out. Without this reload it wouldn't notice the
    // session that signIn put in the store.
    client->session(true);
    client->signOut();
    auto sent = service.requests("POST", "/v1/auth/signout");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + session.accessToken);
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_FALSE(store->peek());
}

TEST_F(TarnuAPITest, SignOutRefusedByTheServiceStillSignsOutLocally) {
    auto client = makeClient(true);
    signIn();
    client->session(true);
    service.on("POST", "/v1/auth/signout", reply(401, R"({"error":"unauthorized"})"));
    // For other calls a 401 leads to a renewal and a retry. Here that would renew a session that
    // is about to be dropped, so the refusal is ignored.
    client->signOut();
    EXPECT_FALSE(client->isSignedIn());
    EXPECT_TRUE(service.requests("POST", "/v1/auth/refresh").empty());
}

TEST_F(TarnuAPITest, IdentifiersCannotReaimARequest) {
    signIn();
    auto client = makeClient(true);
    service.on("DELETE", "/v1/devices/a/../b?c#d", reply(200, R"({"removed":true})"));
    client->signOutDevice("a/../b?c#d");
    auto sent = service.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The identifier stays one path segment: its "/", "?" and "#" are escaped and can't start a
    // new segment, a query or a fragment. The dots may stay because they are not a segment of
    // their own.
    EXPECT_EQ(sent[0].target, "/v1/devices/a%2F..%2Fb%3Fc%23d");

    // A segment made up of just "." or ".." is escaped, as it would otherwise be resolved as a
    // step within the path. Dots inside longer names stay. "é" becomes two escapes, one for each
    // of its UTF-8 bytes.
    const std::pair<std::string, std::string> segments[] = {
        {"3f2a-Ok_id.~", "3f2a-Ok_id.~"}, {"..", "%2E%2E"}, {".", "%2E"}, {"a b%", "a%20b%25"}, {"é", "%C3%A9"}};
    for (const auto& [in, out] : segments) EXPECT_EQ(percentEncodePathSegment(in), out);
    // An empty identifier is refused, since it would leave a path that ends at the collection.
    EXPECT_THROW(percentEncodePathSegment(""), std::invalid_argument);
    EXPECT_EQ(percentEncodeQueryValue("a&b=c"), "a%26b%3Dc");
    // Paths are checked before sending: "/v2/other" is outside "/v1/", and a raw space shows that
    // a value was put in without encoding.
    EXPECT_THROW(client->authorized<json>("GET", "/v2/other"), std::invalid_argument);
    EXPECT_THROW(client->authorized<json>("GET", "/v1/a b"), std::invalid_argument);
}

TEST(TarnuAPIBaseURL, OnlyHttpsOrLoopbackHttp) {
    const std::pair<const char*, bool> cases[] = {
        {"https://api.tarnu.app", true},
        {"https://api.tarnu.app/base", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost:1", true},
        {"http://[::1]:9", true},
        {"http://api.tarnu.app", false},
        {"http://127.0.0.1.evil.com", false},
        {"ftp://host", false},
        {"not a url", false},
        {"https://user@host", false},
    };
    for (const auto& [url, acceptable] : cases) EXPECT_EQ(TarnuAPI::isAcceptableBaseURL(url), acceptable) << url;
    EXPECT_THROW(TarnuAPI("http://example.com", std::make_shared<test::MemorySessionStore>(), false),
                 std::invalid_argument);
    // The service itself is named by its origin: a path would be dropped
    // from every request, so an address with one is refused.
    const std::pair<const char*, bool> services[] = {
        {"https://api.tarnu.app", true},       {"https://api.tarnu.app/", true},
        {"http://127.0.0.1:8080", true},       {"https://api.tarnu.app/base", false},
        {"https://api.tarnu.app/?a=b", false}, {"https://api.tarnu.app#x", false},
        {"http://api.tarnu.app", false},
    };
    for (const auto& [url, acceptable] : services)
        EXPECT_EQ(TarnuAPI::isAcceptableServiceAddress(url), acceptable) << url;
    // The constructor applies the stricter check, so a wrong address shows up at once and not at
    // the first request.
    EXPECT_THROW(TarnuAPI("https://api.tarnu.app/base", std::make_shared<test::MemorySessionStore>(), false),
                 std::invalid_argument);
}

TEST(TarnuAPICancellation, RecognisesOnlyCancellation) {
    EXPECT_TRUE(isCancellation(CancellationError()));
    // An unreachable error counts as cancellation when its detail is exactly "cancelled", with
    // case respected. A refusal with the same words doesn't, since there the service answered.
    EXPECT_TRUE(isCancellation(Error::unreachable("cancelled")));
    EXPECT_FALSE(isCancellation(Error::unreachable("Cancelled")));
    EXPECT_FALSE(isCancellation(Error::refused(499, "cancelled", "cancelled")));
    EXPECT_FALSE(isCancellation(Error::signedOut()));
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(CancellationError())));
}

TEST_F(TarnuAPITest, CancelledCallEndsWithTheCancellationError) {
    signIn();
    std::stop_source stop;
    // Stopped before the call begins, so the result doesn't depend on timing. The caller gets
    // CancellationError, not a ServiceError.
    stop.request_stop();
    auto client = makeClient(true);
    EXPECT_THROW(client->me(stop.get_token()), CancellationError);
}

TEST_F(TarnuAPITest, SessionJSONRequiredAndOptionalKeys) {
    // A null "proxyBytes" decodes to an empty optional and survives the round trip. "quotaBytes"
    // is required: without it decoding throws instead of assuming 0.
    json session = {{"accessToken", "a"},
                    {"accessTokenExpiresAt", 5},
                    {"refreshToken", "r"},
                    {"user", {{"id", "u"}, {"quotaBytes", 1}, {"usedBytes", 0}, {"proxyBytes", nullptr}}}};
    auto decoded = session.get<TarnuAPI::Session>();
    EXPECT_FALSE(decoded.user.proxyBytes);
    EXPECT_EQ(json(decoded).get<TarnuAPI::Session>(), decoded);
    session["user"].erase("quotaBytes");
    EXPECT_THROW(session.get<TarnuAPI::Session>(), json::exception);
}

TEST_F(TarnuAPITest, NoTokenReachesTheLog) {
    test::LogCapture log;
    // Five seconds are under the renewal margin, so me() sends the refresh token as well as an
    // access token, and both get a chance to show up in the log.
    auto session = signIn(5);
    makeClient(true)->me();
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(session.accessToken), std::string::npos);
        EXPECT_EQ(line.find(session.refreshToken), std::string::npos);
        EXPECT_EQ(line.find("Bearer"), std::string::npos);
    }
}

}  // namespace
}  // namespace tarnu
