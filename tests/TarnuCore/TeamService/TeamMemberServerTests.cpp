#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "MemberComputers.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"
#include "TeamServiceTestSupport.h"
#include "support/S3TestServer.h"
#include "support/TeamFake.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace test;
using nlohmann::json;

constexpr const char* fileName = "hello.txt";
constexpr const char* fileText = "Hello from the team drive";

std::string headText(std::int64_t seq, ByteView hash) { return std::to_string(seq) + ":" + base64Encode(hash); }

// The main drive of a team workspace, as its computers reach it.
DriveClient teamDrive(const Workspace& workspace, const SyncDevice& device) {
    return DriveClient(workspace, device, DriveInfo::manifestKey(DriveInfo::mainId, workspace.id));
}

TEST(TeamMemberComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the team member test";
    const auto& [api, device, teams, step, team] = *computer;
    auto say = MemberComputer::say;
    if (step == "setup") {
        teams->identityKey(true);
    } else if (step == "create") {
        teams->identityKey(true);
        try {
            auto made = teams->create(team);
            say("team", made.id);
            say("role", json(made.role).get<std::string>());
        } catch (const TeamError& error) {
            say("error", error.what());
        }
    } else {
        TeamWorkspace workspace;
        for (const auto& row : api->teams())
            if (row.id == team) workspace = row.workspace();
        try {
            auto view = teams->teamLog(workspace);
            std::string failure = "none";
            if (view && view->log.failure())
                failure = std::to_string(view->log.failure()->seq) + ":" +
                          std::string(rawValue(view->log.failure()->error.code()));
            say("log", view ? std::to_string(view->log.entries().size()) + "/" + failure : "none");
        } catch (const WithheldHistory& withheld) {
            say("log", "withheld/" + withheld.name());
        } catch (const TeamError& error) {
            say("log", error.what());
        }
        try {
            auto context = teams->context(workspace);
            say("blocked", context.blocked ? context.blocked->what() : "none");
            say("view", context.view ? std::to_string(context.view->log.entries().size()) : "none");
            auto drive = teamDrive(context.workspace, device);
            auto snapshot = drive.snapshot();
            auto item = DriveSnapshot::child(fileName, std::nullopt, snapshot.live);
            std::string text;
            if (item)
                drive.read(*item, 0, std::nullopt, 1, 1,
                           [&](ByteView piece) { text.append(piece.begin(), piece.end()); });
            say("file", text);
        } catch (const TeamError& error) {
            say("context", error.what());
        }
    }
    std::string anchors;
    for (const auto& [id, anchor] : teams->anchorGate(false)->anchor().teams)
        anchors += id + "=" + headText(anchor.head.seq, anchor.head.hash) + (anchor.checked ? ":checked" : "") + ",";
    say("anchors", anchors);
    MemberComputer::done();
}

class TeamMember : public MemberComputersTest {
  public:
    Said run(const fs::path& container, const std::string& device, const std::string& step, const std::string& team,
             const json* account = nullptr) {
        return MemberComputersTest::run({"TeamMemberComputer.Step", container, device, step, team, account});
    }

    static TeamOp::Invite invite(const std::string& inviteId) {
        return {inviteId,     inviteId + "@example.com", TeamRole::member, LogInviteKind::email, std::nullopt,
                4'000'000'000};
    }
    std::string sentence(const TeamError& error) { return error.what(); }
};

TEST_F(TeamMember, CreatesATeamAndItsOtherComputersCatchAServiceThatWithholdsCutsOrRewritesIt) {
    const fs::path first = folder.path() / "first", second = folder.path() / "second",
                   others = folder.path() / "others";
    const std::string firstDevice = "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
    const std::string secondDevice = "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e";
    const std::string othersDevice = "1c8d7e6f-5a4b-4c3d-8e2f-1a0b9c8d7e6f";
    // Another account of the same service, to show that the member's team
    // and objects stay the member's.
    json other = fake.addAccount("user-2", "bo@example.com", std::time(nullptr));
    run(others, othersDevice, "setup", "", &other);

    // ---- Creating a team --------------------------------------------------
    auto created = run(first, firstDevice, "create", "  Acme  ");
    const std::string team = created["team"];
    ASSERT_FALSE(team.empty()) << created["error"];
    EXPECT_EQ(created["role"], "owner");
    EXPECT_TRUE(fs::is_directory(first / "keychain")) << "the computer's own file key store";
    auto objects = log(team);
    ASSERT_EQ(objects.size(), 1u);
    const auto genesis = objects.front().decoded();
    ASSERT_TRUE(genesis);
    // The id is the one the genesis derives, and the genesis is the member's,
    // with the trimmed name and one key version.
    EXPECT_EQ(team, TeamLog::workspaceId(genesis->first));
    auto verified = TeamLog::check(objects, team);
    ASSERT_FALSE(verified.failure());
    const IdentityKey identity = memberIdentity();
    const TeamState& made = verified.states().back();
    EXPECT_EQ(made.owner, me);
    const TeamState::Member* creator = made.members.find(me);
    ASSERT_TRUE(creator);
    EXPECT_EQ(creator->ed25519, identity.signingPublicKey());
    EXPECT_EQ(creator->x25519, identity.publicKey());
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.teams.at(team).name, "Acme");
    }
    // Anchored as created: at the genesis, and vouched for.
    EXPECT_EQ(created["anchors"], team + "=" + headText(1, made.head.hash) + ":checked,");
    // The creator's key: version 1, opening for the member, vouched for by
    // the genesis.
    std::string wrapped;
    {
        std::lock_guard lock(fake.mutex);
        const auto& rows = fake.teams.at(team).keys.at(me);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["keyVersion"], 1);
        wrapped = rows[0]["wrapped"];
    }
    const SymmetricKey teamKey = WorkspaceKey::unwrap(*base64Decode(wrapped), team, 1, identity);
    EXPECT_TRUE(TarnuTeamService::teamKeyVouched(1, teamKey, made));
    // The member list, sealed under that key, holds the creator's keys.
    auto workspace = Workspace::shared(team, bucket, {{1, Bytes(teamKey.bytes().begin(), teamKey.bytes().end())}});
    auto members = workspace.memberList();
    ASSERT_TRUE(members);
    ASSERT_EQ(members->members.size(), 1u);
    EXPECT_EQ(members->members[0].userId, me);
    EXPECT_EQ(members->members[0].publicKey, base64Encode(identity.publicKey()));
    // The other account sees not the team, and keeps an identity copy of its own.
    {
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put(other.get<TarnuAPI::Session>());
        TarnuAPI otherClient(fake.baseURL(), sessions, false);
        EXPECT_TRUE(otherClient.teams().empty());
        auto othersCopy =
            bucket->getObject(TeamFake::bucketKey("user-2", TarnuTeamService::identityObjectKey), std::nullopt);
        ASSERT_EQ(othersCopy.kind, StoredObject::Kind::found);
        EXPECT_NE(IdentityRecord::open(othersCopy.data, *testVault(), IdentityRecord::storePurpose)
                      .identity.signingPublicKey(),
                  identity.signingPublicKey());
    }

    // A service answering another id than the genesis's: nothing is stored.
    const std::string answered = "0123456789abcdef0123456789abcdef";
    {
        std::lock_guard lock(fake.mutex);
        fake.answerIdOnCreate = answered;
    }
    auto refused = run(first, firstDevice, "create", "Bogus");
    EXPECT_EQ(refused["error"], sentence(TeamError::serviceTrouble("Bogus")));
    EXPECT_EQ(refused["anchors"], created["anchors"]);
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_TRUE(fake.teams.at(answered).keys.empty());
    }
    EXPECT_EQ(fake.service.requests("PUT", "/v1/workspaces/" + answered + "/keys").size(), 0u);
    std::string genesisId;
    {
        std::lock_guard lock(fake.mutex);
        genesisId = TeamLog::workspaceId(fake.teams.at(answered).log.front().decoded()->first);
    }
    for (const auto& id : {answered, genesisId})
        EXPECT_EQ(bucket->headObject("workspaces/" + id + "/members.enc"), std::nullopt) << id;

    // ---- The team grows, with a file on its drive -----------------------------
    for (const char* id : {"i2", "i3", "i4"}) append(team, identity, invite(id));
    const auto whole = TeamLog::check(log(team), team);
    const std::string anchored = headText(4, whole.states().back().head.hash);
    {
        TemporaryFolder staging;
        std::ofstream(staging.path() / fileName) << fileText;
        teamDrive(workspace, SyncDevice{firstDevice, "Computer", std::nullopt})
            .upload(staging.path() / fileName, "", staging.path() / "state", 1024);
    }
    // The second computer reads the whole history and anchors its head.
    auto read = run(second, secondDevice, "context", team);
    EXPECT_EQ(read["log"], "4/none");
    EXPECT_EQ(read["view"], "4");
    EXPECT_EQ(read["file"], fileText) << read["context"];
    EXPECT_EQ(read["anchors"], team + "=" + anchored + ":checked,");
    // Two more entries after the anchored head: the other account joins, with
    // the keys it published and the team key wrapped for it.
    Bytes otherKey, otherSigning;
    {
        std::lock_guard lock(fake.mutex);
        const json& row = *fake.accounts.at("user-2").identity;
        otherKey = *base64Decode(row["publicKey"].get<std::string>());
        otherSigning = *base64Decode(row["signingKey"].get<std::string>());
    }
    append(team, identity, TeamOp::Add{{"user-2", "bo@example.com", otherKey, otherSigning}, TeamRole::member, {}});
    append(team, identity, invite("i6"));
    {
        std::lock_guard lock(fake.mutex);
        auto& t = fake.teams.at(team);
        t.members["user-2"] = TeamWorkspace::Role::member;
        t.keys["user-2"] = {
            json{{"keyVersion", 1}, {"wrapped", base64Encode(WorkspaceKey::wrap(teamKey, team, 1, otherKey))}}};
    }
    const auto six = TeamLog::check(log(team), team);
    const std::string atFive = headText(5, six.states()[4].head.hash);

    // ---- A hostile service, as the second computer sees it --------------------
    // Another valid entry at the anchored seq, on the same chain.
    const auto all = log(team);
    const std::vector<LogObject> firstThree(all.begin(), all.begin() + 3);
    const LogObject otherFour = entryAfter(firstThree, team, identity, invite("another-i4"));
    const std::string trouble = sentence(TeamError::serviceTrouble("Acme"));
    struct Case {
        const char* what;
        TeamFake::Hostility hostility;
        std::string log;      // what the log load gives
        std::string context;  // the context's error, or "" when it is built
        std::string blocked;  // the context's verdict when built
        std::string anchors;  // the anchor afterwards
    };
    const std::vector<Case> cases = {
        // Holding an anchor, the copy of the log kept here stands in for a
        // served history that does not reach it: files stay readable and
        // writes wait, the anchor stays.
        {"withheld", {.withhold = true}, "4/none", "", trouble, team + "=" + anchored + ":checked,"},
        {"cut below the anchor", {.cutBelow = 4}, "4/none", "", trouble, team + "=" + anchored + ":checked,"},
        {"an entry swapped at the anchor",
         {.swap = {{4, otherFour}}},
         "4/none",
         "",
         sentence(TeamError::historiesDiffer("Acme")),
         team + "=" + anchored + ":checked,"},
        // Past the anchor the verified prefix stands, the failure is kept and
        // writing waits; the anchor moves to the prefix.
        {"bytes changed past the anchor",
         {.changeBytes = {6}},
         "5/6:badSignature",
         "",
         trouble,
         team + "=" + atFive + ":checked,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(fake.mutex);
            fake.hostile[team] = c.hostility;
        }
        auto said = run(second, secondDevice, "context", team);
        EXPECT_EQ(said["log"], c.log);
        EXPECT_EQ(said["context"], c.context);
        if (c.context.empty()) {
            EXPECT_EQ(said["blocked"], c.blocked);
            EXPECT_EQ(said["file"], fileText);
        }
        EXPECT_EQ(said["anchors"], c.anchors);
    }

    // A member who never anchored the team finds the history withheld while
    // heads are posted: it opens the team by its keys alone, holding every
    // write back with the same sentence, and the files stay readable.
    {
        std::lock_guard lock(fake.mutex);
        fake.hostile[team] = {.withhold = true};
        ASSERT_FALSE(fake.teams.at(team).heads.empty());
    }
    auto withheld = run(others, othersDevice, "context", team, &other);
    EXPECT_EQ(withheld["log"], "withheld/Acme");
    EXPECT_EQ(withheld["view"], "none");
    EXPECT_EQ(withheld["blocked"], trouble);
    EXPECT_EQ(withheld["file"], fileText) << withheld["context"];
    EXPECT_EQ(withheld["anchors"], "");

    // A wrapped key of version 1 whose hash is not the one the history
    // records is never used, whatever the service says.
    {
        std::lock_guard lock(fake.mutex);
        fake.hostile.erase(team);
        auto& row = fake.teams.at(team).keys.at(me).front();
        row["wrapped"] = base64Encode(WorkspaceKey::wrap(SymmetricKey(Bytes(32, 0x77)), team, 1, identity.publicKey()));
    }
    auto rewrapped = run(second, secondDevice, "context", team);
    EXPECT_EQ(rewrapped["log"], "6/none");
    EXPECT_EQ(rewrapped["context"], sentence(TeamError::waitingForNewestKey("Acme")));
}

}  // namespace
}  // namespace tarnu
