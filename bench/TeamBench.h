#pragma once

// What the team benchmarks share: the user's identity, and a team log of a
// genesis and one added member per entry, signed by the user as owner.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/AnchorKeychain.h"
#include "TarnuCore/Teams/IdentityRecord.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/LogObject.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"
#include "support/ServiceFixture.h"

namespace tarnu::bench {

inline const std::string me = "user-1";  // the fake service's user

inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline IdentityKey identityOf(std::uint8_t seed) {
    return IdentityKey(*X25519PrivateKey::fromRaw(Bytes(32, static_cast<std::uint8_t>(seed ^ 0x80))),
                       *Ed25519PrivateKey::fromRaw(Bytes(32, seed)));
}

struct Team {
    std::string id;
    std::vector<LogObject> objects;
};

// A genesis by the user recording `key` as version 1 (its salt from `salt`,
// so each team has its own id), then one added member per entry.
inline Team makeTeam(std::size_t entries, const IdentityKey& identity, const SymmetricKey& key,
                     std::uint8_t salt = 0x5a) {
    const auto hash = TeamKeyGrant::keyHash(key);
    TeamOp::Genesis genesis{Bytes(32, salt),
                            LogPerson{me, "me@example.com", identity.publicKey(), identity.signingPublicKey()},
                            {{1, Bytes(hash.begin(), hash.end())}},
                            "Field notes",
                            std::nullopt,
                            std::nullopt};
    TeamLogEntry entry{std::nullopt, 1, std::nullopt, 1'700'000'000, me, TeamOp{std::move(genesis)}};
    Team team;
    team.id = TeamLog::workspaceId(entry.bytes());
    team.objects.push_back(entry.signedWith(identity.signingKey));
    for (std::size_t i = 1; i < entries; ++i) {
        const auto digest = LogSignature::hash(entry.bytes());
        Bytes seed(32, 0x3c);
        for (int b = 0; b < 4; ++b) seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
        const auto person = fmt::format("user-{:06}", i + 1);
        LogPerson added{person, person + "@example.com", X25519PrivateKey::fromRaw(seed)->publicKey(),
                        Ed25519PrivateKey::fromRaw(seed)->publicKey()};
        entry = TeamLogEntry{team.id,
                             static_cast<std::int64_t>(i) + 1,
                             Bytes(digest.begin(), digest.end()),
                             1'700'000'000 + static_cast<std::int64_t>(i),
                             me,
                             TeamOp{TeamOp::Add{std::move(added), TeamRole::member, std::nullopt}}};
        team.objects.push_back(entry.signedWith(identity.signingKey));
    }
    return team;
}

// Serves the team's log, the user's published identity, empty heads and the
// team key as version 1 wrapped for the user.
inline void serveTeam(test::ServiceFixture& fake, const std::string& teamId, std::vector<LogObject> objects,
                      const IdentityKey& identity, const SymmetricKey& key) {
    {
        std::lock_guard lock(fake.model.mutex);
        fake.model.teamLogs[teamId] = std::move(objects);
        fake.model.identity = nlohmann::json{{"publicKey", base64Encode(identity.publicKey())},
                                             {"signingKey", base64Encode(identity.signingPublicKey())},
                                             {"updatedAt", 1}};
    }
    fake.model.serveTeamLog(teamId);
    const std::string path = "/v1/workspaces/" + teamId;
    fake.service.on("GET", path + "/heads", test::reply(200, R"({"heads":[]})"));
    fake.service.on("POST", path + "/heads", test::reply(200, R"({"stored":true})"));
    const nlohmann::json keys{
        {"keyVersion", 1},
        {"keys",
         {{{"keyVersion", 1}, {"wrapped", base64Encode(WorkspaceKey::wrap(key, teamId, 1, identity.publicKey()))}}}}};
    fake.service.on("GET", path + "/keys", test::reply(200, keys.dump()));
}

// The user's team service over `store`, its identity record kept in the key
// store and in the store as a signed-in computer has them.
inline std::shared_ptr<TarnuTeamService> signedInService(std::shared_ptr<TarnuAPI> api,
                                                         std::shared_ptr<ObjectStore> store,
                                                         const IdentityKey& identity, const SyncDevice& device,
                                                         const std::filesystem::path& state) {
    auto vault = std::make_shared<const Vault>(SymmetricKey(Bytes(32, 0x31)));
    auto keychain = std::make_shared<MemoryAnchorKeychain>();
    const IdentityRecord record{identity, "", Anchor{}, false};
    keychain->writeLocal(record.seal(*vault, IdentityRecord::keychainPurpose), anchorAccount(me));
    store->putObject(TarnuTeamService::identityObjectKey, record.seal(*vault, IdentityRecord::storePurpose));
    return std::make_shared<TarnuTeamService>(
        std::move(api), std::move(store), vault, device, state, keychain, false, [] { return false; },
        [](const std::string&) { return false; }, [] { return std::chrono::system_clock::now(); });
}

}  // namespace tarnu::bench
