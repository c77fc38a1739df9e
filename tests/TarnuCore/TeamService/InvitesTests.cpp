/*
 * Drives creating, listing, resending and withdrawing invites against a fake service, and checks
 * both the requests sent and the entries signed into the team's log. Creating runs in two steps:
 * the service makes a row first, then an entry with that row's id is appended to the log, so a
 * failure in the second step has to withdraw the row again. The fixture builds its answers from
 * `row`, which a test changes before it calls invite. Results are read back through creates(),
 * lastInvite() and revokes(). Requests and log entries pile up within a test, so looped cases
 * compare counts from before and after.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "TarnuCore/TeamService/TeamLogLoading.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "TeamContextFixture.h"

namespace tarnu::test {
namespace {

using Case = TeamError::Case;

// Each invite the service makes gets the next id of these.
constexpr const char* inviteIds[] = {"Inv1te0fTheFieldNotesA", "Inv1te0fTheFieldNotesB", "Inv1te0fTheFieldNotesC",
                                     "Inv1te0fTheFieldNotesD", "Inv1te0fTheFieldNotesE", "Inv1te0fTheFieldNotesF",
                                     "Inv1te0fTheFieldNotesG", "Inv1te0fTheFieldNotesH"};
// The id of a test's first invite, as `made` starts at zero in each new fixture.
constexpr const char* inviteId = inviteIds[0];
// 2^53 - 1, or 9007199254740991: up to here a reader that keeps JSON numbers as doubles still
// holds each integer exactly.
constexpr std::int64_t largestReadable = (std::int64_t{1} << 53) - 1;

// The user's own team with its key served and its code compared, and the
// service's invite routes:
// each create answers the row the test set (its address as the request
// sent it), a withdrawal answers `revokeStatus`.
class Invites : public TeamContextTest {
  public:
    Invites() {
        makeTeam();
        serveKeys(1, {wrap(1, teamKey)});
        // The person compared the team code, as a link invite needs.
        teams()->context(team);
        teams()->loadedGate()->checkedTeamCode(team.id);
        const std::string invites = "/v1/workspaces/" + team.id + "/invites";
        // The id and role in `row` are overwritten as well, so setting them there has no effect on
        // a create. Ids are handed out in turn and wrap round: a ninth create in one test would
        // get the first id again.
        fake.service.on("POST", invites, [this](const FakeRequest& request) {
            auto body = nlohmann::json::parse(request.body);
            std::lock_guard lock(mutex);
            nlohmann::json out = row;
            out["id"] = inviteIds[made++ % std::size(inviteIds)];
            out["email"] = body.at("email");
            out["role"] = body.at("role");
            // A link's row carries no kind at all; a listing reads such a row as a link.
            if (body.value("kind", "") == "email") out["kind"] = "email";
            return FakeResponse{200, nlohmann::json{{"invite", out}}.dump()};
        });
        // The id is part of the path, so each id needs a route of its own.
        for (const char* id : inviteIds)
            fake.service.on("DELETE", invites + "/" + id, [this](const FakeRequest&) {
                // The status is read when the request comes in, so a test can change it after the
                // fixture is built.
                std::lock_guard lock(mutex);
                return FakeResponse{revokeStatus, revokeStatus == 200 ? R"({"revoked":true})" : R"({"error":"x"})"};
            });
    }

    // Sums over all the ids, so a test need not know which one its invite was given.
    std::size_t revokes() {
        std::size_t count = 0;
        for (const char* id : inviteIds) count += requests("DELETE", "/v1/workspaces/" + team.id + "/invites/" + id);
        return count;
    }
    std::vector<FakeRequest> creates() {
        return fake.service.requests("POST", "/v1/workspaces/" + team.id + "/invites");
    }
    // The invite entry last written, if the last entry is one.
    std::optional<TeamOp::Invite> lastInvite() {
        const TeamLog served = log();
        // A log of one entry holds just the genesis, so there is no invite to find.
        if (served.entries().size() < 2) return std::nullopt;
        auto* op = std::get_if<TeamOp::Invite>(&served.entries().back().content.op.payload);
        // The pointer leads into `served`, which ends with this method, so the payload is copied
        // out.
        return op ? std::optional(*op) : std::nullopt;
    }

    nlohmann::json row{{"id", inviteId}, {"email", ""}, {"role", "member"}, {"expiresAt", 1'800'000'000}};
    int revokeStatus = 200;  // guarded by mutex
    std::size_t made = 0;    // guarded by mutex
};

TEST_F(Invites, OwnerRoleIsRefusedBeforeAnythingIsSent) {
    // The role is refused for both kinds, and the check after the loop covers both calls: not even
    // a create was sent.
    for (auto kind : {InviteKind::email, InviteKind::link})
        EXPECT_EQ(teamErrorOf([&] { teams()->invite("b@example.com", TeamWorkspace::Role::owner, team, kind); }),
                  Case::ownerRole);
    EXPECT_TRUE(creates().empty());
}

TEST_F(Invites, EmailInviteSendsTheTrimmedAddressAndLogsThirtyDaysPastTheServiceExpiry) {
    row["email"] = "C@Example.com";
    auto sent = teams()->invite("  \tc@example.com\r\n", TeamWorkspace::Role::admin, team, InviteKind::email);
    ASSERT_EQ(creates().size(), 1u);
    auto body = nlohmann::json::parse(creates()[0].body);
    EXPECT_EQ(body["email"], "c@example.com");
    EXPECT_EQ(body["kind"], "email");
    // An e-mailed invite has no link secret, hence no link here and no join key in the entry
    // below.
    EXPECT_FALSE(sent.link);
    EXPECT_EQ(sent.invite.kind, InviteKind::email);

    auto entry = lastInvite();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->inviteId, inviteId);
    EXPECT_EQ(entry->email, "c@example.com");  // as the service returned it
    EXPECT_EQ(entry->role, TeamRole::admin);
    EXPECT_EQ(entry->kind, LogInviteKind::email);
    EXPECT_FALSE(entry->joinKey);
    EXPECT_EQ(entry->expires, 1'800'000'000 + TarnuTeamService::emailInviteGrace);
    EXPECT_EQ(revokes(), 0u);
}

TEST_F(Invites, LinkInviteSealsTheHeldKeysWithTheHistoryAndLogsTheJoinKey) {
    // Seven days stays below the thirty-day cap on links, so the entry must carry the served
    // expiry unchanged.
    row["expiresAt"] = now + 7 * 86400;
    auto sent = teams()->invite("b@example.com", TeamWorkspace::Role::member, team, InviteKind::link);
    ASSERT_TRUE(sent.link);
    const TeamInviteLink parsed = TeamInviteLink::parse(*sent.link);
    ASSERT_TRUE(parsed.key);
    EXPECT_EQ(parsed.id, inviteId);

    ASSERT_EQ(creates().size(), 1u);
    auto body = nlohmann::json::parse(creates()[0].body);
    EXPECT_EQ(body["keyVersion"], 1);
    EXPECT_EQ(body["accessHash"], parsed.key->accessHash());
    // The secret itself never reaches the service.
    EXPECT_EQ(creates()[0].body.find(parsed.key->fragment()), std::string::npos);

    // The invite's own entry is in the log by now. Checking just the first object again gives the
    // history as it stood when the keys were sealed.
    const TeamLog before = TeamLog::check(std::vector<LogObject>{fake.model.teamLogs[team.id][0]}, team.id);
    auto opened = parsed.key->openSealed(*base64Decode(body["sealedKeys"].get<std::string>()), team.id);
    EXPECT_EQ(opened.keys, (std::map<std::int64_t, SymmetricKey>{{1, teamKey}}));
    ASSERT_TRUE(opened.genesis && opened.head);
    EXPECT_EQ(*opened.genesis, before.entries()[0].hash());
    // The sealed head is the genesis, numbered 1, and not the invite's entry: the sealed keys
    // travel in the create request, before that entry can be written.
    EXPECT_EQ(opened.head->seq, 1);
    EXPECT_EQ(opened.head->hash, before.head()->hash);

    auto entry = lastInvite();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, LogInviteKind::link);
    // The log gets the join key that belongs to the link's secret, so the two can be matched
    // without the secret being in the history.
    EXPECT_EQ(entry->joinKey, parsed.key->joinKey());
    EXPECT_EQ(entry->expires, now + 7 * 86400);
}

// The signed entry, which every member's computer holds a join against,
// keeps a link open thirty days at most, whatever the service answers.
TEST_F(Invites, ALinksSignedExpiryIsCappedAtThirtyDays) {
    struct Row {
        std::int64_t served, logged;
    };
    // The cap is 30 * 86400 = 2592000 seconds from now. Exactly that much is kept, one second more
    // is cut back to it, and so are ten years.
    const std::vector<Row> rows{{now + 86400, now + 86400},
                                {now + 30 * 86400, now + 30 * 86400},
                                {now + 30 * 86400 + 1, now + 30 * 86400},
                                {now + 10LL * 365 * 86400, now + 30 * 86400}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.served);
        row["expiresAt"] = r.served;
        ASSERT_TRUE(teams()->invite("b@example.com", TeamWorkspace::Role::member, team, InviteKind::link).link);
        auto entry = lastInvite();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->expires, r.logged);
    }
}

TEST_F(Invites, TheLinkIsTheRowsOwnOnlyWhenItIsOneThisComputerWouldOpen) {
    // The service's own form of the link, with a slash put in only when the base URL does not end
    // in one.
    const auto base = [&](const std::string& id) {
        return api->baseURL() + (api->baseURL().back() == '/' ? "" : "/") + "i/" + id;
    };
    struct Row {
        const char* what;
        std::optional<std::string> url;
        std::optional<std::string> expected;  // the link before "#"; the service's form when none
    };
    // The link's secret follows the "#", so a url that brings its own fragment cannot be used.
    // Each url turned down falls back to the service's form, and the invite still succeeds.
    const std::vector<Row> rows{
        {"no url", std::nullopt, std::nullopt},
        {"an https url", "https://tarnu.app/i/" + std::string(inviteId),
         "https://tarnu.app/i/" + std::string(inviteId)},
        {"plain http elsewhere", "http://tarnu.app/i/" + std::string(inviteId), std::nullopt},
        {"a fragment of its own", "https://tarnu.app/i/x#y", std::nullopt},
        {"not a url", "join me", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // `row` outlives a pass of the loop, so a case without a url has to remove what an earlier
        // one may have left.
        if (r.url)
            row["url"] = *r.url;
        else
            row.erase("url");
        auto sent = teams()->invite("b@example.com", TeamWorkspace::Role::viewer, team, InviteKind::link);
        ASSERT_TRUE(sent.link);
        const auto hash = sent.link->find('#');
        ASSERT_NE(hash, std::string::npos);
        // The https case runs second: its row has the second id while its url names the first, so
        // the expected link shows that the url is taken over as it stands.
        EXPECT_EQ(sent.link->substr(0, hash), r.expected.value_or(base(sent.invite.id)));
        EXPECT_TRUE(TeamInviteLink::parse(*sent.link).key);
    }
}

TEST_F(Invites, AnExpiryNoReaderCanHoldIsRefusedAndTheInviteWithdrawn) {
    struct Row {
        InviteKind kind;
        std::int64_t expiresAt;
        bool written;
    };
    // For e-mail the sum of expiry and grace must stay readable, so the limit lies one grace
    // lower. With the largest 64-bit value that sum would overflow, so the range has to be checked
    // without forming it. For a link the served value itself is checked: largestReadable + 1 is
    // refused although the thirty-day cap would have brought it down.
    const std::vector<Row> rows{
        {InviteKind::email, largestReadable - TarnuTeamService::emailInviteGrace, true},
        {InviteKind::email, largestReadable - TarnuTeamService::emailInviteGrace + 1, false},
        {InviteKind::email, std::numeric_limits<std::int64_t>::max(), false},
        {InviteKind::link, largestReadable, true},
        {InviteKind::link, largestReadable + 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expiresAt);
        row["expiresAt"] = r.expiresAt;
        // Earlier passes leave their entries and withdrawals behind, so both counts are taken
        // afresh.
        const std::size_t entries = log().entries().size();
        const std::size_t withdrawn = revokes();
        if (r.written) {
            teams()->invite("b@example.com", TeamWorkspace::Role::member, team, r.kind);
            EXPECT_EQ(log().entries().size(), entries + 1);
            EXPECT_EQ(revokes(), withdrawn);
        } else {
            EXPECT_EQ(teamErrorOf([&] { teams()->invite("b@example.com", TeamWorkspace::Role::member, team, r.kind); }),
                      Case::serviceTrouble);
            EXPECT_EQ(log().entries().size(), entries);
            // The row already exists at the service when its expiry is read, so a refusal must
            // take it back.
            EXPECT_EQ(revokes(), withdrawn + 1);
        }
    }
}

TEST_F(Invites, FiveMovedLogsGiveServiceTroubleAndWithdrawTheInviteEvenWhenWithdrawingFails) {
    // Each append is now answered as if another writer had come first, which uses up all the
    // attempts.
    fake.service.on("POST", "/v1/workspaces/" + team.id + "/log", FakeResponse{409, R"({"error":"log_moved"})"});
    // With 503 the withdrawal itself fails; the caller must still get the same error, and the
    // withdrawal is tried just once.
    for (int status : {200, 503}) {
        SCOPED_TRACE(status);
        revokeStatus = status;
        const std::size_t withdrawn = revokes();
        const std::size_t posts = requests("POST", "/v1/workspaces/" + team.id + "/log");
        EXPECT_EQ(
            teamErrorOf([&] { teams()->invite("b@example.com", TeamWorkspace::Role::member, team, InviteKind::link); }),
            Case::serviceTrouble);
        EXPECT_EQ(requests("POST", "/v1/workspaces/" + team.id + "/log"), posts + teamWriteAttempts);
        EXPECT_EQ(revokes(), withdrawn + 1);
    }
    // Just the genesis is left: neither pass wrote an invite.
    EXPECT_EQ(log().entries().size(), 1u);
}

TEST_F(Invites, ListingResendingAndRevokingWriteNothingToTheLog) {
    const std::string invites = "/v1/workspaces/" + team.id + "/invites";
    fake.service.on("GET", invites, FakeResponse{200, nlohmann::json{{"invites", {row}}}.dump()});
    auto resent = row;
    resent["sentAt"] = 1'700'000'500;
    fake.service.on("POST", invites + "/" + inviteId + "/resend",
                    FakeResponse{200, nlohmann::json{{"invite", resent}}.dump()});

    auto listed = teams()->invites(team);
    ASSERT_EQ(listed.size(), 1u);
    // The served row has no kind, and that is read as a link.
    EXPECT_EQ(listed[0].kind, InviteKind::link);
    EXPECT_EQ(teams()->resend(listed[0], team).sentAt, Date(std::chrono::seconds(1'700'000'500)));
    teams()->revoke(listed[0], team);
    EXPECT_EQ(revokes(), 1u);
    EXPECT_EQ(log().entries().size(), 1u);
}

// A member who leaves ends every open link in the history but may not
// withdraw them at the service: the listing shows them as expired, not open.
TEST_F(Invites, LinksTheHistoryEndedAreListedAsExpired) {
    const LogPersonKeys member = logPerson("m", 0x33);
    // These two take the first and second ids, which the listing below serves again as `first` and
    // `second`.
    for (int i = 0; i < 2; ++i) teams()->invite("b@example.com", TeamWorkspace::Role::member, team, InviteKind::link);
    append(next(TeamOp::Add{member.person(), TeamRole::member}));
    auto emailed = row, unlogged = row;
    emailed["id"] = "Inv1teByEmai1ToTheNotes";
    emailed["kind"] = "email";
    // Neither this id nor the e-mailed one has an entry in the log.
    unlogged["id"] = "Inv1teTheHistoryNeverHad";
    auto first = row, second = row;
    second["id"] = inviteIds[1];
    fake.service.on("GET", "/v1/workspaces/" + team.id + "/invites",
                    FakeResponse{200, nlohmann::json{{"invites", {first, second, emailed, unlogged}}}.dump()});
    using State = TeamInvite::State;
    auto states = [&] {
        std::vector<State> out;
        for (const auto& invite : teams()->invites(team)) out.push_back(invite.state);
        return out;
    };
    EXPECT_EQ(states(), (std::vector{State::sent, State::sent, State::sent, State::sent}));

    // The member signs the removal of himself, which is how leaving looks in the history.
    append(teams()->nextTeamEntry(TeamOp{TeamOp::Remove{"m"}}, log(), "m").signedWith(member.signing));
    // Makes sure the history accepts the removal; otherwise the states below would say nothing
    // about leaving.
    ASSERT_FALSE(log().failure());
    // Only the two links the history knew change. The e-mailed invite and the link without an
    // entry keep the state the service gave them.
    EXPECT_EQ(states(), (std::vector{State::expired, State::expired, State::sent, State::sent}));
    // Genesis, two invites, the add and the removal: listing wrote nothing.
    EXPECT_EQ(log().entries().size(), 5u);
}

}  // namespace
}  // namespace tarnu::test
