#pragma once

// Small catalogues for share links, and a fake of the service's share-link
// endpoints that records what it was sent.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Share/ShareBuilder.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCrypto/UUID.h"
#include "support/ServiceFixture.h"

namespace tarnu::test {

// A catalogue built entry by entry; ids are derived from the names given.
struct CatalogBuilder {
    DriveCatalog catalog;

    DriveEntry& file(const std::string& name, std::optional<UUID> parent = std::nullopt,
                     DriveEntry::State state = DriveEntry::State::uploaded, std::uint64_t size = 10) {
        auto entry = DriveEntry::newFile(UUID::random(), name, parent, {});
        entry.state = state;
        entry.size = size;
        entry.chunkSize = DriveEntry::newFileChunkSize;
        entry.contentId = UUID::random();
        catalog.entries.push_back(entry);
        return catalog.entries.back();
    }
    UUID folder(const std::string& name, std::optional<UUID> parent = std::nullopt) {
        catalog.entries.push_back(DriveEntry::newFolder(UUID::random(), name, parent, {}));
        return catalog.entries.back().fileId;
    }
    const DriveEntry& named(const std::string& name) const {
        for (const auto& entry : catalog.entries)
            if (entry.name == name) return entry;
        throw std::runtime_error("no entry " + name);
    }
};

// POST /v1/shares answers a new link at "<base>/s/<n>"; GET /v1/shares lists
// them; DELETE /v1/shares/<id> turns one off. A recipient reads GET /s/<n>:
// the sealed manifest and the password parameters, as a link page would.
class SharesFake {
  public:
    explicit SharesFake(FakeService& service) : service_(service) {
        service.on("POST", "/v1/shares", [this](const FakeRequest& request) {
            std::lock_guard lock(mutex);
            bodies.push_back(nlohmann::json::parse(request.body));
            if (refuseCreate) return reply(403, R"({"error":"forbidden","message":"Sharing is off."})");
            nlohmann::json share = record(std::to_string(bodies.size()), bodies.back());
            if (urlOverride) share["url"] = *urlOverride;
            shares.push_back(share);
            return reply(200, nlohmann::json{{"share", share}}.dump());
        });
        service.on("GET", "/v1/shares", [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            return reply(200, nlohmann::json{{"shares", shares}}.dump());
        });
        service.fallback([this](const FakeRequest& request) {
            std::lock_guard lock(mutex);
            const std::string revoke = "/v1/shares/";
            if (request.method == "DELETE" && request.path.rfind(revoke, 0) == 0) {
                const auto id = request.path.substr(revoke.size());
                revoked.push_back(id);
                for (auto& share : shares)
                    if (share["id"] == id) {
                        share["state"] = "revoked";
                        return reply(200, nlohmann::json{{"share", share}}.dump());
                    }
                return reply(404, R"({"error":"not_found","message":"No such link."})");
            }
            if (request.method == "GET" && request.path.rfind("/s/", 0) == 0) {
                const auto n = std::stoul(request.path.substr(3));
                if (n == 0 || n > bodies.size()) return reply(404, "{}");
                const auto& body = bodies[n - 1];
                nlohmann::json page{{"manifest", body["manifest"]}, {"password", body["password"]}};
                if (body.contains("salt")) page["salt"] = body["salt"];
                if (body.contains("iterations")) page["iterations"] = body["iterations"];
                if (objectLink) page["objects"] = objectLink(body["keys"]);
                return reply(200, page.dump());
            }
            return reply(404, R"({"error":"not_found"})");
        });
    }

    nlohmann::json record(const std::string& n, const nlohmann::json& body) const {
        return {{"id", "sh_" + n},
                {"url", service_.baseURL() + "/s/" + n},
                {"createdAt", 1700000000},
                {"state", "live"},
                {"password", body["password"]},
                {"views", 0},
                {"downloads", 0},
                {"fileCount", body["keys"].size()},
                {"totalBytes", 0},
                {"ownerBox", body["ownerBox"]}};
    }

    std::size_t created() {
        std::lock_guard lock(mutex);
        return bodies.size();
    }

    std::mutex mutex;
    std::vector<nlohmann::json> bodies;      // guarded by mutex
    std::vector<nlohmann::json> shares;      // guarded by mutex
    std::vector<std::string> revoked;        // guarded by mutex
    std::optional<std::string> urlOverride;  // guarded by mutex
    bool refuseCreate = false;               // guarded by mutex
    // Object keys to the links a recipient fetches them by.
    std::function<nlohmann::json(const nlohmann::json& keys)> objectLink;

  private:
    FakeService& service_;
};

}  // namespace tarnu::test
