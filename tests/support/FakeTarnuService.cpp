#include "support/FakeTarnuService.h"

namespace tarnu::test {

using nlohmann::json;

namespace {

FakeResponse answer(int status, const json& body) {
    FakeResponse response;
    response.status = status;
    response.body = body.dump();
    return response;
}
FakeResponse refusal(int status, const std::string& code) { return answer(status, json{{"error", code}}); }

}  // namespace

FakeService::Handler FakeTarnuService::authorized(Handler handler) {
    return [this, handler](const FakeRequest& request) {
        {
            std::lock_guard lock(mutex);
            if (!accountLocked(request)) return refusal(401, "unauthorized");
        }
        json body = request.body.empty() ? json() : json::parse(request.body, nullptr, false);
        return handler(request, body);
    };
}

std::optional<std::string> FakeTarnuService::accountLocked(const FakeRequest& request) const {
    const std::string presented = request.header("Authorization");
    if (!accessToken.empty() && presented == "Bearer " + accessToken)
        return user.is_object() ? user.value("id", "") : std::string();
    const std::string prefix = "Bearer ";
    if (presented.rfind(prefix, 0) != 0) return std::nullopt;
    auto found = accountTokens.find(presented.substr(prefix.size()));
    if (found == accountTokens.end()) return std::nullopt;
    return found->second;
}

std::string FakeTarnuService::storedKey(const FakeRequest& request, const std::string& key) const {
    if (!objectKeyOf) return key;
    return objectKeyOf(accountLocked(request).value_or(""), key);
}

FakeTarnuService::FakeTarnuService(FakeService& fake) : service(fake) {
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
            hook = beforeRefresh;
        }
        if (hook) hook();
        json body = json::parse(request.body, nullptr, false);
        std::lock_guard lock(mutex);
        if (!body.is_object() || body.value("refreshToken", "") != refreshToken || refreshToken.empty()) {
            return refusal(401, "invalid_grant");
        }
        return answer(200, issueSession(clockSeconds));
    });

    service.on("POST", "/v1/auth/signout", [this](const FakeRequest& request) {
        std::lock_guard lock(mutex);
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
                   if (identity) me["identity"] = *identity;
                   return answer(200, me);
               }));

    service.on("DELETE", "/v1/me", authorized([this](const FakeRequest&, const json& body) {
                   std::lock_guard lock(mutex);
                   lastDeleteBody = body;
                   const bool consent = body.is_object() && body.value("deleteTeams", false);
                   for (const auto& team : teams)
                       if (!consent && team.value("role", "") == "owner" && team.value("members", 0) > 1)
                           return answer(409, json{{"error", "owns_shared_teams"}, {"message", sharedTeamsMessage}});
                   accessToken.clear();
                   refreshToken.clear();
                   return answer(200, json{{"teamsDeleted", 1}, {"teamsLeft", 2}});
               }));

    service.on("PUT", "/v1/me/profile", authorized([this](const FakeRequest&, const json& body) {
                   std::lock_guard lock(mutex);
                   if (body.contains("name") && body["name"].is_string() &&
                       body["name"].get<std::string>().size() > longestName)
                       return answer(400, json{{"error", "bad_name"}, {"message", badNameMessage}});
                   if (body.contains("name")) {
                       user["name"] = body["name"];
                       return answer(200, json{{"name", body["name"]}});
                   }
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
    return signer_->presign(objects->objectURL(key, query), method, 3600);
}

json FakeTarnuService::partLinks(const Upload& upload, int first, int end) {
    const bool stale = staleLinkAnswers > 0;
    if (stale) --staleLinkAnswers;
    json links = json::object();
    for (int n = first; n < end; ++n) {
        links[std::to_string(n)] =
            stale
                ? service.baseURL() + "/stale-link?part=" + std::to_string(n)
                : presigned("PUT", upload.key, {{"partNumber", std::to_string(n)}, {"uploadId", upload.storeUploadId}});
    }
    return links;
}

void FakeTarnuService::addUploadRoutes(const std::string& uploadId) {
    service.on("POST", "/v1/uploads/" + uploadId + "/parts",
               authorized([this, uploadId](const FakeRequest& request, const json& body) {
                   std::lock_guard lock(mutex);
                   const Upload& upload = uploads.at(uploadId);
                   if (storedKey(request, body.value("key", "")) != upload.key) return refusal(400, "wrong_key");
                   json links = json::object();
                   auto numbers = body.value("parts", json::array());
                   if (!numbers.empty()) {
                       links = partLinks(upload, numbers.front().get<int>(), numbers.back().get<int>() + 1);
                   }
                   return answer(200, json{{"parts", links}});
               }));
    service.on("POST", "/v1/uploads/" + uploadId + "/complete",
               authorized([this, uploadId](const FakeRequest&, const json& body) {
                   std::shared_ptr<R2Client> store;
                   Upload upload;
                   {
                       std::lock_guard lock(mutex);
                       store = objects;
                       upload = uploads.at(uploadId);
                   }
                   std::vector<CompletedPart> parts;
                   for (const auto& part : body.value("parts", json::array()))
                       parts.push_back({part.at("n").get<int>(), part.at("etag").get<std::string>()});
                   store->completeMultipartUpload(upload.key, upload.storeUploadId, parts);
                   return answer(200, json{{"size", store->headObject(upload.key).value_or(0)}});
               }));
    service.on("DELETE", "/v1/uploads/" + uploadId,
               authorized([this, uploadId](const FakeRequest& request, const json&) {
                   std::shared_ptr<R2Client> store;
                   Upload upload;
                   std::string named;
                   {
                       std::lock_guard lock(mutex);
                       store = objects;
                       upload = uploads.at(uploadId);
                       auto key = request.query.find("key");
                       if (key != request.query.end()) named = storedKey(request, key->second);
                   }
                   if (named.empty() || named != upload.key) return refusal(400, "wrong_key");
                   store->abortMultipartUpload(upload.key, upload.storeUploadId);
                   return answer(200, json{{"aborted", true}});
               }));
}

void FakeTarnuService::serveObjects(const R2Credentials& credentials) {
    {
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
    service.on("PUT", "/stale-link", expired);

    service.on("POST", "/v1/links", authorized([this](const FakeRequest& request, const json& body) {
                   // The test's hook, run before anything is answered and without the lock.
                   std::function<void(const json&)> hook;
                   {
                       std::lock_guard lock(mutex);
                       hook = beforeLinks;
                   }
                   if (hook) hook(body);
                   std::lock_guard lock(mutex);
                   json get = json::object();
                   json put = json::object();
                   json headers = json::object();
                   for (const auto& key : body.value("get", json::array())) {
                       std::string name = key.get<std::string>();
                       if (!unknownKeys.count(name)) get[name] = presigned("GET", storedKey(request, name));
                   }
                   for (const auto& item : body.value("put", json::array())) {
                       std::string name = item.value("key", "");
                       if (unknownKeys.count(name)) continue;
                       put[name] = presigned("PUT", storedKey(request, name));
                       if (auto found = putHeaders.find(name); found != putHeaders.end()) headers[name] = found->second;
                   }
                   json reply{{"get", get}, {"put", put}};
                   if (!headers.empty()) reply["putHeaders"] = headers;
                   if (linkLifetime) reply["getExpiresIn"] = *linkLifetime;
                   return answer(200, reply);
               }));

    service.on("POST", "/v1/uploads", authorized([this](const FakeRequest& request, const json& body) {
                   std::shared_ptr<R2Client> store;
                   Upload upload{"", "", body.value("parts", 0)};
                   {
                       std::lock_guard lock(mutex);
                       store = objects;
                       upload.key = storedKey(request, body.value("key", ""));
                   }
                   upload.storeUploadId = store->createMultipartUpload(upload.key);
                   std::string uploadId;
                   json links;
                   {
                       std::lock_guard lock(mutex);
                       uploadId = "up/" + std::to_string(++uploadsCreated) + "+x=";
                       uploads[uploadId] = upload;
                       links = partLinks(upload, 1, 1 + std::min(createPartLinks, upload.parts));
                   }
                   addUploadRoutes(uploadId);
                   return answer(200, json{{"uploadId", uploadId}, {"parts", links}});
               }));

    service.on("POST", "/v1/objects/delete", authorized([this](const FakeRequest& request, const json& body) {
                   std::shared_ptr<R2Client> store;
                   std::vector<std::string> keys;
                   {
                       std::lock_guard lock(mutex);
                       store = objects;
                       for (const auto& key : body.value("keys", json::array()))
                           keys.push_back(storedKey(request, key.get<std::string>()));
                   }
                   json deleted = json::array();
                   for (const auto& key : body.value("keys", json::array())) deleted.push_back(key);
                   for (const auto& key : keys) store->deleteObject(key);
                   return answer(200, json{{"deleted", deleted}});
               }));

    service.on("POST", "/v1/objects/head", authorized([this](const FakeRequest& request, const json& body) {
                   std::shared_ptr<R2Client> store;
                   std::map<std::string, std::string> stored;
                   {
                       std::lock_guard lock(mutex);
                       store = objects;
                       for (const auto& key : body.value("keys", json::array()))
                           stored[key.get<std::string>()] = storedKey(request, key.get<std::string>());
                   }
                   json sizes = json::object();
                   for (const auto& key : body.value("keys", json::array())) {
                       auto size = store->headObject(stored.at(key.get<std::string>()));
                       sizes[key.get<std::string>()] = size ? json(*size) : json(nullptr);
                   }
                   return answer(200, json{{"sizes", sizes}});
               }));
}

json FakeTarnuService::issueSession(std::int64_t now, std::int64_t lifetime) {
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
        devices.push_back(json{{"id", id}, {"name", name}, {"current", current}});
    }
    service.on("DELETE", "/v1/devices/" + id, authorized([this, id](const FakeRequest&, const json&) {
                   std::lock_guard lock(mutex);
                   json kept = json::array();
                   for (const auto& device : devices)
                       if (device.value("id", "") != id) kept.push_back(device);
                   if (kept.size() == devices.size()) return refusal(404, "unknown_device");
                   devices = kept;
                   return answer(200, json{{"signedOut", true}});
               }));
}

void FakeTarnuService::servePhoto(const std::string& userID) {
    service.on("GET", "/v1/users/" + userID + "/photo", authorized([this, userID](const FakeRequest&, const json&) {
                   std::lock_guard lock(mutex);
                   auto found = photos.find(userID);
                   if (found == photos.end()) return refusal(404, "no_photo");
                   return answer(200, json{{"image", found->second}});
               }));
}

json FakeTarnuService::teamRow(const std::string& id, const std::string& name) {
    return json{{"id", id},     {"name", name},    {"role", "member"},
                {"members", 1}, {"keyVersion", 1}, {"rotationNeeded", false}};
}

FakeResponse FakeTarnuService::logPage(const FakeRequest& request, const std::vector<LogObject>& objects,
                                       std::size_t pageSize) {
    std::int64_t after = 0;
    if (auto found = request.query.find("after"); found != request.query.end()) after = std::stoll(found->second);
    json entries = json::array();
    for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(after, 0));
         i < objects.size() && entries.size() < pageSize; ++i)
        entries.push_back({{"seq", i + 1}, {"entry", objects[i].entry}, {"sig", objects[i].sig}});
    return answer(200, json{{"entries", entries}, {"head", {{"seq", objects.size()}}}});
}

bool FakeTarnuService::failsNow(const std::string& path) {
    auto failing = failingRequests.find(path);
    if (failing == failingRequests.end() || failing->second <= 0) return false;
    --failing->second;
    return true;
}

void FakeTarnuService::serveTeams() {
    service.on("PUT", "/v1/me/identity", authorized([this](const FakeRequest& request, const json& body) {
                   std::lock_guard lock(mutex);
                   if (failsNow(request.path)) return refusal(503, "unavailable");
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
                   return logPage(request, teamLogs[team], logPageSize);
               }));
}

void FakeTarnuService::serveDriveLog(const std::string& team, const std::string& access) {
    service.on("GET", "/v1/workspaces/" + team + "/drives/" + access + "/log",
               authorized([this, team, access](const FakeRequest& request, const json&) {
                   std::lock_guard lock(mutex);
                   if (failsNow(request.path)) return refusal(503, "unavailable");
                   return logPage(request, driveLogs[{team, access}], logPageSize);
               }));
}

}  // namespace tarnu::test
