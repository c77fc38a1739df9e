#pragma once

// A team service of the signed-in "user-1" against a fake service with the
// identity, team and log routes, an in-memory key store that counts what is
// done to it, a state folder in a temporary folder, and an account store the
// test chooses (in memory unless it sets another).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Base64.h"
#include "support/InMemoryObjectStore.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"
#include "support/TestLogBuilder.h"

namespace tarnu::test {

inline const std::string me = "user-1";  // FakeTarnuService's user

// The signed-in person with the identity keys of `seed`, as a log writer and
// as an identity key.
inline LogPersonKeys meWith(std::uint8_t seed) { return logPerson(me, seed); }
inline IdentityKey identityWith(std::uint8_t seed) {
    return IdentityKey(*X25519PrivateKey::fromRaw(Bytes(32, static_cast<std::uint8_t>(seed ^ 0x80))),
                       *Ed25519PrivateKey::fromRaw(Bytes(32, seed)));
}
inline IdentityRecord recordWith(std::uint8_t seed, Anchor anchor = {}) {
    return {identityWith(seed), "", std::move(anchor), false};
}

inline const LogPersonKeys owner = logPerson("owner", 0x51);  // owns the teams the user is not in

inline std::shared_ptr<const Vault> testVault() { return std::make_shared<const Vault>(SymmetricKey(Bytes(32, 0x31))); }

// A memory key store that counts reads and writes, and can hold a read of
// every copy until the test lets it go.
class RecordingKeychain final : public AnchorKeychain {
  public:
    std::optional<Bytes> read(const std::string& account) override { return memory.read(account); }
    void write(ByteView data, const std::string& account) override {
        ++writes;
        memory.write(data, account);
    }
    void remove(const std::string& account) noexcept override { memory.remove(account); }
    std::vector<Bytes> readAll(const std::string& account) override {
        ++reads;
        std::unique_lock lock(mutex);
        held.wait(lock, [&] { return !holding; });
        return memory.readAll(account);
    }
    void writeLocal(ByteView data, const std::string& account) override {
        ++localWrites;
        memory.writeLocal(data, account);
    }
    void hold(bool on) {
        {
            std::lock_guard lock(mutex);
            holding = on;
        }
        held.notify_all();
    }

    MemoryAnchorKeychain memory;
    std::atomic<int> reads = 0, writes = 0, localWrites = 0;

  private:
    std::mutex mutex;
    std::condition_variable held;
    bool holding = false;  // guarded by mutex
};

// Members are public: table rows set the scene through them.
class TeamServiceTest : public ::testing::Test {
  public:
    TeamServiceTest() {
        fake.signIn();
        fake.model.serveTeams();
    }

    std::unique_ptr<TarnuTeamService> service(bool vaultCreatedHere = false) {
        return std::make_unique<TarnuTeamService>(
            api, store, vault, SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt}, stateDirectory,
            keychain, vaultCreatedHere, [this] { return teamsTrace.load(); },
            [this](const std::string& team) { return team == tracedTeam; },
            [this] { return Date(std::chrono::seconds(now)); });
    }

    // The team's log served at its path, the team listed.
    void serve(const TeamLogBuilder& team) { serve(team.workspaceId(), team.objects()); }
    void serve(const std::string& team, const std::vector<LogObject>& objects) {
        {
            std::lock_guard lock(fake.model.mutex);
            fake.model.teams.push_back(FakeTarnuService::teamRow(team));
            fake.model.teamLogs[team] = objects;
        }
        fake.model.serveTeamLog(team);
    }
    void serveDrive(const std::string& team, const std::string& access, const DriveLogBuilder& drive) {
        {
            std::lock_guard lock(fake.model.mutex);
            fake.model.driveLogs[{team, access}] = drive.objects();
        }
        fake.model.serveDriveLog(team, access);
    }
    void publish(const IdentityKey& key, bool withSigningKey = true) {
        std::lock_guard lock(fake.model.mutex);
        fake.model.identity = nlohmann::json{{"publicKey", base64Encode(key.publicKey())}, {"updatedAt", 1}};
        if (withSigningKey) (*fake.model.identity)["signingKey"] = base64Encode(key.signingPublicKey());
    }
    void failNext(const std::string& path, int times = 1) {
        std::lock_guard lock(fake.model.mutex);
        fake.model.failingRequests[path] = times;
    }
    std::size_t requests(const std::string& method, const std::string& path) {
        return fake.service.requests(method, path).size();
    }

    void putStoreCopy(const IdentityRecord& record) {
        store->putObject(TarnuTeamService::identityObjectKey, record.seal(*vault, IdentityRecord::storePurpose));
    }
    std::optional<IdentityRecord> storeCopy() {
        auto object = store->getObject(TarnuTeamService::identityObjectKey, std::nullopt);
        if (object.kind != StoredObject::Kind::found) return std::nullopt;
        return IdentityRecord::open(object.data, *vault, IdentityRecord::storePurpose);
    }
    // A copy in the key store: the local one, or the synchronised one.
    void putKeychain(const IdentityRecord& record, bool local = true) {
        auto sealed = record.seal(*vault, IdentityRecord::keychainPurpose);
        if (local)
            keychain->memory.writeLocal(sealed, anchorAccount(me));
        else
            keychain->memory.syncIn(sealed, anchorAccount(me));
    }
    std::vector<IdentityRecord> keychainRecords() {
        std::vector<IdentityRecord> records;
        for (const auto& item : keychain->memory.readAll(anchorAccount(me)))
            records.push_back(IdentityRecord::open(item, *vault, IdentityRecord::keychainPurpose));
        return records;
    }

    ServiceFixture fake;
    std::shared_ptr<TarnuAPI> api = fake.makeClient(false);
    std::shared_ptr<ObjectStore> store = std::make_shared<InMemoryObjectStore>();
    std::shared_ptr<const Vault> vault = testVault();
    std::shared_ptr<RecordingKeychain> keychain = std::make_shared<RecordingKeychain>();
    TemporaryFolder folder;
    std::filesystem::path stateDirectory = folder.path() / "Reencrypt";
    std::atomic<bool> teamsTrace = false;
    std::string tracedTeam;
    std::int64_t now = TeamLogBuilder::start + 10 * 86400;
};

// The team error `call` throws; a test failure when it throws none.
template <class F>
std::optional<TeamError::Case> teamErrorOf(F&& call) {
    try {
        call();
    } catch (const TeamError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no team error";
    return std::nullopt;
}

}  // namespace tarnu::test
