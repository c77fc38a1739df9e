#pragma once

// Sign-in with a Google account: the OAuth 2.0 authorization-code flow with
// PKCE (S256) and a loopback redirect. The browser is opened through a
// callback the caller supplies; the listener takes one redirect on
// 127.0.0.1 and the service exchanges the code for a session.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// A one-shot HTTP listener on 127.0.0.1 (never another interface) that waits
// for the browser to come back from Google's page.
//
// Only a GET whose query carries the expected state and a "code" or an
// "error" item ends the wait; every other request (a favicon, a probe,
// another local page guessing at the port) is answered 404 and ignored, so
// nothing but the page this sign-in opened can finish it. The first accepted
// redirect is the result; the listener closes after it.
//
// Connections are served one at a time on the server's own thread; a client
// that sends nothing is dropped after a few seconds.
class LoopbackRedirectServer {
  public:
    class ServerError : public std::exception {
      public:
        enum class Case { couldNotListen, timedOut };
        explicit ServerError(Case errorCase) : case_(errorCase) {}
        Case errorCase() const { return case_; }
        const char* what() const noexcept override;
        bool operator==(const ServerError&) const = default;

      private:
        Case case_;
    };

    // Listens on 127.0.0.1 on a port the system picks. Throws
    // ServerError(couldNotListen).
    static std::unique_ptr<LoopbackRedirectServer> start(std::string expectedState,
                                                         std::shared_ptr<Clock> clock = Clock::system());
    ~LoopbackRedirectServer();
    LoopbackRedirectServer(const LoopbackRedirectServer&) = delete;
    LoopbackRedirectServer& operator=(const LoopbackRedirectServer&) = delete;

    // "http://127.0.0.1:PORT/".
    const std::string& redirectURI() const { return redirectURI_; }
    int port() const { return port_; }

    // The request target of the first accepted redirect (also one that came
    // before this call). Throws ServerError(timedOut) when none came within
    // `timeout` of this call, CancellationError when `stop` is requested.
    std::string waitForRedirect(std::chrono::nanoseconds timeout, std::stop_token stop = {});

    // Closes the listener; a waiter still waiting gets CancellationError.
    void stop();

  private:
    using Result = std::variant<std::string, std::exception_ptr>;

    LoopbackRedirectServer(int listener, int port, std::string expectedState, std::shared_ptr<Clock> clock);
    void serve(std::stop_token stop);
    void answer(int connection);
    void finish(Result result);

    const int listener_;
    const int port_;
    const std::string expectedState_;
    const std::string redirectURI_;
    const std::shared_ptr<Clock> clock_;
    int wake_ = -1;  // eventfd that ends the serving thread's poll

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Result> result_;  // guarded by mutex_; set once

    std::jthread thread_;
};

namespace GoogleSignIn {

class SignInError : public std::exception {
  public:
    enum class Case { denied, stateMismatch, missingCode };
    static SignInError denied(std::string error);
    static SignInError stateMismatch() { return SignInError(Case::stateMismatch, {}); }
    static SignInError missingCode() { return SignInError(Case::missingCode, {}); }

    Case errorCase() const { return case_; }
    // The redirect's "error" value for `denied`.
    const std::string& error() const { return error_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const SignInError& other) const { return case_ == other.case_ && error_ == other.error_; }

  private:
    SignInError(Case errorCase, std::string error);
    Case case_;
    std::string error_;
    std::string description_;
};

// The OAuth client and Google's authorization endpoint: settings of the build,
// replaceable by the program before a sign-in.
std::string clientID();
void setClientID(std::string id);
std::string authorizationEndpoint();
void setAuthorizationEndpoint(std::string url);

// Opens `url` in the person's browser (the application uses xdg-open).
using OpenURL = std::function<void(const std::string& url)>;
// Called once the browser has come back, to bring the application forward.
using Returned = std::function<void()>;

// The whole flow; the session is saved in the client's store. Throws
// LoopbackRedirectServer::ServerError, SignInError, CancellationError or the
// client's errors unchanged. The 300-second wait is measured on the client's
// clock, from when `open` returns.
TarnuAPI::Session signIn(TarnuAPI& api, const std::string& deviceName, const std::optional<std::string>& inviteCode,
                         const OpenURL& open, const Returned& returned, std::stop_token stop = {});

std::string authorizationURL(const std::string& redirectURI, const std::string& state, const std::string& verifier);

// The code of an accepted redirect target, or SignInError.
std::string code(std::string_view redirectTarget, std::string_view expectedState);

// Unpadded base64url of `count` secure random bytes.
std::string randomBase64URL(std::size_t count);
std::string base64URL(ByteView bytes);

// The query items of a request target, decoded; an item without "=" has no
// value. Nothing when there is no query.
std::vector<std::pair<std::string, std::optional<std::string>>> queryItems(std::string_view target);

}  // namespace GoogleSignIn

}  // namespace tarnu
