/*
 * Tests Google sign-in through the browser, from building the authorization URL and reading the
 * redirect to the whole exchange. In the full runs signIn listens on a loopback port, passes the
 * URL to a callback, waits for the redirect, trades its code at the service and stores the
 * session. The tests play the browser with real HTTP requests to that port, and since signIn
 * blocks, most of them run it on a second thread. Time comes from the fixture's clock, so the
 * timeout test doesn't have to wait.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Service/GoogleSignIn.h"
#include "TarnuCrypto/Digest.h"
#include "support/ServiceFixture.h"

namespace tarnu {
namespace {

using nlohmann::json;
using SignInError = GoogleSignIn::SignInError;
using ServerError = LoopbackRedirectServer::ServerError;

// An empty string passes too, so callers check the length separately. Padding with "=" is
// rejected.
bool isBase64URL(const std::string& text) {
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
}

// The first item of that name wins. A missing item and one without a value both give an empty
// string.
std::string valueOf(const std::string& url, const std::string& name) {
    for (const auto& [item, value] : GoogleSignIn::queryItems(url))
        if (item == name) return value.value_or("");
    return {};
}

TEST(GoogleSignIn, AuthorizationURLCarriesPKCEChallengeAndItemsInOrder) {
    auto verifier = GoogleSignIn::randomBase64URL(48);
    auto state = GoogleSignIn::randomBase64URL(24);
    // Base64 turns 3 bytes into 4 characters, so 48 bytes give 64 and 24 give 32, with no
    // remainder to pad.
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_EQ(state.size(), 32u);
    EXPECT_TRUE(isBase64URL(verifier) && isBase64URL(state));
    EXPECT_NE(verifier, GoogleSignIn::randomBase64URL(48));

    auto url = GoogleSignIn::authorizationURL("http://127.0.0.1:4711/", state, verifier);
    // The hash covers the verifier's 64 characters, not the 48 random bytes behind them. Its 32
    // bytes encode to 43 characters once the padding is dropped.
    auto digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
    auto challenge = GoogleSignIn::base64URL(ByteView(digest.data(), digest.size()));
    EXPECT_EQ(challenge.size(), 43u);
    // Compared as one string, which fixes the order of the items and their escaping: the space in
    // scope becomes %20, while the colons and slashes of redirect_uri stay as they are.
    EXPECT_EQ(url, GoogleSignIn::authorizationEndpoint() + "?client_id=" + GoogleSignIn::clientID() +
                       "&redirect_uri=http://127.0.0.1:4711/&response_type=code&scope=openid%20email&state=" + state +
                       "&code_challenge=" + challenge + "&code_challenge_method=S256&prompt=select_account");
    EXPECT_EQ(GoogleSignIn::base64URL(Bytes{0xfb, 0xff}), "-_8");
}

TEST(GoogleSignIn, CodeFromRedirectTarget) {
    struct Case {
        std::string target;
        std::optional<std::string> code;
        std::optional<SignInError> error;
        std::string description;
    };
    // The expected state is "S". An error item is looked at before the state, so access_denied
    // with state T is a denial and not a mismatch. Next comes the state, then the code, where an
    // empty value and a bare "code" both count as missing. An empty description means the text
    // isn't checked.
    const Case cases[] = {
        {"/?state=S&code=abc%2F1", "abc/1", std::nullopt, ""},
        {"/?code=abc&state=T", std::nullopt, SignInError::stateMismatch(),
         "Google's reply didn't match this sign-in. Try again."},
        {"/?code=abc", std::nullopt, SignInError::stateMismatch(), ""},
        {"/?error=access_denied&state=T", std::nullopt, SignInError::denied("access_denied"),
         "Google sign-in was cancelled."},
        {"/?error=server_error", std::nullopt, SignInError::denied("server_error"),
         "Google didn't allow the sign-in (server_error)."},
        {"/?state=S&code=", std::nullopt, SignInError::missingCode(), "Google didn't send a sign-in code. Try again."},
        {"/?state=S&code", std::nullopt, SignInError::missingCode(), ""},
        {"/?state=S&code=first&code=second", "first", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        try {
            EXPECT_EQ(GoogleSignIn::code(c.target, "S"), c.code);
            // Reached only when no exception was thrown, so a case that expects an error fails
            // here.
            EXPECT_FALSE(c.error);
        } catch (const SignInError& error) {
            ASSERT_TRUE(c.error);
            EXPECT_EQ(error, *c.error);
            if (!c.description.empty()) {
                EXPECT_EQ(std::string(error.what()), c.description);
            }
        }
    }
}

class LoopbackSignInTest : public ::testing::Test, public test::ServiceFixture {
  protected:
    // Sends one request to the listener, as the browser would. The target must begin with a slash,
    // since it directly follows the port.
    HTTPResponse get(int port, const std::string& target, const std::string& method = "GET") {
        HTTPRequest request;
        request.method = method;
        request.url = "http://127.0.0.1:" + std::to_string(port) + target;
        request.timeout = std::chrono::seconds(10);
        return HTTPSession().send(request);
    }
};

TEST_F(LoopbackSignInTest, OnlyTheRedirectWithThisStateFinishesTheSignIn) {
    auto client = makeClient(true);
    std::mutex mutex;
    std::condition_variable opened;
    std::string url;
    bool returned = false;
    std::optional<TarnuAPI::Session> session;
    std::thread signIn([&] {
        session = GoogleSignIn::signIn(
            *client, "Desk", std::nullopt,
            [&](const std::string& authorization) {
                std::lock_guard lock(mutex);
                url = authorization;
                opened.notify_all();
            },
            [&] { returned = true; });
    });
    {
        std::unique_lock lock(mutex);
        // The callback may have run before this wait begins; testing url under the lock keeps that
        // notification from being missed.
        opened.wait(lock, [&] { return !url.empty(); });
    }
    const std::string redirect = valueOf(url, "redirect_uri");
    const std::string state = valueOf(url, "state");
    ASSERT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u);
    const int port = std::stoi(redirect.substr(17));

    // None of these four may end the wait: another path, the right state sent by POST, and a code
    // and an error with a guessed state. A denial needs the right state here, although the parser
    // alone would accept it without.
    EXPECT_EQ(get(port, "/favicon.ico").status, 404);
    EXPECT_EQ(get(port, "/?code=c0&state=" + state, "POST").status, 404);
    EXPECT_EQ(get(port, "/?code=evil&state=guessed").status, 404);
    EXPECT_EQ(get(port, "/?error=access_denied&state=guessed").status, 404);
    EXPECT_FALSE(returned);
    auto page = get(port, "/?state=" + state + "&code=c1");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(std::string(page.body.begin(), page.body.end()).find("You're signed in."), std::string::npos);
    // Joining first makes the session written by the other thread visible to the checks below.
    signIn.join();

    EXPECT_TRUE(returned);
    ASSERT_TRUE(session);
    EXPECT_EQ(store->peek(), session);
    auto exchange = json::parse(service.requests("POST", "/v1/auth/google").at(0).body);
    EXPECT_EQ(exchange["code"], "c1");
    EXPECT_EQ(exchange["redirectUri"], redirect);
    EXPECT_FALSE(exchange.contains("inviteCode"));
    auto verifier = exchange["codeVerifier"].get<std::string>();
    auto digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
    // Ties both ends together: the verifier sent in the exchange must hash to the challenge in the
    // URL that was opened.
    EXPECT_EQ(valueOf(url, "code_challenge"), GoogleSignIn::base64URL(ByteView(digest.data(), digest.size())));
    // The listener is gone after the first accepted redirect.
    EXPECT_THROW(get(port, "/?state=" + state + "&code=c2"), HTTPError);
}

TEST_F(LoopbackSignInTest, RedirectDuringOpenIsKept) {
    auto client = makeClient(true);
    auto session = GoogleSignIn::signIn(
        *client, "Desk", std::string("INV"),
        [&](const std::string& url) {
            const std::string redirect = valueOf(url, "redirect_uri");
            // Runs inside the open callback, before signIn starts waiting. The listener must
            // already answer and hold on to the code for the wait that follows.
            EXPECT_EQ(get(std::stoi(redirect.substr(17)), "/?code=early&state=" + valueOf(url, "state")).status, 200);
        },
        [] {});
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/auth/google").at(0).body)["inviteCode"], "INV");
    EXPECT_EQ(client->session(false), session);
}

TEST_F(LoopbackSignInTest, GivesUpAfterFiveMinutesCountedFromTheWait) {
    auto client = makeClient(true);
    bool returned = false;
    std::optional<ServerError> failure;
    std::thread signIn([&] {
        try {
            GoogleSignIn::signIn(
                *client, "Desk", std::nullopt, [&](const std::string&) { clock->advance(std::chrono::hours(1)); },
                [&] { returned = true; });
        } catch (const ServerError& error) {
            failure = error;
        }
    });
    // The hour that passes in the callback doesn't count, as the limit starts with the wait. The
    // clock may move on only once the wait sleeps on it, or the 299 and 1 seconds could pass
    // before the limit is set.
    clock->waitForSleepers(1);
    clock->advance(std::chrono::seconds(299));
    EXPECT_FALSE(failure);
    clock->advance(std::chrono::seconds(1));
    signIn.join();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->errorCase(), ServerError::Case::timedOut);
    EXPECT_STREQ(failure->what(), "Google sign-in timed out. Try again.");
    EXPECT_FALSE(returned);
    EXPECT_FALSE(store->peek());
}

TEST_F(LoopbackSignInTest, StoppingTheWaitCancelsIt) {
    auto server = LoopbackRedirectServer::start("S", clock);
    std::stop_source stop;
    std::thread waiter(
        [&] { EXPECT_THROW(server->waitForRedirect(std::chrono::seconds(300), stop.get_token()), CancellationError); });
    // Makes sure the stop interrupts a wait in progress, not one that hasn't begun. The clock
    // never advances, so a timeout can't end it instead.
    clock->waitForSleepers(1);
    stop.request_stop();
    waiter.join();
}

}  // namespace
}  // namespace tarnu
