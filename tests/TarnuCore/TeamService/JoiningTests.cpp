#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TarnuCore/TeamService/TeamLogLoading.h"
#include "TarnuCore/Teams/MemberList.h"
#include "TarnuCrypto/Teams/Base64URL.h"
#include "TarnuCrypto/TrustCode.h"
#include "TeamContextFixture.h"

namespace tarnu::test {
namespace {

using Case = TeamError::Case;

constexpr const char* inviteId = "JoinTheFieldNotesTeam_";

// Another person's team, into which they invited the signed-in user by link:
// the genesis and the invite entry naming the link's join key. The accept
// route hands out what the test says: the served log (the true one unless
// `servedLog` is set) and the bundle sealed with the genesis and head the
// inviter saw.
class Joining : public TeamContextTest {
  public:
    Joining() {
        makeTeam(&owner);
        team.role = TeamWorkspace::Role::member;
        const TeamLog genesis = log();
        TeamOp::Invite invite{inviteId,         "ada@example.com",
                              TeamRole::member, LogInviteKind::link,
                              secret.joinKey(), TeamLogBuilder::start + 30 * 86400};
        const TeamLogEntry entry{
            team.id, 2, genesis.head()->hash, TeamLogBuilder::start + 1, owner.userId, TeamOp{std::move(invite)}};
        append(entry.signedWith(owner.signing));
        bundle = sealed(team.id, log());

        fake.service.on("POST", std::string("/v1/invites/") + inviteId + "/accept", [this](const FakeRequest& request) {
            auto body = nlohmann::json::parse(request.body);
            if (body.value("access", "") != base64URL(secret.access()))
                return FakeResponse{403, R"({"error":"forbidden"})"};
            std::vector<LogObject> objects;
            {
                std::lock_guard lock(fake.model.mutex);
                objects = servedLog ? *servedLog : fake.model.teamLogs[team.id];
            }
            auto page = nlohmann::json::parse(FakeTarnuService::logPage(FakeRequest{}, objects, acceptPage).body);
            nlohmann::json reply{{"team", {{"id", team.id}, {"name", team.name}, {"role", "member"}}},
                                 {"sealedKeys", base64Encode(bundle)},
                                 {"log", page}};
            return FakeResponse{200, reply.dump()};
        });
        fake.service.on("PUT", "/v1/workspaces/" + team.id + "/keys", [this](const FakeRequest& request) {
            std::lock_guard lock(mutex);
            stored.push_back(nlohmann::json::parse(request.body)["keys"]);
            return FakeResponse{200, R"({"stored":1})"};
        });
    }

    Bytes sealed(const std::string& id, const TeamLog& history, const std::map<std::int64_t, SymmetricKey>& keys = {}) {
        const auto genesis = LogSignature::hash(history.entries().front().bytes);
        const LogHead head = *history.head();
        return secret.seal(keys.empty() ? std::map<std::int64_t, SymmetricKey>{{1, teamKey}} : keys, id,
                           Bytes(genesis.begin(), genesis.end()), InviteKey::Head{head.seq, head.hash});
    }
    std::vector<LogObject> served() {
        std::lock_guard lock(fake.model.mutex);
        return fake.model.teamLogs[team.id];
    }
    std::string link() const { return "tarnu://join/" + std::string(inviteId) + "#" + secret.fragment(); }

    InviteKey secret{Bytes(32, 0x61)};
    Bytes bundle;
    std::optional<std::vector<LogObject>> servedLog;
    // The accept's one page: a real service's holds 10,000 entries.
    std::size_t acceptPage = 1000;
    std::vector<nlohmann::json> stored;  // the bodies' keys, guarded by mutex
};

TEST_F(Joining, WritesACountersignedJoinStoresTheVouchedKeysAndJoinsTheMemberList) {
    auto joined = teams()->accept(link());
    ASSERT_TRUE(joined.workspace());
    EXPECT_EQ(joined.workspace()->id, team.id);

    // Every member's replay takes the join: the countersignature covers the
    // entry with an empty one in its place.
    const TeamLog after = log();
    ASSERT_FALSE(after.failure());
    ASSERT_EQ(after.entries().size(), 3u);
    const auto* join = std::get_if<TeamOp::Join>(&after.entries()[2].content.op.payload);
    ASSERT_TRUE(join);
    EXPECT_EQ(join->person.ed25519, identity.signingPublicKey());
    EXPECT_TRUE(after.states().back().members.find(me));
    EXPECT_EQ(teams()->loadedGate()->anchoredTeam(team.id), after.head());

    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].size(), 1u);
    auto key = WorkspaceKey::unwrap(*base64Decode(stored[0][0]["wrapped"].get<std::string>()), team.id, 1, identity);
    EXPECT_EQ(key, teamKey);
    auto list =
        Workspace::shared(team.id, store, {{1, Bytes(teamKey.bytes().begin(), teamKey.bytes().end())}}).memberList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->signingKey(me), identity.signingPublicKey());

    // Accepting again writes no second join and stores the keys again.
    teams()->accept(link());
    EXPECT_EQ(log().entries().size(), 3u);
    EXPECT_EQ(stored.size(), 2u);
}

// A whole link whose invite is over reads as that, never as a link cut
// short: the history closed it (the person joined by it and was removed
// since), or the service says another person used it, it was withdrawn or
// it expired.
TEST_F(Joining, AnInviteThatIsOverIsToldAsGoneNotAsAnIncompleteLink) {
    ASSERT_TRUE(teams()->accept(link()).workspace());
    const TeamLogEntry removal = teams()->nextTeamEntry(TeamOp{TeamOp::Remove{me}}, log(), owner.userId);
    append(removal.signedWith(owner.signing));
    ASSERT_TRUE(log().states().back().members.find(me) == nullptr);
    EXPECT_EQ(teamErrorOf([&] { teams()->accept(link()); }), Case::inviteGone);

    const std::string accept = std::string("/v1/invites/") + inviteId + "/accept";
    auto answer = [&](int status, const std::string& code) {
        const std::string body = nlohmann::json{{"error", code}, {"message", "As the service says it."}}.dump();
        fake.service.on("POST", accept, FakeResponse{status, body});
        fake.service.on("GET", std::string("/v1/invites/") + inviteId, FakeResponse{status, body});
    };
    for (const auto& [status, code] :
         std::vector<std::pair<int, std::string>>{{409, "invite_used"}, {404, "not_found"}, {410, "expired"}}) {
        answer(status, code);
        EXPECT_EQ(teamErrorOf([&] { teams()->accept(link()); }), Case::inviteGone) << code;
        EXPECT_EQ(teamErrorOf([&] { teams()->inviteInfo(link()); }), Case::inviteGone) << code;
    }
    // Other refusals keep the service's own sentence.
    answer(403, "forbidden");
    EXPECT_THROW(teams()->accept(link()), TarnuAPI::ServiceError);
}

// A history longer than the accept's one page is read on from the log's
// own pages to its head.
TEST_F(Joining, AHistoryLongerThanTheAcceptsPageIsReadOnToItsHead) {
    acceptPage = 1;
    auto joined = teams()->accept(link());
    ASSERT_TRUE(joined.workspace());
    const TeamLog after = log();
    ASSERT_FALSE(after.failure());
    EXPECT_EQ(after.entries().size(), 3u);
    EXPECT_TRUE(after.states().back().members.find(me));
}

TEST_F(Joining, AServedHistoryThatIsNotTheSealedOneIsCaught) {
    const std::vector<LogObject> trueLog = served();
    // Another history: a genesis of its own, carrying the same invite.
    TeamOp::Genesis otherGenesis{Bytes(32, 0x5b), owner.person(), {{1, Bytes(32, 0x01)}},
                                 "Field notes",   std::nullopt,   std::nullopt};
    const TeamLogEntry otherEntry{
        std::nullopt, 1, std::nullopt, TeamLogBuilder::start, owner.userId, TeamOp{std::move(otherGenesis)}};

    struct Row {
        const char* what;
        std::function<void()> scene;
        Case expected;
    };
    const std::vector<Row> rows{
        {"the invite entry withheld", [&] { servedLog = std::vector<LogObject>{trueLog[0]}; }, Case::badLink},
        {"another genesis", [&] { servedLog = std::vector<LogObject>{otherEntry.signedWith(owner.signing)}; },
         Case::serviceTrouble},
        {"a bundle of another team", [&] { bundle = sealed("0123456789abcdef0123456789abcdef", log()); },
         Case::badLink},
        {"a head the log does not hold",
         [&] {
             TeamLog cut = TeamLog::check(std::vector<LogObject>{trueLog[0]}, team.id);
             bundle = secret.seal({{1, teamKey}}, team.id, *cut.hash(1), InviteKey::Head{2, Bytes(32, 0x09)});
         },
         Case::serviceTrouble},
        {"keys the history does not vouch for",
         [&] {
             bundle = sealed(team.id, log(), {{1, SymmetricKey(Bytes(32, 0x45))}});
         },
         Case::noKey},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        servedLog.reset();
        bundle = sealed(team.id, log());
        r.scene();
        EXPECT_EQ(teamErrorOf([&] { teams()->accept(link()); }), r.expected);
    }
}

TEST_F(Joining, AServedLogShortOfThisComputersAnchorIsServiceTrouble) {
    teams()->accept(link());
    const auto all = served();
    ASSERT_EQ(all.size(), 3u);
    servedLog = std::vector<LogObject>(all.begin(), all.begin() + 2);
    EXPECT_EQ(teamErrorOf([&] { teams()->accept(link()); }), Case::serviceTrouble);
}

TEST_F(Joining, AJoinedMemberMayNotInviteAndNothingIsSent) {
    teams()->accept(link());
    serveKeys(1, {wrap(1, teamKey)});
    for (auto kind : {InviteKind::email, InviteKind::link}) {
        try {
            teams()->invite("c@example.com", TeamWorkspace::Role::viewer, team, kind);
            ADD_FAILURE() << "invited";
        } catch (const LogRefusal& refusal) {
            EXPECT_EQ(refusal.error(), LogError::Case::notAuthorized);
        }
    }
    EXPECT_EQ(requests("POST", "/v1/workspaces/" + team.id + "/invites"), 0u);
}

TEST_F(Joining, FiveMovedLogsGiveServiceTroubleWithTheInviteId) {
    fake.service.on("POST", "/v1/workspaces/" + team.id + "/log", FakeResponse{409, R"({"error":"log_moved"})"});
    try {
        teams()->accept(link());
        ADD_FAILURE() << "accepted";
    } catch (const TeamError& error) {
        EXPECT_EQ(error.kind(), Case::serviceTrouble);
        EXPECT_NE(std::string(error.what()).find(inviteId), std::string::npos);
    }
    EXPECT_EQ(requests("POST", std::string("/v1/invites/") + inviteId + "/accept"), 5u);
    EXPECT_TRUE(stored.empty());
}

}  // namespace
}  // namespace tarnu::test

namespace tarnu::test {
namespace {

// An e-mailed invite's link carries no secret: the joiner commits to its
// keys and a nonce kept in its join file, and waits for an admin.
class EmailedJoining : public TeamContextTest {
  public:
    EmailedJoining() {
        fake.service.on("POST", std::string("/v1/invites/") + inviteId + "/accept", [this](const FakeRequest& request) {
            std::lock_guard lock(mutex);
            commits.push_back(nlohmann::json::parse(request.body));
            return FakeResponse{200, reply.dump()};
        });
    }
    std::filesystem::path joinFile() const { return codeFile(stateDirectory, "join", inviteId); }

    nlohmann::json reply{{"waiting", {{"workspace", "Field notes"}}}};
    std::vector<nlohmann::json> commits;  // guarded by mutex
};

// A join file an older Tarnu wrote names no invite, and its nonce may be
// out already: the next look begins the exchange again, with a new nonce and
// a commitment bound to the invite.
TEST_F(EmailedJoining, AnExchangeBegunBeforeCodesNamedTheirInviteBeginsAgain) {
    const std::string link = "tarnu://join/" + std::string(inviteId);
    const JoinerCode older{Bytes(32, 0x4a), identity.publicKey(), identity.signingPublicKey(), Bytes(32, 0x0a)};
    older.save(joinFile());
    EXPECT_EQ(teams()->emailCode(link), EmailCodeStep::waitingForAdmin());
    ASSERT_EQ(commits.size(), 1u);
    auto saved = JoinerCode::read(joinFile());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->inviteId, inviteId);
    EXPECT_NE(saved->nonceJ, older.nonceJ);
    EXPECT_FALSE(saved->nonceA);
    const auto commit =
        TrustCodes::emailCommit(inviteId, identity.publicKey(), identity.signingPublicKey(), saved->nonceJ);
    EXPECT_EQ(commits[0]["commit"], base64Encode(Bytes(commit.begin(), commit.end())));
}

TEST_F(EmailedJoining, CommitsToTheSameNonceUntilAddedAndThenForgetsIt) {
    const std::string link = "tarnu://join/" + std::string(inviteId);
    auto first = teams()->accept(link);
    ASSERT_TRUE(std::holds_alternative<TeamJoin::Waiting>(first.outcome));
    EXPECT_EQ(std::get<TeamJoin::Waiting>(first.outcome).invitedBy, "");
    teams()->accept(link);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0], commits[1]);
    EXPECT_FALSE(commits[0].contains("access"));

    auto saved = JoinerCode::read(joinFile());
    ASSERT_TRUE(saved);
    const auto commit =
        TrustCodes::emailCommit(inviteId, identity.publicKey(), identity.signingPublicKey(), saved->nonceJ);
    EXPECT_EQ(commits[0]["commit"], base64Encode(Bytes(commit.begin(), commit.end())));
    EXPECT_EQ(std::filesystem::status(joinFile()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The service answering the team itself for a link without its secret
    // is no way into signed history.
    reply = {{"team", {{"id", "0123456789abcdef0123456789abcdef"}, {"name", "Field notes"}, {"role", "member"}}}};
    EXPECT_EQ(teamErrorOf([&] { teams()->accept(link); }), Case::badLink);

    reply = {{"workspace", FakeTarnuService::teamRow("0123456789abcdef0123456789abcdef", "Field notes")}};
    auto joined = teams()->accept(link);
    ASSERT_TRUE(joined.workspace());
    EXPECT_FALSE(std::filesystem::exists(joinFile()));
}

}  // namespace
}  // namespace tarnu::test
