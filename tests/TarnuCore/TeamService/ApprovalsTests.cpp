#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TarnuCore/Teams/MemberList.h"
#include "TarnuCrypto/Teams/InviteKey.h"
#include "TarnuCrypto/TrustCode.h"
#include "TeamContextFixture.h"

namespace tarnu::test {
namespace {

using Case = TeamError::Case;

constexpr const char* inviteId = "Inv1teOfCyToFieldNotes";
constexpr std::uint8_t cySeed = 0x63;

Bytes bytesOf(const SHA256Digest& digest) { return Bytes(digest.begin(), digest.end()); }

// The user's own team, in whose history the user invited Cy by e-mail. Cy
// accepted with a commitment to Cy's keys and nonce; the service lists Cy
// as waiting and relays the exchange record, taking one admin nonce (409
// "nonce_sent" to a second) and recording declines and key grants.
class Approvals : public TeamContextTest {
  public:
    Approvals() {
        makeTeam();
        serveKeys(1, {wrap(1, teamKey)});
        append(next(TeamOp::Invite{inviteId, "cy@example.com", TeamRole::member, LogInviteKind::email, std::nullopt,
                                   TeamLogBuilder::start + 30 * 86400}));
        teams()->context(team);
        teams()->loadedGate()->checkedTeamCode(team.id);
        relay(cy);

        const std::string base = "/v1/workspaces/" + team.id;
        fake.service.on("GET", base + "/approvals", [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            nlohmann::json rows = nlohmann::json::array();
            if (!declined) {
                nlohmann::json out = row;
                if (record) out["code"] = *record;
                rows.push_back(out);
            }
            return FakeResponse{200, nlohmann::json{{"approvals", rows}}.dump()};
        });
        fake.service.on("POST", base + "/approvals/cy/nonce", [this](const FakeRequest& request) {
            std::lock_guard lock(mutex);
            if (!record) return FakeResponse{404, R"({"error":"not_found"})"};
            if (record->contains("nonceA")) return FakeResponse{409, R"({"error":"nonce_sent"})"};
            (*record)["nonceA"] = nlohmann::json::parse(request.body).at("nonceA");
            return FakeResponse{200, nlohmann::json{{"code", *record}}.dump()};
        });
        fake.service.on("DELETE", base + "/approvals/cy", [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            declined = true;
            return FakeResponse{200, R"({"declined":true})"};
        });
        fake.service.on("PUT", base + "/keys", [this](const FakeRequest& request) {
            std::lock_guard lock(mutex);
            grants.push_back(nlohmann::json::parse(request.body)["keys"]);
            return FakeResponse{200, R"({"stored":1})"};
        });
    }

    // The service lists `who`'s keys for Cy and relays a commitment to them
    // (no record at all for an older app; one naming no invite for an
    // exchange an older Tarnu began).
    void relay(const LogPersonKeys& who, bool olderApp = false, bool older = false) {
        std::lock_guard lock(mutex);
        row = {{"userId", "cy"},
               {"email", "cy@example.com"},
               {"role", "member"},
               {"inviteId", inviteId},
               {"acceptedAt", TeamLogBuilder::start + 5},
               {"publicKey", base64Encode(who.x25519)},
               {"signingKey", base64Encode(who.signing.publicKey())}};
        if (olderApp) {
            record.reset();
            return;
        }
        nlohmann::json code{
            {"commit", base64Encode(bytesOf(
                           older ? TrustCodes::unboundEmailCommit(who.x25519, who.signing.publicKey(), nonceJ)
                                 : TrustCodes::emailCommit(inviteId, who.x25519, who.signing.publicKey(), nonceJ)))},
            {"x25519", base64Encode(who.x25519)},
            {"ed25519", base64Encode(who.signing.publicKey())}};
        if (record && record->contains("nonceA")) code["nonceA"] = (*record)["nonceA"];
        if (record && record->contains("nonceJ")) code["nonceJ"] = (*record)["nonceJ"];
        record = code;
    }
    // Cy's computer reveals its nonce.
    void reveal(const Bytes& nonce) {
        std::lock_guard lock(mutex);
        (*record)["nonceJ"] = base64Encode(nonce);
    }
    std::optional<Bytes> nonceA() {
        std::lock_guard lock(mutex);
        if (!record || !record->contains("nonceA")) return std::nullopt;
        return base64Decode((*record)["nonceA"].get<std::string>());
    }
    // The approval as the screens showed it.
    TeamApproval shown() {
        std::lock_guard lock(mutex);
        api::ApprovalRow parsed = row;
        return *parsed.approval();
    }
    std::string code() { return TrustCodes::emailCode(inviteId, cy.x25519, cy.signing.publicKey(), nonceJ, *nonceA()); }
    std::filesystem::path approveFile() const { return codeFile(stateDirectory, "approve", inviteId); }
    std::size_t entries() { return log().entries().size(); }

    const LogPersonKeys cy = logPerson("cy", cySeed);
    const LogPersonKeys other = logPerson("cy", 0x64);  // keys the service puts in Cy's place
    const Bytes nonceJ = Bytes(32, 0x4a);

    nlohmann::json row;                    // guarded by mutex
    std::optional<nlohmann::json> record;  // the exchange record; guarded by mutex
    bool declined = false;                 // guarded by mutex
    std::vector<nlohmann::json> grants;    // the keys of each PUT; guarded by mutex
};

TEST_F(Approvals, TheTypedCodeAddsCyWithTheExchangesProofAndCyReceivesTheKeys) {
    const TeamApproval approval = shown();
    EXPECT_EQ(teams()->codeStep(approval, team), EmailCodeStep::waitingForJoiner());
    // The commitment was saved before the nonce went out.
    auto saved = AdminCode::read(approveFile());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->nonceA, nonceA());
    EXPECT_EQ(saved->x25519, cy.x25519);
    EXPECT_EQ(std::filesystem::status(approveFile()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(teamErrorOf([&] { teams()->approveWithCode(approval, "123456", team); }), Case::waitingForCode);

    reveal(nonceJ);
    EXPECT_EQ(teams()->codeStep(approval, team), EmailCodeStep::typeCode());

    // A wrong code adds nobody and keeps the approve file.
    std::string wrong = code();
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    for (const std::string& typed : {wrong, code().substr(0, 5), code() + "7"}) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(teamErrorOf([&] { teams()->approveWithCode(approval, typed, team); }), Case::wrongCode);
    }
    EXPECT_EQ(entries(), 2u);
    EXPECT_TRUE(std::filesystem::exists(approveFile()));
    EXPECT_TRUE(grants.empty());

    const std::string typed = code().substr(0, 3) + " - " + code().substr(3);
    const TeamMember member = teams()->approveWithCode(approval, typed, team);
    EXPECT_EQ(member.id, "cy");
    EXPECT_EQ(member.keyFingerprint, IdentityKey::fingerprint(cy.x25519, ByteView(cy.signing.publicKey())));

    const TeamLog after = log();
    ASSERT_FALSE(after.failure());
    ASSERT_EQ(after.entries().size(), 3u);
    const auto* add = std::get_if<TeamOp::Add>(&after.entries().back().content.op.payload);
    ASSERT_TRUE(add);
    EXPECT_EQ(add->person.ed25519, cy.signing.publicKey());
    ASSERT_TRUE(add->email);
    EXPECT_EQ(add->email->inviteId, inviteId);
    EXPECT_EQ(add->email->sas, code());
    EXPECT_EQ(add->email->commit,
              bytesOf(TrustCodes::emailCommit(inviteId, cy.x25519, cy.signing.publicKey(), nonceJ)));
    EXPECT_FALSE(std::filesystem::exists(approveFile()));

    // Cy's grant opens to the team key with Cy's key only.
    ASSERT_EQ(grants.size(), 1u);
    ASSERT_EQ(grants[0].size(), 1u);
    EXPECT_EQ(grants[0][0]["userId"], "cy");
    EXPECT_EQ(WorkspaceKey::unwrap(*base64Decode(grants[0][0]["wrapped"].get<std::string>()), team.id, 1,
                                   identityWith(cySeed)),
              teamKey);
    auto list =
        Workspace::shared(team.id, store, {{1, Bytes(teamKey.bytes().begin(), teamKey.bytes().end())}}).memberList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->signingKey("cy"), cy.signing.publicKey());
}

TEST_F(Approvals, KeysSwappedAfterTheCommitmentWasStoredAreCaught) {
    const TeamApproval approval = shown();
    struct Row {
        const char* what;
        std::function<void()> swap;
    };
    const std::vector<Row> rows{
        // Another person's keys, with a commitment that holds for them.
        {"the keys and their commitment",
         [&] {
             relay(other);
             reveal(nonceJ);
         }},
        // Cy's keys, but a revealed nonce that does not open the commitment.
        {"the revealed nonce", [&] { reveal(Bytes(32, 0x4b)); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        {
            std::lock_guard lock(mutex);
            record.reset();
        }
        relay(cy);
        std::filesystem::remove(approveFile());
        EXPECT_EQ(teams()->codeStep(approval, team), EmailCodeStep::waitingForJoiner());
        r.swap();
        EXPECT_EQ(teamErrorOf([&] { teams()->codeStep(approval, team); }), Case::keyChanged);
        EXPECT_EQ(teamErrorOf([&] { teams()->approveWithCode(shown(), code(), team); }), Case::keyChanged);
        EXPECT_EQ(entries(), 2u);
        EXPECT_TRUE(std::filesystem::exists(approveFile()));
    }
}

TEST_F(Approvals, ByFingerprintAddsCyWithoutProofAndRefusesAnOlderApp) {
    const std::string fingerprint = shown().keyFingerprint();
    struct Row {
        const char* what;
        std::function<void()> scene;
        std::string typed;
        std::optional<Case> expected;  // nothing: added
    };
    const std::vector<Row> rows{
        {"half a fingerprint", [] {}, fingerprint.substr(0, 9), Case::keyNotTyped},
        {"another fingerprint", [] {}, "0000 0000 0000 0000", Case::keyChanged},
        {"keys changed since shown", [&] { relay(other); }, fingerprint, Case::keyChanged},
        {"an older app", [&] { relay(cy, true); }, fingerprint, Case::olderTarnu},
        {"the person's own fingerprint", [] {}, fingerprint, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const TeamApproval approval = shown();
        r.scene();
        if (r.expected) {
            EXPECT_EQ(teamErrorOf([&] { teams()->approveWithFingerprint(approval, r.typed, team); }), *r.expected);
            EXPECT_EQ(entries(), 2u);
        } else {
            EXPECT_EQ(teams()->approveWithFingerprint(approval, r.typed, team).id, "cy");
            const TeamLog after = log();
            ASSERT_EQ(after.entries().size(), 3u);
            const auto* add = std::get_if<TeamOp::Add>(&after.entries().back().content.op.payload);
            ASSERT_TRUE(add);
            EXPECT_FALSE(add->email);
            EXPECT_EQ(grants.size(), 1u);
        }
        relay(cy);
    }
}

TEST_F(Approvals, RefusalsWriteNothingAndDecliningForgetsTheApproveFile) {
    const TeamApproval approval = shown();
    EXPECT_EQ(teamErrorOf([&] { teams()->approve(approval, team); }), Case::codeNeeded);
    relay(cy, true);
    EXPECT_EQ(teamErrorOf([&] { teams()->approve(approval, team); }), Case::olderTarnu);
    EXPECT_EQ(teams()->codeStep(approval, team), EmailCodeStep::noCommit());
    EXPECT_EQ(teamErrorOf([&] { teams()->approveWithCode(approval, "123456", team); }), Case::codeNeeded);

    // Another admin's computer published its nonce first.
    relay(cy);
    {
        std::lock_guard lock(mutex);
        (*record)["nonceA"] = base64Encode(Bytes(32, 0x0a));
    }
    EXPECT_EQ(teams()->codeStep(approval, team), EmailCodeStep::startedElsewhere());
    EXPECT_EQ(teamErrorOf([&] { teams()->approveWithCode(approval, "123456", team); }), Case::codeStartedElsewhere);
    EXPECT_EQ(entries(), 2u);

    // A member sees nobody waiting and nothing is asked.
    TeamWorkspace asMember = team;
    asMember.role = TeamWorkspace::Role::member;
    const auto asked = requests("GET", "/v1/workspaces/" + team.id + "/approvals");
    EXPECT_TRUE(teams()->approvals(asMember).empty());
    EXPECT_EQ(requests("GET", "/v1/workspaces/" + team.id + "/approvals"), asked);
    EXPECT_EQ(teams()->approvals(team).size(), 1u);

    AdminCode{Bytes(32, 0x0a), std::nullopt, std::nullopt, std::nullopt}.save(approveFile());
    teams()->decline(approval, team);
    EXPECT_EQ(requests("DELETE", "/v1/workspaces/" + team.id + "/approvals/cy"), 1u);
    EXPECT_FALSE(std::filesystem::exists(approveFile()));
    EXPECT_TRUE(teams()->approvals(team).empty());
    EXPECT_EQ(entries(), 2u);
    EXPECT_TRUE(grants.empty());
}

// The joiner's side: the code rests on the join file's own keys and nonce;
// only the admin nonce comes from the service.
TEST_F(Approvals, TheJoinerShowsTheCodeOnceAnAdminNoncePublishedAndRevealsItsNonceOnce) {
    const std::string link = "tarnu://join/" + std::string(inviteId);
    const JoinerCode mine = teams()->joinerCode(inviteId, identity);
    nlohmann::json served{
        {"commit", base64Encode(bytesOf(TrustCodes::emailCommit(inviteId, mine.x25519, mine.ed25519, mine.nonceJ)))},
        {"x25519", base64Encode(mine.x25519)},
        {"ed25519", base64Encode(mine.ed25519)}};
    const std::string path = std::string("/v1/invites/") + inviteId;
    fake.service.on("GET", path + "/code", [&](const FakeRequest&) {
        std::lock_guard lock(mutex);
        return FakeResponse{200, nlohmann::json{{"code", served}}.dump()};
    });
    fake.service.on("POST", path + "/reveal", [&](const FakeRequest& request) {
        std::lock_guard lock(mutex);
        served["nonceJ"] = nlohmann::json::parse(request.body).at("nonceJ");
        return FakeResponse{200, nlohmann::json{{"code", served}}.dump()};
    });

    EXPECT_EQ(teams()->emailCode(link), EmailCodeStep::waitingForAdmin());
    EXPECT_EQ(requests("POST", path + "/reveal"), 0u);
    const Bytes adminNonce(32, 0x0b);
    {
        std::lock_guard lock(mutex);
        served["nonceA"] = base64Encode(adminNonce);
    }
    const auto expected =
        EmailCodeStep::showing(TrustCodes::emailCode(inviteId, mine.x25519, mine.ed25519, mine.nonceJ, adminNonce));
    EXPECT_EQ(teams()->emailCode(link), expected);
    EXPECT_EQ(teams()->emailCode(link), expected);
    EXPECT_EQ(requests("POST", path + "/reveal"), 1u);

    // A record relaying other keys is no code of this computer's.
    {
        std::lock_guard lock(mutex);
        served["x25519"] = base64Encode(cy.x25519);
    }
    EXPECT_EQ(teamErrorOf([&] { teams()->emailCode(link); }), Case::serviceTrouble);
    EXPECT_EQ(teamErrorOf([&] { teams()->emailCode(link + "#" + InviteKey(Bytes(32, 0x61)).fragment()); }),
              Case::badLink);
}

// The service relays the role and the invite beside the keys; the person
// joins with the role of the e-mail invite the history holds, and an
// approval naming no open e-mail invite of the history adds nobody.
TEST_F(Approvals, TheRoleAndTheInviteComeFromTheHistoryNotFromTheService) {
    {
        std::lock_guard lock(mutex);
        row["role"] = "admin";            // Cy was invited as a member
        row["email"] = "CY@example.com";  // the same mailbox, as the service spells it
    }
    // The card shows the history's address and role.
    const std::vector<TeamApproval> listed = teams()->approvals(team);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].role, TeamWorkspace::Role::member);
    EXPECT_EQ(listed[0].email, "cy@example.com");
    const TeamApproval approval = shown();
    ASSERT_EQ(approval.role, TeamWorkspace::Role::admin);
    EXPECT_EQ(teams()->codeStep(approval, team), EmailCodeStep::waitingForJoiner());
    reveal(nonceJ);
    EXPECT_EQ(teams()->approveWithCode(approval, code(), team).role, TeamWorkspace::Role::member);
    const TeamLog after = log();
    const auto* add = std::get_if<TeamOp::Add>(&after.entries().back().content.op.payload);
    ASSERT_TRUE(add);
    EXPECT_EQ(add->role, TeamRole::member);
    EXPECT_EQ(add->person.email, "cy@example.com");
    EXPECT_EQ(after.states().back().role("cy"), TeamRole::member);
}

// The service attaches Cy's approval to another e-mail invite of the
// history. Onto a second invite for Cy's own address (as an admin): the
// commitment and the code Cy's computer made name the invite it accepted, so
// neither opens for the other. Onto an invite sent to Dee: an invite adds
// only the person it was sent to, by code or by fingerprint.
TEST_F(Approvals, AnApprovalMovedToAnotherEmailInviteAddsNobody) {
    const std::string again = "Inv1teOfCyAsAnAdmin000";
    const std::string deesInvite = "Inv1teOfDeeAsAnAdmin00";
    append(next(TeamOp::Invite{again, "cy@example.com", TeamRole::admin, LogInviteKind::email, std::nullopt,
                               TeamLogBuilder::start + 30 * 86400}));
    append(next(TeamOp::Invite{deesInvite, "dee@example.com", TeamRole::admin, LogInviteKind::email, std::nullopt,
                               TeamLogBuilder::start + 30 * 86400}));
    const std::size_t written = entries();
    ASSERT_FALSE(log().failure());
    const auto moveTo = [&](const std::string& invite) {
        std::lock_guard lock(mutex);
        row["inviteId"] = invite;
        row["role"] = "admin";
    };

    moveTo(again);
    const TeamApproval moved = shown();
    EXPECT_EQ(teams()->codeStep(moved, team), EmailCodeStep::waitingForJoiner());
    reveal(nonceJ);
    EXPECT_EQ(teamErrorOf([&] { teams()->codeStep(moved, team); }), Case::keyChanged);
    const std::string codeForThatInvite =
        TrustCodes::emailCode(again, cy.x25519, cy.signing.publicKey(), nonceJ, *nonceA());
    EXPECT_NE(codeForThatInvite, code());
    EXPECT_EQ(teamErrorOf([&] { teams()->approveWithCode(moved, codeForThatInvite, team); }), Case::keyChanged);

    moveTo(deesInvite);
    const TeamApproval onDees = shown();
    EXPECT_EQ(teamErrorOf([&] { teams()->approveWithFingerprint(onDees, onDees.keyFingerprint(), team); }),
              Case::serviceTrouble);
    EXPECT_EQ(entries(), written);
    EXPECT_TRUE(grants.empty());
}

// An exchange an older Tarnu began commits to no invite: it is refused as an
// older app's, and its approve file forgotten so that it can begin afresh.
TEST_F(Approvals, AnExchangeBegunBeforeCodesNamedTheirInviteIsRefusedAsAnOlderApps) {
    relay(cy, false, true);
    EXPECT_EQ(teams()->codeStep(shown(), team), EmailCodeStep::waitingForJoiner());
    reveal(nonceJ);
    EXPECT_EQ(teamErrorOf([&] { teams()->codeStep(shown(), team); }), Case::olderTarnu);
    EXPECT_FALSE(std::filesystem::exists(approveFile()));
    EXPECT_EQ(entries(), 2u);
}

TEST_F(Approvals, AnApprovalNamingNoOpenEmailInviteOfTheHistoryAddsNobody) {
    const auto secret = joinSecret(0x5a);
    append(next(TeamOp::Invite{"Inv1teOfALinkToTheTeam", "bo@example.com", TeamRole::admin, LogInviteKind::link,
                               secret.publicKey(), TeamLogBuilder::start + 30 * 86400}));
    const std::size_t written = entries();
    ASSERT_FALSE(log().failure());
    for (const char* invite : {"Inv1teTheServiceMadeUp", "Inv1teOfALinkToTheTeam"}) {
        SCOPED_TRACE(invite);
        {
            std::lock_guard lock(mutex);
            row["inviteId"] = invite;
            row["role"] = "admin";
        }
        const TeamApproval approval = shown();
        EXPECT_EQ(teamErrorOf([&] { teams()->approveWithFingerprint(approval, approval.keyFingerprint(), team); }),
                  Case::serviceTrouble);
        EXPECT_EQ(entries(), written);
        EXPECT_TRUE(grants.empty());
    }
}

}  // namespace
}  // namespace tarnu::test
