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

FakeTarnuService::FakeTarnuService(FakeService& fake) : service(fake) {
    // Wraps a handler so it runs only for the current access token.
    auto authorized = [this](std::function<FakeResponse(const FakeRequest&, const json& body)> handler) {
        return [this, handler](const FakeRequest& request) {
            {
                std::lock_guard lock(mutex);
                if (accessToken.empty() || request.header("Authorization") != "Bearer " + accessToken) {
                    return refusal(401, "unauthorized");
                }
            }
            json body = request.body.empty() ? json() : json::parse(request.body, nullptr, false);
            return handler(request, body);
        };
    };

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
                   return answer(200,
                                 json{{"user", user},
                                      {"signInMethods", json::array({{{"provider", "google"}}})},
                                      {"devices", json::array({{{"id", "d1"}, {"name", "Here"}, {"current", true}}})}});
               }));

    service.on("DELETE", "/v1/me", authorized([this](const FakeRequest&, const json&) {
                   std::lock_guard lock(mutex);
                   accessToken.clear();
                   refreshToken.clear();
                   return answer(200, json{{"teamsDeleted", 1}, {"teamsLeft", 2}});
               }));

    service.on("PUT", "/v1/me/profile", authorized([this](const FakeRequest&, const json& body) {
                   std::lock_guard lock(mutex);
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
                       return answer(
                           409, json{{"error", "version_conflict"}, {"message", "Your vault changed on another Mac."}});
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

}  // namespace tarnu::test
