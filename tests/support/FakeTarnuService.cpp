/*
 * Plays the account, vault, storage, team and scope endpoints on a FakeService, with the state
 * kept in members that tests and handlers share under `mutex`. The constructor registers the basic
 * account routes, and the serve methods add further groups or replace a basic route with a fuller
 * one. FakeService matches exact paths, so a route with an id in its path is registered once that
 * id exists. Routes that need a session are wrapped by authorized(), which settles who is calling
 * before the handler runs. Handlers that talk to the object store copy what they need under the
 * lock and make the store calls after releasing it.
 */
#include "support/FakeTarnuService.h"

#include "TarnuCrypto/UUID.h"

namespace tarnu::test {

using nlohmann::json;

namespace {

FakeResponse answer(int status, const json& body) {
    FakeResponse response;
    response.status = status;
    response.body = body.dump();
    return response;
}
// The error body carries just the code: refusal(404, "no_vault") answers {"error":"no_vault"}.
// Routes that also need a message build their body themselves.
FakeResponse refusal(int status, const std::string& code) { return answer(status, json{{"error", code}}); }

// rfind with position 0 tries a match at the start and nowhere else, so this is a prefix test.
bool isScopeAccount(const std::string& account) { return account.rfind(FakeTarnuService::scopeAccountPrefix, 0) == 0; }

// A scope's session changes only objects under "f/<scope>/": the owner's
// drive objects it was shown are for fetching. Other accounts change any.
bool mayWrite(const std::string& account, const std::string& key) {
    if (!isScopeAccount(account)) return true;
    // The closing slash matters: for scope "ab12" the folder is "f/ab12/", so "f/ab12/x" passes
    // and "f/ab123/x" doesn't. A key with ".." anywhere in it is turned down, even inside a file
    // name.
    const std::string own = "f/" + account.substr(FakeTarnuService::scopeAccountPrefix.size()) + "/";
    return key.rfind(own, 0) == 0 && key.find("..") == std::string::npos;
}

std::optional<FakeResponse> refuseWrites(const std::string& account, const std::vector<std::string>& keys) {
    // One key that isn't allowed refuses the whole request, so callers run this before they change
    // anything. An empty list passes.
    for (const auto& key : keys)
        if (!mayWrite(account, key)) return refusal(403, "forbidden");
    return std::nullopt;
}

// The account that made a scope, kept in its record and never answered.
constexpr const char* ownerMember = "ownerAccount";

json answered(json record) {
    // The record arrives as a copy, so the stored one keeps its owner.
    record.erase(ownerMember);
    return record;
}

// The scope when `account` made it; nothing for anyone else.
FakeTarnuService::ScopeState* ownScope(std::map<std::string, FakeTarnuService::ScopeState>& states,
                                       const std::string& id, const std::string& account) {
    // A scope that doesn't exist and one made by another account both give null, so the routes
    // answer 404 for either and don't reveal which it was. The pointer leads into the map, so the
    // caller keeps `mutex` held while using it.
    auto found = states.find(id);
    if (found == states.end() || found->second.record.value(ownerMember, "") != account) return nullptr;
    return &found->second;
}

}  // namespace

FakeService::Handler FakeTarnuService::authorized(Handler handler, bool scopeSessions) {
    // The closure is stored in FakeService and outlives this call, hence the captures by value.
    return [this, handler, scopeSessions](const FakeRequest& request) {
        {
            // The lock covers the account check and is released before the handler runs, because
            // handlers take it themselves. The token may change in between, which is why they ask
            // for the account again and allow for there being none.
            std::lock_guard lock(mutex);
            auto account = accountLocked(request);
            if (!account) return refusal(401, "unauthorized");
            // Scope sessions are refused by default. A route opts in through scopeSessions and
            // then has to check the keys or the account itself.
            if (!scopeSessions && isScopeAccount(*account)) return refusal(403, "forbidden");
        }
        // Parsing doesn't throw: an empty body becomes null and malformed text a discarded value.
        // Neither is an object, so a handler that tests is_object() turns both away.
        json body = request.body.empty() ? json() : json::parse(request.body, nullptr, false);
        return handler(request, body);
    };
}

std::optional<std::string> FakeTarnuService::accountLocked(const FakeRequest& request) const {
    // The caller holds `mutex`. No value means the token is unknown, while an empty string means
    // the main session is valid but has no user id.
    const std::string presented = request.header("Authorization");
    // Signing out clears accessToken. Without the emptiness test, a header of "Bearer " with
    // nothing behind it would then count as signed in.
    if (!accessToken.empty() && presented == "Bearer " + accessToken)
        return user.is_object() ? user.value("id", "") : std::string();
    const std::string prefix = "Bearer ";
    if (presented.rfind(prefix, 0) != 0) return std::nullopt;
    // Any other session is looked up by its bare token. Joining a scope adds such tokens.
    auto found = accountTokens.find(presented.substr(prefix.size()));
    if (found == accountTokens.end()) return std::nullopt;
    return found->second;
}

std::string FakeTarnuService::storedKey(const FakeRequest& request, const std::string& key) const {
    // Without the test's mapping, names and stored keys are the same. With it, the stored key
    // depends on the calling account, so `mutex` has to be held for the lookup.
    if (!objectKeyOf) return key;
    return objectKeyOf(accountLocked(request).value_or(""), key);
}

FakeTarnuService::FakeTarnuService(FakeService& fake) : service(fake) {
    // Both providers share this handler, which signs in without looking at the request. It
    // captures `this`, as the other handlers do, so the service has to stop answering before this
    // object goes.
    auto signIn = [this](const FakeRequest&) {
        std::lock_guard lock(mutex);
        return answer(200, issueSession(clockSeconds));
    };
    service.on("POST", "/v1/auth/apple", signIn);
    service.on("POST", "/v1/auth/google", signIn);

    service.on("POST", "/v1/auth/refresh", [this](const FakeRequest& request) {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            // The hook is copied under the lock and run without it, so it may change this fake's
            // state or hold the request back while other requests are served.
            hook = beforeRefresh;
        }
        if (hook) hook();
        json body = json::parse(request.body, nullptr, false);
        std::lock_guard lock(mutex);
        // A refresh token works once, because issueSession replaces it: sent twice, it gives 200
        // and then 401. The emptiness test keeps a signed-out account from being refreshed.
        if (!body.is_object() || body.value("refreshToken", "") != refreshToken || refreshToken.empty()) {
            return refusal(401, "invalid_grant");
        }
        return answer(200, issueSession(clockSeconds));
    });

    service.on("POST", "/v1/auth/signout", [this](const FakeRequest& request) {
        std::lock_guard lock(mutex);
        // Compared with the main token directly instead of going through authorized(), so a
        // scope's token gets 401 here. Clearing both tokens is what the other routes see as signed
        // out.
        if (request.header("Authorization") != "Bearer " + accessToken) return refusal(401, "unauthorized");
        accessToken.clear();
        refreshToken.clear();
        return answer(200, json{{"signedOut", true}});
    });

    service.on("POST", "/v1/auth/device", [this](const FakeRequest&) {
        std::lock_guard lock(mutex);
        return answer(200, json{{"deviceCode", deviceCode},
                                {"userCode", userCode},
                                {"expiresIn", deviceExpiresIn},
                                {"interval", deviceInterval}});
    });

    service.on("POST", "/v1/auth/device/token", [this](const FakeRequest& request) {
        json body = json::parse(request.body, nullptr, false);
        std::lock_guard lock(mutex);
        if (!body.is_object() || body.value("deviceCode", "") != deviceCode) return refusal(400, "expired_token");
        // Scripted answers come first, one per poll, and an empty one uses up its turn and falls
        // through to the real state. With {"slow_down", ""} the first poll gets slow_down and the
        // second depends on deviceApproved.
        if (!pollAnswers.empty()) {
            std::string next = pollAnswers.front();
            pollAnswers.erase(pollAnswers.begin());
            if (!next.empty()) return refusal(400, next);
        }
        if (!deviceApproved) return refusal(400, "authorization_pending");
        return answer(200, issueSession(clockSeconds));
    });

    service.on("POST", "/v1/auth/device/approve", authorized([this](const FakeRequest&, const json& body) {
                   std::lock_guard lock(mutex);
                   if (!body.is_object() || body.value("userCode", "") != userCode) {
                       return answer(404, json{{"error", "unknown_code"}, {"message", "That code isn't valid."}});
                   }
                   // Leaving out `approve` means yes. A refusal sets deviceApproved to false, so
                   // the waiting device keeps hearing authorization_pending unless pollAnswers
                   // scripts something else.
                   bool approve = body.value("approve", true);
                   deviceApproved = approve;
                   return answer(200, json{{"userCode", userCode},
                                           {"deviceName", "Linux desktop"},
                                           {"requestedFrom", "Berlin"},
                                           {"approved", approve}});
               }));

    service.on("GET", "/v1/me", authorized([this](const FakeRequest&, const json&) {
                   std::lock_guard lock(mutex);
                   json me{{"user", user}, {"signInMethods", signInMethods}, {"devices", devices}};
                   // Left out until an identity has been published, so a client can tell "none
                   // yet" from an empty one.
                   if (identity) me["identity"] = *identity;
                   return answer(200, me);
               }));

    service.on("DELETE", "/v1/me", authorized([this](const FakeRequest&, const json& body) {
                   std::lock_guard lock(mutex);
                   // Kept even when the request is refused below, so a test can see what was asked
                   // for either way.
                   lastDeleteBody = body;
                   const bool consent = body.is_object() && body.value("deleteTeams", false);
                   // Without consent, one owned team with more than one member stops the deletion,
                   // before the session is touched. Owning a team of one, or being a plain member
                   // of a larger one, doesn't.
                   for (const auto& team : teams)
                       if (!consent && team.value("role", "") == "owner" && team.value("members", 0) > 1)
                           return answer(409, json{{"error", "owns_shared_teams"}, {"message", sharedTeamsMessage}});
                   accessToken.clear();
                   refreshToken.clear();
                   return answer(200, json{{"teamsDeleted", 1}, {"teamsLeft", 2}});
               }));

    service.on("PUT", "/v1/me/profile", authorized([this](const FakeRequest&, const json& body) {
                   std::lock_guard lock(mutex);
                   // size() counts bytes, so a name with accents or other non-ASCII letters
                   // reaches the limit with fewer characters.
                   if (body.contains("name") && body["name"].is_string() &&
                       body["name"].get<std::string>().size() > longestName)
                       return answer(400, json{{"error", "bad_name"}, {"message", badNameMessage}});
                   if (body.contains("name")) {
                       user["name"] = body["name"];
                       return answer(200, json{{"name", body["name"]}});
                   }
                   // A body without a name removes the stored one. That differs from sending null,
                   // which is stored as the name.
                   user.erase("name");
                   return answer(200, json::object());
               }));

    service.on("PUT", "/v1/me/photo", authorized([this](const FakeRequest&, const json&) {
                   std::lock_guard lock(mutex);
                   user["photo"] = "photos/user-1.jpg";
                   return answer(200, json{{"photo", "photos/user-1.jpg"}});
               }));

    service.on("DELETE", "/v1/me/photo", authorized([this](const FakeRequest&, const json&) {
                   std::lock_guard lock(mutex);
                   user.erase("photo");
                   return answer(200, json{{"photo", nullptr}});
               }));

    service.on("GET", "/v1/vault", authorized([this](const FakeRequest&, const json&) {
                   std::lock_guard lock(mutex);
                   if (!vaultBlob) return refusal(404, "no_vault");
                   return answer(200, json{{"blob", *vaultBlob}, {"version", vaultVersion}, {"updatedBy", "Here"}});
               }));

    service.on("PUT", "/v1/vault", authorized([this](const FakeRequest&, const json& body) {
                   std::lock_guard lock(mutex);
                   // The client has to name the version it started from. At version 3 a write
                   // based on 3 succeeds and makes it 4, and a second write based on 3 gets the
                   // conflict. A missing baseVersion counts as -1, which matches no version from
                   // zero up.
                   if (!body.is_object() || body.value("baseVersion", std::int64_t(-1)) != vaultVersion) {
                       return answer(409, json{{"error", "version_conflict"},
                                               {"message", "Your vault changed on another computer."}});
                   }
                   vaultBlob = body.value("blob", "");
                   vaultVersion += 1;
                   return answer(200, json{{"version", vaultVersion}});
               }));

    service.on("POST", "/v1/links", authorized([this](const FakeRequest&, const json& body) {
                   std::lock_guard lock(mutex);
                   json get = json::object();
                   for (const auto& key : body.value("get", json::array())) {
                       // These links are made up and carry the session counter, so they differ
                       // after each new sign-in. Unknown keys are left out of the answer without
                       // an error. serveObjects replaces this route with one that signs real
                       // links.
                       std::string name = key.get<std::string>();
                       if (!unknownKeys.count(name))
                           get[name] = "https://store.example/" + name + "?sig=" + std::to_string(issued);
                   }
                   json reply{{"get", get}, {"put", json::object()}};
                   if (linkLifetime) reply["getExpiresIn"] = *linkLifetime;
                   return answer(200, reply);
               }));
}

std::string FakeTarnuService::presigned(const std::string& method, const std::string& key,
                                        const R2Client::QueryItems& query) {
    // Needs serveObjects to have run, since that sets both signer_ and objects. The caller holds
    // `mutex`.
    return signer_->presign(objects->objectURL(key, query), method, 3600);
}

json FakeTarnuService::partLinks(const Upload& upload, int first, int end) {
    // Staleness is used up per answer, not per link: with staleLinkAnswers at 1, every link in the
    // next answer is stale and the answer after that is normal. The caller holds `mutex`.
    const bool stale = staleLinkAnswers > 0;
    if (stale) --staleLinkAnswers;
    json links = json::object();
    // `end` is exclusive: first 1 and end 3 give links for parts "1" and "2".
    for (int n = first; n < end; ++n) {
        links[std::to_string(n)] =
            stale
                ? service.baseURL() + "/stale-link?part=" + std::to_string(n)
                : presigned("PUT", upload.key, {{"partNumber", std::to_string(n)}, {"uploadId", upload.storeUploadId}});
    }
    return links;
}

void FakeTarnuService::addUploadRoutes(const std::string& uploadId) {
    // Open to scope sessions too, for the uploads into their own folder.
    auto anySession = [this](Handler handler) { return authorized(std::move(handler), true); };
    service.on("POST", "/v1/uploads/" + uploadId + "/parts",
               anySession([this, uploadId](const FakeRequest& request, const json& body) {
                   std::lock_guard lock(mutex);
                   // The entry is there because the upload is stored before its routes are added.
                   const Upload& upload = uploads.at(uploadId);
                   // A scope asking about an upload outside its folder is told that there is none.
                   if (!mayWrite(accountLocked(request).value_or(""), upload.key)) return refusal(404, "no_upload");
                   // The request repeats the key in the client's own naming, so it is mapped
                   // before being compared with the stored one.
                   if (storedKey(request, body.value("key", "")) != upload.key) return refusal(400, "wrong_key");
                   json links = json::object();
                   auto numbers = body.value("parts", json::array());
                   if (!numbers.empty()) {
                       // The list is taken as one ascending run, bounded by its first and last
                       // numbers: [3, 4, 5] asks partLinks for 3 up to, but not including, 6.
                       links = partLinks(upload, numbers.front().get<int>(), numbers.back().get<int>() + 1);
                   }
                   return answer(200, json{{"parts", links}});
               }));
    service.on("POST", "/v1/uploads/" + uploadId + "/complete",
               anySession([this, uploadId](const FakeRequest& request, const json& body) {
                   // Copies taken under the lock let the store calls run without it. The shared
                   // pointer also keeps this client alive if serveObjects puts in another one
                   // meanwhile.
                   std::shared_ptr<R2Client> store;
                   Upload upload;
                   {
                       std::lock_guard lock(mutex);
                       store = objects;
                       upload = uploads.at(uploadId);
                       if (!mayWrite(accountLocked(request).value_or(""), upload.key)) return refusal(404, "no_upload");
                   }
                   std::vector<CompletedPart> parts;
                   for (const auto& part : body.value("parts", json::array()))
                       parts.push_back({part.at("n").get<int>(), part.at("etag").get<std::string>()});
                   store->completeMultipartUpload(upload.key, upload.storeUploadId, parts);
                   // The size is read back from the store after completion instead of being added
                   // up from the parts, and is 0 when the store reports no object.
                   return answer(200, json{{"size", store->headObject(upload.key).value_or(0)}});
               }));
    service.on("DELETE", "/v1/uploads/" + uploadId,
               anySession([this, uploadId](const FakeRequest& request, const json&) {
                   std::shared_ptr<R2Client> store;
                   Upload upload;
                   std::string named;
                   {
                       std::lock_guard lock(mutex);
                       store = objects;
                       upload = uploads.at(uploadId);
                       if (!mayWrite(accountLocked(request).value_or(""), upload.key)) return refusal(404, "no_upload");
                       // This route takes the key from the query, not the body. Without one,
                       // `named` stays empty and the request is refused before the store is asked
                       // to abort anything.
                       auto key = request.query.find("key");
                       if (key != request.query.end()) named = storedKey(request, key->second);
                   }
                   if (named.empty() || named != upload.key) return refusal(400, "wrong_key");
                   store->abortMultipartUpload(upload.key, upload.storeUploadId);
                   return answer(200, json{{"aborted", true}});
               }));
}

void FakeTarnuService::serveObjects(const R2Credentials& credentials) {
    // Open to scope sessions too: each route checks the keys it is given.
    auto anySession = [this](Handler handler) { return authorized(std::move(handler), true); };
    {
        // The service may already be answering requests on its own threads, so client and signer
        // are swapped together under the lock.
        std::lock_guard lock(mutex);
        objects = std::make_shared<R2Client>(credentials);
        signer_ = SigV4{credentials.accessKeyId, credentials.secretAccessKey, std::string(R2Credentials::region),
                        std::string(R2Credentials::service)};
    }
    // An expired link, as the store answers it.
    FakeResponse expired;
    expired.status = 403;
    expired.contentType = "application/xml";
    expired.body = "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>";
    // partLinks sends stale uploads here. The part number is in the query, which route matching
    // ignores, so one route covers them all, and it asks for no token, just as a presigned link
    // doesn't.
    service.on("PUT", "/stale-link", expired);

    // Replaces the simple route from the constructor, because FakeService keeps one handler per
    // method and path.
    service.on("POST", "/v1/links", anySession([this](const FakeRequest& request, const json& body) {
                   // The test's hook, run before anything is answered and without the lock.
                   std::function<void(const json&)> hook;
                   {
                       std::lock_guard lock(mutex);
                       hook = beforeLinks;
                   }
                   if (hook) hook(body);
                   std::lock_guard lock(mutex);
                   std::vector<std::string> read;
                   std::vector<std::string> written;
                   for (const auto& key : body.value("get", json::array())) read.push_back(key.get<std::string>());
                   for (const auto& item : body.value("put", json::array())) written.push_back(item.value("key", ""));
                   // Reads and writes are both checked before anything is signed, so one bad key
                   // leaves the caller with no links at all. A scope may read its own folder and
                   // the objects it was shown, but write to its own folder alone.
                   if (auto refused = refuseObjectsLocked(request, read)) return *refused;
                   if (auto refused = refuseWrites(accountLocked(request).value_or(""), written)) return *refused;
                   json get = json::object();
                   json put = json::object();
                   json headers = json::object();
                   for (const auto& key : body.value("get", json::array())) {
                       std::string name = key.get<std::string>();
                       // The answer is keyed by the name the client sent, while the link is signed
                       // for the stored key. Unknown names are skipped, so the client sees a gap
                       // instead of an error.
                       if (!unknownKeys.count(name)) get[name] = presigned("GET", storedKey(request, name));
                   }
                   for (const auto& item : body.value("put", json::array())) {
                       std::string name = item.value("key", "");
                       if (unknownKeys.count(name)) continue;
                       put[name] = presigned("PUT", storedKey(request, name));
                       if (auto found = putHeaders.find(name); found != putHeaders.end()) headers[name] = found->second;
                   }
                   json reply{{"get", get}, {"put", put}};
                   // The member is present just when some key has headers set for it, so a client
                   // has to cope with its absence.
                   if (!headers.empty()) reply["putHeaders"] = headers;
                   if (linkLifetime) reply["getExpiresIn"] = *linkLifetime;
                   return answer(200, reply);
               }));

    service.on("POST", "/v1/uploads", anySession([this](const FakeRequest& request, const json& body) {
                   std::shared_ptr<R2Client> store;
                   Upload upload{"", "", body.value("parts", 0)};
                   {
                       std::lock_guard lock(mutex);
                       // Checked before the store is asked to create anything, so a refused
                       // request leaves no upload behind.
                       if (auto refused = refuseWrites(accountLocked(request).value_or(""), {body.value("key", "")}))
                           return *refused;
                       store = objects;
                       upload.key = storedKey(request, body.value("key", ""));
                   }
                   // The store's own upload id stays inside the fake. The client gets a different
                   // one, made below, and the routes translate between them.
                   upload.storeUploadId = store->createMultipartUpload(upload.key);
                   std::string uploadId;
                   json links;
                   {
                       std::lock_guard lock(mutex);
                       // The id contains a slash, a plus and an equals sign, so a client has to
                       // escape it when building a path. FakeService compares decoded paths, so
                       // the escaped form still finds its routes.
                       uploadId = "up/" + std::to_string(++uploadsCreated) + "+x=";
                       uploads[uploadId] = upload;
                       // The first answer carries at most createPartLinks links, and the client
                       // asks for the rest through the parts route. With a limit of 4, ten parts
                       // give links 1 to 4, and two parts give both.
                       links = partLinks(upload, 1, 1 + std::min(createPartLinks, upload.parts));
                   }
                   // Registered before the answer is returned, so the client can't use the id
                   // before its routes exist.
                   addUploadRoutes(uploadId);
                   return answer(200, json{{"uploadId", uploadId}, {"parts", links}});
               }));

    service.on("POST", "/v1/objects/delete", anySession([this](const FakeRequest& request, const json& body) {
                   std::shared_ptr<R2Client> store;
                   std::vector<std::string> keys;
                   {
                       std::lock_guard lock(mutex);
                       std::vector<std::string> named;
                       for (const auto& key : body.value("keys", json::array()))
                           named.push_back(key.get<std::string>());
                       // Every key is checked before the first deletion, so a refused request
                       // deletes nothing.
                       if (auto refused = refuseWrites(accountLocked(request).value_or(""), named)) return *refused;
                       store = objects;
                       for (const auto& key : body.value("keys", json::array()))
                           keys.push_back(storedKey(request, key.get<std::string>()));
                   }
                   json deleted = json::array();
                   // Echoes the names as the client sent them, not the stored keys, and lists each
                   // one whether or not it existed.
                   for (const auto& key : body.value("keys", json::array())) deleted.push_back(key);
                   for (const auto& key : keys) store->deleteObject(key);
                   return answer(200, json{{"deleted", deleted}});
               }));

    service.on("POST", "/v1/objects/head", anySession([this](const FakeRequest& request, const json& body) {
                   std::shared_ptr<R2Client> store;
                   std::map<std::string, std::string> stored;
                   {
                       std::lock_guard lock(mutex);
                       std::vector<std::string> named;
                       for (const auto& key : body.value("keys", json::array()))
                           named.push_back(key.get<std::string>());
                       // Asking for a size counts as reading, so a scope may also ask about
                       // objects it was shown, unlike in the delete route above.
                       if (auto refused = refuseObjectsLocked(request, named)) return *refused;
                       store = objects;
                       for (const auto& key : body.value("keys", json::array()))
                           stored[key.get<std::string>()] = storedKey(request, key.get<std::string>());
                   }
                   json sizes = json::object();
                   for (const auto& key : body.value("keys", json::array())) {
                       auto size = store->headObject(stored.at(key.get<std::string>()));
                       // A missing object is answered as null under its name, so each key asked
                       // for appears in the answer.
                       sizes[key.get<std::string>()] = size ? json(*size) : json(nullptr);
                   }
                   return answer(200, json{{"sizes", sizes}});
               }));
}

json FakeTarnuService::issueSession(std::int64_t now, std::int64_t lifetime) {
    // The caller holds `mutex`. The counter makes tokens easy to recognise: when it goes from 4 to
    // 5 the session is "access-5" with "refresh-5". Both replace the previous pair, so one main
    // session is valid at a time. Scope tokens draw on the same counter, so the numbers may skip.
    ++issued;
    accessToken = "access-" + std::to_string(issued);
    refreshToken = "refresh-" + std::to_string(issued);
    accessTokenExpiresAt = now + lifetime;
    return json{{"accessToken", accessToken},
                {"accessTokenExpiresAt", accessTokenExpiresAt},
                {"refreshToken", refreshToken},
                {"user", user}};
}

void FakeTarnuService::addDevice(const std::string& id, const std::string& name, bool current) {
    {
        std::lock_guard lock(mutex);
        // The lock ends before the route is registered below, and the device is listed by the time
        // its route can be called.
        devices.push_back(json{{"id", id}, {"name", name}, {"current", current}});
    }
    service.on("DELETE", "/v1/devices/" + id, authorized([this, id](const FakeRequest&, const json&) {
                   std::lock_guard lock(mutex);
                   json kept = json::array();
                   for (const auto& device : devices)
                       if (device.value("id", "") != id) kept.push_back(device);
                   // Equal sizes mean that no device had this id, so signing the same device out a
                   // second time gives 404.
                   if (kept.size() == devices.size()) return refusal(404, "unknown_device");
                   devices = kept;
                   return answer(200, json{{"signedOut", true}});
               }));
}

void FakeTarnuService::servePhoto(const std::string& userID) {
    service.on("GET", "/v1/users/" + userID + "/photo", authorized([this, userID](const FakeRequest&, const json&) {
                   std::lock_guard lock(mutex);
                   // Looked up on each request, so a test may add or change the photo after
                   // registering the route and gets 404 until it does.
                   auto found = photos.find(userID);
                   if (found == photos.end()) return refusal(404, "no_photo");
                   return answer(200, json{{"image", found->second}});
               }));
}

json FakeTarnuService::teamRow(const std::string& id, const std::string& name) {
    // Builds the row and nothing more; GET /v1/workspaces lists it once it has been put into
    // `teams`.
    return json{{"id", id},     {"name", name},    {"role", "member"},
                {"members", 1}, {"keyVersion", 1}, {"rotationNeeded", false}};
}

FakeResponse FakeTarnuService::logPage(const FakeRequest& request, const std::vector<LogObject>& objects,
                                       std::size_t pageSize) {
    std::int64_t after = 0;
    if (auto found = request.query.find("after"); found != request.query.end()) after = std::stoll(found->second);
    json entries = json::array();
    // Entries are numbered from 1, so the last number the client has seen is also the zero-based
    // index of the next entry. With five objects, a page size of 2 and after=2, this gives entries
    // 3 and 4 with head 5. A negative `after` starts at the beginning, and one past the end gives
    // no entries.
    for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(after, 0));
         i < objects.size() && entries.size() < pageSize; ++i)
        entries.push_back({{"seq", i + 1}, {"entry", objects[i].entry}, {"sig", objects[i].sig}});
    // The head is the length of the whole log, not of the page, so the client can tell whether to
    // ask again.
    return answer(200, json{{"entries", entries}, {"head", {{"seq", objects.size()}}}});
}

bool FakeTarnuService::failsNow(const std::string& path) {
    auto failing = failingRequests.find(path);
    // Each call uses up one failure: a count of 2 makes the next two requests to that exact path
    // fail and the third succeed. The caller holds `mutex`.
    if (failing == failingRequests.end() || failing->second <= 0) return false;
    --failing->second;
    return true;
}

void FakeTarnuService::serveTeams() {
    service.on("PUT", "/v1/me/identity", authorized([this](const FakeRequest& request, const json& body) {
                   std::lock_guard lock(mutex);
                   // Tested before anything is stored, so a request that fails on purpose leaves
                   // the old identity in place and can be repeated.
                   if (failsNow(request.path)) return refusal(503, "unavailable");
                   // The identity is replaced as a whole, so a signing key published earlier
                   // disappears if the new body has none.
                   identity = json{{"publicKey", body.value("publicKey", "")}, {"updatedAt", clockSeconds}};
                   if (body.contains("signingKey")) (*identity)["signingKey"] = body["signingKey"];
                   return answer(200, json{{"identity", *identity}});
               }));
    service.on("GET", "/v1/workspaces", authorized([this](const FakeRequest& request, const json&) {
                   std::lock_guard lock(mutex);
                   if (failsNow(request.path)) return refusal(503, "unavailable");
                   return answer(200, json{{"workspaces", teams}});
               }));
}

void FakeTarnuService::serveTeamLog(const std::string& team) {
    service.on("GET", "/v1/workspaces/" + team + "/log",
               authorized([this, team](const FakeRequest& request, const json&) {
                   std::lock_guard lock(mutex);
                   if (failsNow(request.path)) return refusal(503, "unavailable");
                   // A team without a log gets an empty one here, and the answer is a page with no
                   // entries and head 0.
                   return logPage(request, teamLogs[team], logPageSize);
               }));
}

void FakeTarnuService::serveDriveLog(const std::string& team, const std::string& access) {
    service.on("GET", "/v1/workspaces/" + team + "/drives/" + access + "/log",
               authorized([this, team, access](const FakeRequest& request, const json&) {
                   std::lock_guard lock(mutex);
                   if (failsNow(request.path)) return refusal(503, "unavailable");
                   // Logs are kept per team and access, so each has its own numbering from 1.
                   return logPage(request, driveLogs[{team, access}], logPageSize);
               }));
}

// ---- Agent folder scopes ------------------------------------------------------

bool FakeTarnuService::objectAllowedLocked(const std::string& account, const std::string& key) const {
    if (!isScopeAccount(account)) return true;
    const std::string id = account.substr(scopeAccountPrefix.size());
    auto found = scopeStates.find(id);
    // Ending a scope takes effect here at once, although its token is still found in
    // accountTokens. An unknown scope is refused as well.
    if (found == scopeStates.end() || !found->second.record.value("live", false)) return false;
    // A live scope reaches its own folder without any listing, and other keys when they were added
    // through its objects route.
    return mayWrite(account, key) || found->second.objects.count(key) > 0;
}

std::optional<FakeResponse> FakeTarnuService::refuseObjectsLocked(const FakeRequest& request,
                                                                  const std::vector<std::string>& keys) const {
    const std::string account = accountLocked(request).value_or("");
    // The reading counterpart of refuseWrites: one key out of reach refuses the whole request, and
    // an empty list passes.
    for (const auto& key : keys)
        if (!objectAllowedLocked(account, key)) return refusal(403, "forbidden");
    return std::nullopt;
}

void FakeTarnuService::serveScopes() {
    auto anySession = [this](Handler handler) { return authorized(std::move(handler), true); };
    service.on("POST", "/v1/scopes", authorized([this](const FakeRequest& request, const json& body) {
                   if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
                       return refusal(400, "bad_scope");
                   const auto parsed = UUID::parse(body["id"].get<std::string>());
                   if (!parsed) return refusal(400, "bad_scope");
                   // Ids are stored in lowercase, so one id sent in two spellings is the same
                   // scope, and the route paths use the lowercase form.
                   const std::string id = parsed->lowercased();
                   {
                       std::lock_guard lock(mutex);
                       // An existing scope is left as it was, including one that has been revoked,
                       // since revoking keeps the record.
                       if (scopeStates.count(id)) return refusal(409, "scope_exists");
                       json record{{"id", id},
                                   {"access", body.value("access", "read")},
                                   {"label", body.value("label", "")},
                                   {"createdAt", clockSeconds},
                                   {"live", true},
                                   {"keys", json::array()}};
                       if (body.contains("expiresAt")) record["expiresAt"] = body["expiresAt"];
                       record[ownerMember] = accountLocked(request).value_or("");
                       scopeStates[id] = ScopeState{record, {}};
                   }
                   // The join route expects the scope to be in the map, so the record is stored
                   // first. The lock is released for the registration and taken again to build the
                   // answer.
                   addScopeRoutes(id);
                   std::lock_guard lock(mutex);
                   return answer(200, answered(scopeStates.at(id).record));
               }));
    service.on("GET", "/v1/scopes", authorized([this](const FakeRequest& request, const json&) {
                   std::lock_guard lock(mutex);
                   const std::string account = accountLocked(request).value_or("");
                   json list = json::array();
                   for (const auto& [id, state] : scopeStates)
                       if (state.record.value(ownerMember, "") == account) list.push_back(answered(state.record));
                   return answer(200, json{{"scopes", list}});
               }));
    service.on("GET", "/v1/scopes/me", anySession([this](const FakeRequest& request, const json&) {
                   std::lock_guard lock(mutex);
                   const std::string account = accountLocked(request).value_or("");
                   // An ordinary account has a valid session but no scope, hence 404 and not 401.
                   if (account.rfind(scopeAccountPrefix, 0) != 0) return refusal(404, "no_scope");
                   // Joining builds the account from the prefix and the scope id, so cutting the
                   // prefix off gives the map key back.
                   const auto& record = scopeStates.at(account.substr(scopeAccountPrefix.size())).record;
                   if (!record.value("live", false)) return refusal(403, "revoked");
                   // The agent is given a selection and not the record itself, so the owner's
                   // account doesn't get out.
                   json grant{{"id", record["id"]},
                              {"access", record["access"]},
                              {"label", record["label"]},
                              {"keys", record["keys"]}};
                   if (record.contains("expiresAt")) grant["expiresAt"] = record["expiresAt"];
                   return answer(200, grant);
               }));
}

void FakeTarnuService::addScopeRoutes(const std::string& id) {
    const std::string path = "/v1/scopes/" + id;
    service.on("GET", path, authorized([this, id](const FakeRequest& request, const json&) {
                   std::lock_guard lock(mutex);
                   ScopeState* state = ownScope(scopeStates, id, accountLocked(request).value_or(""));
                   if (!state) return refusal(404, "no_scope");
                   return answer(200, answered(state->record));
               }));
    service.on("DELETE", path, authorized([this, id](const FakeRequest& request, const json&) {
                   std::lock_guard lock(mutex);
                   ScopeState* state = ownScope(scopeStates, id, accountLocked(request).value_or(""));
                   if (!state) return refusal(404, "no_scope");
                   json& record = state->record;
                   // Revoking twice succeeds both times, but the first time stays recorded. The
                   // record isn't removed, so the owner can still read it.
                   if (record.value("live", false)) record["revokedAt"] = clockSeconds;
                   record["live"] = false;
                   return answer(200, json{{"revoked", true}});
               }));
    service.on("PUT", path + "/keys", authorized([this, id](const FakeRequest& request, const json& body) {
                   if (!body.is_object() || !body.contains("keyVersion")) return refusal(400, "bad_key");
                   std::lock_guard lock(mutex);
                   ScopeState* state = ownScope(scopeStates, id, accountLocked(request).value_or(""));
                   if (!state) return refusal(404, "no_scope");
                   json& record = state->record;
                   if (!record.value("live", false)) return refusal(410, "revoked");
                   // A key can be stored once a computer has joined and so published the public
                   // key kept under "agent".
                   if (!record.contains("agent")) return refusal(409, "not_joined");
                   json& keys = record["keys"];
                   // Each version is stored once; a second key for it is refused and the first one
                   // stays.
                   for (auto& each : keys)
                       if (each["keyVersion"] == body["keyVersion"]) return refusal(409, "key_exists");
                   keys.push_back(body);
                   // Holds the highest version so far, so adding version 2 after version 3 leaves
                   // it at 3.
                   record["keyVersion"] =
                       std::max(record.value("keyVersion", std::int64_t(0)), body["keyVersion"].get<std::int64_t>());
                   return answer(200, json{{"keyVersion", body["keyVersion"]}});
               }));
    service.on("PUT", path + "/objects", authorized([this, id](const FakeRequest& request, const json& body) {
                   std::lock_guard lock(mutex);
                   ScopeState* state = ownScope(scopeStates, id, accountLocked(request).value_or(""));
                   if (!state) return refusal(404, "no_scope");
                   auto& objects = state->objects;
                   // Additions come before removals, so a key named in both lists ends up not
                   // shown. Adding a key twice counts once in the number answered.
                   for (const auto& key : body.value("add", json::array())) objects.insert(key.get<std::string>());
                   for (const auto& key : body.value("remove", json::array())) objects.erase(key.get<std::string>());
                   return answer(200, json{{"objects", objects.size()}});
               }));
    // No token: the joining computer has no account.
    service.on("POST", path + "/join", [this, id](const FakeRequest& request) {
        // This route bypasses authorized(), so it has to parse the body and lock for itself.
        json body = json::parse(request.body, nullptr, false);
        if (!body.is_object()) return refusal(400, "bad_join");
        std::lock_guard lock(mutex);
        json& record = scopeStates.at(id).record;
        if (!record.value("live", false)) return refusal(410, "revoked");
        // The first computer to join takes the scope, and later attempts are refused without
        // changing the recorded agent.
        if (record.contains("agent")) return refusal(409, "already_joined");
        // The last second still counts: created at 1000 with a window of 600, a scope can be
        // joined at 1600 but not at 1601.
        if (clockSeconds > record["createdAt"].get<std::int64_t>() + joinWindowSeconds)
            return refusal(410, "join_expired");
        record["agent"] = json{{"name", body.value("name", "")},
                               {"publicKey", body.value("publicKey", "")},
                               {"signingKey", body.value("signingKey", "")},
                               {"proof", body.value("proof", "")},
                               {"joinedAt", clockSeconds}};
        const std::string token = "scope-token-" + std::to_string(++issued);
        // This entry makes the token a session: accountLocked finds it and returns the scope's
        // account, whose prefix then limits it to the routes and keys open to scopes.
        accountTokens[token] = std::string(scopeAccountPrefix) + id;
        return answer(
            200, json{{"accessToken", token},
                      {"accessTokenExpiresAt", clockSeconds + 3600},
                      {"refreshToken", "scope-refresh-" + std::to_string(issued)},
                      {"user", {{"id", std::string(scopeAccountPrefix) + id}, {"quotaBytes", 0}, {"usedBytes", 0}}}});
    });
}

}  // namespace tarnu::test
