#pragma once

// The service's requests in, answers out: the router over the endpoint
// groups (one file each: sign-in and sessions, account, vault, objects). It
// knows no HTTP library; `tarnu-service` feeds it, and tests call `handle`.
//
// A request is taken in two steps so that a body is never read for a caller
// who may not send it: `begin` sees the head (method, target, headers) and
// either answers at once (an unknown route, a missing or refused token, a
// declared length over the route's cap) or names how many body bytes it will
// take; `finish` answers with the body. Every answer carries "X-Tarnu-Build".
// Nothing here logs, and nothing it answers with an error holds a token.
//
// Thread safety: `begin` and `finish` may run on many threads at once; the
// state they share is the database and the rate limiter, which guard
// themselves.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ServiceServer/Database/ServiceDatabase.h"
#include "ServiceServer/Server/ObjectBroker.h"
#include "ServiceServer/Server/ServiceExchange.h"

namespace tarnu {

// One message the service sends.
struct MailMessage {
    std::string to;
    std::string subject;
    std::string body;
};

struct ServiceConfig {
    std::int64_t accessTokenLifetime = 3600;  // seconds
    std::int64_t deviceCodeLifetime = 600;
    std::int64_t devicePollInterval = 5;
    // Presigned links to the account's own objects, and to a team's: a
    // team's links outlive a member's removal by at most their lifetime, so
    // they last one transfer (a client asks again for a link that expired).
    std::int64_t linkLifetime = 3600;
    std::int64_t teamLinkLifetime = 900;
    std::int64_t quotaBytes = std::int64_t{1} << 40;
    // Sign-in starts per caller address and polls per device code and per
    // address, and approvals per account, in each window.
    int startsPerWindow = 10;
    int pollsPerWindow = 60;
    int approvalsPerWindow = 20;
    std::chrono::seconds rateWindow{60};
    // Apple and Google sign-in are offered only with a provider configured;
    // no provider is configured in this build.
    bool appleConfigured = false;
    bool googleConfigured = false;
    // How long an invitation stays open.
    std::int64_t inviteLifetime = 7 * 86400;
    // Sends one message (the outbox or SMTP); unset, nothing is sent. It may
    // block; it is called outside any transaction. Throws when it fails.
    std::function<void(const MailMessage&)> mail;
    // The service's address as a browser reaches it ("https://host:port",
    // no path): share links point there. The program sets it once it listens.
    std::string webAddress;
    // The e-mail address of the account whose own objects sit at the root
    // of the bucket rather than under "accounts/<id>/": the person whose
    // computers write the store with its keys, as the service does for
    // them, so both reach the same objects. Empty: every account has a
    // prefix of its own.
    std::string storeOwner;
    // Wrong share passwords tried per link and caller address in each window.
    int shareAttemptsPerWindow = 20;
    // Wall-clock seconds since 1970, and milliseconds (tests replace both).
    std::function<std::int64_t()> now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
};

// Counts events per key in a fixed window; nothing is kept past it.
class RateLimiter {
  public:
    explicit RateLimiter(std::chrono::seconds window) : window_(window) {}
    // Whether one more event for `key` stays within `most` in this window.
    bool allow(const std::string& key, int most, std::int64_t nowSeconds);
    // Gives back an event `allow` counted (a try that turned out right).
    void refund(const std::string& key);

  private:
    std::chrono::seconds window_;
    std::mutex mutex_;
    struct Count {
        std::int64_t windowStart = 0;
        int events = 0;
    };
    std::map<std::string, Count> counts_;  // guarded by mutex_
};

// Who an authorized request comes from.
struct Caller {
    std::string account;
    std::string device;
    std::string session;
    // Set for an agent computer joined to a folder scope: `account` is then
    // the scope owner's, and only routes open to scope sessions take it.
    std::optional<std::string> scope;
};

struct ServiceCall {
    const ServiceRequest& request;
    ServiceTarget target;
    std::vector<std::string> parameters;  // the route's {name} segments, in order
    std::optional<Caller> caller;
    nlohmann::json body;  // null without a body

    // The body as an object; 400 "bad_request" otherwise.
    const nlohmann::json& object() const;
};

class ServiceServer;
using ServiceHandler = std::function<ServiceResponse(ServiceServer&, ServiceCall&)>;

// Decides from the head alone whether the caller may send the route a body;
// throws ServiceRefusal when not (the body is then never read).
using ServiceAdmission = std::function<void(ServiceServer&, const Caller&, const std::vector<std::string>& parameters)>;

struct ServiceRoute {
    std::string method;
    std::vector<std::string> pattern;  // segments; "{}" takes one of any value
    bool authorized = true;
    std::size_t bodyLimit = ServiceLimits::smallBody;
    ServiceHandler handler;
    // Whether a scope's session may call it (its grant and the object
    // routes, which check each key against the scope).
    bool scopeSessions = false;
    ServiceAdmission admit;  // optional
};

class ServiceServer {
  public:
    ServiceServer(std::shared_ptr<ServiceDatabase> database, std::shared_ptr<ObjectBroker> objects,
                  ServiceConfig config = {});

    struct Admission {
        std::optional<ServiceResponse> answer;  // set: send it, read no body
        std::size_t bodyLimit = 0;
        const ServiceRoute* route = nullptr;
        std::optional<ServiceTarget> target;
        std::vector<std::string> parameters;
        std::optional<Caller> caller;
    };
    Admission begin(const ServiceRequest& head);
    // `request` carries the body the front read (at most the admitted limit).
    ServiceResponse finish(Admission& admission, const ServiceRequest& request);
    // Both steps at once; a body over the route's limit answers 413.
    ServiceResponse handle(const ServiceRequest& request);

    ServiceDatabase& database() { return *database_; }
    ObjectBroker* objects() { return objects_.get(); }
    const ServiceConfig& config() const { return config_; }
    // The web address share links carry; set before requests are served, or
    // while they are (the port is known only once the front listens).
    std::string webAddress() const;
    void setWebAddress(std::string address);
    RateLimiter& limiter() { return limiter_; }
    std::int64_t now() const { return config_.now(); }

    // Where the account's own objects sit in the bucket: "accounts/<id>/",
    // or nothing for the store's owner (ServiceConfig::storeOwner).
    std::string ownPrefix(const std::string& account);
    // The bucket key of one of the account's own objects. Under the store's
    // owner's root, "accounts/..." is other accounts' and refused (403).
    std::string ownObjectKey(const std::string& account, const std::string& key);
    // The store owner's account is looked up again (it was deleted).
    void forgetStoreOwner();

    // The caller of a bearer token, or nothing for a token that is unknown,
    // expired or ended.
    std::optional<Caller> callerOf(std::string_view bearer);

    // The value "X-Tarnu-Build" carries on every answer.
    static constexpr int build = 1;
    // The answer with the headers every answer carries ("X-Tarnu-Build",
    // "Cache-Control"); the front stamps the answers it makes itself.
    static ServiceResponse stamped(ServiceResponse response);

  private:
    void add(std::vector<ServiceRoute> routes);
    ServiceResponse answerFor(Admission& admission, const ServiceRequest& request);

    std::shared_ptr<ServiceDatabase> database_;
    std::shared_ptr<ObjectBroker> objects_;
    ServiceConfig config_;
    RateLimiter limiter_;
    std::vector<ServiceRoute> routes_;  // fixed after construction
    mutable std::mutex webAddressMutex_;
    std::string webAddress_;  // guarded by webAddressMutex_
    std::mutex storeOwnerMutex_;
    std::optional<std::string> storeOwnerId_;  // guarded by storeOwnerMutex_
};

// The endpoint groups, one file each.
std::vector<ServiceRoute> signInRoutes();
std::vector<ServiceRoute> accountRoutes();
std::vector<ServiceRoute> vaultRoutes();
std::vector<ServiceRoute> objectRoutes();
std::vector<ServiceRoute> teamRoutes();
std::vector<ServiceRoute> logRoutes();
std::vector<ServiceRoute> inviteRoutes();
std::vector<ServiceRoute> driveAccessRoutes();
std::vector<ServiceRoute> collaborationRoutes();

// The identity keys the account published, as GET /v1/me carries them.
std::optional<nlohmann::json> identityRow(SQLTransaction& sql, const std::string& account);
std::vector<ServiceRoute> shareRoutes();
std::vector<ServiceRoute> webPageRoutes();
std::vector<ServiceRoute> scopeRoutes();

// What a scope's session may do with one of the owner's objects: fetch the
// objects the owner exposed and its own under "f/<scope>/", change only its
// own. Throws 403 "forbidden" otherwise, or once the scope has ended.
enum class ScopeUse { read, write };
// The user record a scope's session carries: the scope, not the owner.
nlohmann::json scopeUserRecord(const std::string& scope);
void checkScopeObject(SQLTransaction& sql, const Caller& caller, const std::string& key, ScopeUse use,
                      std::int64_t now);

// An object key as a caller names it, checked (1 to 1024 bytes of text
// without control characters, no "." or ".." segment); 400 "bad_key" else.
std::string checkedObjectKey(const nlohmann::json& value);

// Secrets the service hands out and the digests it keeps of them.
namespace ServiceSecrets {
// 32 random bytes as unpadded base64url.
std::string token();
// Lower-case hex of the SHA-256 of the text: what the database keeps.
std::string digest(std::string_view secret);
// "XXXX-XXXX" of letters that cannot be misread for each other.
std::string userCode();
// A random identifier in the lower-case UUID form.
std::string identifier();

// A session's access or refresh token: "<session id>.<secret>", the id in
// the lower-case UUID form and the secret as token() makes it, so the
// session is found by its key. Only the digest of the whole token is kept.
std::string sessionToken(std::string_view session);
// What a presented token names. Tokens issued before sessions were named in
// them have no '.' and are found by their digest (`legacy`); a text with a
// '.' must be exactly the form above (`named`, with the session's id), and
// anything else names nothing (`malformed`).
struct PresentedToken {
    enum class Form { legacy, named, malformed };
    Form form = Form::malformed;
    std::string_view session;  // for `named`
};
PresentedToken presentedToken(std::string_view token);
// Whether a stored digest (empty or NULL for none) is `digest`, compared in
// constant time.
bool sameDigest(std::string_view stored, std::string_view digest);
}  // namespace ServiceSecrets

// The session record the client stores, for a user row.
nlohmann::json userRecord(SQLTransaction& sql, const std::string& account, const ServiceConfig& config);
// The same from a row already read: the account's id, email, name and photo
// from column `first` on, and its used and proxy bytes from column `usage` on.
nlohmann::json userRecordOf(const SQLRow& row, std::size_t first, std::size_t usage, const ServiceConfig& config);

// Issues a new device with a session for the account (one transaction's
// work): the session record with both tokens in the clear, which only the
// answer carries.
// With `scope`, the device and session are the joined computer's of that
// scope.
nlohmann::json issueDeviceSession(SQLTransaction& sql, const ServiceConfig& config, const std::string& account,
                                  const std::string& deviceName, std::optional<std::int64_t> build,
                                  const std::optional<std::string>& scope = std::nullopt);

}  // namespace tarnu

namespace tarnu {

// What an approval tells about a pending sign-in.
struct DeviceApproval {
    std::string userCode;
    std::string deviceName;
    std::optional<std::string> requestedFrom;
    bool approved = false;
};

// The host's approval of an account's first computer (`tarnu-service
// approve`): the account with that address is made when it does not exist
// yet. Throws ServiceRefusal for a code that is unknown, expired or already
// answered, or an address that is not one.
DeviceApproval approveOnHost(ServiceDatabase& database, const std::string& userCode, const std::string& email,
                             std::int64_t now);

// A user code as typed ("abcd efgh", "ABCDEFGH") in its stored form, or
// nothing when it cannot be one.
std::optional<std::string> normalizedUserCode(std::string_view typed);

}  // namespace tarnu
