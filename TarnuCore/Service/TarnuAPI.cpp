/*
 * Sends requests to the service and keeps the signed-in session usable. An authorized request
 * takes the session from the store or its cache, renews it when it is about to expire, and is sent
 * once more with a newer token if the first is refused. Renewals pass through the in-process gate,
 * then the optional file lock, and reload the session before deciding whether to send. mutex_
 * guards the cached session and the store access around it, and is not held during network calls
 * or while waiting for the other locks. Failures reach callers mostly as ServiceError.
 */
#include "TarnuCore/Service/TarnuAPI.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "TarnuCore/Net/BoundedSend.h"
#include "TarnuCore/Net/URL.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/StopScope.h"
#include "TarnuCore/Service/ServiceJSON.h"

namespace tarnu {

using nlohmann::json;

// ---- Errors -----------------------------------------------------------------

namespace {

// Made once and never destroyed: fetches that outlive their readers may still
// be refused as signed out while the process exits.
struct SignInAgain {
    std::mutex lock;
    std::string text = "Sign in again in Settings.";  // guarded by lock

    // The language runs the initialiser of a function-local static once, even when several threads
    // arrive together, so this needs no lock of its own.
    static SignInAgain& shared() {
        static auto* state = new SignInAgain;
        return *state;
    }
};

std::string answeredSentence(int status) { return fmt::format("Tarnu's service answered {}.", status); }

}  // namespace

std::string TarnuAPI::signInAgain() {
    auto& state = SignInAgain::shared();
    std::lock_guard lock(state.lock);
    // The returned copy is made before the guard unlocks, so a concurrent setSignInAgain cannot
    // change the text halfway through.
    return state.text;
}

void TarnuAPI::setSignInAgain(std::string text) {
    auto& state = SignInAgain::shared();
    std::lock_guard lock(state.lock);
    state.text = std::move(text);
}

TarnuAPI::ServiceError TarnuAPI::ServiceError::refused(int status, std::string code, std::string message) {
    ServiceError error;
    error.case_ = Case::refused;
    error.status_ = status;
    error.code_ = std::move(code);
    error.message_ = std::move(message);
    // Copies the member, because the parameter `message` has already been moved from.
    error.description_ = error.message_;
    return error;
}

// The detail is kept apart from the sentence built around it: "timed out" gives "Tarnu's service
// didn't answer (timed out)." while detail() can still be compared exactly, as isCancellation
// does.
TarnuAPI::ServiceError TarnuAPI::ServiceError::unreachable(std::string detail) {
    ServiceError error;
    error.case_ = Case::unreachable;
    error.detail_ = std::move(detail);
    error.description_ = "Tarnu's service didn't answer (" + error.detail_ + ").";
    return error;
}

TarnuAPI::ServiceError TarnuAPI::ServiceError::signedOut() {
    ServiceError error;
    error.case_ = Case::signedOut;
    // The advice is read when the error is made, so a later setSignInAgain leaves existing errors
    // as they are.
    error.description_ = "You're signed out of Tarnu. " + signInAgain();
    return error;
}

// A cancellation comes in two forms: the exception type itself, or a transport error that send()
// has turned into `unreachable` with the detail "cancelled". The comparison is exact, so rewording
// that detail would make cancellations look like failures.
bool isCancellation(const std::exception& error) {
    if (dynamic_cast<const CancellationError*>(&error)) return true;
    if (auto service = dynamic_cast<const TarnuAPI::ServiceError*>(&error)) {
        return service->errorCase() == TarnuAPI::ServiceError::Case::unreachable && service->detail() == "cancelled";
    }
    return false;
}

// An exception_ptr can only be inspected by rethrowing it. Null and exceptions not derived from
// std::exception count as no cancellation.
bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isCancellation(e);
    } catch (...) {
        return false;
    }
}

// ---- JSON forms -------------------------------------------------------------

void to_json(json& out, const TarnuAPI::Session::User& user) {
    // Absent optional values are left out instead of written as null; the keys that from_json
    // requires are written in every case.
    out = json::object();
    out["id"] = user.id;
    if (user.email) out["email"] = *user.email;
    if (user.name) out["name"] = *user.name;
    if (user.photo) out["photo"] = *user.photo;
    out["quotaBytes"] = user.quotaBytes;
    out["usedBytes"] = user.usedBytes;
    if (user.proxyBytes) out["proxyBytes"] = *user.proxyBytes;
}

void from_json(const json& in, TarnuAPI::Session::User& user) {
    user.id = ServiceJSON::requiredString(in, "id");
    user.email = ServiceJSON::optionalString(in, "email");
    user.name = ServiceJSON::optionalString(in, "name");
    user.photo = ServiceJSON::optionalString(in, "photo");
    user.quotaBytes = ServiceJSON::requiredInteger(in, "quotaBytes");
    user.usedBytes = ServiceJSON::requiredInteger(in, "usedBytes");
    user.proxyBytes = ServiceJSON::optionalInteger(in, "proxyBytes");
}

void to_json(json& out, const TarnuAPI::Session& session) {
    out = json::object();
    out["accessToken"] = session.accessToken;
    out["accessTokenExpiresAt"] = session.accessTokenExpiresAt;
    out["refreshToken"] = session.refreshToken;
    out["user"] = session.user;
}

void from_json(const json& in, TarnuAPI::Session& session) {
    session.accessToken = ServiceJSON::requiredString(in, "accessToken");
    session.accessTokenExpiresAt = ServiceJSON::requiredInteger(in, "accessTokenExpiresAt");
    session.refreshToken = ServiceJSON::requiredString(in, "refreshToken");
    // Nested user data is as strict as the rest: a user without an id fails the whole session.
    session.user = ServiceJSON::required(in, "user").get<TarnuAPI::Session::User>();
}

void from_json(const json& in, TarnuAPI::APIError& error) {
    error.error = ServiceJSON::requiredString(in, "error");
    error.message = ServiceJSON::optionalString(in, "message");
}

// ---- Construction -------------------------------------------------------------

const std::string& TarnuAPI::defaultBaseURL() {
    // Never destroyed: fetches still running at exit sign through the service.
    static const auto* url = new std::string("https://api.tarnu.app");
    return *url;
}

namespace {

// Rebuilds the address from scheme, host and port alone. A trailing "/" is thereby dropped, so
// appending a path that starts with "/v1/" gives a single slash.
std::string originOf(std::string_view baseURL) {
    auto parts = parseURL(baseURL);
    if (!parts) throw std::invalid_argument("The service address is not a URL.");
    std::string origin = parts->scheme + "://" + parts->host;
    if (parts->port) origin += ":" + std::to_string(*parts->port);
    return origin;
}

}  // namespace

// Plain http is accepted only for a loopback host, since requests carry bearer and refresh tokens
// that would otherwise cross the network unencrypted.
bool TarnuAPI::isAcceptableBaseURL(std::string_view url) {
    auto parts = parseURL(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && isLoopbackHost(parts->host);
}

// Stricter than isAcceptableBaseURL: beyond an optional "/", no path, query or fragment may follow
// the host and port. originOf would drop such parts without notice, so they are refused instead.
bool TarnuAPI::isAcceptableServiceAddress(std::string_view url) {
    auto parts = parseURL(url);
    return parts && (parts->path.empty() || parts->path == "/") && !parts->query &&
           url.find('#') == std::string_view::npos && isAcceptableBaseURL(url);
}

// Throws std::invalid_argument for an unacceptable address or a null store. origin_ is computed
// from the member baseURL_, as the parameter has been moved from; members are initialised in
// declaration order, so baseURL_ must stay declared before origin_.
TarnuAPI::TarnuAPI(std::string baseURL, std::shared_ptr<SessionStore> store, bool refreshes,
                   std::shared_ptr<CrossProcessLock> refreshLock, std::function<void()> onSessionEnded,
                   std::optional<HTTPSession> urlSession, std::shared_ptr<Clock> clock)
    : baseURL_(std::move(baseURL)),
      origin_(isAcceptableServiceAddress(baseURL_)
                  ? originOf(baseURL_)
                  : throw std::invalid_argument(
                        "The service address must be https://HOST[:PORT] (http only on this computer).")),
      store_(std::move(store)),
      refreshes_(refreshes),
      refreshLock_(std::move(refreshLock)),
      onSessionEnded_(std::move(onSessionEnded)),
      urlSession_(urlSession ? *urlSession : HTTPSession()),
      clock_(clock ? std::move(clock) : Clock::system()) {
    if (!store_) throw std::invalid_argument("A service client needs a session store.");
}

// ---- Request core -------------------------------------------------------------

namespace {

void checkRequest(std::string_view method, std::string_view path) {
    static constexpr std::string_view methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    // The comparison is case-sensitive, so "get" is refused.
    if (std::find(std::begin(methods), std::end(methods), method) == std::end(methods)) {
        throw std::invalid_argument("Not a method of the service.");
    }
    // Only a service path, and nothing that could end the request line or
    // start a fragment: identifiers are encoded before they get here.
    if (path.rfind("/v1/", 0) != 0) throw std::invalid_argument("Not a path of the service.");
    for (unsigned char c : path) {
        // Refuses spaces, control characters, DEL and non-ASCII bytes. "?" and "%" pass, so
        // queries and percent-encoded segments work: a name with a space must arrive holding
        // "%20".
        if (c <= 0x20 || c >= 0x7F || c == '#' || c == '\\') {
            throw std::invalid_argument("The service path holds a character that must be encoded.");
        }
    }
}

// A request made without a token of its own ends once the work it runs
// under (its thread's StopScope) is stopped, rather than only at its
// timeout. A session renewal keeps only the caller's own token: cut halfway,
// it could lose the renewed session.
std::stop_token orScoped(std::stop_token stop) { return stop.stop_possible() ? stop : StopScope::current(); }

}  // namespace

// Makes one attempt and returns the raw body of a 2xx reply. Other statuses, redirects included,
// become `refused`; transport failures and oversized replies become `unreachable`. It neither
// reads nor renews the session: the token is whatever the caller passes, and none means no
// Authorization header.
std::string TarnuAPI::send(std::string_view method, std::string_view path, const std::optional<json>& body,
                           const std::optional<std::string>& token, std::stop_token stop) {
    checkRequest(method, path);
    HTTPRequest request;
    request.method = std::string(method);
    request.url = origin_ + std::string(path);
    request.timeout = std::chrono::seconds(60);
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    if (reportsBuild()) request.headers.emplace_back("X-Tarnu-Build", std::to_string(trustBuild));
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        // Throws the encoder's error (text that is not UTF-8) before anything is sent.
        std::string text = body->dump();
        request.body.assign(text.begin(), text.end());
    }

    HTTPResponse response;
    try {
        response = sendBounded(urlSession_, std::move(request), maxReplyBytes, stop);
    } catch (const CancellationError&) {
        // Passed on unchanged, so that isCancellation can recognise it by type.
        throw;
    } catch (const HTTPError& error) {
        // The transport's own text becomes the detail, which is where isCancellation looks for
        // "cancelled".
        throw ServiceError::unreachable(error.what());
    } catch (const ResponseTooLarge& error) {
        throw ServiceError::unreachable(error.what());
    }

    std::string text(response.body.begin(), response.body.end());
    if (response.status >= 200 && response.status <= 299) return text;

    const int status = response.status;
    APIError apiError;
    try {
        apiError = json::parse(text).get<APIError>();
    } catch (const json::exception&) {
        // The body was not the service's JSON, such as an HTML page from a proxy: status 502 then
        // gives the code "http_502" and the message "Tarnu's service answered 502."
        throw ServiceError::refused(status, fmt::format("http_{}", status), answeredSentence(status));
    }
    // The service's message is optional: {"error":"gone"} with status 410 gives the code "gone"
    // and the message "Tarnu's service answered 410."
    throw ServiceError::refused(status, apiError.error, apiError.message.value_or(answeredSentence(status)));
}

std::string TarnuAPI::anonymousRaw(std::string_view method, std::string_view path, std::stop_token stop) {
    return send(method, path, std::nullopt, std::nullopt, orScoped(std::move(stop)));
}

namespace {

// Only a 401 from the service counts; a 403 or an unreachable service says nothing about the
// token.
bool isRefusedToken(const TarnuAPI::ServiceError& error) {
    return error.errorCase() == TarnuAPI::ServiceError::Case::refused && error.status() == 401;
}

}  // namespace

// Sends the request at most twice, the second time only after a 401 and only with a different
// access token. Throws signedOut when there is no session, no newer token, or the newer one is
// refused as well.
std::string TarnuAPI::authorizedRaw(std::string_view method, std::string_view path, const std::optional<json>& body,
                                    std::stop_token stop) {
    // Check before anything is read or renewed.
    checkRequest(method, path);
    // With refreshes_ off this client never renews by itself; it can still pick up a session that
    // someone else saved, through the reload after a 401.
    if (refreshes_) {
        std::optional<Session> read;
        {
            std::lock_guard lock(mutex_);
            read = sessionWhileLocked(true);
        }
        // A token with 45 seconds left is renewed first; one with 90 seconds left is used as it
        // is.
        if (read && expiresWithin(*read, std::chrono::seconds(60))) {
            // The condition is tested again on the session stored by then: if another thread or
            // process has replaced it meanwhile, no second renewal is sent.
            refresh([read](const Session& stored) { return stored == *read; }, stop);
        }
    }

    std::optional<Session> used;
    {
        std::lock_guard lock(mutex_);
        // The cache is enough here, because a renewal by this client has just updated it.
        used = sessionWhileLocked(false);
    }
    if (!used) throw ServiceError::signedOut();

    try {
        return send(method, path, body, used->accessToken, orScoped(stop));
    } catch (const ServiceError& error) {
        // A refused token goes on to the renewal below; other errors go to the caller without a
        // retry.
        if (!isRefusedToken(error)) throw;
    }

    if (refreshes_) {
        // Compares with the session that was refused, so a newer one already in the store is used
        // without another renewal.
        refresh([used](const Session& stored) { return stored == *used; }, stop);
    }
    std::optional<Session> renewed;
    {
        std::lock_guard lock(mutex_);
        // Reloads from the store, as the newer session may have been saved by another process.
        renewed = sessionWhileLocked(true);
    }
    // Sending the same token again would only be refused again, so this ends as signed out.
    if (!renewed || renewed->accessToken == used->accessToken) throw ServiceError::signedOut();

    try {
        return send(method, path, body, renewed->accessToken, orScoped(stop));
    } catch (const ServiceError& error) {
        if (isRefusedToken(error)) throw ServiceError::signedOut();
        throw;
    }
}

// ---- Session and renewal ------------------------------------------------------

std::optional<TarnuAPI::Session> TarnuAPI::sessionWhileLocked(bool reload) {
    // Callers must hold mutex_. The outer optional is empty only until the first load; a loaded
    // "no session" is cached too, so being signed out doesn't cause a load on each call.
    if (reload || !cached_) cached_ = store_->load();
    return *cached_;
}

void TarnuAPI::saveWhileLocked(const std::optional<Session>& session) {
    // The store comes first: if saving throws, the cache still holds the earlier session.
    store_->save(session);
    cached_ = session;
}

std::optional<TarnuAPI::Session> TarnuAPI::session(bool reload) {
    std::lock_guard lock(mutex_);
    return sessionWhileLocked(reload);
}

// Answers from the cache once a session has been loaded, so a change made by another process shows
// only after a reload.
bool TarnuAPI::isSignedIn() { return session(false).has_value(); }

bool TarnuAPI::expiresWithin(const Session& session, std::chrono::duration<double> margin) const {
    // An expired token has negative time left and so counts as expiring: 10 seconds past expiry
    // gives -10 < 60. Exactly 60 seconds left is not within a margin of 60.
    return std::chrono::duration<double>(session.expiresAt() - clock_->date()) < margin;
}

// The margin is checked against the session reloaded during the renewal, not the one cached at the
// time of the call. `force` renews whatever the expiry; without a stored session the call returns
// quietly.
void TarnuAPI::refreshIfNeeded(std::chrono::duration<double> margin, bool force, std::stop_token stop) {
    refresh([this, margin, force](const Session& stored) { return force || expiresWithin(stored, margin); },
            std::move(stop));
}

// A caller that joins a running renewal gets that run's outcome, and its own condition and stop
// token go unused. Capturing by reference works because run() does not return before the operation
// has ended.
void TarnuAPI::refresh(const std::function<bool(const Session&)>& condition, std::stop_token stop) {
    refreshGate_.run([&] { refreshNow(condition, stop); });
}

void TarnuAPI::refreshNow(const std::function<bool(const Session&)>& condition, std::stop_token stop) {
    // Releases the file lock on each way out, exceptions included. `lock` is set only after
    // acquire has succeeded.
    struct Held {
        CrossProcessLock* lock = nullptr;
        ~Held() {
            if (lock) lock->release();
        }
    } held;
    if (refreshLock_) {
        refreshLock_->acquire(std::chrono::seconds(30), stop);
        held.lock = refreshLock_.get();
    }

    std::optional<Session> loaded;
    {
        std::lock_guard lock(mutex_);
        // Must come after the file lock is taken: another process may have renewed while this one
        // waited, and its session then makes the condition false or supplies the current refresh
        // token.
        loaded = sessionWhileLocked(true);
    }
    if (!loaded || !condition(*loaded)) return;

    static constexpr std::string_view path = "/v1/auth/refresh";
    std::string reply;
    try {
        // Sent without an access token, since the refresh token in the body is the credential.
        // This calls send() and not authorizedRaw, which could start a renewal and wait for this
        // one.
        reply = send("POST", path, json{{"refreshToken", loaded->refreshToken}}, std::nullopt, stop);
    } catch (const ServiceError& error) {
        // Only a 401 ends the session. After a network failure or another status the stored
        // session stays, so a later call can try again.
        if (!isRefusedToken(error)) throw;
        {
            std::lock_guard lock(mutex_);
            saveWhileLocked(std::nullopt);
        }
        // The callback below runs with neither the file lock nor mutex_ held. Clearing the pointer
        // keeps the destructor from releasing the lock a second time.
        if (held.lock) {
            held.lock->release();
            held.lock = nullptr;
        }
        // The gate still counts this renewal as running, so the callback must not start another
        // one on this client and wait for it.
        if (onSessionEnded_) onSessionEnded_();
        throw ServiceError::signedOut();
    }
    // Decoded before anything is saved, so an unreadable reply leaves the stored session
    // untouched.
    Session renewed = decodeReply<Session>(reply, path);
    // Declared after `held` and so destroyed before it: the renewed session is saved while the
    // file lock is still held, and the next process to get that lock loads the new session.
    std::lock_guard lock(mutex_);
    saveWhileLocked(renewed);
}

}  // namespace tarnu
