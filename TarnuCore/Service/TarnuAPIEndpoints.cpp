// The endpoint groups of the service client: sign-in and sign-out, account,
// profile and vault, and object links with their cache.

#include <algorithm>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Service/ServiceJSON.h"
#include "TarnuCore/Service/ServicePath.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

using nlohmann::json;
using namespace ServiceJSON;

// ---- JSON forms -------------------------------------------------------------

void from_json(const json& in, TarnuAPI::DeviceSignIn& start) {
    // The two numbers are taken here as the service sends them; finishDeviceSignIn clamps both
    // before it does any clock arithmetic with them.
    start.deviceCode = requiredString(in, "deviceCode");
    start.userCode = requiredString(in, "userCode");
    start.expiresIn = requiredInteger(in, "expiresIn");
    start.interval = requiredInteger(in, "interval");
}

void from_json(const json& in, TarnuAPI::DeviceSignInRequest& request) {
    request.userCode = requiredString(in, "userCode");
    request.deviceName = requiredString(in, "deviceName");
    request.requestedFrom = optionalString(in, "requestedFrom");
    request.approved = requiredBool(in, "approved");
}

void from_json(const json& in, TarnuAPI::Me::Method& method) {
    method.provider = requiredString(in, "provider");
    method.email = optionalString(in, "email");
}

void from_json(const json& in, TarnuAPI::Me::Device& device) {
    device.id = requiredString(in, "id");
    device.name = requiredString(in, "name");
    device.current = requiredBool(in, "current");
}

namespace {

// Used for the link maps and for the inner header maps. Each value passes through asString, so a
// non-text value is not quietly turned into text.
std::map<std::string, std::string> textMap(const json& in) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : asObject(in).items()) out.emplace(key, asString(value));
    return out;
}

}  // namespace

// Rebuilds the whole answer. The user has the same type as the one inside the stored session,
// which lets me() compare the two and copy one over the other.
void from_json(const json& in, TarnuAPI::Me& me) {
    me.user = required(in, "user").get<TarnuAPI::Session::User>();
    me.signInMethods = requiredList<TarnuAPI::Me::Method>(in, "signInMethods");
    me.devices = requiredList<TarnuAPI::Me::Device>(in, "devices");
}

void from_json(const json& in, TarnuAPI::DeletedAccount& counts) {
    counts.teamsDeleted = requiredInteger(in, "teamsDeleted");
    counts.teamsLeft = requiredInteger(in, "teamsLeft");
}

void from_json(const json& in, TarnuAPI::AccountVault& vault) {
    vault.blob = requiredString(in, "blob");
    vault.version = requiredInteger(in, "version");
    vault.updatedBy = optionalString(in, "updatedBy");
}

// Both maps are required, so a reply to a request for download links must still carry a "put"
// object, even an empty one.
void from_json(const json& in, TarnuAPI::Links& links) {
    links.get = textMap(required(in, "get"));
    links.put = textMap(required(in, "put"));
    // May be absent; storeLinks then assumes an hour.
    links.getExpiresIn = optionalInteger(in, "getExpiresIn");
    // Two levels deep: the outer key leads to an object of header names and their values.
    if (const json* headers = optional(in, "putHeaders")) {
        std::map<std::string, std::map<std::string, std::string>> out;
        for (const auto& [key, value] : asObject(*headers).items()) out.emplace(key, textMap(value));
        links.putHeaders = std::move(out);
    } else {
        // Clears what an earlier decode may have left, so a reused Links does not carry old
        // headers.
        links.putHeaders.reset();
    }
}

// The two key names must stay in step with from_json below, which reads the same form back; the
// file itself goes through VaultFile's own conversions.
void to_json(json& out, const AccountVaultBlob& blob) { out = json{{"file", blob.file}, {"keyID", blob.keyID}}; }

void from_json(const json& in, AccountVaultBlob& blob) {
    blob.file = required(in, "file").get<VaultFile>();
    blob.keyID = requiredString(in, "keyID");
}

namespace {

// Replies read only for their shape.
struct NameReply {
    std::optional<std::string> name;
};
// A missing name is a valid answer and leaves the field empty; setName then stores that emptiness
// in the session.
void from_json(const json& in, NameReply& reply) { reply.name = optionalString(in, "name"); }

struct PhotoReply {
    std::string photo;
};
void from_json(const json& in, PhotoReply& reply) { reply.photo = requiredString(in, "photo"); }

struct ImageReply {
    std::string image;
};
void from_json(const json& in, ImageReply& reply) { reply.image = requiredString(in, "image"); }

struct VersionReply {
    std::int64_t version = 0;
};
void from_json(const json& in, VersionReply& reply) { reply.version = requiredInteger(in, "version"); }

// An object of booleans, or of optional texts, that nobody reads further.
struct FlagsReply {};
// The result of asBool is dropped on purpose: the call is there to check the value, so a reply of
// another shape still fails.
void from_json(const json& in, FlagsReply&) {
    for (const auto& [key, value] : asObject(in).items()) asBool(value);
}
struct TextsReply {};
// As above for texts, except that null is accepted as an absent text. removePhoto uses it.
void from_json(const json& in, TextsReply&) {
    for (const auto& [key, value] : asObject(in).items()) {
        if (!value.is_null()) asString(value);
    }
}

// Takes pointers so that long tokens are not copied on the way into the list. They must be
// non-null and stay valid for the call, which holds for the callers' own reference parameters.
json signInBody(std::initializer_list<std::pair<const char*, const std::string*>> fields,
                const std::optional<std::string>& inviteCode) {
    json body = json::object();
    for (const auto& [key, value] : fields) body[key] = *value;
    // An empty invite code counts as none: the key is left out instead of being sent as "".
    if (inviteCode && !inviteCode->empty()) body["inviteCode"] = *inviteCode;
    return body;
}

// Lifetimes the service may name are bounded to what a presigned link can
// have at most, so a hostile number cannot overflow the clock arithmetic.
constexpr std::int64_t longestLinkLifetime = 604800;
// The device-code flow: codes live at most a day, polls are at most an hour apart.
constexpr std::int64_t longestDeviceCodeLifetime = 86400;
constexpr std::int64_t longestPollInterval = 3600;

}  // namespace

// ---- Sign-in and sign-out -----------------------------------------------------

TarnuAPI::Session TarnuAPI::signedIn(const std::string& body, std::string_view path) {
    // Decoded before the lock is taken and before anything is saved, so a malformed reply throws
    // and leaves the stored session as it was.
    Session session = decodeReply<Session>(body, path);
    // saveWhileLocked relies on the caller holding mutex_. The network request is already over by
    // now, so other threads wait just for the save.
    std::lock_guard lock(mutex_);
    saveWhileLocked(session);
    return session;
}

TarnuAPI::Session TarnuAPI::signInWithApple(const std::string& identityToken, const std::string& nonce,
                                            const std::string& deviceName, const std::optional<std::string>& inviteCode,
                                            std::stop_token stop) {
    static constexpr std::string_view path = "/v1/auth/apple";
    json body =
        signInBody({{"identityToken", &identityToken}, {"nonce", &nonce}, {"deviceName", &deviceName}}, inviteCode);
    // The empty fourth argument is the access token: there is no session to speak for yet.
    // signedIn then stores the one that comes back.
    return signedIn(send("POST", path, body, std::nullopt, std::move(stop)), path);
}

TarnuAPI::Session TarnuAPI::signInWithGoogle(const std::string& code, const std::string& codeVerifier,
                                             const std::string& redirectURI, const std::string& deviceName,
                                             const std::optional<std::string>& inviteCode, std::stop_token stop) {
    static constexpr std::string_view path = "/v1/auth/google";
    // The JSON key is "redirectUri", spelled differently from the parameter; the service sees the
    // key.
    json body = signInBody(
        {{"code", &code}, {"codeVerifier", &codeVerifier}, {"redirectUri", &redirectURI}, {"deviceName", &deviceName}},
        inviteCode);
    return signedIn(send("POST", path, body, std::nullopt, std::move(stop)), path);
}

// First half of the device flow. It stores nothing; the caller passes the result to
// finishDeviceSignIn, which does the waiting.
TarnuAPI::DeviceSignIn TarnuAPI::startDeviceSignIn(const std::string& deviceName, std::stop_token stop) {
    static constexpr std::string_view path = "/v1/auth/device";
    return decodeReply<DeviceSignIn>(send("POST", path, json{{"deviceName", deviceName}}, std::nullopt, stop), path);
}

// Blocks while polling, until the service hands out a session, refuses for good, or the deadline
// passes. With an interval of 5 the first poll goes out after 5 seconds, and one slow_down makes
// later waits 10.
TarnuAPI::Session TarnuAPI::finishDeviceSignIn(const DeviceSignIn& start, std::stop_token stop) {
    static constexpr std::string_view path = "/v1/auth/device/token";
    // Counted from this call, not from when the code was issued. A negative expiresIn becomes 0,
    // so the loop below throws before it polls at all.
    const Instant deadline =
        clock_->now() + std::chrono::seconds(std::clamp<std::int64_t>(start.expiresIn, 0, longestDeviceCodeLifetime));
    // At least one second, so a zero or negative interval cannot turn the loop into a stream of
    // requests without pause.
    std::chrono::seconds interval(std::clamp<std::int64_t>(start.interval, 1, longestPollInterval));
    const json body{{"deviceCode", start.deviceCode}};
    while (true) {
        // Checked before the wait, not after it. With a lifetime of 10 and an interval of 7, polls
        // go out at 7 and 14 seconds, and the check at 14 ends the loop. The error is built as a
        // refusal so that callers handle a local expiry like one from the service.
        if (!(clock_->now() < deadline)) {
            throw ServiceError::refused(400, "expired_token", "The sign-in code expired. Try again.");
        }
        clock_->sleepFor(interval, stop);
        try {
            return signedIn(send("POST", path, body, std::nullopt, stop), path);
        } catch (const ServiceError& error) {
            // The user has not answered yet: keep the same interval.
            if (error.isRefused(400, "authorization_pending")) continue;
            if (error.isRefused(400, "slow_down")) {
                // Each slow_down adds five seconds for the rest of the flow, up to the hourly cap:
                // 3598 becomes 3600, not 3603.
                interval = std::min<std::chrono::seconds>(interval + std::chrono::seconds(5),
                                                          std::chrono::seconds(longestPollInterval));
                continue;
            }
            // A dropped connection does not end the sign-in; the next round tries again, and the
            // deadline still bounds the loop.
            if (error.errorCase() == ServiceError::Case::unreachable) continue;
            // Other refusals are final and go to the caller unchanged.
            throw;
        }
    }
}

TarnuAPI::DeviceSignInRequest TarnuAPI::deviceSignIn(const std::string& userCode, std::optional<bool> approve,
                                                     std::stop_token stop) {
    json body{{"userCode", userCode}};
    // Left out when the caller gives no decision, so the service can tell "not answered" from an
    // explicit false.
    if (approve) body["approve"] = *approve;
    return authorized<DeviceSignInRequest>("POST", "/v1/auth/device/approve", body, std::move(stop));
}

// Three separate steps, each with its own guard, because an exception leaving a noexcept function
// would terminate the program and a failure in one step must not skip the next.
void TarnuAPI::signOut(std::stop_token stop) noexcept {
    std::optional<Session> current;
    try {
        // The lock covers the lookup and is released before the request, so a slow network does
        // not block other users of the session.
        std::lock_guard lock(mutex_);
        current = sessionWhileLocked(false);
    } catch (...) {
    }
    // Empty when nobody is signed in or the lookup threw; there is then no token to send, and the
    // flow goes straight to clearing.
    if (current) {
        try {
            send("POST", "/v1/auth/signout", json::object(), current->accessToken, stop);
        } catch (...) {
            // The service is told when it can be; the local session goes regardless.
        }
    }
    try {
        std::lock_guard lock(mutex_);
        // Saving an empty session is how this class signs out locally; deleteAccount does the
        // same.
        saveWhileLocked(std::nullopt);
    } catch (...) {
    }
}

void TarnuAPI::signOutDevice(const std::string& deviceID, std::stop_token stop) {
    // The id is encoded so that a slash or other reserved character in it cannot change which path
    // is addressed.
    authorized<FlagsReply>("DELETE", "/v1/devices/" + percentEncodePathSegment(deviceID), std::nullopt,
                           std::move(stop));
}

// ---- Account, profile and vault -------------------------------------------------

void TarnuAPI::changeUser(const std::function<bool(Session::User&)>& change) {
    // Held across read, change and write, so another thread of this client cannot save in between.
    // The callback runs under this lock and should do no more than edit the user.
    std::lock_guard lock(mutex_);
    // Read from the store, not the cache: another program may have stored a
    // renewed session since this client last looked, and writing an older
    // copy back would undo that renewal.
    std::optional<Session> session = sessionWhileLocked(true);
    // The session may have gone while the request was under way, for example through signOut. The
    // edit is then dropped; saving it would bring a session back.
    if (!session) return;
    // A callback that returns false has changed nothing, and the store is not written.
    if (!change(session->user)) return;
    saveWhileLocked(session);
}

TarnuAPI::Me TarnuAPI::me(std::stop_token stop) {
    Me answer = authorized<Me>("GET", "/v1/me", std::nullopt, std::move(stop));
    changeUser([&](Session::User& user) {
        // Spares a write to the store when the profile is the same as before, the usual case when
        // me() is called often.
        if (user == answer.user) return false;
        user = answer.user;
        return true;
    });
    return answer;
}

TarnuAPI::DeletedAccount TarnuAPI::deleteAccount(bool deleteTeams, std::stop_token stop) {
    auto counts = authorized<DeletedAccount>("DELETE", "/v1/me", json{{"deleteTeams", deleteTeams}}, std::move(stop));
    // Reached once the service has confirmed the deletion. If the request throws, the session
    // stays and the user can try again.
    std::lock_guard lock(mutex_);
    saveWhileLocked(std::nullopt);
    return counts;
}

std::optional<std::string> TarnuAPI::setName(const std::optional<std::string>& name, std::stop_token stop) {
    json body = json::object();
    // Without a name the body is an empty object, not one with a null in it.
    if (name) body["name"] = *name;
    auto reply = authorized<NameReply>("PUT", "/v1/me/profile", body, std::move(stop));
    changeUser([&](Session::User& user) {
        // Takes the name from the reply, not the argument, so the session holds what the service
        // actually kept.
        user.name = reply.name;
        return true;
    });
    return reply.name;
}

std::string TarnuAPI::setPhoto(ByteView image, std::stop_token stop) {
    auto reply = authorized<PhotoReply>("PUT", "/v1/me/photo", json{{"image", base64Encode(image)}}, std::move(stop));
    changeUser([&](Session::User& user) {
        // The text from the reply is stored, not the image bytes that were sent.
        user.photo = reply.photo;
        return true;
    });
    return reply.photo;
}

void TarnuAPI::removePhoto(std::stop_token stop) {
    authorized<TextsReply>("DELETE", "/v1/me/photo", std::nullopt, std::move(stop));
    // Runs after the service has accepted the removal; on an exception the session keeps its
    // photo.
    changeUser([](Session::User& user) {
        user.photo.reset();
        return true;
    });
}

std::optional<Bytes> TarnuAPI::photo(const std::string& userID, std::stop_token stop) {
    // Declared outside the try so that it outlives the block; decoding happens after the service
    // errors have been sorted out.
    ImageReply reply;
    try {
        reply = authorized<ImageReply>("GET", "/v1/users/" + percentEncodePathSegment(userID) + "/photo", std::nullopt,
                                       std::move(stop));
    } catch (const ServiceError& error) {
        // Any 404 means there is no photo, whatever error code comes with it; vault() below is
        // stricter. Other failures are passed on.
        if (error.errorCase() == ServiceError::Case::refused && error.status() == 404) return std::nullopt;
        throw;
    }
    // Also gives an empty result when the text is not valid base64.
    return base64Decode(reply.image);
}

std::optional<TarnuAPI::AccountVault> TarnuAPI::vault(std::stop_token stop) {
    try {
        return authorized<AccountVault>("GET", "/v1/vault", std::nullopt, std::move(stop));
    } catch (const ServiceError& error) {
        // Needs this exact code besides the status, so a 404 for another reason is reported as an
        // error and not taken for an account without a vault.
        if (error.isRefused(404, "no_vault")) return std::nullopt;
        throw;
    }
}

// Returns the version the service names in its reply; nothing is computed from baseVersion here.
std::int64_t TarnuAPI::putVault(const std::string& blob, std::int64_t baseVersion, std::stop_token stop) {
    return authorized<VersionReply>("PUT", "/v1/vault", json{{"blob", blob}, {"baseVersion", baseVersion}},
                                    std::move(stop))
        .version;
}

// ---- Object links -------------------------------------------------------------

void TarnuAPI::storeLinks(const Links& links) {
    // A missing, zero or negative lifetime counts as an hour. Worked through: 3600 gives 3000
    // seconds of use, 620 gives 30 because 20 is below the minimum, and anything above the cap
    // gives 604800 - 600 = 604200.
    std::int64_t lifetime = links.getExpiresIn && *links.getExpiresIn > 0 ? *links.getExpiresIn : 3600;
    lifetime = std::min(lifetime, longestLinkLifetime);
    // Links are used until ten minutes before the service lets them lapse, so
    // a read that starts on one has time to finish; short ones for 30 seconds.
    const auto use = std::chrono::seconds(std::max<std::int64_t>(30, lifetime - 600));
    std::lock_guard lock(mutex_);
    const Instant until = clock_->now() + use;
    // A newer link replaces the cached one together with its time. Upload links are not cached.
    for (const auto& [key, url] : links.get) linkCache_.insert_or_assign(key, CachedLink{url, until});
}

std::optional<std::string> TarnuAPI::cachedDownloadURL(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = linkCache_.find(key);
    // A link is stale at the very moment of its end time. Stale entries stay in the map until
    // storeLinks overwrites them.
    if (found == linkCache_.end() || !(found->second.until > clock_->now())) return std::nullopt;
    return found->second.url;
}

// With renew set, the cache is skipped for reading but still refreshed with the new link, so later
// callers benefit. No lock is held during the request: two threads that miss together both ask,
// and the later store wins.
std::string TarnuAPI::downloadURL(const std::string& key, bool renew, std::stop_token stop) {
    if (!renew) {
        if (auto cached = cachedDownloadURL(key)) return *cached;
    }
    Links links = authorized<Links>("POST", "/v1/links", json{{"get", json::array({key})}}, std::move(stop));
    auto found = links.get.find(key);
    // A reply that lacks the key is treated like a failed connection, not as an empty URL.
    if (found == links.get.end()) throw ServiceError::unreachable("no link for " + key);
    // Caches the requested key alone, whatever else the reply holds, with the lifetime the service
    // gave.
    Links one;
    one.get.emplace(found->first, found->second);
    one.getExpiresIn = links.getExpiresIn;
    storeLinks(one);
    return found->second;
}

void TarnuAPI::prefetchLinks(const std::vector<std::string>& keys, std::stop_token stop) {
    std::vector<std::string> missing;
    for (const auto& key : keys) {
        // Keys with a usable link are not asked for again.
        if (!cachedDownloadURL(key)) missing.push_back(key);
    }
    // Sorted because unique drops just neighbouring repeats: b, a, b becomes a, b, b and then a,
    // b.
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());

    constexpr std::size_t batchSize = 100;
    // 250 missing keys go out as 100, 100 and 50; with none missing the loop does not run and no
    // request is made.
    for (std::size_t start = 0; start < missing.size(); start += batchSize) {
        // Asked before each batch. Links from batches already done stay in the cache when this
        // throws.
        throwIfCancelled(stop);
        const std::size_t end = std::min(missing.size(), start + batchSize);
        json batch = json::array();
        for (std::size_t i = start; i < end; ++i) batch.push_back(missing[i]);
        // stop is copied, not moved, since later rounds need it. A key the service leaves out of
        // its reply stays uncached, and downloadURL will ask for it again.
        storeLinks(authorized<Links>("POST", "/v1/links", json{{"get", std::move(batch)}}, stop));
    }
}

}  // namespace tarnu
