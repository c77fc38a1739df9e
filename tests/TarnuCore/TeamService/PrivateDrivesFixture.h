#pragma once

// A signed team of four people on the team fake and the S3 test server, each
// person with a team service of their own in this process (own account,
// key store, state folder and device), sharing one test clock: A ("user-1")
// owns the team, B ("user-2") and D ("user-4") are members, C ("user-3") is
// a viewer. Every team's restricted drives are served by the fake.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "MemberComputers.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/Teams/DriveLogEntry.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu::test {

class PrivateDrivesTest : public MemberComputersTest {
  public:
    struct Person {
        std::string id;
        std::shared_ptr<TarnuAPI> api;
        std::shared_ptr<FaultyObjectStore> store;
        std::shared_ptr<TarnuTeamService> teams;
        std::filesystem::path state;
        SyncDevice device;
    };

    PrivateDrivesTest() {
        fake.serveRestrictedDrives();
        a = person(me, session);
        b = person("user-2", fake.addAccount("user-2", "bo@example.com", std::time(nullptr)));
        c = person("user-3", fake.addAccount("user-3", "cy@example.com", std::time(nullptr)));
        d = person("user-4", fake.addAccount("user-4", "di@example.com", std::time(nullptr)));
        teamId = a.teams->create("Acme").id;
        addPerson("user-2", "bo@example.com", TeamRole::member);
        addPerson("user-3", "cy@example.com", TeamRole::viewer);
        addPerson("user-4", "di@example.com", TeamRole::member);
        team = workspace(a);
    }

    Person person(const std::string& id, const nlohmann::json& account) {
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put(account.get<TarnuAPI::Session>());
        auto api = std::make_shared<TarnuAPI>(fake.baseURL(), sessions, false);
        auto store = std::make_shared<FaultyObjectStore>(std::make_shared<ServiceObjectStore>(api));
        const SyncDevice device{UUID::random().lowercased(), "Computer of " + id, std::nullopt};
        const std::filesystem::path state = folder.path() / id / "Reencrypt";
        auto teams = std::make_shared<TarnuTeamService>(
            api, store, testVault(), device, state, std::make_shared<MemoryAnchorKeychain>(), false, nullptr, nullptr,
            [this] { return Date(std::chrono::seconds(clock.load())); });
        teams->identityKey(true);
        return Person{id, api, store, teams, state, device};
    }

    // The member entry signed by A, the service's row and the team key.
    void addPerson(const std::string& account, const std::string& email, TeamRole role) {
        Bytes publicKey, signingKey;
        {
            std::lock_guard lock(fake.mutex);
            const nlohmann::json& row = fake.accounts.at(account).identity.value();
            publicKey = *base64Decode(row["publicKey"].get<std::string>());
            signingKey = *base64Decode(row["signingKey"].get<std::string>());
        }
        const SymmetricKey key = teamKey(teamId);
        append(teamId, memberIdentity(), TeamOp::Add{{account, email, publicKey, signingKey}, role, {}});
        std::lock_guard lock(fake.mutex);
        auto& t = fake.teams.at(teamId);
        t.members[account] = workspaceRole(role);
        t.keys[account] = {nlohmann::json{{"keyVersion", 1},
                                          {"wrapped", base64Encode(WorkspaceKey::wrap(key, teamId, 1, publicKey))}}};
    }

    TeamWorkspace workspace(const Person& p) {
        for (const auto& row : p.api->teams())
            if (row.id == teamId) return row.workspace();
        throw std::runtime_error("team not listed");
    }
    // The person compared the history and team codes, so their view counts
    // as fresh for a day of the test clock and they may write.
    void compared(const Person& p) {
        const TeamWorkspace t = workspace(p);
        auto view = p.teams->teamLog(t);
        p.teams->checkedHistoryCode(t, std::nullopt, view->log.head()->seq);
        p.teams->loadedGate()->checkedTeamCode(teamId);
    }

    // A drive of the team with one file in it.
    DriveInfo driveWithFile(const std::string& name, const std::string& file, const std::string& text) {
        const Workspace w = a.teams->open(team);
        const DriveInfo drive = w.create(name, std::chrono::system_clock::now());
        write(a, drive, file, text);
        return drive;
    }
    void write(const Person& p, const DriveInfo& drive, const std::string& file, const std::string& text) {
        TemporaryFolder staging;
        std::ofstream(staging.path() / file) << text;
        compared(p);
        const Workspace w = p.teams->open(workspace(p));
        w.client(w.current(drive), p.device).upload(staging.path() / file, "", staging.path() / "state", 1024);
    }
    // The file's text as the person reads it; throws when they cannot.
    std::string read(const Person& p, const DriveInfo& drive, const std::string& file) {
        const Workspace w = p.teams->open(workspace(p));
        const DriveClient client = w.client(w.current(drive), p.device);
        auto snapshot = client.snapshot();
        auto item = DriveSnapshot::child(file, std::nullopt, snapshot.live);
        if (!item) throw std::runtime_error("no file " + file);
        std::string text;
        client.read(*item, 0, std::nullopt, 1, 1, [&](ByteView chunk) { text.append(chunk.begin(), chunk.end()); });
        return text;
    }
    // The drive's log as the fake holds it, as operation names.
    std::vector<std::string> driveOps(const UUID& access) {
        std::lock_guard lock(fake.mutex);
        std::vector<std::string> ops;
        for (const auto& object : fake.teams.at(teamId).driveLogs[access.lowercased()]) {
            auto decoded = object.decoded();
            auto entry = DriveLogEntry::fromJSON(JCS::parse(decoded->first));
            ops.emplace_back(entry.op.name());
        }
        return ops;
    }
    // The drive key versions the fake hands the person.
    std::set<std::int64_t> driveKeyVersions(const UUID& access, const std::string& person) {
        std::lock_guard lock(fake.mutex);
        std::set<std::int64_t> versions;
        for (const auto& row : fake.teams.at(teamId).driveKeys[access.lowercased()][person])
            versions.insert(row["keyVersion"].get<std::int64_t>());
        return versions;
    }

    std::atomic<std::int64_t> clock = std::time(nullptr);
    Person a, b, c, d;
    std::string teamId;
    TeamWorkspace team;
};

// The restricted-drive refusal `call` throws; nothing when it throws none.
template <class F>
std::optional<DriveAccessError> driveErrorOf(F&& call) {
    try {
        call();
    } catch (const DriveAccessError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace tarnu::test
