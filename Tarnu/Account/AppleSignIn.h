#pragma once

// Signing in with Apple through the person's own browser. The browser opens
// Apple's web authorization; Apple posts its answer to the service, which
// sends the browser on to a tarnu: link. That link comes back to this
// application through the link handler (a later `tarnu <link>` hands it to
// the running copy), and only the attempt in flight with exactly the link's
// state takes it. Apple sees only the nonce's SHA-256 digest; the raw nonce
// stays here until it goes to the service with the token.
//
// Main thread only. One attempt at a time: it ends at its callback, at the
// next press (as Cancelled) or after `timeout` without an answer (Cancelled,
// since closing a browser tab gives no signal of its own).

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnu {

class ViewClock;

namespace AppleSignIn {

// A failure with a sentence to show.
class SignInError : public std::exception {
  public:
    enum class Case { apple, noToken, couldntStart, mismatch };
    static SignInError apple(std::string code);
    static SignInError noToken() { return SignInError(Case::noToken, {}); }
    static SignInError couldntStart() { return SignInError(Case::couldntStart, {}); }
    static SignInError mismatch() { return SignInError(Case::mismatch, {}); }

    Case errorCase() const { return case_; }
    // Apple's error code for `apple`.
    const std::string& code() const { return code_; }
    const char* what() const noexcept override { return description_.c_str(); }

  private:
    SignInError(Case errorCase, std::string code);
    Case case_;
    std::string code_;
    std::string description_;
};

// The person stopped the sign-in (or it was given up): nothing to show.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

// Where Apple's page is and who asks: settings, replaceable by the program
// (and by tests) before a sign-in.
struct Settings {
    std::string authorizeURL = "https://appleid.apple.com/auth/authorize";
    std::string clientID = "com.mekorva.Tarnu.signin";
    // The service address Apple posts to; the service's built-in address
    // when empty (a base-address override of the client does not move it).
    std::string serviceBaseURL;
};
Settings settings();
void setSettings(Settings settings);

// 32 secure random bytes as 64 lower-case hexadecimal digits.
std::string randomNonce();
// SHA-256 of the text's UTF-8 bytes, 64 lower-case hexadecimal digits.
std::string hashedNonce(std::string_view nonce);

// Apple's authorization address for one attempt.
std::string authorizationURL(const std::string& state, const std::string& nonceHash);

// Reads a callback link for the attempt of `state`: its token, or throws
// SignInError or Cancelled. Host and path are not looked at.
std::string readCallback(std::string_view link, std::string_view state);

// The state a link carries in its query ("" when none), to match it to an
// attempt without reading the rest.
std::string stateOf(std::string_view link);

using Outcome = std::variant<std::string, std::exception_ptr>;
// Opens an address in the person's browser; false when it cannot start.
using OpenURL = std::function<bool(const std::string& url)>;

// How long an attempt waits for its callback.
inline constexpr double timeout = 300;

// Starts an attempt: makes its state, opens Apple's page with `open` and
// calls `done` once, on the main thread, with the token or the error. A
// previous attempt still in flight ends first, as Cancelled. `clock` times
// the wait (the shared view clock when null).
void identityToken(const std::string& nonceHash, std::function<void(Outcome)> done, const OpenURL& open,
                   ViewClock* clock = nullptr);

// Hands an incoming link to the attempt in flight. True when that attempt
// carries exactly the link's state: the attempt then ends with the link's
// outcome. Any other link (no attempt, another state, no state) is left
// alone and false is returned.
bool takeLink(std::string_view link);

// Whether an attempt waits for its callback.
bool inFlight();

}  // namespace AppleSignIn

}  // namespace tarnu
