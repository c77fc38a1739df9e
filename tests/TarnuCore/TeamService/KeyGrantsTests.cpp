#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCrypto/JCS.h"
#include "TeamContextFixture.h"

namespace tarnu::test {
namespace {

constexpr int memberCount = 250;

// The user's own team to which the user added 250 people, none of whom was
// given the team key yet; the keys route records each PUT's grants and
// refuses the one the test names.
class KeyGrants : public TeamContextTest {
  public:
    KeyGrants() {
        makeTeam();
        serveKeys(1, {wrap(1, teamKey)});
        Bytes prev = log().head()->hash;
        std::int64_t seq = 2;
        for (int seed = 1; people.size() < memberCount; ++seed) {
            if (seed == TeamContextTest::seed) continue;
            people.push_back(logPerson("person-" + std::to_string(seed), static_cast<std::uint8_t>(seed)));
            seeds[people.back().userId] = static_cast<std::uint8_t>(seed);
            const TeamLogEntry entry{team.id, seq,
                                     prev,    TeamLogBuilder::start + seq,
                                     me,      TeamOp{TeamOp::Add{people.back().person(), TeamRole::member}}};
            const LogObject object = entry.signedWith(keys.signing);
            append(object);
            const auto digest = LogSignature::hash(entry.bytes());
            prev = Bytes(digest.begin(), digest.end());
            ++seq;
        }
        fake.service.on("PUT", "/v1/workspaces/" + team.id + "/keys", [this](const FakeRequest& request) {
            std::lock_guard lock(mutex);
            if (++puts == refusePut) return FakeResponse{503, R"({"error":"unavailable"})"};
            bodies.push_back(nlohmann::json::parse(request.body)["keys"]);
            return FakeResponse{200, R"({"stored":1})"};
        });
    }

    std::optional<Bytes> marksFile() {
        std::error_code error;
        return readFile(teams()->wrappedFile(), error);
    }

    std::vector<LogPersonKeys> people;
    std::map<std::string, std::uint8_t> seeds;  // by user id
    int puts = 0;                               // guarded by mutex
    int refusePut = 0;                          // the PUT (1-based) answered 503; guarded by mutex
    std::vector<nlohmann::json> bodies;         // accepted grants; guarded by mutex
};

TEST_F(KeyGrants, SendsTwoHundredFiftyGrantsAsThreeRequestsAndMarksThemOnceAfterTheLast) {
    const TeamContext context = teams()->context(team);
    EXPECT_EQ(teams()->grantTeamKeys(context, true), memberCount);

    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0].size(), 100u);
    EXPECT_EQ(bodies[1].size(), 100u);
    EXPECT_EQ(bodies[2].size(), 50u);
    // Each grant opens, for its member only, to the team key; the user gets none.
    std::set<std::string> granted;
    for (const auto& body : bodies)
        for (const auto& grant : body) granted.insert(grant["userId"].get<std::string>());
    EXPECT_EQ(granted.size(), static_cast<std::size_t>(memberCount));
    EXPECT_FALSE(granted.count(me));
    const auto& first = bodies[0][0];
    const IdentityKey theirs = identityWith(seeds.at(first["userId"].get<std::string>()));
    EXPECT_EQ(WorkspaceKey::unwrap(*base64Decode(first["wrapped"].get<std::string>()), team.id, 1, theirs), teamKey);

    // The marks were written once, sorted, 0600; the file name is one
    // component under the state folder.
    auto marks = marksFile();
    ASSERT_TRUE(marks);
    auto json = nlohmann::json::parse(marks->begin(), marks->end());
    ASSERT_EQ(json.size(), static_cast<std::size_t>(memberCount));
    EXPECT_TRUE(std::is_sorted(json.begin(), json.end()));
    EXPECT_EQ(json[0].get<std::string>().rfind(team.id + "|person-", 0), 0u);
    EXPECT_EQ(teams()->wrappedFile().parent_path(), stateDirectory);
    EXPECT_EQ(std::filesystem::status(teams()->wrappedFile()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A steady team: nothing wrapped or sent again.
    EXPECT_EQ(teams()->grantTeamKeys(context, true), 0);
    EXPECT_EQ(bodies.size(), 3u);
}

TEST_F(KeyGrants, AFailedSecondRequestMarksNothingAndTheNextPassSendsEverythingAgain) {
    const TeamContext context = teams()->context(team);
    refusePut = 2;
    EXPECT_THROW(teams()->grantTeamKeys(context, true), TarnuAPI::ServiceError);
    EXPECT_EQ(bodies.size(), 1u);
    EXPECT_FALSE(marksFile());

    EXPECT_EQ(teams()->grantTeamKeys(context, true), memberCount);
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(bodies[1].size() + bodies[2].size() + bodies[3].size(), static_cast<std::size_t>(memberCount));
    EXPECT_TRUE(marksFile());
}

TEST_F(KeyGrants, OnlyAnOwnerOrAdminOnASoundLogGrants) {
    TeamContext context = teams()->context(team);
    context.role = TeamWorkspace::Role::member;
    EXPECT_EQ(teams()->grantTeamKeys(context, true), 0);
    context.role = TeamWorkspace::Role::owner;
    context.view->conflict = true;
    EXPECT_EQ(teams()->grantTeamKeys(context, true), 0);
    EXPECT_TRUE(bodies.empty());
    EXPECT_FALSE(marksFile());
}

// A joiner through a link whose join is dated before the expiry, while
// another member's computer still saw the history end at the invite when it
// had expired: the join was written late, and he gets no key.
TEST_F(KeyGrants, ALinkJoinerSeenJoiningAfterTheInviteExpiredGetsNoKey) {
    const auto secret = joinSecret(0x5c);
    const std::int64_t expires = now + 5000;
    append(next(
        TeamOp::Invite{"i1", "i1@example.com", TeamRole::member, LogInviteKind::link, secret.publicKey(), expires}));
    const LogHead invited = *log().head();
    const LogPersonKeys joiner = logPerson("joiner", 0xfd);
    TeamOp::Join join{"i1", joiner.person(), Bytes(64, 0)};
    TeamLogEntry entry = teams()->nextTeamEntry(TeamOp{join}, log(), joiner.userId);
    join.inviteSig =
        LogSignature::sign(JCS::encode(entry.json().setting("inviteSig", JSONValue(""))), LogPurpose::entry, secret);
    entry.op = TeamOp{std::move(join)};
    append(entry.signedWith(joiner.signing));
    ASSERT_FALSE(log().failure());
    teams()->anchorGate(false)->heard(team.id, {HeardHead(people.front().userId, "0d7c4f64-98b5-4c4c-8f06-1a3c2fb0a9e1",
                                                          std::nullopt, invited, expires, HeardHead::Source::heads)});

    const TeamContext context = teams()->context(team);
    EXPECT_EQ(teams()->grantTeamKeys(context, true), memberCount);
    for (const auto& body : bodies)
        for (const auto& grant : body) EXPECT_NE(grant["userId"].get<std::string>(), "joiner");
}

}  // namespace
}  // namespace tarnu::test
