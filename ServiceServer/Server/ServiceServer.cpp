/*
 * Makes one answer from one request in two steps: the head is judged first (target, route, bearer
 * token, membership, declared length), and then the body is checked, parsed and given to the
 * route's handler. A step that refuses leaves a finished answer in the Admission, which the second
 * step returns untouched. Handlers refuse by throwing, and the exceptions become answers here.
 * Around this sit the session tokens, of which the database gets digests, a counter of events per
 * key, and the rule that places each account's objects under a key prefix. The store owner's id,
 * the web address and the counts are shared between threads, each behind its own mutex.
 */
#include "ServiceServer/Server/ServiceServer.h"

#include <openssl/crypto.h>

#include "ServiceServer/Server/Hashing.h"
#include "ServiceServer/Server/TeamAccess.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

using nlohmann::json;

// ---- Secrets ----------------------------------------------------------------

namespace ServiceSecrets {

// 32 bytes are 44 characters of Base64, the last of them '='. Without it 43 remain, the length
// isSecret() insists on, so the two must change together.
std::string token() {
    std::string text = base64Encode(SecureRandom::bytes(32));
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// The same secret gives the same 64 hex digits each time, which is what lets callerOf() look up an
// older token by its digest alone.
std::string digest(std::string_view secret) {
    std::string out;
    out.reserve(64);
    ServiceHashing::appendHex(out, ServiceHashing::sha256(secret));
    return out;
}

// Gives two groups of four letters with a dash between, nine characters in all, which is why the
// loops count to 9 and not 8.
std::string userCode() {
    // Twenty consonants: no vowels (no words), none that pass for a digit.
    static constexpr std::string_view letters = "BCDFGHJKLMNPQRSTVWXZ";
    std::string code;
    // 8 letters of 20 carry about 34.6 bits; bytes below 240 keep them uniform.
    while (code.size() < 9) {
        // One draw of 16 bytes usually suffices; if too many are skipped, the outer loop draws
        // again and goes on from the letters it has.
        for (std::uint8_t byte : SecureRandom::bytes(16)) {
            // 240 is 12 times 20, so each letter answers to exactly 12 byte values. With all 256
            // values, the first 16 letters would have 13 each and come up more often.
            if (byte >= 240) continue;
            // Adding the dash makes the size 5 at once, so it goes in a single time, before the
            // fifth letter.
            if (code.size() == 4) code += '-';
            code += letters[byte % letters.size()];
            if (code.size() == 9) break;
        }
    }
    return code;
}

// The lower case matters: isSessionId() turns down any other spelling, and ids are compared as
// text in SQL.
std::string identifier() { return UUID::random().lowercased(); }

namespace {

// 256 bits at 6 bits a character are 42.67, rounded up to 43.
constexpr std::size_t secretBytes = 43;  // 32 bytes in unpadded base64url

// A session's id as tokens carry it: the lower-case form identifier() makes.
bool isSessionId(std::string_view text) {
    // The round trip leaves one accepted spelling per id: a text that parses but is written
    // otherwise, say in upper case, fails the comparison.
    const auto id = UUID::parse(text);
    return id && id->lowercased() == text;
}

// Checks the shape alone, length and alphabet. Whether the secret belongs to a session is decided
// later, by its digest.
bool isSecret(std::string_view text) {
    if (text.size() != secretBytes) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace

// Neither an id nor a secret holds a dot, so the first dot in a token always marks the border.
// Each call draws a new secret, so two tokens of one session differ.
std::string sessionToken(std::string_view session) {
    std::string text(session);
    text += '.';
    text += token();
    return text;
}

// No dot means the older form, found by its digest; a dot with a proper id and secret around it
// means a session named by id. A dot with a bad half gives a default result. A second dot falls
// into the secret part and fails there.
PresentedToken presentedToken(std::string_view token) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return {PresentedToken::Form::legacy, {}};
    const auto session = token.substr(0, dot);
    if (!isSessionId(session) || !isSecret(token.substr(dot + 1))) return {};
    return {PresentedToken::Form::named, session};
}

// The sizes must agree before the comparison, which reads digest.size() bytes from both sides and
// takes the same time wherever they differ. An empty digest matches nothing, not even an empty
// stored one.
bool sameDigest(std::string_view stored, std::string_view digest) {
    return !digest.empty() && stored.size() == digest.size() &&
           CRYPTO_memcmp(stored.data(), digest.data(), digest.size()) == 0;
}

}  // namespace ServiceSecrets

// ---- Rate limits -----------------------------------------------------------

bool RateLimiter::allow(const std::string& key, int most, std::int64_t nowSeconds) {
    // A window opens with a key's first event and lasts a fixed time. With most = 3 and a window
    // of 60, events at 1000, 1010 and 1020 pass, 1030 is refused, and 1060 opens a new window.
    // Refused events are not counted and do not prolong the window.
    std::lock_guard lock(mutex_);
    const std::int64_t window = window_.count();
    // Stale counts go when the table grows, so a flood of keys cannot grow it for ever.
    if (counts_.size() > 10000) {
        // Only ended windows are dropped: erasing a running one would hand its key a fresh
        // allowance.
        for (auto it = counts_.begin(); it != counts_.end();)
            it = nowSeconds - it->second.windowStart >= window ? counts_.erase(it) : std::next(it);
    }
    // Taken after the sweep, which might otherwise erase the entry this refers to.
    Count& count = counts_[key];
    if (nowSeconds - count.windowStart >= window) count = Count{nowSeconds, 0};
    if (count.events >= most) return false;
    ++count.events;
    return true;
}

// Takes back one event counted by allow(). A key without a count gets no entry, and a count stays
// at zero or above, so a refund after the window was renewed cannot earn extra events.
void RateLimiter::refund(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto found = counts_.find(key); found != counts_.end() && found->second.events > 0) --found->second.events;
}

// ---- Records -----------------------------------------------------------------

json userRecord(SQLTransaction& sql, const std::string& account, const ServiceConfig& config) {
    // The order of the columns is part of the call below: id, email, name and photo from 0, the
    // two sums from 4. An account that is gone answers like a token that no longer holds.
    auto row = sql.row("SELECT id, email, name, photo, used_bytes, proxy_bytes FROM accounts WHERE id = ?", {account});
    if (!row) throw ServiceRefusal(401, "unauthorized");
    return userRecordOf(*row, 0, 4, config);
}

// `first` is the column of the id, with email, name and photo right after it; `usage` is the
// column of used_bytes, with proxy_bytes next. The two are apart so that a wider SELECT may put
// other columns between them. A null sum counts as 0.
json userRecordOf(const SQLRow& row, std::size_t first, std::size_t usage, const ServiceConfig& config) {
    // The sums the account's stored objects keep (StoredObjects), never
    // below nothing.
    json user{{"id", row.text(first)},
              {"email", row.text(first + 1)},
              {"quotaBytes", config.quotaBytes},
              {"usedBytes", std::max<std::int64_t>(0, row.isNull(usage) ? 0 : row.integer(usage))},
              {"proxyBytes", std::max<std::int64_t>(0, row.isNull(usage + 1) ? 0 : row.integer(usage + 1))}};
    // Without a value the member is left out, not sent as null.
    if (auto name = row.optionalText(first + 2)) user["name"] = *name;
    if (auto photo = row.optionalText(first + 3)) user["photo"] = *photo;
    return user;
}

// Works inside the caller's transaction, so the device and its session are kept together or not at
// all. If the account doesn't exist, userRecord() throws at the end and the caller's rollback
// takes both rows away.
json issueDeviceSession(SQLTransaction& sql, const ServiceConfig& config, const std::string& account,
                        const std::string& deviceName, std::optional<std::int64_t> build,
                        const std::optional<std::string>& scope) {
    const std::int64_t now = config.now();
    const std::string device = ServiceSecrets::identifier();
    const std::string session = ServiceSecrets::identifier();
    // Both tokens name the same session but carry different secrets, and their digests go into
    // separate columns, so one cannot stand in for the other.
    const std::string access = ServiceSecrets::sessionToken(session);
    const std::string refresh = ServiceSecrets::sessionToken(session);
    const std::int64_t expires = now + config.accessTokenLifetime;
    const SQLValue scopeValue = scope ? SQLValue(*scope) : SQLValue(nullptr);
    sql.execute("INSERT INTO devices (id, account_id, name, build, created_at, scope_id) VALUES (?, ?, ?, ?, ?, ?)",
                {device, account, deviceName, build ? SQLValue(*build) : SQLValue(nullptr), now, scopeValue});
    // access_digest and refresh_digest, unique and indexed, are where tokens
    // of the older form are looked up. A named session fills both with its
    // own id: unique as they must be, never the 64 hex digits of a digest
    // (so no presented token finds the session through them), and never
    // changed by a renewal, which thus writes no entry of their indexes.
    sql.execute(
        "INSERT INTO sessions (id, account_id, device_id, access_digest, access_expires_at, refresh_digest, "
        "created_at, scope_id, access_token_digest, refresh_token_digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {session, account, device, session, expires, session, now, scopeValue, ServiceSecrets::digest(access),
         ServiceSecrets::digest(refresh)});
    // The tokens themselves leave here in the answer; the rows above hold their digests, from
    // which they cannot be given out again.
    return json{{"accessToken", access},
                {"accessTokenExpiresAt", expires},
                {"refreshToken", refresh},
                {"user", userRecord(sql, account, config)}};
}

// A request without a body leaves `body` null, so it is refused here as well, and handlers may
// look up members without checking first.
const json& ServiceCall::object() const {
    if (!body.is_object()) throw ServiceRefusal(400, "bad_request", "The request needs a JSON object.");
    return body;
}

// ---- The router --------------------------------------------------------------

ServiceServer::ServiceServer(std::shared_ptr<ServiceDatabase> database, std::shared_ptr<ObjectBroker> objects,
                             ServiceConfig config)
    : database_(std::move(database)),
      objects_(std::move(objects)),
      config_(std::move(config)),
      limiter_(config_.rateWindow),
      webAddress_(config_.webAddress) {
    // The order counts: begin() takes the first route whose path and method fit, so a literal
    // segment has to be added ahead of a "{}" in the same place.
    add(signInRoutes());
    add(accountRoutes());
    add(vaultRoutes());
    add(objectRoutes());
    add(shareRoutes());
    add(webPageRoutes());
    add(scopeRoutes());
    // A team's routes read a body only from one of its members.
    for (auto routes : {teamRoutes(), logRoutes(), inviteRoutes(), driveAccessRoutes(), collaborationRoutes()}) {
        // Fits patterns such as /v1/workspaces/{}/..., where the team's id is the third segment.
        // Routes without a body keep the `admit` they came with.
        for (auto& route : routes)
            if (route.bodyLimit > 0 && route.pattern.size() > 2 && route.pattern[1] == "workspaces" &&
                route.pattern[2] == "{}")
                route.admit = TeamAccess::admitMember;
        add(std::move(routes));
    }
}

// The configured store owner's keys stand at the root of the store, everyone else's under
// accounts/<id>/. With owner "a1", account "a1" gets "" and "b2" gets "accounts/b2/". With no
// owner configured, or none found, every account has a prefix.
std::string ServiceServer::ownPrefix(const std::string& account) {
    if (config_.storeOwner.empty()) return "accounts/" + account + "/";
    std::optional<std::string> owner;
    {
        // Held just for the copy, not during the database read below. Two threads may then both
        // look the id up, and both store what they found.
        std::lock_guard lock(storeOwnerMutex_);
        owner = storeOwnerId_;
    }
    if (!owner) {
        owner = database_->reading([&](SQLTransaction& sql) -> std::optional<std::string> {
            auto row = sql.row("SELECT id FROM accounts WHERE email = ?", {config_.storeOwner});
            return row ? row->optionalText(0) : std::nullopt;
        });
        // Kept once known: an account's id never changes.
        if (owner) {
            std::lock_guard lock(storeOwnerMutex_);
            storeOwnerId_ = owner;
        }
    }
    return owner && *owner == account ? std::string() : "accounts/" + account + "/";
}

// Only the owner's keys need the check: with an empty prefix "accounts/b2/x" would reach into
// account b2, while for b2 itself the same key becomes "accounts/b2/accounts/b2/x".
std::string ServiceServer::ownObjectKey(const std::string& account, const std::string& key) {
    std::string prefix = ownPrefix(account);
    if (prefix.empty() && key.starts_with("accounts/"))
        throw ServiceRefusal(403, "forbidden", "That object is another account's.");
    return prefix + key;
}

// Makes the next ownPrefix() ask the database again; until then a found id is used for as long as
// the server lives, even if its account is gone.
void ServiceServer::forgetStoreOwner() {
    std::lock_guard lock(storeOwnerMutex_);
    storeOwnerId_.reset();
}

// Returns a copy, since setWebAddress() may replace the string as soon as the lock is released.
std::string ServiceServer::webAddress() const {
    std::lock_guard lock(webAddressMutex_);
    return webAddress_;
}

void ServiceServer::setWebAddress(std::string address) {
    std::lock_guard lock(webAddressMutex_);
    webAddress_ = std::move(address);
}

// Growing the list may move its routes, and an Admission holds a pointer to one, so routes are
// added before any request is taken.
void ServiceServer::add(std::vector<ServiceRoute> routes) {
    for (auto& route : routes) routes_.push_back(std::move(route));
}

// Appends without looking for earlier headers, so an answer must pass through here once. That is
// why begin() stamps its refusals and finish() hands them on as they are.
ServiceResponse ServiceServer::stamped(ServiceResponse response) {
    response.headers.emplace_back("X-Tarnu-Build", std::to_string(build));
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// Bounds the length and checks the form before hashing or asking the database. Nothing comes back
// for an unknown, wrong or expired token alike; a database failure is thrown on to begin().
std::optional<Caller> ServiceServer::callerOf(std::string_view bearer) {
    if (bearer.empty() || bearer.size() > ServiceLimits::maxTokenBytes) return std::nullopt;
    const auto presented = ServiceSecrets::presentedToken(bearer);
    if (presented.form == ServiceSecrets::PresentedToken::Form::malformed) return std::nullopt;
    // Covers the whole token, id and dot included, just as issueDeviceSession() hashed it.
    const std::string digest = ServiceSecrets::digest(bearer);
    const std::int64_t now = config_.now();
    bool firstUse = false;
    auto caller = database_->reading([&](SQLTransaction& sql) -> std::optional<Caller> {
        // Both queries must list their columns in the same order, as the code below reads either
        // row by index.
        auto row = presented.form == ServiceSecrets::PresentedToken::Form::named
                       ? sql.row(
                             "SELECT id, account_id, device_id, access_expires_at, scope_id, access_token_digest, "
                             "previous_refresh_digest FROM sessions WHERE id = ?",
                             {std::string(presented.session)})
                       : sql.row(
                             "SELECT id, account_id, device_id, access_expires_at, scope_id, access_digest, "
                             "previous_refresh_digest FROM sessions WHERE access_digest = ?",
                             {digest});
        // For a named session the row was found by its id, which is no secret, so this comparison
        // is the actual proof. A refresh token fails it. A token expiring exactly now has expired.
        if (!row || !ServiceSecrets::sameDigest(row->text(5), digest) || row->integer(3) <= now) return std::nullopt;
        firstUse = !row->isNull(6);
        return Caller{row->text(1), row->text(2), row->text(0), row->optionalText(4)};
    });
    // The pair a renewal gave is in use, so its answer was not lost: the
    // token that renewal turned in is no retry's from here on, only a
    // replay's. Once per renewal.
    if (firstUse)
        database_->transaction([&](SQLTransaction& sql) {
            // The digest in the condition matters because this runs after the read has ended: if
            // another renewal came in between, the row holds a new digest and its fresh mark
            // stays.
            sql.execute("UPDATE sessions SET previous_refresh_digest = NULL WHERE id = ? AND access_token_digest = ?",
                        {caller->session, digest});
        });
    return caller;
}

namespace {

// "{}" takes any one segment: /v1/uploads/{}/parts against /v1/uploads/u7/parts gives {"u7"}.
// Segments were split before decoding, so a parameter may itself hold a '/' sent as %2F. After a
// false return `parameters` may be partly filled; the next attempt clears it.
bool matches(const ServiceRoute& route, const ServiceTarget& target, std::vector<std::string>& parameters) {
    if (route.pattern.size() != target.segments.size()) return false;
    parameters.clear();
    for (std::size_t i = 0; i < route.pattern.size(); ++i) {
        if (route.pattern[i] == "{}") {
            parameters.push_back(target.segments[i]);
        } else if (route.pattern[i] != target.segments[i]) {
            return false;
        }
    }
    return true;
}

// The scheme is matched exactly, upper case and single space included, and a header with nothing
// after it counts as no token.
std::optional<std::string> bearerOf(const ServiceRequest& request) {
    auto header = request.header("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (!header || header->size() <= prefix.size() || header->compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    return header->substr(prefix.size());
}

}  // namespace

namespace {

std::string patternOf(const ServiceRoute& route) {
    std::string text;
    for (const auto& segment : route.pattern) text += "/" + segment;
    return text;
}

}  // namespace

// Needs only the head, so a front can refuse before it reads a body. Without an `answer`, the
// result has its route, target and body limit set, which finish() relies on.
ServiceServer::Admission ServiceServer::begin(const ServiceRequest& head) {
    Admission admission;
    auto target = parseServiceTarget(head.target);
    if (!target) {
        admission.answer = stamped(refusalAnswer(400, "bad_request", "That address isn't one of the service's."));
        return admission;
    }
    // Tells a wrong method (405) from an unknown path (404).
    bool pathKnown = false;
    for (const auto& route : routes_) {
        if (!matches(route, *target, admission.parameters)) continue;
        pathKnown = true;
        // Goes on searching, since the same path may stand further down with another method.
        if (route.method != head.method) continue;
        admission.route = &route;
        break;
    }
    if (!admission.route) {
        admission.answer = stamped(pathKnown ? refusalAnswer(405, "method_not_allowed")
                                             : refusalAnswer(404, "not_found", "There is nothing at that address."));
        return admission;
    }
    const ServiceRoute& route = *admission.route;
    try {
        if (route.authorized) {
            auto bearer = bearerOf(head);
            if (bearer) admission.caller = callerOf(*bearer);
            if (!admission.caller) {
                admission.answer = stamped(refusalAnswer(401, "unauthorized", "Sign in to Tarnu again."));
                admission.answer->route = patternOf(route);
                return admission;
            }
            // An agent computer reaches its scope and nothing of the account.
            if (admission.caller->scope && !route.scopeSessions) {
                admission.answer = stamped(refusalAnswer(403, "forbidden", "A folder scope can't do that."));
                admission.answer->route = patternOf(route);
                return admission;
            }
        }
    } catch (const std::exception&) {
        // A failed lookup says nothing about the token, so it is a 503; a 401 would tell a
        // signed-in client to sign in again.
        admission.answer = stamped(refusalAnswer(503, "unavailable", "Tarnu's service is busy. Try again."));
        return admission;
    }
    if (route.admit && admission.caller) {
        try {
            // Returns quietly to let the caller in and throws to turn it away.
            route.admit(*this, *admission.caller, admission.parameters);
        } catch (const ServiceRefusal& refusal) {
            admission.answer = stamped(refusal.response());
            admission.answer->route = patternOf(route);
            return admission;
        } catch (const std::exception&) {
            admission.answer = stamped(refusalAnswer(503, "unavailable", "Tarnu's service is busy. Try again."));
            return admission;
        }
    }
    // A missing length passes here, as answerFor() measures the body that arrived.
    if (auto length = head.header("Content-Length")) {
        std::uint64_t declared = 0;
        // Nineteen digits always fit 64 bits: the largest such number is just under 10^19, and the
        // type holds about 1.8 * 10^19. So std::stoull below cannot throw.
        bool digits = !length->empty() && length->size() <= 19;
        for (char c : *length) digits = digits && c >= '0' && c <= '9';
        if (digits) declared = std::stoull(*length);
        if (!digits || declared > route.bodyLimit) {
            admission.answer = stamped(refusalAnswer(413, "too_large", "That request is too large."));
            admission.answer->route = patternOf(route);
            return admission;
        }
    }
    admission.bodyLimit = route.bodyLimit;
    admission.target = std::move(target);
    return admission;
}

// Call it once per admission: answerFor() moves the target and parameters out of it.
ServiceResponse ServiceServer::finish(Admission& admission, const ServiceRequest& request) {
    if (admission.answer) return *admission.answer;
    ServiceResponse response = answerFor(admission, request);
    response.route = patternOf(*admission.route);
    return response;
}

namespace {

// No body the clients send nests deeper than a handful of levels. Past this
// a body is refused before it is parsed: a parse of megabytes of "[" would
// build (and tear down) a value per byte and hold a worker for most of a
// second, where this scan stops at the first bracket too many.
constexpr int maxBodyDepth = 64;

// Counts brackets outside strings without checking that they pair up, which is left to the parser.
// With most = 2, "[[1]]" passes and "[[[" stops at the third bracket.
bool nestsWithin(std::string_view text, int most) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Steps over the escaped character, so that \" doesn't end the string and brackets
            // after it aren't counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > most) return false;
        } else if (c == ']' || c == '}') {
            // May go below zero on a stray closing bracket, but the parser gives up at that same
            // bracket.
            --depth;
        }
    }
    return true;
}

}  // namespace

ServiceResponse ServiceServer::answerFor(Admission& admission, const ServiceRequest& request) {
    // Measures the real size, whatever the head declared.
    if (request.body.size() > admission.bodyLimit)
        return stamped(refusalAnswer(413, "too_large", "That request is too large."));
    ServiceCall call{request, std::move(*admission.target), std::move(admission.parameters), admission.caller, nullptr};
    if (!request.body.empty()) {
        if (!nestsWithin(request.body, maxBodyDepth))
            return stamped(refusalAnswer(400, "bad_request", "The request's body is nested too deeply."));
        // The last argument turns exceptions off: a body that isn't JSON comes back as a discarded
        // value, tested next.
        call.body = json::parse(request.body, nullptr, false);
        if (call.body.is_discarded())
            return stamped(refusalAnswer(400, "bad_request", "The request's body isn't JSON."));
        // Refused here for every route, so no text the service keeps holds one.
        if (!holdsOnlyServiceText(call.body))
            return stamped(refusalAnswer(400, "bad_request", "The request holds a NUL character."));
    }
    // ServiceRefusal and the JSON library's exceptions derive from std::exception too, so the
    // general handler has to stay last or it would turn refusals into 500s.
    try {
        return stamped(admission.route->handler(*this, call));
    } catch (const ServiceRefusal& refusal) {
        return stamped(refusal.response());
    } catch (const json::exception&) {
        // A member of the wrong type in an otherwise well-formed body.
        return stamped(refusalAnswer(400, "bad_request", "The request's body doesn't have the right form."));
    } catch (const ServiceDatabaseError&) {
        return stamped(refusalAnswer(503, "unavailable", "Tarnu's service is busy. Try again."));
    } catch (const std::exception&) {
        return stamped(refusalAnswer(500, "internal", "Something went wrong in Tarnu's service."));
    }
}

// Runs both steps for a caller that already holds the whole request. begin() gets a copy without
// the body, the same view it has when a front calls it early.
ServiceResponse ServiceServer::handle(const ServiceRequest& request) {
    ServiceRequest head = request;
    head.body.clear();
    Admission admission = begin(head);
    return finish(admission, request);
}

}  // namespace tarnu
