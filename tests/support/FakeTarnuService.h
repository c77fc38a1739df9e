#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCrypto/LogObject.h"
#include "support/FakeService.h"

namespace tarnu::test {

// The service's account endpoints played on a FakeService: sessions with
// rotating tokens, the device-code flow, the account and its vault, and
// object links. It answers as the service does: authorized endpoints refuse a
// token that is not the current one with 401 {"error":"unauthorized"}, a
// renewal with an unknown refresh token with 401 {"error":"invalid_grant"}.
// Tests change the state through the public members under `mutex`, or replace
// single routes on `service` afterwards.
class FakeTarnuService {
  public:
    explicit FakeTarnuService(FakeService& service);

    // A fresh session as the service would issue it, expiring `lifetime`
    // seconds after `now` (seconds since 1970); it becomes the current one.
    nlohmann::json issueSession(std::int64_t now, std::int64_t lifetime = 3600);

    // Adds the object routes, played over a real S3-compatible store (the
    // test server without auth): "put" links of /v1/links, multipart uploads
    // with their part links, complete, abort, delete and head. Links are
    // presigned for the store. Each upload gets an identifier of the
    // service's own holding "/", "+" and "=", which a client must escape to
    // name it in a path.
    void serveObjects(const R2Credentials& credentials);

    // Adds the identity and team routes: PUT /v1/me/identity (the published
    // row then rides on GET /v1/me as "identity") and GET /v1/workspaces.
    void serveTeams();
    // Serves a team's log, or one of its drives' logs, from the objects held
    // below at the time of each request: the entries after the asked seq, at
    // most `logPageSize` per page, with the head at the last entry.
    void serveTeamLog(const std::string& team);
    void serveDriveLog(const std::string& team, const std::string& access);
    // A row of GET /v1/workspaces.
    static nlohmann::json teamRow(const std::string& id, const std::string& name = "Team");
    // A page of `objects` after the request's `after`, at most `pageSize`
    // entries, with the head at the last object.
    static FakeResponse logPage(const FakeRequest& request, const std::vector<LogObject>& objects,
                                std::size_t pageSize);

    // Account screens: the sign-in methods and devices GET /v1/me lists, and
    // the service's photos of users. A device added here can be signed out
    // with DELETE /v1/devices/{id} (404 "unknown_device" once it is gone); a
    // user served here answers GET /v1/users/{id}/photo with the base64 of
    // `photos` (404 "no_photo" without one).
    void addDevice(const std::string& id, const std::string& name, bool current = false);
    void servePhoto(const std::string& userID);
    // Guarded by mutex:
    nlohmann::json signInMethods = nlohmann::json::array({{{"provider", "google"}}});
    nlohmann::json devices = nlohmann::json::array({{{"id", "d1"}, {"name", "Here"}, {"current", true}}});
    std::map<std::string, std::string> photos;  // user id to base64 text
    // The service's refusals: DELETE /v1/me without "deleteTeams" true while
    // `teams` holds an owned team of more than one member answers 409
    // "owns_shared_teams" with `sharedTeamsMessage`; PUT /v1/me/profile with
    // a name longer than `longestName` bytes answers 400 "bad_name".
    std::string sharedTeamsMessage = "Your teams Studio still have other people in them.";
    std::size_t longestName = 64;
    std::string badNameMessage = "Names can be at most 64 characters.";
    nlohmann::json lastDeleteBody;

    // Teams and signed logs (serveTeams, serveTeamLog), guarded by mutex:
    std::optional<nlohmann::json> identity;  // the published row, none until published
    std::vector<nlohmann::json> teams;       // rows of GET /v1/workspaces
    std::map<std::string, std::vector<LogObject>> teamLogs;
    std::map<std::pair<std::string, std::string>, std::vector<LogObject>> driveLogs;  // by team and access id
    std::size_t logPageSize = 2;
    // By request path: how many of the next requests answer 503.
    std::map<std::string, int> failingRequests;

    FakeService& service;
    std::mutex mutex;
    // Guarded by mutex:
    // Further accounts signed in at the same time, besides the current
    // session: access token to user id. Authorized routes take them too.
    std::map<std::string, std::string> accountTokens;
    // The bucket's key for an object `account` names `key` (serveObjects);
    // none keeps every key as named.
    std::function<std::string(const std::string& account, const std::string& key)> objectKeyOf;
    std::string accessToken;
    std::string refreshToken;
    std::int64_t accessTokenExpiresAt = 0;
    nlohmann::json user = {
        {"id", "user-1"}, {"email", "ada@example.com"}, {"name", "Ada"}, {"quotaBytes", 1000}, {"usedBytes", 10}};
    std::int64_t clockSeconds = 1'700'000'000;  // "now" for issued sessions
    int issued = 0;
    // Runs (without the lock) before a renewal is answered.
    std::function<void()> beforeRefresh;
    // Device-code flow: the answers of the next polls, in order, each an error
    // code ("authorization_pending", "slow_down", ...) or "" for approval once
    // approved; when empty the poll answers pending until approved.
    std::string deviceCode = "device-code-1";
    std::string userCode = "ABCD-EFGH";
    std::int64_t deviceInterval = 5;
    std::int64_t deviceExpiresIn = 600;
    bool deviceApproved = false;
    std::vector<std::string> pollAnswers;
    // Vault: none until the first put (base version 0).
    std::optional<std::string> vaultBlob;
    std::int64_t vaultVersion = 0;
    // Links: the lifetime to answer (none leaves it out) and keys to leave out.
    std::optional<std::int64_t> linkLifetime = 3600;
    std::set<std::string> unknownKeys;
    // Object routes (serveObjects):
    struct Upload {
        std::string key;
        std::string storeUploadId;
        int parts = 0;
    };
    std::shared_ptr<R2Client> objects;
    std::map<std::string, Upload> uploads;                                 // by the service's identifier
    std::map<std::string, std::map<std::string, std::string>> putHeaders;  // sent with the put link of a key
    int createPartLinks = 2;   // part links the create answer carries, from part 1
    int staleLinkAnswers = 0;  // the next answers carrying part links hand out links that answer 403
    int uploadsCreated = 0;
    // Runs (without the lock) with the body of each request for object links
    // (serveObjects) before it is answered, so that a test can hold one there.
    std::function<void(const nlohmann::json& body)> beforeLinks;

    // Agent folder scopes: POST and GET /v1/scopes and, for each scope made,
    // GET and DELETE /v1/scopes/{id}, PUT .../keys, PUT .../objects and the
    // join POST .../join (no token). A join is taken while the scope is live,
    // has no computer yet and is at most `joinWindowSeconds` old by
    // `clockSeconds` (410 "join_expired" after); it answers a session of the
    // scope's own, whose token reaches GET /v1/scopes/me (403 "revoked" once
    // the scope ended) and the object routes for the keys the owner exposed
    // and those under "f/<scope>/", 403 "forbidden" for any other key, and
    // no other route. Ids are kept in lower case.
    void serveScopes();
    struct ScopeState {
        nlohmann::json record;  // the scope record the owner's calls answer
        std::set<std::string> objects;
    };
    // Guarded by mutex:
    std::map<std::string, ScopeState> scopeStates;
    std::int64_t joinWindowSeconds = 3600;
    static constexpr std::string_view scopeAccountPrefix = "scope:";

  private:
    using Handler = std::function<FakeResponse(const FakeRequest&, const nlohmann::json& body)>;
    // Runs the handler only for the current access token (or another
    // account's), never for a scope's session unless `scopeSessions`.
    FakeService::Handler authorized(Handler handler, bool scopeSessions = false);
    // Whether the account may reach the object `key`: every account but a
    // scope's session may; call with mutex held.
    bool objectAllowedLocked(const std::string& account, const std::string& key) const;
    // 403 "forbidden" when the request's account may not reach one of the
    // keys; call with mutex held.
    std::optional<FakeResponse> refuseObjectsLocked(const FakeRequest& request,
                                                    const std::vector<std::string>& keys) const;
    void addScopeRoutes(const std::string& id);
    // A link for the object (with the query items) presigned on the store.
    std::string presigned(const std::string& method, const std::string& key, const R2Client::QueryItems& query = {});
    // Part links for the numbers in [first, end): stale ones while staleLinkAnswers lasts.
    nlohmann::json partLinks(const Upload& upload, int first, int end);
    void addUploadRoutes(const std::string& uploadId);
    // Counts down failingRequests for the path; call with mutex held.
    bool failsNow(const std::string& path);
    // The user id of the request's token: the current session's user, one of
    // `accountTokens`, or nothing. Call with mutex held.
    std::optional<std::string> accountLocked(const FakeRequest& request) const;
    // The bucket's key of an object the request names; call with mutex held.
    std::string storedKey(const FakeRequest& request, const std::string& key) const;

    std::optional<SigV4> signer_;  // guarded by mutex
};

}  // namespace tarnu::test
