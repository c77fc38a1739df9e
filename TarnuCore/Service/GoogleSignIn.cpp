/*
 * Runs Google sign-in through the user's browser, with a one-shot HTTP listener on the loopback
 * address to catch the redirect. signIn() starts the listener, opens the authorization URL and
 * blocks in waitForRedirect() until the serving thread, a timer or a cancellation calls finish().
 * The first of these fixes the result under the mutex and later ones are ignored. The target is
 * then checked by code(), and the code goes to the service together with the verifier whose hash
 * was in the URL. The client ID and endpoint are process-wide settings behind a mutex of their
 * own.
 */
#include "TarnuCore/Service/GoogleSignIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TarnuCore/Net/URL.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/SecureRandom.h"

namespace tarnu {

namespace {

// How long one connection may take to send its request line before it is
// dropped, so a silent local client cannot hold the listener.
constexpr int receiveTimeoutSeconds = 5;
// Bounds the memory one connection can use. Only the request line matters, so the headers need not
// fit.
constexpr std::size_t largestRequest = 16384;

// Carries no Content-Length, so the browser takes the body as finished when serve() closes the
// connection.
constexpr std::string_view okPage =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tarnu</title></head>"
    "<body style=\"font: 15px -apple-system, sans-serif; text-align: center; padding-top: 80px\">"
    "<p>You're signed in. You can close this tab and go back to Tarnu.</p></body></html>\r\n";

constexpr std::string_view notFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

// Sends until nothing is left, since send() may take only part of the data. MSG_NOSIGNAL matters
// because a browser that has already hung up would otherwise raise SIGPIPE, which by default ends
// the process. Failures are dropped: the page is a courtesy, and the redirect counts even if it
// never arrives.
void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// The target of "GET <target> ..." on the first line, or nothing.
std::optional<std::string> requestTarget(std::string_view request) {
    // Without a line end, find() gives npos and the whole text is taken as the line. "GET /?code=a
    // HTTP/1.1" splits into three pieces and yields "/?code=a"; repeated spaces make no empty
    // pieces.
    auto end = request.find("\r\n");
    std::string_view line = request.substr(0, end);
    std::vector<std::string_view> pieces;
    while (!line.empty()) {
        auto space = line.find(' ');
        std::string_view piece = line.substr(0, space);
        if (!piece.empty()) pieces.push_back(piece);
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    if (pieces.size() < 2 || pieces[0] != "GET") return std::nullopt;
    return std::string(pieces[1]);
}

// The value of the first item of that name; an item without a value counts as absent.
std::optional<std::string> firstValue(const std::vector<std::pair<std::string, std::optional<std::string>>>& items,
                                      std::string_view name) {
    for (const auto& [itemName, value] : items) {
        // The first match decides even when it has no value: "state&state=x" gives nothing, not
        // "x".
        if (itemName == name) return value;
    }
    return std::nullopt;
}

}  // namespace

// ---- Loopback listener ------------------------------------------------------------

const char* LoopbackRedirectServer::ServerError::what() const noexcept {
    switch (case_) {
        case Case::couldNotListen:
            return "Tarnu couldn't receive Google's reply on this computer. Try again.";
        case Case::timedOut:
            return "Google sign-in timed out. Try again.";
    }
    return "";
}

// Binds, listens and only then starts the thread. Once this returns the port is open, and a
// browser that connects before the thread reaches poll() waits in the backlog.
std::unique_ptr<LoopbackRedirectServer> LoopbackRedirectServer::start(std::string expectedState,
                                                                      std::shared_ptr<Clock> clock) {
    // SOCK_CLOEXEC keeps a program launched during the sign-in from inheriting the listener and
    // holding the port open.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) throw ServerError(ServerError::Case::couldNotListen);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname() below reads it back for the redirect
    // address.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw ServerError(ServerError::Case::couldNotListen);
    }
    std::unique_ptr<LoopbackRedirectServer> server(
        new LoopbackRedirectServer(listener, ntohs(address.sin_port), std::move(expectedState), std::move(clock)));
    // From here the server object owns the listener, so its destructor closes it on this throw. No
    // thread has been started yet.
    if (server->wake_ < 0) throw ServerError(ServerError::Case::couldNotListen);
    // The thread holds a bare pointer. That works because the object stays at its heap address
    // when the unique_ptr moves, and the destructor joins the thread before the members go.
    server->thread_ = std::jthread([raw = server.get()](std::stop_token stop) { raw->serve(stop); });
    return server;
}

LoopbackRedirectServer::LoopbackRedirectServer(int listener, int port, std::string expectedState,
                                               std::shared_ptr<Clock> clock)
    : listener_(listener),
      port_(port),
      expectedState_(std::move(expectedState)),
      redirectURI_("http://127.0.0.1:" + std::to_string(port) + "/"),
      clock_(clock ? std::move(clock) : Clock::system()),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The join must come before the descriptors are closed: serve() still uses both, and a closed
// number could be reused for something else.
LoopbackRedirectServer::~LoopbackRedirectServer() {
    stop();
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    if (wake_ >= 0) ::close(wake_);
}

// Ends the wait with CancellationError unless a result is already there, in which case that result
// stays. May be called repeatedly, and the destructor calls it again.
void LoopbackRedirectServer::stop() {
    finish(std::make_exception_ptr(CancellationError()));
    thread_.request_stop();
    if (wake_ >= 0) {
        std::uint64_t one = 1;
        // serve() never reads the counter back, so the descriptor stays readable after the first
        // write and the wake-up can't be missed, even if it comes before poll().
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof(one));
    }
}

// Every way the wait can end passes through here: an accepted redirect, the timeout, cancellation
// and stop(). They race on different threads, and the check under the lock lets just the first one
// set the result.
void LoopbackRedirectServer::finish(Result result) {
    {
        std::lock_guard lock(mutex_);
        if (result_) return;
        result_ = std::move(result);
    }
    changed_.notify_all();
    // The listener closes once the serving thread wakes.
    if (wake_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof(one));
    }
}

// Handles one connection at a time until the wake descriptor becomes readable. An accepted
// redirect ends the loop too, because answer() calls finish(), which writes to that descriptor.
void LoopbackRedirectServer::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // There is no timeout here, so with no connection arriving only wake_ gets the thread out.
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Checked before the listener, so a connection still pending when the wait has ended gets
        // no answer.
        if (fds[1].revents != 0 || stop.stop_requested()) break;
        if (fds[0].revents & POLLIN) {
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            answer(connection);
            ::close(connection);
        }
    }
    // Later connections are refused by the kernel.
    ::shutdown(listener_, SHUT_RDWR);
}

// Replies to one request and decides whether it is the awaited redirect. Browsers also ask for
// things such as "/favicon.ico"; those get a 404 and the listener keeps waiting.
void LoopbackRedirectServer::answer(int connection) {
    timeval timeout{receiveTimeoutSeconds, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string request;
    char buffer[4096];
    while (request.size() < largestRequest && request.find("\r\n") == std::string::npos) {
        // The read is cut to the room left: with 14000 bytes held, at most 2384 more are taken, so
        // the request never passes largestRequest.
        ssize_t got = ::recv(connection, buffer, std::min(sizeof(buffer), largestRequest - request.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        // A timeout, an error or an early close ends the reading; what has arrived is judged as it
        // is, and an empty request has no target and gets the 404.
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }

    auto target = requestTarget(request);
    bool accepted = false;
    if (target) {
        auto items = GoogleSignIn::queryItems(*target);
        bool hasOutcome = false;
        // Only the names are looked at. "/?code=&state=S" with the right state is therefore
        // accepted and ends the wait, and code() later reports the empty value as missingCode.
        for (const auto& [name, value] : items) hasOutcome = hasOutcome || name == "code" || name == "error";
        accepted = hasOutcome && firstValue(items, "state") == expectedState_;
    }
    if (!accepted) {
        sendAll(connection, notFound);
        return;
    }
    // The page goes out before finish() wakes the waiting thread, so the browser has its answer
    // before the sign-in moves on.
    sendAll(connection, okPage);
    finish(*target);
}

// Blocks until finish() has set a result, then returns the target or rethrows the stored failure.
// The result is copied, not taken, so a second call would return the same outcome at once.
std::string LoopbackRedirectServer::waitForRedirect(std::chrono::nanoseconds timeout, std::stop_token stop) {
    const Instant deadline = clock_->now() + timeout;
    // The timer sleeps on the injected clock, so a test clock can drive the timeout.
    std::jthread timer([this, deadline](std::stop_token timerStop) {
        try {
            clock_->sleepUntil(deadline, timerStop);
        } catch (const CancellationError&) {
            return;  // the wait ended first
        }
        finish(std::make_exception_ptr(ServerError(ServerError::Case::timedOut)));
    });
    // If stop was requested before this line, the callback runs right here and the wait below
    // returns immediately.
    std::stop_callback onStop(stop, [this] { finish(std::make_exception_ptr(CancellationError())); });

    Result result;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return result_.has_value(); });
        result = *result_;
    }
    // Wakes the timer early; its destructor then joins it. The lock has to be released by now,
    // since a timer firing at this moment needs the mutex inside finish().
    timer.request_stop();
    if (auto failure = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*failure);
    return std::get<std::string>(result);
}

// ---- Sign-in ----------------------------------------------------------------

namespace GoogleSignIn {

namespace {

std::mutex settingsMutex;
#ifdef TARNU_GOOGLE_CLIENT_ID
std::string clientIDValue = TARNU_GOOGLE_CLIENT_ID;  // guarded by settingsMutex
#else
std::string clientIDValue = "tarnu-desktop.apps.googleusercontent.com";  // guarded by settingsMutex
#endif
std::string endpointValue = "https://accounts.google.com/o/oauth2/v2/auth";  // guarded by settingsMutex

// Percent-encodes what may not stand in a URL query value; ":" and "/" of the
// redirect address stay as they are.
std::string queryEncode(std::string_view text) {
    // The loop reads unsigned bytes so that c >> 4 stays within 0 to 15 for bytes above 0x7F. A
    // space (0x20) becomes "%20", so "openid email" goes out as "openid%20email"; "&", "=", "+"
    // and "%" are escaped too and can't split the query.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::strchr("-._~:/@?", c) != nullptr;
        // strchr() also matches the terminating NUL, so a zero byte looks plain and has to be
        // excluded here.
        if (plain && c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

}  // namespace

// Returns a copy made under the lock, so a later setClientID() can't change the text a caller is
// holding.
std::string clientID() {
    std::lock_guard lock(settingsMutex);
    return clientIDValue;
}
void setClientID(std::string id) {
    std::lock_guard lock(settingsMutex);
    clientIDValue = std::move(id);
}
std::string authorizationEndpoint() {
    std::lock_guard lock(settingsMutex);
    return endpointValue;
}
void setAuthorizationEndpoint(std::string url) {
    std::lock_guard lock(settingsMutex);
    endpointValue = std::move(url);
}

// The text is built once here. error_ matters only for denied, where "access_denied" reads as the
// user's own cancellation and another value is quoted in the message.
SignInError::SignInError(Case errorCase, std::string error) : case_(errorCase), error_(std::move(error)) {
    switch (case_) {
        case Case::denied:
            description_ = error_ == "access_denied" ? "Google sign-in was cancelled."
                                                     : "Google didn't allow the sign-in (" + error_ + ").";
            break;
        case Case::stateMismatch:
            description_ = "Google's reply didn't match this sign-in. Try again.";
            break;
        case Case::missingCode:
            description_ = "Google didn't send a sign-in code. Try again.";
            break;
    }
}

SignInError SignInError::denied(std::string error) { return SignInError(Case::denied, std::move(error)); }

// Base64 in its URL form: "+" becomes "-", "/" becomes "_" and the padding is dropped. A 32-byte
// digest gives 44 characters ending in one "=", so 43 remain.
std::string base64URL(ByteView bytes) {
    std::string text = base64Encode(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '+') {
            out += '-';
        } else if (c == '/') {
            out += '_';
        } else if (c != '=') {
            out += c;
        }
    }
    return out;
}

std::string randomBase64URL(std::size_t count) { return base64URL(SecureRandom::bytes(count)); }

// Splits at "&" and "=" before decoding, so an escaped separator stays inside its value:
// "/?code=a%26b&state=s" gives code "a&b". A name without "=" gets no value, while "code=" gets an
// empty one. Order and duplicates are kept.
std::vector<std::pair<std::string, std::optional<std::string>>> queryItems(std::string_view target) {
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    auto question = target.find('?');
    if (question == std::string_view::npos) return items;
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            auto equals = item.find('=');
            if (equals == std::string_view::npos) {
                items.emplace_back(percentDecode(item), std::nullopt);
            } else {
                items.emplace_back(percentDecode(item.substr(0, equals)), percentDecode(item.substr(equals + 1)));
            }
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return items;
}

std::string code(std::string_view redirectTarget, std::string_view expectedState) {
    auto items = queryItems(redirectTarget);
    // Looked at first because a refusal carries no code and would otherwise be reported as
    // missingCode.
    if (auto error = firstValue(items, "error")) throw SignInError::denied(*error);
    auto state = firstValue(items, "state");
    if (!state || *state != expectedState) throw SignInError::stateMismatch();
    auto code = firstValue(items, "code");
    if (!code || code->empty()) throw SignInError::missingCode();
    return *code;
}

// Only the SHA-256 of the verifier goes into the URL. The verifier itself is sent later with the
// code, which shows that both steps come from the same sign-in.
std::string authorizationURL(const std::string& redirectURI, const std::string& state, const std::string& verifier) {
    auto digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
    const std::pair<const char*, std::string> items[] = {
        {"client_id", clientID()},
        {"redirect_uri", redirectURI},
        {"response_type", "code"},
        {"scope", "openid email"},
        {"state", state},
        {"code_challenge", base64URL(ByteView(digest.data(), digest.size()))},
        {"code_challenge_method", "S256"},
        {"prompt", "select_account"},
    };
    std::string url = authorizationEndpoint();
    // The first parameter is joined with "?", so the configured endpoint must not have a query of
    // its own.
    char separator = '?';
    for (const auto& [name, value] : items) {
        url += separator;
        url += name;
        url += '=';
        url += queryEncode(value);
        separator = '&';
    }
    return url;
}

TarnuAPI::Session signIn(TarnuAPI& api, const std::string& deviceName, const std::optional<std::string>& inviteCode,
                         const OpenURL& open, const Returned& returned, std::stop_token stop) {
    // 48 random bytes give 64 characters, within the 43 to 128 that PKCE allows for a verifier;
    // the 24 bytes of state give 32.
    const std::string verifier = randomBase64URL(48);
    const std::string state = randomBase64URL(24);
    // Must run before the browser opens: the port in the redirect address is known only once the
    // listener is bound.
    auto server = LoopbackRedirectServer::start(state, api.clock());
    const std::string redirectURI = server->redirectURI();

    open(authorizationURL(redirectURI, state, verifier));
    std::string target = server->waitForRedirect(std::chrono::seconds(300), stop);
    // Runs once a redirect has arrived, even if it turns out to be a refusal; after a timeout or
    // cancellation the wait throws and this is skipped.
    if (returned) returned();
    std::string authorizationCode = code(target, state);
    server->stop();
    // The redirect address has to be the one used in the authorization URL, since OAuth compares
    // the two when the code is exchanged.
    return api.signInWithGoogle(authorizationCode, verifier, redirectURI, deviceName, inviteCode, std::move(stop));
}

}  // namespace GoogleSignIn

}  // namespace tarnu
