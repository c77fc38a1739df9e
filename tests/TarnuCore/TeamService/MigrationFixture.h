/*
 * Builds, in the test fixture's constructor, a team whose log is still empty, so each test starts
 * just before an upgrade. Accounts and identities are made first, then the team's rows on the
 * fake, then the member list, which is written straight to the bucket with the raw team keys.
 * Tests act through each person's own team service and look at the outcome through copies of the
 * fake's log and abandon record. State on the fake is shared by all five people, so it is read and
 * changed under the fake's mutex.
 */
#pragma once

// A team made before signed history, on the team fake: an owner, two admins
// and two members, each with a team service of their own (own account,
// key store and state folder, the bucket reached through the service), key
// versions 1 and 2 wrapped for everyone, and the old sealed member list.
// The second member's list entry carries no signing key.

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"
#include "TeamServiceTestSupport.h"
#include "support/S3TestServer.h"
#include "support/ServiceFixture.h"
#include "support/TeamFake.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

class LegacyTeamTest : public ::testing::Test {
  public:
    struct Person {
        std::string id, email;
        std::shared_ptr<TarnuAPI> api;
        std::shared_ptr<MemoryAnchorKeychain> keychain;
        std::shared_ptr<TarnuTeamService> teams;

        // Asks the service for the listing on each call, so the row reflects the team as it is
        // now, not as it was when the fixture was built.
        TeamWorkspace workspace(const std::string& team) const {
            for (const auto& row : api->teams())
                if (row.id == team) return row.workspace();
            throw std::runtime_error("not listed");
        }
        IdentityKey identity() const { return teams->identityKey(false); }
    };

    static constexpr const char* team = "0123456789abcdef0123456789abcdef";
    static constexpr const char* ownerId = "u-owner";
    static constexpr const char* adminA = "u-admin-a";
    static constexpr const char* adminB = "u-admin-b";
    static constexpr const char* member1 = "u-member-1";
    static constexpr const char* member2 = "u-member-2";  // no signing key in the list

    LegacyTeamTest() {
        for (const auto& [id, role] : roles) add(id, id.substr(2) + "@example.com");
        fake.addLegacyTeam(team, "Acme");
        {
            std::lock_guard lock(fake.mutex);
            auto& t = fake.teams.at(team);
            t.keyVersion = 2;
            for (const auto& [id, role] : roles) {
                t.members[id] = role;
                const Bytes publicKey = people.at(id).identity().publicKey();
                // Each person gets two rows, version 1 then version 2, each wrapped for their own
                // public key with the team and version passed in.
                for (std::int64_t v = 1; v <= 2; ++v)
                    t.keys[id].push_back(
                        nlohmann::json{{"keyVersion", v},
                                       {"wrapped", base64Encode(WorkspaceKey::wrap(keys.at(v), team, v, publicKey))}});
            }
        }
        writeList([&](MemberList& list) {
            for (const auto& [id, role] : roles) {
                const IdentityKey identity = people.at(id).identity();
                const Date added(std::chrono::seconds(1'600'000'000));
                if (id == member2)
                    list.put(
                        MemberList::Entry::make(id, people.at(id).email, identity.publicKey(), std::nullopt, added));
                else
                    list.put(MemberList::Entry::make(id, people.at(id).email, identity, added));
            }
        });
    }

    // Bypasses the people's services, so a test can change the list without any of their computers
    // taking part.
    void writeList(const std::function<void(MemberList&)>& change) { legacyWorkspace().changeMembers(change); }
    MemberList list() { return legacyWorkspace().memberList().value(); }
    // Holds just versions 1 and 2, even after an upgrade has added a third key. A test relies on
    // this to show that a comment moved under the new key no longer opens here.
    Workspace legacyWorkspace() {
        std::map<std::int64_t, Bytes> raw;
        for (const auto& [v, key] : keys) raw.emplace(v, Bytes(key.bytes().begin(), key.bytes().end()));
        return Workspace::shared(team, bucket, raw);
    }

    // The copy is made before the lock is released, so callers can inspect it without holding the
    // mutex.
    std::vector<LogObject> log() {
        std::lock_guard lock(fake.mutex);
        return fake.teams.at(team).log;
    }
    std::optional<LogObject> posted() {
        std::lock_guard lock(fake.mutex);
        return fake.teams.at(team).abandon;
    }
    // An unknown id throws instead of adding an empty person.
    Person& operator[](const std::string& id) { return people.at(id); }

    // A sorted map, so loops visit the admins, then the members, then the owner.
    const std::map<std::string, TeamWorkspace::Role> roles{{ownerId, TeamWorkspace::Role::owner},
                                                           {adminA, TeamWorkspace::Role::admin},
                                                           {adminB, TeamWorkspace::Role::admin},
                                                           {member1, TeamWorkspace::Role::member},
                                                           {member2, TeamWorkspace::Role::member}};
    // Declared before the bucket and the fake because both are initialised from it.
    R2Credentials credentials = S3TestServer::get().presignCredentialsInNewBucket();
    std::shared_ptr<R2Client> bucket = std::make_shared<R2Client>(credentials);
    TeamFake fake{credentials};
    TemporaryFolder folder;
    std::map<std::int64_t, SymmetricKey> keys{{1, SymmetricKey::generate()}, {2, SymmetricKey::generate()}};
    // Declared last, so it is destroyed first, before the state folder and the fake that the
    // services use.
    std::map<std::string, Person> people;

  private:
    // The keychain and the state path under the id outlive one service object: a test builds a
    // second service over both to act as the same computer started again.
    void add(const std::string& id, const std::string& email) {
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put(fake.addAccount(id, email, std::time(nullptr)).get<TarnuAPI::Session>());
        auto api = std::make_shared<TarnuAPI>(fake.baseURL(), sessions, false);
        auto keychain = std::make_shared<MemoryAnchorKeychain>();
        auto teams = std::make_shared<TarnuTeamService>(api, std::make_shared<ServiceObjectStore>(api), testVault(),
                                                        SyncDevice{"device-" + id, "Computer", std::nullopt},
                                                        folder.path() / id, keychain, false, nullptr, nullptr, nullptr);
        // Runs before the constructor body calls identity(), which passes false.
        teams->identityKey(true);
        people.emplace(id, Person{id, email, api, keychain, teams});
    }
};

// The team error's sentence `call` throws, or what else it threw.
template <class F>
std::string sentenceOf(F&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    // Tests compare against this exact text to tell that a call threw.
    return "no error";
}

}  // namespace tarnu::test
