// The scope endpoints of the service client: the owner's calls behind
// ScopeService and the owner listing, and the joining computer's join and
// grant.

#include <algorithm>

#include "TarnuCore/Service/EndpointSupport.h"
#include "TarnuCore/Service/ServiceJSON.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

using nlohmann::json;
using namespace ServiceJSON;

namespace {

// 9999-12-31T23:59:59Z: no service time lies beyond it.
constexpr std::int64_t latestSeconds = 253'402'300'799;

// Both ends are allowed: 0 and latestSeconds pass, -1 and latestSeconds + 1 throw. Bounding the
// number here keeps the later conversion to a Date within sensible range.
std::int64_t boundedSeconds(const json& object, const char* key) {
    const std::int64_t seconds = requiredInteger(object, key);
    if (seconds < 0 || seconds > latestSeconds) throw ShapeError(std::string(key) + " out of range");
    return seconds;
}

// Absent gives an empty result, but a value that is present must pass the same bounds; a bad one
// throws instead of counting as absent.
std::optional<std::int64_t> optionalBoundedSeconds(const json& object, const char* key) {
    if (!optional(object, key)) return std::nullopt;
    return boundedSeconds(object, key);
}

Date dateOf(std::int64_t seconds) { return dateFromSeconds(seconds); }

// The inverse of dateOf, for times sent to the service. 1.9 seconds after the epoch becomes 1, and
// 1.9 seconds before it becomes -1.
std::int64_t secondsOf(Date date) {
    // Truncated toward zero, as the service counts.
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// Reports undecodable text as a ShapeError that names the key, the same kind of error as the other
// readers here.
Bytes base64Of(const json& object, const char* key) {
    auto bytes = base64Decode(requiredString(object, key));
    if (!bytes) throw ShapeError(std::string(key) + " is not base64");
    return std::move(*bytes);
}

// An unknown access word fails the record; falling back to a default could show a scope with
// rights it does not have.
ScopeAccess accessOf(const json& object) {
    auto access = parseScopeAccess(requiredString(object, "access"));
    if (!access) throw ShapeError("access");
    return *access;
}

// Zero and maxScopeKeyVersion are both valid.
void checkVersion(std::int64_t version) {
    if (version < 0 || version > TarnuAPI::maxScopeKeyVersion) throw ShapeError("keyVersion out of range");
}

// One wrap with a version out of range rejects the whole list, so callers do not get a partial set
// of keys.
std::vector<ScopeKeyWrap> wrapsOf(const json& list) {
    std::vector<ScopeKeyWrap> wraps = listOf<ScopeKeyWrap>(list);
    for (const auto& wrap : wraps) checkVersion(wrap.keyVersion);
    return wraps;
}

// The scope record every scope reply carries, with the required keys checked.
struct ScopeJSON {
    // Kept as text: scope() does not need it, and scopes() parses it and skips records whose id it
    // cannot read.
    std::string id;
    // A placeholder; scopeJSON overwrites it from the required "access" or throws.
    ScopeAccess access = ScopeAccess::read;
    std::string label;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> expiresAt;
    std::optional<std::int64_t> revokedAt;
    // The service's own verdict, kept apart from the two times above; scope() relies on this flag
    // and not on revokedAt.
    bool live = false;
    std::optional<ScopeServiceInfo::Join> agent;
    std::vector<ScopeKeyWrap> keys;
    std::optional<std::int64_t> keyVersion;
};

// The one reader for create, single lookup and listing, so a change to what it requires affects
// all three. It throws at the first key that does not fit.
ScopeJSON scopeJSON(const json& in) {
    asObject(in);
    ScopeJSON out;
    out.id = requiredString(in, "id");
    out.access = accessOf(in);
    out.label = requiredString(in, "label");
    out.createdAt = boundedSeconds(in, "createdAt");
    out.expiresAt = optionalBoundedSeconds(in, "expiresAt");
    out.revokedAt = optionalBoundedSeconds(in, "revokedAt");
    out.live = requiredBool(in, "live");
    if (const json* agent = optional(in, "agent")) {
        asObject(*agent);
        // Filled by position, so the order must match the fields of Join. Three of the values are
        // plain bytes, and swapping two of them would still compile. A joined agent must have all
        // five keys; there is no half-filled one.
        out.agent = ScopeServiceInfo::Join{base64Of(*agent, "publicKey"), base64Of(*agent, "signingKey"),
                                           requiredString(*agent, "name"), base64Of(*agent, "proof"),
                                           dateOf(boundedSeconds(*agent, "joinedAt"))};
    }
    // Without "keys" the list stays empty, which callers read as no wraps.
    if (const json* keys = optional(in, "keys")) out.keys = wrapsOf(*keys);
    out.keyVersion = optionalInteger(in, "keyVersion");
    if (out.keyVersion) checkVersion(*out.keyVersion);
    return out;
}

}  // namespace

// The id goes in lower case, as in the body of createScope. The suffix brings its own slash, as in
// "/keys".
std::string TarnuAPI::scopePath(const UUID& id, std::string_view suffix) {
    return "/v1/scopes/" + percentEncodePathSegment(id.lowercased()) + std::string(suffix);
}

void TarnuAPI::createScope(const UUID& id, ScopeAccess access, const std::string& label,
                           const std::optional<Date>& expires, std::stop_token stop) {
    static constexpr std::string_view path = "/v1/scopes";
    json body{{"id", id.lowercased()}, {"access", rawValue(access)}, {"label", label}};
    // A scope without an end has no "expiresAt" key at all.
    if (expires) body["expiresAt"] = secondsOf(*expires);
    // The decoded record is dropped, but decoding it makes a malformed reply fail the call.
    endpoint::decodeWith(authorizedRaw("POST", path, body, std::move(stop)), path, scopeJSON);
}

ScopeServiceInfo TarnuAPI::scope(const UUID& id, std::stop_token stop) {
    const std::string path = scopePath(id);
    ScopeJSON record = endpoint::decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path, scopeJSON);
    ScopeServiceInfo info;
    // The id the caller asked with, not the one in the reply.
    info.id = id;
    info.agent = std::move(record.agent);
    for (const auto& wrap : record.keys) info.keyVersions.push_back(wrap.keyVersion);
    // Anything not live counts as revoked here, even when the record has no revokedAt.
    info.revoked = !record.live;
    return info;
}

std::vector<TarnuAPI::ScopeSummary> TarnuAPI::scopes(std::stop_token stop) {
    static constexpr std::string_view path = "/v1/scopes";
    return endpoint::decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path, [](const json& in) {
        std::vector<ScopeSummary> out;
        for (const json& each : asArray(required(in, "scopes"))) {
            ScopeJSON record = scopeJSON(each);
            auto id = UUID::parse(record.id);
            // Skips this one entry, whereas a shape error thrown by scopeJSON above fails the
            // whole listing.
            if (!id) continue;
            ScopeSummary summary{*id, record.access, record.label, dateOf(record.createdAt)};
            if (record.expiresAt) summary.expires = dateOf(*record.expiresAt);
            if (record.revokedAt) summary.revoked = dateOf(*record.revokedAt);
            summary.live = record.live;
            // The listing takes just the name and the time of joining; the agent's keys and proof
            // are left behind with the record.
            if (record.agent) {
                summary.agentName = record.agent->name;
                summary.joined = record.agent->joined;
            }
            summary.keyVersion = record.keyVersion;
            out.push_back(std::move(summary));
        }
        return out;
    });
}

void TarnuAPI::putScopeKey(const UUID& id, const ScopeKeyWrap& wrap, std::stop_token stop) {
    const std::string path = scopePath(id, "/keys");
    // The reply must carry an integer "keyVersion"; its value is not compared with the wrap's.
    endpoint::decodeWith(authorizedRaw("PUT", path, json(wrap), std::move(stop)), path,
                         [](const json& in) { return requiredInteger(in, "keyVersion"); });
}

// Sends both lists in batches that share one limit, additions first. If the limit were 100, then
// 130 additions and 90 removals would go out as 100 + 0, 30 + 70 and 0 + 20. A failure part of the
// way leaves the earlier batches applied.
void TarnuAPI::setScopeObjects(const UUID& id, const std::vector<std::string>& add,
                               const std::vector<std::string>& remove, std::stop_token stop) {
    const std::string path = scopePath(id, "/objects");
    std::size_t added = 0;
    std::size_t removed = 0;
    // Runs at least once, so two empty lists still make one request.
    do {
        const std::size_t adds = std::min(scopeObjectBatch, add.size() - added);
        // Removals fill whatever room the additions leave, which is none while a full batch of
        // additions remains.
        const std::size_t removes = std::min(scopeObjectBatch - adds, remove.size() - removed);
        json body{{"add", std::vector<std::string>(add.begin() + added, add.begin() + added + adds)},
                  {"remove", std::vector<std::string>(remove.begin() + removed, remove.begin() + removed + removes)}};
        // stop is copied because the next round needs it again. The lambda ignores the content of
        // the reply.
        endpoint::decodeWith(authorizedRaw("PUT", path, body, stop), path, [](const json&) { return 0; });
        added += adds;
        removed += removes;
    } while (added < add.size() || removed < remove.size());
}

void TarnuAPI::revokeScope(const UUID& id, std::stop_token stop) {
    const std::string path = scopePath(id);
    // Nothing in the reply is needed, so the decoder returns a dummy value.
    endpoint::decodeWith(authorizedRaw("DELETE", path, std::nullopt, std::move(stop)), path,
                         [](const json&) { return 0; });
}

// Ends in signedIn like the account sign-ins, so the session from the reply replaces whatever
// session this client had stored. Calls such as myScope then run under it.
TarnuAPI::Session TarnuAPI::joinScope(const ScopeAgent::JoinRequest& request, const std::string& name,
                                      std::stop_token stop) {
    const std::string path = scopePath(request.scopeId, "/join");
    json body{{"publicKey", base64Encode(request.publicKey)},
              {"signingKey", base64Encode(request.signingKey)},
              {"proof", base64Encode(request.proof)},
              {"name", name}};
    // No Authorization header: the joining computer has no account.
    return signedIn(send("POST", path, body, std::nullopt, std::move(stop)), path);
}

TarnuAPI::ScopeGrant TarnuAPI::myScope(std::stop_token stop) {
    static constexpr std::string_view path = "/v1/scopes/me";
    return endpoint::decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path, [](const json& in) {
        asObject(in);
        auto id = UUID::parse(requiredString(in, "id"));
        // Throws where scopes() would skip: there is a single record here and nothing to return
        // without its id.
        if (!id) throw ShapeError("id");
        ScopeGrant grant{*id, accessOf(in), requiredString(in, "label")};
        grant.expiresAt = optionalBoundedSeconds(in, "expiresAt");
        // Required here, unlike in scopeJSON: a grant without a "keys" list is malformed.
        grant.keys = wrapsOf(required(in, "keys"));
        return grant;
    });
}

}  // namespace tarnu
