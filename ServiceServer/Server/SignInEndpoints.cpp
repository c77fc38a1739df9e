// Signing in and out: the device-code flow (start, poll, approve), session
// renewal with rotating refresh tokens, sign-out, and the providers this
// service does not offer. Tokens and device codes are kept only as digests;
// a refresh token presented a second time ends its session, save the retry
// of a renewal whose answer was lost. A session's
// tokens name it ("<session id>.<secret>"), so a renewal finds it by its key.
#include <cctype>

#include "ServiceServer/Server/ServiceServer.h"

namespace tarnu {

using nlohmann::json;

namespace {

constexpr const char* expiredMessage = "The sign-in code expired. Try again.";

std::string requiredText(const json& body, const char* name, std::size_t most) {
    auto found = body.find(name);
    if (found == body.end() || !found->is_string())
        throw ServiceRefusal(400, "bad_request", "The request lacks " + std::string(name) + ".");
    std::string text = found->get<std::string>();
    if (text.empty() || text.size() > most || !isWellFormedUTF8(text))
        throw ServiceRefusal(400, "bad_request", "The request's " + std::string(name) + " isn't valid.");
    return text;
}

// The build the client reports, when it reports a plausible one.
std::optional<std::int64_t> reportedBuild(const ServiceRequest& request) {
    auto header = request.header("X-Tarnu-Build");
    if (!header || header->empty() || header->size() > 9) return std::nullopt;
    for (char c : *header)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(*header);
}

ServiceResponse notOffered(const char* provider) {
    return refusalAnswer(501, "not_offered",
                         std::string("Signing in with ") + provider +
                             " isn't offered by this service. Sign in with a code from another computer instead.");
}

bool isPlausibleEmail(std::string_view email) {
    if (email.size() < 3 || email.size() > 254 || !isWellFormedUTF8(email)) return false;
    auto at = email.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == email.size() ||
        email.find('@', at + 1) != std::string_view::npos)
        return false;
    for (unsigned char c : email)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

ServiceResponse start(ServiceServer& server, ServiceCall& call) {
    const std::string name = requiredText(call.object(), "deviceName", ServiceLimits::maxDeviceNameBytes);
    // Shown to people and on the host's terminal: no control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) throw ServiceRefusal(400, "bad_request", "The request's deviceName isn't valid.");
    const std::int64_t now = server.now();
    if (!server.limiter().allow("start:" + call.request.peer, server.config().startsPerWindow, now))
        return refusalAnswer(429, "slow_down", "Too many sign-in attempts. Wait a minute and try again.");
    const auto& config = server.config();
    const std::string deviceCode = ServiceSecrets::token();
    std::string userCode;
    server.database().transaction([&](SQLTransaction& sql) {
        // Codes that ended an hour ago are of no use to anyone.
        sql.execute("DELETE FROM device_codes WHERE expires_at < ?", {now - 3600});
        for (int attempt = 0;; ++attempt) {
            userCode = ServiceSecrets::userCode();
            if (!sql.row("SELECT 1 FROM device_codes WHERE user_code = ?", {userCode})) break;
            if (attempt > 20) throw ServiceRefusal(503, "unavailable", "Tarnu's service is busy. Try again.");
        }
        sql.execute(
            "INSERT INTO device_codes (device_digest, user_code, device_name, requested_from, created_at, expires_at, "
            "interval_seconds, last_poll_at, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'pending')",
            {ServiceSecrets::digest(deviceCode), userCode, name,
             call.request.peer.empty() ? SQLValue(nullptr) : SQLValue(call.request.peer), now,
             now + config.deviceCodeLifetime, config.devicePollInterval, now});
    });
    return jsonAnswer(200, json{{"deviceCode", deviceCode},
                                {"userCode", userCode},
                                {"expiresIn", config.deviceCodeLifetime},
                                {"interval", config.devicePollInterval}});
}

// What a poll of a code still pending and unexpired answers without a
// session: "slow_down" sooner than its interval (with the interval 5 seconds
// longer, up to a minute), "authorization_pending" otherwise, and the row's
// new interval and last poll. `row` holds state, expires_at,
// interval_seconds and last_poll_at.
struct PendingPoll {
    bool slowDown = false;
    std::int64_t interval = 0;
    bool changes = false;  // whether the row must be written
};
PendingPoll pendingPoll(const SQLRow& row, std::int64_t now) {
    const std::int64_t interval = row.integer(2);
    const std::int64_t last = row.integer(3);
    // A second of slack for clocks and transit; faster polls wait longer.
    PendingPoll poll;
    poll.slowDown = now - last < interval - 1;
    poll.interval = poll.slowDown ? std::min<std::int64_t>(interval + 5, 60) : interval;
    poll.changes = poll.interval != interval || last != now;
    return poll;
}

ServiceResponse pendingAnswer(const PendingPoll& poll) {
    return refusalAnswer(400, poll.slowDown ? "slow_down" : "authorization_pending");
}

ServiceResponse poll(ServiceServer& server, ServiceCall& call) {
    const std::string deviceCode = requiredText(call.object(), "deviceCode", ServiceLimits::maxTokenBytes);
    const std::string digest = ServiceSecrets::digest(deviceCode);
    const std::int64_t now = server.now();
    if (!server.limiter().allow("poll:" + digest, server.config().pollsPerWindow, now) ||
        !server.limiter().allow("polls:" + call.request.peer, server.config().pollsPerWindow * 10, now))
        return refusalAnswer(400, "slow_down");
    const auto build = reportedBuild(call.request);
    constexpr std::string_view select =
        "SELECT state, expires_at, interval_seconds, last_poll_at, account_id, device_name FROM device_codes WHERE "
        "device_digest = ?";
    // A pending poll that would store what the row holds already (polled
    // again within the same second) is answered from a read beside the
    // writer. What it reads was committed before the poll came, so the
    // answer is the one the writer would give; anything else goes on to it.
    if (server.database().readsBesideWriter()) {
        auto answered = server.database().reading([&](SQLTransaction& sql) -> std::optional<ServiceResponse> {
            auto row = sql.row(select, {digest});
            if (!row || row->text(0) != "pending" || now >= row->integer(1)) return std::nullopt;
            const PendingPoll poll = pendingPoll(*row, now);
            if (poll.changes) return std::nullopt;
            return pendingAnswer(poll);
        });
        if (answered) return std::move(*answered);
    }
    return server.database().transaction([&](SQLTransaction& sql) -> ServiceResponse {
        auto row = sql.row(select, {digest});
        if (!row) return refusalAnswer(400, "expired_token", expiredMessage);
        const std::string state = row->text(0);
        if (now >= row->integer(1)) {
            sql.execute("DELETE FROM device_codes WHERE device_digest = ?", {digest});
            return refusalAnswer(400, "expired_token", expiredMessage);
        }
        if (state == "declined") {
            sql.execute("DELETE FROM device_codes WHERE device_digest = ?", {digest});
            return refusalAnswer(400, "access_denied", "The sign-in was declined on your other computer.");
        }
        const PendingPoll poll = pendingPoll(*row, now);
        if (poll.slowDown || state != "approved") {
            if (poll.changes)
                sql.execute("UPDATE device_codes SET interval_seconds = ?, last_poll_at = ? WHERE device_digest = ?",
                            {poll.interval, now, digest});
            return pendingAnswer(poll);
        }
        // The code is spent by the session it yields, in the same transaction.
        // Two polls that both read "approved" (two processes, or PostgreSQL's
        // transactions side by side) both reach here; only the one whose
        // DELETE removed the row gets the session.
        if (sql.execute("DELETE FROM device_codes WHERE device_digest = ?", {digest}) != 1)
            return refusalAnswer(400, "expired_token", expiredMessage);
        return jsonAnswer(200, issueDeviceSession(sql, server.config(), row->text(4), row->text(5), build));
    });
}

// Answers (and with `approve` given, decides) a pending sign-in for an
// account. One transaction's work.
DeviceApproval decide(SQLTransaction& sql, const std::string& userCode, std::optional<bool> approve,
                      const std::string& account, std::int64_t now) {
    auto row = sql.row(
        "SELECT device_digest, device_name, requested_from, state, expires_at, account_id FROM device_codes WHERE "
        "user_code = ?",
        {userCode});
    const bool usable =
        row && now < row->integer(4) && (row->text(3) == "pending" || (!approve && row->text(5) == account));
    if (!usable) throw ServiceRefusal(404, "unknown_code", "That code isn't valid.");
    DeviceApproval answer{userCode, row->text(1), row->optionalText(2), row->text(3) == "approved"};
    if (approve) {
        // Decided only from "pending": an answer given meanwhile by another
        // computer, or a poll that spent the code, leaves this one nothing.
        const auto changed = sql.execute(
            "UPDATE device_codes SET state = ?, account_id = ? WHERE device_digest = ? AND state = 'pending'",
            {std::string(*approve ? "approved" : "declined"), *approve ? SQLValue(account) : SQLValue(nullptr),
             row->text(0)});
        if (changed != 1) throw ServiceRefusal(404, "unknown_code", "That code isn't valid.");
        answer.approved = *approve;
    }
    return answer;
}

json approvalRecord(const DeviceApproval& approval) {
    json record{{"userCode", approval.userCode}, {"deviceName", approval.deviceName}, {"approved", approval.approved}};
    if (approval.requestedFrom) record["requestedFrom"] = *approval.requestedFrom;
    return record;
}

ServiceResponse approveRoute(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    const std::int64_t now = server.now();
    if (!server.limiter().allow("approve:" + call.caller->account, server.config().approvalsPerWindow, now))
        return refusalAnswer(429, "slow_down", "Too many codes tried. Wait a minute and try again.");
    auto code = normalizedUserCode(requiredText(body, "userCode", 32));
    if (!code) throw ServiceRefusal(404, "unknown_code", "That code isn't valid.");
    std::optional<bool> approve;
    if (auto found = body.find("approve"); found != body.end() && !found->is_null()) approve = found->get<bool>();
    auto approval = server.database().transaction(
        [&](SQLTransaction& sql) { return decide(sql, *code, approve, call.caller->account, now); });
    return jsonAnswer(200, approvalRecord(approval));
}

// The session, its account and its device's build in one lookup: columns
// 0 to 2 the session's id, device and scope, 3 to 6 the account's record, 7
// the build, 8 the refresh token's stored digest, 9 the digest of the one it
// replaced, 10 when the access token issued with it expires, 11 and 12 the
// scope's end (revoked, expires; both NULL without a scope), 13 the scope's
// id, and 14 and 15 the account's usage.
constexpr std::string_view renewalSelect =
    "SELECT s.id, s.device_id, s.scope_id, a.id, a.email, a.name, a.photo, d.build, s.refresh_token_digest, "
    "s.previous_refresh_digest, s.access_expires_at, sc.revoked_at, sc.expires_at, sc.id, a.used_bytes, a.proxy_bytes "
    "FROM sessions s JOIN "
    "accounts a ON a.id = s.account_id JOIN devices d ON d.id = s.device_id LEFT JOIN scopes sc ON sc.id = "
    "s.scope_id WHERE ";

// A scope's session renews only while its scope lasts: every route refuses
// it once the scope is revoked or expired, and so does its renewal.
bool scopeEnded(const SQLRow& row, std::int64_t now) {
    if (row.isNull(2)) return false;
    return row.isNull(13) || !row.isNull(11) || (!row.isNull(12) && row.integer(12) <= now);
}

// The tokens a renewal hands out and the digests it keeps of them.
struct RenewedTokens {
    std::string access;
    std::string refresh;
    std::string accessDigest;
    std::string refreshDigest;
};
RenewedTokens renewedTokens(std::string_view session) {
    RenewedTokens tokens{ServiceSecrets::sessionToken(session), ServiceSecrets::sessionToken(session), {}, {}};
    tokens.accessDigest = ServiceSecrets::digest(tokens.access);
    tokens.refreshDigest = ServiceSecrets::digest(tokens.refresh);
    return tokens;
}

// How long after a renewal its answer may be asked for again with the token
// it replaced: a service killed after its commit is back, and a cut
// connection's computer retries (on its next call or the next tick of its
// refresh, seconds apart), well within it.
constexpr std::int64_t lostAnswerGraceSeconds = 600;

// A renewal retried with the token the last renewal replaced, whose answer
// (the current pair) was lost on the way: a cut connection, or a service
// killed between its commit and its answer. Shortly after that renewal, and
// while the pair it gave was never presented (its refresh token would have
// replaced the token the retry names, its access token has cleared it), the
// retry gets a fresh pair, and the pair it lost is retired as spent. The digests alone are
// kept, so the lost pair itself cannot be answered again. Whoever holds the
// retired pair is refused and, presenting its refresh token, ends the
// session: a thief who renewed first is found out when the computer retries.
// `raced`: another retry (PostgreSQL's transactions side by side) renewed
// the session first; this one is refused and ends nothing.
enum class Retry { no, renewed, raced };
Retry renewsLostAnswer(SQLTransaction& sql, const SQLRow& row, const std::string& digest, const RenewedTokens& tokens,
                       std::int64_t expires, std::int64_t now, std::int64_t lifetime) {
    if (row.isNull(9) || !ServiceSecrets::sameDigest(row.text(9), digest)) return Retry::no;
    // The access token given with the pair tells when it was given.
    if (now >= row.integer(10) - lifetime + lostAnswerGraceSeconds) return Retry::no;
    const std::string lost = row.text(8);
    const auto changed = sql.execute(
        "UPDATE sessions SET access_token_digest = ?, access_expires_at = ?, refresh_token_digest = ? WHERE id = ? "
        "AND refresh_token_digest = ?",
        {tokens.accessDigest, expires, tokens.refreshDigest, row.text(0), lost});
    if (changed != 1) return Retry::raced;
    sql.execute("INSERT INTO spent_session_tokens (session_id, digest) VALUES (?, ?)", {row.text(0), lost});
    return Retry::renewed;
}

// A renewal of a named session: found by its id, the token held against its
// stored digest in constant time. A token of the session that was turned in
// before ends it, unless it is the retry of a lost answer (above); any other
// secret is refused and changes nothing, so that knowing a session's id is
// not enough to end it.
std::optional<SQLRow> renewNamed(SQLTransaction& sql, std::string_view session, const std::string& digest,
                                 const RenewedTokens& tokens, std::int64_t expires, std::int64_t now,
                                 std::int64_t lifetime) {
    auto row = sql.row(std::string(renewalSelect) + "s.id = ?", {std::string(session)});
    if (!row || scopeEnded(*row, now)) return std::nullopt;
    if (!ServiceSecrets::sameDigest(row->text(8), digest)) {
        const Retry retry = renewsLostAnswer(sql, *row, digest, tokens, expires, now, lifetime);
        if (retry == Retry::renewed) return row;
        if (retry == Retry::raced) return std::nullopt;
        // Whoever holds a spent token now is not the device it was issued
        // to, or that device replays it. The session ends.
        if (sql.row("SELECT 1 FROM spent_session_tokens WHERE session_id = ? AND digest = ?", {row->text(0), digest}))
            sql.execute("DELETE FROM devices WHERE id = ?", {row->text(1)});
        return std::nullopt;
    }
    // Conditional on the digest read: of renewals side by side with one
    // token (PostgreSQL's transactions), only one changes the row.
    const auto changed = sql.execute(
        "UPDATE sessions SET access_token_digest = ?, access_expires_at = ?, refresh_token_digest = ?, "
        "previous_refresh_digest = ? WHERE id = ? AND refresh_token_digest = ?",
        {tokens.accessDigest, expires, tokens.refreshDigest, digest, row->text(0), digest});
    if (changed != 1) return std::nullopt;
    sql.execute("INSERT INTO spent_session_tokens (session_id, digest) VALUES (?, ?)", {row->text(0), digest});
    return row;
}

// A renewal with a token of the older form, found by its digest. The
// session takes the named form: `tokens` is filled with its new tokens.
std::optional<SQLRow> renewLegacy(SQLTransaction& sql, const std::string& digest, RenewedTokens& tokens,
                                  std::int64_t expires, std::int64_t now, std::int64_t lifetime) {
    auto row = sql.row(std::string(renewalSelect) + "s.refresh_digest = ?", {digest});
    if (!row) {
        if (auto spent = sql.row("SELECT session_id FROM spent_refresh_tokens WHERE digest = ?", {digest})) {
            // The renewal that gave the session the named form, retried.
            auto session = sql.row(std::string(renewalSelect) + "s.id = ?", {spent->text(0)});
            if (session && !scopeEnded(*session, now)) {
                tokens = renewedTokens(session->text(0));
                const Retry retry = renewsLostAnswer(sql, *session, digest, tokens, expires, now, lifetime);
                if (retry == Retry::renewed) return session;
                if (retry == Retry::raced) return std::nullopt;
            }
            sql.execute("DELETE FROM devices WHERE id IN (SELECT device_id FROM sessions WHERE id = ?)",
                        {spent->text(0)});
        }
        return std::nullopt;
    }
    if (scopeEnded(*row, now)) return std::nullopt;
    const std::string session = row->text(0);
    tokens = renewedTokens(session);
    // The indexed columns take the fixed value of a named session (its id,
    // as issueDeviceSession gives it), the digests move to their own.
    const auto changed = sql.execute(
        "UPDATE sessions SET access_digest = ?, refresh_digest = ?, access_token_digest = ?, access_expires_at = ?, "
        "refresh_token_digest = ?, previous_refresh_digest = ? WHERE id = ? AND refresh_digest = ?",
        {session, session, tokens.accessDigest, expires, tokens.refreshDigest, digest, session, digest});
    if (changed != 1) return std::nullopt;
    // Kept where a token of this form is looked for when it comes again.
    sql.execute("INSERT INTO spent_refresh_tokens (digest, session_id) VALUES (?, ?)", {digest, session});
    return row;
}

ServiceResponse refresh(ServiceServer& server, ServiceCall& call) {
    const std::string token = requiredText(call.object(), "refreshToken", ServiceLimits::maxTokenBytes);
    const auto presented = ServiceSecrets::presentedToken(token);
    auto ended = [] { return refusalAnswer(401, "invalid_grant", "Your session ended. Sign in again."); };
    if (presented.form == ServiceSecrets::PresentedToken::Form::malformed) return ended();
    const bool named = presented.form == ServiceSecrets::PresentedToken::Form::named;
    const std::string digest = ServiceSecrets::digest(token);
    const auto& config = server.config();
    const std::int64_t now = server.now();
    const auto build = reportedBuild(call.request);
    // Made before the transaction, which holds the one writer no longer than
    // it must (a session of the older form learns its id only inside).
    RenewedTokens tokens = named ? renewedTokens(presented.session) : RenewedTokens{};
    const std::int64_t expires = now + config.accessTokenLifetime;
    // The answer is written out after the commit: the one writer is held no
    // longer than the rows take.
    std::optional<SQLRow> row = server.database().transaction([&](SQLTransaction& sql) -> std::optional<SQLRow> {
        auto row = named ? renewNamed(sql, presented.session, digest, tokens, expires, now, config.accessTokenLifetime)
                         : renewLegacy(sql, digest, tokens, expires, now, config.accessTokenLifetime);
        // Written only when it changed: most renewals report the same build.
        if (row && build && (row->isNull(7) || row->integer(7) != *build))
            sql.execute("UPDATE devices SET build = ? WHERE id = ?", {*build, row->text(1)});
        return row;
    });
    if (!row) return ended();
    json user = row->isNull(2) ? userRecordOf(*row, 3, 14, config) : scopeUserRecord(row->text(2));
    return jsonAnswer(200, json{{"accessToken", tokens.access},
                                {"accessTokenExpiresAt", expires},
                                {"refreshToken", tokens.refresh},
                                {"user", std::move(user)}});
}

ServiceResponse signOut(ServiceServer& server, ServiceCall& call) {
    server.database().transaction(
        [&](SQLTransaction& sql) { sql.execute("DELETE FROM devices WHERE id = ?", {call.caller->device}); });
    return jsonAnswer(200, json{{"signedOut", true}});
}

}  // namespace

std::optional<std::string> normalizedUserCode(std::string_view typed) {
    std::string letters;
    for (char c : typed) {
        if (c == '-' || c == ' ') continue;
        if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
        letters += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (letters.size() != 8) return std::nullopt;
    return letters.substr(0, 4) + "-" + letters.substr(4);
}

DeviceApproval approveOnHost(ServiceDatabase& database, const std::string& userCode, const std::string& email,
                             std::int64_t now) {
    auto code = normalizedUserCode(userCode);
    if (!code) throw ServiceRefusal(404, "unknown_code", "That code isn't valid.");
    if (!isPlausibleEmail(email)) throw ServiceRefusal(400, "bad_email", "That isn't an e-mail address.");
    const std::string address = lowered(email);
    return database.transaction([&](SQLTransaction& sql) {
        std::string account;
        if (auto row = sql.row("SELECT id FROM accounts WHERE email = ?", {address})) {
            account = row->text(0);
        } else {
            account = ServiceSecrets::identifier();
            sql.execute("INSERT INTO accounts (id, email, created_at) VALUES (?, ?, ?)", {account, address, now});
        }
        return decide(sql, *code, true, account, now);
    });
}

std::vector<ServiceRoute> signInRoutes() {
    const auto small = ServiceLimits::smallBody;
    return {
        {"POST",
         {"v1", "auth", "apple"},
         false,
         small,
         [](ServiceServer& server, ServiceCall&) { return notOffered("Apple"); }},
        {"POST",
         {"v1", "auth", "google"},
         false,
         small,
         [](ServiceServer& server, ServiceCall&) { return notOffered("Google"); }},
        {"POST", {"v1", "auth", "device"}, false, small, start},
        {"POST", {"v1", "auth", "device", "token"}, false, small, poll},
        {"POST", {"v1", "auth", "device", "approve"}, true, small, approveRoute},
        {"POST", {"v1", "auth", "refresh"}, false, small, refresh},
        {"POST", {"v1", "auth", "signout"}, true, small, signOut},
    };
}

}  // namespace tarnu
