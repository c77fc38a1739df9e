#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "ServiceServer/Server/ServiceServer.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

// A store that keeps what the service asked of it; links name the key so a
// test sees which bucket key the service chose.
class RecordingBroker final : public ObjectBroker {
  public:
    std::string presign(const std::string& method, const std::string& key, const QueryItems& query,
                        std::int64_t expires) override {
        {
            std::lock_guard lock(mutex);
            lifetimes[method + " " + key] = expires;
        }
        std::string link = "http://127.0.0.1:9/" + method + "/" + key;
        for (const auto& [name, value] : query)
            link += (link.find('?') == std::string::npos ? "?" : "&") + name + "=" + value.value_or("");
        return link;
    }
    std::string createMultipartUpload(const std::string& key) override {
        std::lock_guard lock(mutex);
        return "store-upload-" + std::to_string(++created);
    }
    void completeMultipartUpload(const std::string& key, const std::string&,
                                 const std::vector<CompletedPart>&) override {
        std::lock_guard lock(mutex);
        sizes[key] = 42;
    }
    void abortMultipartUpload(const std::string& key, const std::string&) override {
        std::lock_guard lock(mutex);
        aborted.push_back(key);
    }
    void deleteObject(const std::string& key) override {
        std::lock_guard lock(mutex);
        sizes.erase(key);
    }
    std::optional<std::uint64_t> headObject(const std::string& key) override {
        std::lock_guard lock(mutex);
        auto found = sizes.find(key);
        if (found == sizes.end()) return std::nullopt;
        return found->second;
    }

    std::optional<Bytes> readRange(const std::string& key, std::uint64_t offset, std::uint64_t length) override {
        std::lock_guard lock(mutex);
        auto found = contents.find(key);
        if (found == contents.end()) return std::nullopt;
        const std::string& bytes = found->second;
        if (offset >= bytes.size()) return Bytes{};
        const auto end = std::min<std::uint64_t>(bytes.size(), offset + length);
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    Listing list(const std::string& prefix, const std::string& delimiter, std::size_t most) override {
        std::lock_guard lock(mutex);
        Listing listing;
        for (auto at = sizes.lower_bound(prefix); at != sizes.end() && at->first.starts_with(prefix); ++at) {
            const auto cut = delimiter.empty() ? std::string::npos : at->first.find(delimiter, prefix.size());
            std::string group = cut == std::string::npos ? std::string() : at->first.substr(0, cut + delimiter.size());
            if (!group.empty() && !listing.groups.empty() && listing.groups.back() == group) continue;
            // As a store does: at most `most` entries, and word of the rest.
            if (listing.objects.size() + listing.groups.size() == most) {
                listing.truncated = true;
                break;
            }
            if (group.empty())
                listing.objects.emplace_back(at->first, at->second);
            else
                listing.groups.push_back(std::move(group));
        }
        return listing;
    }
    // An object in the bucket, as an upload would have left it.
    void store(const std::string& key, const std::string& bytes) {
        std::lock_guard lock(mutex);
        contents[key] = bytes;
        sizes[key] = bytes.size();
    }

    std::mutex mutex;
    std::map<std::string, std::string> contents;  // guarded by mutex
    int created = 0;                              // guarded by mutex
    std::map<std::string, std::uint64_t> sizes;   // guarded by mutex
    std::vector<std::string> aborted;             // guarded by mutex
    // The lifetime of the last link signed, by "METHOD bucket-key".
    std::map<std::string, std::int64_t> lifetimes;  // guarded by mutex
};

struct Answer {
    int status = 0;
    nlohmann::json body;
    HTTPHeaders headers;
    std::string code() const { return body.is_object() ? body.value("error", "") : ""; }
};

// The service in process over a database of its own: SQLite in a temporary
// folder, or the PostgreSQL whose state $TARNU_PG_STATE names (the
// tarnuservice.pg. tests, pgserver.py). A clock the test moves.
class ServiceHarness {
  public:
    ServiceHarness() {
        if (const char* state = std::getenv("TARNU_PG_STATE"); state && *state) {
            std::ifstream in(std::string(state) + "/state.json");
            location = nlohmann::json::parse(in).at("testsUrl").get<std::string>();
        } else {
            location = (folder.path() / "service.db").string();
        }
        database = ServiceDatabase::open(location);
        config.now = [this] { return clock.load(); };
        config.webAddress = "https://tarnu.example";
        server = std::make_shared<ServiceServer>(database, broker, config);
    }

    Answer call(const std::string& method, const std::string& target, const std::optional<nlohmann::json>& body = {},
                const std::string& token = {}, const std::string& peer = "127.0.0.1") {
        ServiceRequest request;
        request.method = method;
        request.target = target;
        request.peer = peer;
        if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
        if (body) {
            request.body = body->dump();
            request.headers.emplace_back("Content-Type", "application/json");
        }
        return answerOf(server->handle(request));
    }

    static Answer answerOf(const ServiceResponse& response) {
        Answer answer{response.status, nlohmann::json::parse(response.body, nullptr, false), response.headers};
        return answer;
    }

    // Signs a new computer in for the account of `email` through the
    // device-code flow, approved on the host. Its session record.
    nlohmann::json signIn(const std::string& email, const std::string& device = "Laptop") {
        Answer started = call("POST", "/v1/auth/device", nlohmann::json{{"deviceName", device}}, {}, nextPeer());
        EXPECT_EQ(started.status, 200) << started.body;
        approveOnHost(*database, started.body["userCode"], email, clock.load());
        clock += started.body["interval"].get<std::int64_t>();
        Answer session =
            call("POST", "/v1/auth/device/token", nlohmann::json{{"deviceCode", started.body["deviceCode"]}});
        EXPECT_EQ(session.status, 200) << session.body;
        return session.body;
    }

    // Addresses of their own, so the start limit per address stays out of the way.
    std::string nextPeer() { return "10.0.0." + std::to_string(++peers); }

    static std::string uniqueEmail(const std::string& who) {
        static std::atomic<int> counter{0};
        return who + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
               ServiceSecrets::digest(ServiceSecrets::token()).substr(0, 8) + "@example.com";
    }

    TemporaryFolder folder;
    std::string location;
    std::atomic<std::int64_t> clock{1'800'000'000};
    ServiceConfig config;
    std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
    std::shared_ptr<ServiceDatabase> database;
    std::shared_ptr<ServiceServer> server;
    int peers = 0;
};

}  // namespace tarnu::test
