#pragma once

// A signed-in user whose identity is loaded, against a fake service that
// plays one team's routes the team context reads and writes: the paged log
// and its appends (409 "log_moved" to a stale one), heads, wrapped keys,
// restricted drives (none), activity and team creation. The team's history
// is signed by the user with a real team key, so the keys the service hands
// out can be held against it.

#include <nlohmann/json.hpp>

#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/HeadAttestation.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"
#include "TeamServiceTestSupport.h"

namespace tarnu::test {

class TeamContextTest : public TeamServiceTest {
  public:
    static constexpr std::uint8_t seed = 0x17;

    TeamContextTest() {
        putKeychain(recordWith(seed));
        putStoreCopy(recordWith(seed));
        publish(identity);
        serveRoutes();
    }
    // Workers of a test's model can still be asking when the test ends: the
    // routes read this fixture's members, so stop the fake before they go.
    ~TeamContextTest() override { fake.service.stop(); }

    // The team service, shared: the context's drive registry holds it weakly.
    std::shared_ptr<TarnuTeamService> teams() {
        if (!shared)
            shared = std::make_shared<TarnuTeamService>(
                api, store, vault, SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt},
                stateDirectory, keychain, false, [] { return false; }, [](const std::string&) { return false; },
                [this] { return Date(std::chrono::seconds(now)); });
        return shared;
    }

    // A genesis signed by the user (or `by`) recording `teamKey` as version
    // 1; the team is served and listed.
    void makeTeam(const LogPersonKeys* by = nullptr) {
        const LogPersonKeys& creator = by ? *by : keys;
        const auto hash = TeamKeyGrant::keyHash(teamKey);
        TeamOp::Genesis genesis{Bytes(32, 0x5a), creator.person(), {{1, Bytes(hash.begin(), hash.end())}},
                                "Field notes",   std::nullopt,     std::nullopt};
        const TeamLogEntry entry{
            std::nullopt, 1, std::nullopt, TeamLogBuilder::start, creator.userId, TeamOp{std::move(genesis)}};
        team.id = TeamLog::workspaceId(entry.bytes());
        team.name = "Field notes";
        team.role = TeamWorkspace::Role::owner;
        serve(team.id, {entry.signedWith(creator.signing)});
        serveLog();
    }
    // The served log, verified.
    TeamLog log() {
        std::lock_guard lock(fake.model.mutex);
        return TeamLog::check(fake.model.teamLogs[team.id], team.id);
    }
    // One more entry by the user on the served log.
    LogObject next(TeamOp::Payload op) {
        auto entry = teams()->nextTeamEntry(TeamOp{std::move(op)}, log(), me);
        return TarnuTeamService::signEntry(entry, identity);
    }
    void append(const LogObject& object) {
        std::lock_guard lock(fake.model.mutex);
        fake.model.teamLogs[team.id].push_back(object);
    }
    // The key wrapped for the user, as the keys reply carries it.
    nlohmann::json wrap(std::int64_t version, const SymmetricKey& key) {
        return {{"keyVersion", version},
                {"wrapped", base64Encode(WorkspaceKey::wrap(key, team.id, version, identity.publicKey()))}};
    }
    void serveKeys(std::int64_t version, std::vector<nlohmann::json> wrapped) {
        std::lock_guard lock(mutex);
        keyVersion = version;
        keysReply = std::move(wrapped);
    }
    // A head row of another member's attestation.
    nlohmann::json headRow(const LogPersonKeys& by, const LogHead& head) {
        HeadAttestation attestation{team.id, head, TeamLogBuilder::start, "0d7c4f64-98b5-4c4c-8f06-1a3c2fb0a9e1"};
        auto object = attestation.signedWith(by.signing);
        return {{"userId", by.userId}, {"device", attestation.device}, {"entry", object.entry}, {"sig", object.sig}};
    }

    LogPersonKeys keys = meWith(seed);
    IdentityKey identity = identityWith(seed);
    SymmetricKey teamKey{Bytes(32, 0x44)};
    TeamWorkspace team;

    std::mutex mutex;
    std::int64_t keyVersion = 1;                                 // guarded by mutex
    std::vector<nlohmann::json> keysReply;                       // guarded by mutex
    std::vector<nlohmann::json> headsReply;                      // guarded by mutex
    std::vector<std::string> days;                               // guarded by mutex
    std::map<std::string, std::vector<nlohmann::json>> batches;  // by day; guarded by mutex
    std::optional<std::string> createdId;  // the id create answers with; the derived one when none
    int keysPutStatus = 200;               // guarded by mutex

  private:
    void serveLog() {
        const std::string path = "/v1/workspaces/" + team.id;
        fake.service.on("GET", path + "/heads", [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            return FakeResponse{200, nlohmann::json{{"heads", headsReply}}.dump()};
        });
        fake.service.on("GET", path + "/keys", [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            return FakeResponse{200, nlohmann::json{{"keyVersion", keyVersion}, {"keys", keysReply}}.dump()};
        });
        fake.service.on("GET", path + "/activity", [this](const FakeRequest& request) {
            std::lock_guard lock(mutex);
            auto day = request.query.find("day");
            if (day == request.query.end()) return FakeResponse{200, nlohmann::json{{"days", days}}.dump()};
            return FakeResponse{200, nlohmann::json{{"batches", batches[day->second]}}.dump()};
        });
        fake.service.on("POST", path + "/log", [this](const FakeRequest& request) {
            auto body = nlohmann::json::parse(request.body);
            LogObject object{body.at("entry").get<std::string>(), body.at("sig").get<std::string>()};
            std::lock_guard lock(fake.model.mutex);
            auto& objects = fake.model.teamLogs[team.id];
            auto verified = TeamLog::check(objects, team.id);
            auto decoded = object.decoded();
            const bool onHead =
                decoded && verified.head() &&
                nlohmann::json::parse(decoded->first.begin(), decoded->first.end()).value("seq", std::int64_t{0}) ==
                    verified.head()->seq + 1;
            if (!onHead) return FakeResponse{409, R"({"error":"log_moved"})"};
            objects.push_back(object);
            return FakeResponse{200, nlohmann::json{{"head", {{"seq", objects.size()}}}}.dump()};
        });
    }
    void serveRoutes() {
        fake.service.on("POST", "/v1/workspaces", [this](const FakeRequest& request) {
            auto body = nlohmann::json::parse(request.body);
            LogObject genesis{body["genesis"]["entry"].get<std::string>(), body["genesis"]["sig"].get<std::string>()};
            auto decoded = genesis.decoded();
            std::string id = createdId ? *createdId : TeamLog::workspaceId(decoded->first);
            team.id = id;
            team.name = "Field notes";
            {
                std::lock_guard lock(fake.model.mutex);
                fake.model.teamLogs[id] = {genesis};
            }
            fake.model.serveTeamLog(id);
            serveLog();
            const std::string path = "/v1/workspaces/" + id;
            fake.service.on("PUT", path + "/keys", [this](const FakeRequest& put) {
                std::lock_guard lock(mutex);
                if (keysPutStatus != 200) return FakeResponse{keysPutStatus, R"({"error":"unavailable"})"};
                keysReply = nlohmann::json::parse(put.body)["keys"].get<std::vector<nlohmann::json>>();
                return FakeResponse{200, R"({"stored":1})"};
            });
            fake.service.on("DELETE", path, FakeResponse{200, "{}"});
            auto row = FakeTarnuService::teamRow(id, "Field notes");
            row["role"] = "owner";
            return FakeResponse{200, nlohmann::json{{"workspace", row}}.dump()};
        });
    }

    std::shared_ptr<TarnuTeamService> shared;
};

}  // namespace tarnu::test
