/*
 * Runs a browser sign-in with Apple as one attempt at a time. `identityToken` parks the attempt in
 * the slot and opens the authorization page; `takeLink` later matches an incoming link to it by
 * state and reads the token or the error. A link, the deadline, a failed start and a newer attempt
 * all end it through `finish`, which calls `done` at most once. The slot has no lock and belongs
 * to the main thread, while the settings may be read and replaced from other threads.
 */
#include "Tarnu/Account/AppleSignIn.h"

#include <QCoreApplication>
#include <QUrl>
#include <QUrlQuery>
#include <memory>
#include <mutex>
#include <optional>

#include "Tarnu/Design/ViewClock.h"
#include "TarnuCore/Service/GoogleSignIn.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu::AppleSignIn {

namespace {

std::mutex settingsMutex;
Settings current;  // guarded by settingsMutex

// The attempt in flight: the process-wide slot. Main thread only.
struct Attempt {
    std::string state;
    std::function<void(Outcome)> done;
    Delay deadline;
};
std::unique_ptr<Attempt> slot;

// Tells a missing item from one without a value: no `state` gives nothing, a bare `state` gives an
// empty string. If a name is repeated, the first one counts.
std::optional<std::string> firstValue(std::string_view link, std::string_view name) {
    for (const auto& [key, value] : GoogleSignIn::queryItems(link))
        if (key == name) return value.value_or(std::string());
    return std::nullopt;
}

// Ends the attempt in the slot (if it is still `attempt`) with `outcome`.
// The slot is cleared before `done` runs, so `done` may start another.
void finish(Attempt* attempt, Outcome outcome) {
    // The pointer is only compared, never followed, so a caller may pass an attempt that has
    // already ended.
    if (!slot || slot.get() != attempt) return;
    auto ended = std::move(slot);
    ended->deadline.cancel();
    if (ended->done) ended->done(std::move(outcome));
}

}  // namespace

// The code appears in the message only for `Case::apple`.
SignInError::SignInError(Case errorCase, std::string code) : case_(errorCase), code_(std::move(code)) {
    switch (case_) {
        case Case::apple:
            description_ = "Apple couldn't sign you in (" + code_ + "). Try again.";
            break;
        case Case::noToken:
            description_ = "Apple didn't return a sign-in token. Try again.";
            break;
        case Case::couldntStart:
            description_ = "Couldn't open Apple's sign-in page. Try again.";
            break;
        case Case::mismatch:
            description_ = "That sign-in didn't come from this window. Try again.";
            break;
    }
}

SignInError SignInError::apple(std::string code) { return SignInError(Case::apple, std::move(code)); }

// Returns a copy made under the lock, so a caller works on one consistent set even if
// `setSettings` runs meanwhile.
Settings settings() {
    std::lock_guard lock(settingsMutex);
    return current;
}

void setSettings(Settings settings) {
    std::lock_guard lock(settingsMutex);
    current = std::move(settings);
}

// 32 random bytes become 64 hexadecimal characters.
std::string randomNonce() { return hexLower(SecureRandom::bytes(32)); }

// Hashes the nonce's characters as given, not the bytes its hexadecimal digits stand for; whoever
// checks the hash must do the same.
std::string hashedNonce(std::string_view nonce) {
    const auto digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
    return hexLower(digest);
}

std::string authorizationURL(const std::string& state, const std::string& nonceHash) {
    // Qualified because the local variable hides the function of the same name.
    const Settings settings = AppleSignIn::settings();
    std::string base = settings.serviceBaseURL.empty() ? TarnuAPI::defaultBaseURL() : settings.serviceBaseURL;
    // Ensures exactly one joining slash when the base has none: a base ending in "/api" gives
    // "/api/v1/auth/apple/web".
    if (!base.empty() && base.back() != '/') base += '/';
    QUrl url(QString::fromStdString(settings.authorizeURL));
    QUrlQuery query;
    const auto add = [&](const char* name, const std::string& value) {
        // Fully encoded, so that no value can add an item of its own.
        query.addQueryItem(QString::fromLatin1(name),
                           QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(value))));
    };
    add("client_id", settings.clientID);
    add("redirect_uri", base + "v1/auth/apple/web");
    add("response_type", "code id_token");
    // Apple requires this mode when a scope is asked for; the answer is posted to the redirect
    // address instead of being added to it.
    add("response_mode", "form_post");
    add("scope", "email");
    add("state", state);
    add("nonce", nonceHash);
    // Replaces any query already in `authorizeURL`. The values are encoded by now, so "a&b"
    // travels as "a%26b" and stays one value.
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url.toString(QUrl::FullyEncoded).toStdString();
}

// A link without a state and one with an empty state both give an empty string.
std::string stateOf(std::string_view link) { return firstValue(link, "state").value_or(std::string()); }

// Returns the token or throws. The state is checked first, so nothing else in a foreign link is
// acted on.
std::string readCallback(std::string_view link, std::string_view state) {
    const auto given = firstValue(link, "state");
    if (!given || *given != state) throw SignInError::mismatch();
    // An error wins over a token in the same link. The user's own cancelling becomes `Cancelled`,
    // so callers can tell it from a failure.
    if (auto error = firstValue(link, "error")) {
        if (*error == "user_cancelled_authorize") throw Cancelled();
        throw SignInError::apple(*error);
    }
    if (auto token = firstValue(link, "id_token"); token && !token->empty()) return *token;
    throw SignInError::noToken();
}

void identityToken(const std::string& nonceHash, std::function<void(Outcome)> done, const OpenURL& open,
                   ViewClock* clock) {
    // The next press gives up the attempt before it, silently.
    if (slot) finish(slot.get(), std::make_exception_ptr(Cancelled()));
    auto attempt = std::make_unique<Attempt>();
    attempt->state = UUID::random().uppercased();
    attempt->done = std::move(done);
    Attempt* raw = attempt.get();
    // Parked before the page is opened, so that a link arriving while `open` runs already finds
    // its attempt.
    slot = std::move(attempt);
    if (!clock) clock = ViewClock::shared();
    // Running out of time is reported as `Cancelled`, just like being replaced by a newer attempt.
    raw->deadline = clock->after(timeout, QCoreApplication::instance(),
                                 [raw] { finish(raw, std::make_exception_ptr(Cancelled())); });
    const std::string url = authorizationURL(raw->state, nonceHash);
    // Without an opener, or when it reports failure, the attempt ends at once and its deadline is
    // cancelled. If `open` already led to its end, `finish` does nothing.
    if (!open || !open(url)) finish(raw, std::make_exception_ptr(SignInError::couldntStart()));
}

// True means the link belonged to the attempt and was used up, even if it carried an error. False
// leaves a waiting attempt untouched, so a stray link cannot end it.
bool takeLink(std::string_view link) {
    if (!slot) return false;
    // Compared before anything else is read: a link of another attempt, or
    // of none, is no sign-in at all.
    const auto given = firstValue(link, "state");
    if (!given || *given != slot->state) return false;
    Outcome outcome;
    try {
        outcome = readCallback(link, slot->state);
    } catch (...) {
        // Failures travel to `done` as the outcome instead of escaping to whoever delivered the
        // link.
        outcome = std::current_exception();
    }
    finish(slot.get(), std::move(outcome));
    return true;
}

// Already false while `done` runs, unless another attempt has been started by then.
bool inFlight() { return slot != nullptr; }

}  // namespace tarnu::AppleSignIn
