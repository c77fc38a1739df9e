#include <gtest/gtest.h>

#include "MemberChangesFixture.h"
#include "TarnuCore/Teams/HeadAttestation.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"
#include "support/TeamFake.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// A team of the user's with B (admin) and C (member), neither of whom was
// handed the team key yet. The keys route records what is granted and, once
// a key entry completed a change, hands the user its pending copy as the
// service does.
class Refresh : public MemberChangesTest {
  public:
    LogPersonKeys d = logPerson("user-4", 0x24);

    void setUp(const LogPersonKeys* founder = nullptr) {
        start(founder);
        const std::string keysPath = "/v1/workspaces/" + team.id + "/keys";
        fake.service.on("PUT", keysPath, [this](const FakeRequest& request) {
            const auto body = nlohmann::json::parse(request.body);
            std::lock_guard lock(mutex);
            for (const auto& grant : body["keys"]) grants.push_back(grant);
            return FakeResponse{200, R"({"stored":1})"};
        });
        fake.service.on("GET", keysPath, [this](const FakeRequest&) {
            const TeamLog served = log();
            std::lock_guard lock(mutex);
            nlohmann::json rows = keysReply;
            std::int64_t version = keyVersion;
            const auto* newest = served.states().back().k.last();
            if (pendingBody && newest && newest->first > version) {
                for (const auto& copy : (*pendingBody)["keys"])
                    if (copy["userId"] == me)
                        rows.push_back({{"keyVersion", newest->first}, {"wrapped", copy["wrapped"]}});
                version = newest->first;
            }
            return FakeResponse{200, nlohmann::json{{"keyVersion", version}, {"keys", rows}}.dump()};
        });
    }
    // The user's team with B and C in it.
    void owned() {
        setUp();
        add(keys, b, TeamRole::admin);
        add(keys, c, TeamRole::member);
    }
    // D came and went: the team's next key is due.
    void rotationMadeDue(const LogPersonKeys& by) {
        add(by, d, TeamRole::member);
        write(by, TeamOp::Remove{d.userId});
    }
    // B's computer reported, an hour ago, a head this computer has not seen.
    void heardNewerHead() {
        const LogHead head{log().head()->seq + 2, Bytes(32, 0x99)};
        HeadAttestation attestation{team.id, head, now - 3600, "0d7c4f64-98b5-4c4c-8f06-1a3c2fb0a9e1"};
        const LogObject object = attestation.signedWith(b.signing);
        std::lock_guard lock(mutex);
        headsReply = {
            {{"userId", b.userId}, {"device", attestation.device}, {"entry", object.entry}, {"sig", object.sig}}};
    }
    // "user | version" of every grant sent.
    std::vector<std::string> granted() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& grant : grants)
            out.push_back(grant["userId"].get<std::string>() + " " + std::to_string(grant["keyVersion"].get<int>()));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> storedCopies() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        if (pendingBody)
            for (const auto& copy : (*pendingBody)["keys"]) out.push_back(copy["userId"]);
        return out;
    }
    std::size_t requestCount(const std::string& method, const std::string& suffix) {
        return fake.service.requests(method, "/v1/workspaces/" + team.id + suffix).size();
    }

    std::vector<nlohmann::json> grants;  // guarded by mutex
};

// How the user's computer stands with a rotation due and B and C keyless.
struct PassCase {
    const char* name;
    bool member;      // the user is a member of a team `owner` made, not its owner
    bool compared;    // the team code was compared on the head: fresh
    bool heardAhead;  // another member reported a newer head: behind
};

class RefreshPass : public Refresh, public ::testing::WithParamInterface<PassCase> {};

TEST_P(RefreshPass, OnlyAFreshOwnerOrAdminChangesTheKeyAndGrantsWhatMembersLack) {
    const PassCase& param = GetParam();
    if (param.member) {
        setUp(&owner);
        add(owner, keys, TeamRole::member);
        add(owner, b, TeamRole::admin);
        add(owner, c, TeamRole::member);
        rotationMadeDue(owner);
        team.role = Role::member;
    } else {
        owned();
        rotationMadeDue(keys);
    }
    if (param.compared) compared();
    if (param.heardAhead) heardNewerHead();
    const std::size_t before = log().entries().size();

    const auto state = teams()->refresh(team);
    if (param.heardAhead) {
        // A member ahead of the served log puts the view in doubt: nothing is written.
        EXPECT_FALSE(state);
        EXPECT_EQ(log().entries().size(), before);
        EXPECT_TRUE(granted().empty());
        return;
    }
    ASSERT_TRUE(state) << "a clean view answers its last state";
    const bool writes = !param.member && param.compared && !param.heardAhead;
    if (!writes) {
        EXPECT_EQ(log().entries().size(), before);
        EXPECT_TRUE(state->rotationDue);
        EXPECT_TRUE(granted().empty());
        EXPECT_EQ(requestCount("PUT", "/pending"), 0u);
        return;
    }
    EXPECT_EQ(opsAfter(before), (std::vector<std::string>{"keyPending", "key"}));
    EXPECT_FALSE(state->rotationDue);
    ASSERT_TRUE(state->k.last());
    EXPECT_EQ(state->k.last()->first, 2);
    // B and C got version 2 as copies of the change; version 1 they still
    // lacked is granted after it.
    EXPECT_EQ(granted(), (std::vector<std::string>{"user-2 1", "user-3 1"}));
    EXPECT_EQ(storedCopies(), (std::vector<std::string>{me, b.userId, c.userId}));
}

INSTANTIATE_TEST_SUITE_P(Computers, RefreshPass,
                         ::testing::Values(PassCase{"freshOwner", false, true, false},
                                           PassCase{"quietOwner", false, false, false},
                                           PassCase{"behindOwner", false, true, true},
                                           PassCase{"freshMember", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Refresh, AMembersMissingGrantIsSentOnceAndOpensOnlyForThem) {
    owned();
    compared();
    const std::size_t before = log().entries().size();
    EXPECT_TRUE(teams()->refresh(team));
    EXPECT_EQ(granted(), (std::vector<std::string>{"user-2 1", "user-3 1"}));
    EXPECT_EQ(log().entries().size(), before) << "nothing was due";
    {
        std::lock_guard lock(mutex);
        for (const auto& grant : grants) {
            if (grant["userId"] != c.userId) continue;
            const Bytes wrapped = *base64Decode(grant["wrapped"].get<std::string>());
            EXPECT_EQ(WorkspaceKey::unwrap(wrapped, team.id, 1, identityWith(0x23)), teamKey);
            EXPECT_THROW(WorkspaceKey::unwrap(wrapped, team.id, 1, identity), std::exception);
        }
    }
    // The marks hold: the next pass sends nothing again.
    teams()->refresh(team);
    EXPECT_EQ(granted().size(), 2u);
}

TEST_F(Refresh, ListsLeftUnderAnOlderKeyAreSealedUnderTheNewestOnlyOnAFreshComputer) {
    owned();
    // The member list sealed under version 1, then a completed change to 2
    // whose re-seal never happened.
    const auto bytesOf = [](const SymmetricKey& key) { return Bytes(key.bytes().begin(), key.bytes().end()); };
    Workspace::shared(team.id, store, {{1, bytesOf(teamKey)}}).changeMembers([&](MemberList& list) {
        list.put(MemberList::Entry{c.userId, "c@example.com", base64Encode(identityWith(0x23).publicKey()),
                                   std::nullopt, Date(std::chrono::seconds(now))});
    });
    const SymmetricKey next{Bytes(32, 0x45)};
    const auto hash = TeamKeyGrant::keyHash(next);
    const Bytes pendingId(16, 0x61);
    write(keys, KeyPendingOp{2, Bytes(hash.begin(), hash.end()), {me, b.userId, c.userId}, pendingId});
    write(keys, TeamOp::Key{2, pendingId});
    serveKeys(2, {wrap(1, teamKey), wrap(2, next)});
    const Workspace newestOnly = Workspace::shared(team.id, store, {{2, bytesOf(next)}});
    const auto underNewest = [&] {
        try {
            const auto list = newestOnly.memberList();
            return list && list->entry(c.userId);
        } catch (const std::exception&) {
            return false;
        }
    };
    EXPECT_FALSE(underNewest());

    // Quiet: the computer may not hand out keys, and writes nothing.
    teams()->refresh(team);
    EXPECT_FALSE(underNewest());

    compared();
    teams()->refresh(team);
    EXPECT_TRUE(underNewest());
}

TEST_F(Refresh, AFailedLogGivesNoStateWritesNothingAndIsListedAsTheServiceReportedIt) {
    owned();
    rotationMadeDue(keys);
    compared();
    {
        std::lock_guard lock(fake.model.mutex);
        auto& objects = fake.model.teamLogs[team.id];
        objects.back() = TeamFake::withChangedBytes(objects.back());
        auto& row = fake.model.teams.back();
        row["role"] = "admin";
        row["members"] = 7;
    }
    const std::size_t before = [&] {
        std::lock_guard lock(fake.model.mutex);
        return fake.model.teamLogs[team.id].size();
    }();

    std::optional<TeamState> state;
    try {
        state = teams()->refresh(team);
    } catch (const TeamError&) {
        // A log the context cannot use at all fails the pass: just as clean.
    }
    EXPECT_FALSE(state);
    const auto listed = teams()->workspaces();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].role, Role::admin);
    EXPECT_EQ(listed[0].memberCount, 7);
    EXPECT_EQ(requestCount("PUT", "/pending"), 0u);
    EXPECT_TRUE(granted().empty());
    std::lock_guard lock(fake.model.mutex);
    EXPECT_EQ(fake.model.teamLogs[team.id].size(), before);
}

}  // namespace
}  // namespace tarnu::test
