#include <gtest/gtest.h>

#include "MemberComputers.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/TrustCode.h"

namespace tarnu {
namespace {

using namespace test;
using nlohmann::json;

constexpr const char* teamName = "Field notes";

// One computer of a team member or joiner; `team` is the team's name to
// create, its id, or for a joiner's steps the invite link.
TEST(HostileServiceComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the hostile service tests";
    const auto& teams = computer->teams;
    auto say = MemberComputer::say;
    const std::vector<std::string> words = colonWords(computer->step);
    const std::string& step = words[0];
    try {
        if (setUpStep(*computer)) {
        } else if (step == "link") {
            // An admin added by the history alone compares both codes first.
            const auto workspace = computer->workspace();
            teams->checkedTeamCode(workspace);
            compareHistoryCode(*teams, workspace);
            say("link",
                *teams->invite("di@example.com", TeamWorkspace::Role::member, workspace, InviteKind::link).link);
        } else if (step == "email") {
            say("invite", teams->invite(words[1], TeamWorkspace::Role::member, computer->workspace(), InviteKind::email)
                              .invite.id);
        } else if (step == "accept") {
            auto join = teams->accept(computer->team);
            say("outcome", join.workspace() ? "joined" : "waiting");
        } else if (step == "code") {
            auto code = teams->emailCode(computer->team);
            say("code", code.kind == EmailCodeStep::Kind::code ? code.code : "waiting");
        } else if (step == "codeStep") {
            const auto workspace = computer->workspace();
            compareHistoryCode(*teams, workspace);
            const bool joiner =
                teams->codeStep(waitingAs(*teams, workspace, words[1]), workspace) == EmailCodeStep::waitingForJoiner();
            say("step", joiner ? "waitingForJoiner" : "other");
        } else if (step == "approveCode") {
            const auto workspace = computer->workspace();
            compareHistoryCode(*teams, workspace);
            say("added", teams->approveWithCode(waitingAs(*teams, workspace, words[1]), words[2], workspace).id);
        } else if (step == "role") {
            const auto workspace = computer->workspace();
            teams->setRole(words[2] == "admin" ? TeamWorkspace::Role::admin : TeamWorkspace::Role::member,
                           memberNamed(*teams, workspace, words[1]), workspace);
            say("changed", words[1]);
        } else if (step == "remove") {
            const auto workspace = computer->workspace();
            compareHistoryCode(*teams, workspace);
            auto rotation = teams->removing(memberNamed(*teams, workspace, words[1]), workspace);
            say("keyVersion", rotation ? std::to_string(rotation->keyVersion) : "none");
        } else if (step == "refresh") {
            // The listing's pass: keys granted to whom the history admits.
            const auto workspace = computer->workspace();
            compareHistoryCode(*teams, workspace);
            teams->workspaces();
            say("refreshed", "yes");
        }
    } catch (const TeamError& error) {
        say("error", error.what());
    } catch (const LogRefusal& error) {
        say("error", error.what());
    } catch (const std::exception& error) {
        say("error", std::string("unexpected: ") + error.what());
    }
    MemberComputer::done();
}

class HostileService : public MemberComputersTest {
  public:
    Said run(const Computer& computer, const std::string& step, const std::string& team) {
        return MemberComputersTest::run(stepOn("HostileServiceComputer.Step", computer, step, team));
    }
    std::vector<std::string> ops(const std::string& team) {
        std::vector<std::string> out;
        const TeamLog verified = TeamLog::check(log(team), team);
        for (const auto& entry : verified.entries()) out.emplace_back(entry.content.op.name());
        return out;
    }
    // The team key versions the service hands `account`.
    std::set<std::int64_t> keyVersions(const std::string& team, const std::string& account) {
        std::lock_guard lock(fake.mutex);
        std::set<std::int64_t> versions;
        for (const auto& row : fake.teams.at(team).keys[account]) versions.insert(row.value("keyVersion", 0));
        return versions;
    }
    Bytes published(const std::string& account, const char* key) {
        std::lock_guard lock(fake.mutex);
        return *base64Decode(fake.accounts.at(account).identity.value()[key].get<std::string>());
    }
    std::optional<json> waitingCode(const std::string& team, const std::string& userId) {
        std::lock_guard lock(fake.mutex);
        for (const auto& person : fake.waiting[team])
            if (person.userId == userId) return person.code;
        return std::nullopt;
    }
};

Bytes nonceFrom(const json& record, const char* key) { return *base64Decode(record.at(key).get<std::string>()); }

// An admin nonce for which the joiner's own code is `target`: the search a
// service in the middle runs once it has the joiner's nonce (a million tries
// on average). The input is laid out as the code's, the nonce's first eight
// bytes counting.
Bytes adminNonceGiving(const std::string& target, const std::string& invite, ByteView x25519, ByteView ed25519,
                       ByteView nonceJ) {
    Bytes input;
    append(input, labels::shortCode);
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(invite.size() >> shift));
    append(input, invite);
    for (ByteView part : {x25519, ed25519, nonceJ}) append(input, part);
    const std::size_t at = input.size();
    input.resize(at + 32, 0x4e);
    const std::uint64_t wanted = std::stoull(target);
    for (std::uint64_t counter = 0; counter < 50'000'000; ++counter) {
        for (int i = 0; i < 8; ++i) input[at + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        const auto digest = sha256(input);
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | digest[i];
        if (value % 1000000 == wanted) {
            Bytes nonce(input.begin() + static_cast<std::ptrdiff_t>(at), input.end());
            if (TrustCodes::emailCode(invite, x25519, ed25519, nonceJ, nonce) == target) return nonce;
        }
    }
    throw std::runtime_error("no admin nonce found");
}

// The service plays both sides of an e-mailed invite's code exchange: it
// shows the admin keys and a commitment of its own, answers the joiner's
// reveal with 503 to learn the joiner's nonce, and then serves the joiner an
// admin nonce it searched so that the joiner's computer would show the very
// code the admin's computer expects for the service's keys.
TEST_F(HostileService, ARelayThatLearnsTheJoinersNonceGetsNoCodeShown) {
    const Computer a = computer("a", "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", me, "ada@example.com");
    const Computer c = computer("c", "1c8d7e6f-5a4b-4c3d-8e2f-1a0b9c8d7e6f", "user-c", "cy@example.com");
    const std::string team = run(a, "create", teamName)["team"];
    ASSERT_FALSE(team.empty());
    const std::string invite = run(a, "email:cy@example.com", team)["invite"];
    ASSERT_EQ(invite.size(), 22u);
    const std::string link = "tarnu://join/" + invite;
    ASSERT_EQ(run(c, "accept", link)["outcome"], "waiting");

    // Towards the admin: the service's keys and a commitment to its own nonce.
    const IdentityKey service = identityWith(0x77);
    const Bytes serviceNonce(32, 0x21);
    const auto serviceCommit =
        TrustCodes::emailCommit(invite, service.publicKey(), service.signingPublicKey(), serviceNonce);
    const Bytes cyX = published("user-c", "publicKey"), cyEd = published("user-c", "signingKey");
    {
        std::lock_guard lock(fake.mutex);
        fake.swappedJoiners["user-c"] = {service.publicKey(), service.signingPublicKey(),
                                         Bytes(serviceCommit.begin(), serviceCommit.end())};
    }
    auto step = run(a, "codeStep:cy@example.com", team);
    ASSERT_EQ(step["step"], "waitingForJoiner") << step["error"];
    const json kept = *waitingCode(team, "user-c");
    const Bytes adminNonce = nonceFrom(kept, "nonceA");

    // Towards the joiner: an admin nonce of the service's, and a reveal that
    // seems to fail.
    json towardsCy{{"commit", kept["commit"]},
                   {"x25519", kept["x25519"]},
                   {"ed25519", kept["ed25519"]},
                   {"nonceA", base64Encode(Bytes(32, 0x31))}};
    {
        std::lock_guard lock(fake.mutex);
        fake.relayedCodes["user-c"].record = towardsCy;
    }
    EXPECT_NE(run(c, "code", link)["code"].size(), 6u);
    Bytes cyNonce;
    {
        std::lock_guard lock(fake.mutex);
        ASSERT_EQ(fake.relayedCodes["user-c"].revealed.size(), 1u) << "the joiner revealed its nonce";
        cyNonce = *base64Decode(fake.relayedCodes["user-c"].revealed.front());
    }

    // The admin sees the service's nonce revealed; the service searches the
    // admin nonce that gives the joiner the admin's code.
    const std::string adminCode =
        TrustCodes::emailCode(invite, service.publicKey(), service.signingPublicKey(), serviceNonce, adminNonce);
    const Bytes searched = adminNonceGiving(adminCode, invite, cyX, cyEd, cyNonce);
    {
        std::lock_guard lock(fake.mutex);
        for (auto& person : fake.waiting[team])
            if (person.userId == "user-c") (*person.code)["nonceJ"] = base64Encode(serviceNonce);
        towardsCy["nonceA"] = base64Encode(searched);
        towardsCy["nonceJ"] = base64Encode(cyNonce);
        fake.relayedCodes["user-c"].record = towardsCy;
    }
    auto shown = run(c, "code", link);
    EXPECT_NE(shown["code"], adminCode) << "the joiner's computer showed the admin's code";
    EXPECT_EQ(shown["error"], TeamError::serviceTrouble("this invite").what());

    // Whatever the admin types, the service's keys are not added.
    auto added = run(a, "approveCode:cy@example.com:" + shown["code"], team);
    EXPECT_FALSE(added.contains("added")) << added["added"];
    EXPECT_EQ(ops(team), (std::vector<std::string>{"genesis", "invite"}));
    EXPECT_EQ(keyVersions(team, "user-c"), std::set<std::int64_t>{});
}

// An admin makes a link invite, is removed, and comes back through it; the
// team's key change after the removal must keep him out.
TEST_F(HostileService, ARemovedAdminDoesNotComeBackThroughHisOwnLink) {
    const Computer a = computer("a", "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", me, "ada@example.com");
    const Computer b = computer("b", "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e", "user-b", "bo@example.com");
    const std::string team = run(a, "create", teamName)["team"];
    ASSERT_FALSE(team.empty());
    run(b, "setup", team);
    addMember(team, "user-b", "bo@example.com");
    auto madeAdmin = run(a, "role:user-b:admin", team);
    ASSERT_EQ(madeAdmin["changed"], "user-b") << madeAdmin["error"];
    auto made = run(b, "link", team);
    const std::string link = made["link"];
    ASSERT_FALSE(link.empty()) << made["error"];
    const TeamInviteLink parsed = TeamInviteLink::parse(link);

    auto removed = run(a, "remove:user-b", team);
    ASSERT_EQ(removed["keyVersion"], "2") << removed["error"];
    TeamFake::Invite kept;
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_FALSE(fake.invites.contains(parsed.id)) << "the removal withdraws his link at the service";
        kept = fake.invites.contains(parsed.id) ? fake.invites.at(parsed.id) : TeamFake::Invite{};
    }

    // A service that keeps the invite anyway lets him in at its door; his
    // computer finds no open invite in the history and writes no join.
    {
        std::lock_guard lock(fake.mutex);
        if (kept.id.empty()) {
            kept.id = parsed.id;
            kept.team = team;
            kept.by = "user-b";
            kept.sealedKeys.reset();
            kept.accessHash = hexLower(sha256(parsed.key->access()));
            kept.expiresAt = std::time(nullptr) + 86400;
        }
        fake.invites[parsed.id] = kept;
    }
    const std::size_t before = log(team).size();
    EXPECT_NE(run(b, "accept", link)["outcome"], "joined");
    EXPECT_EQ(log(team).size(), before);

    // He writes the join himself, countersigned with the link's secret.
    {
        const TeamLog verified = TeamLog::check(log(team), team);
        const TeamState& last = verified.states().back();
        const IdentityKey bo = memberIdentity("user-b");
        TeamOp::Join join{parsed.id, LogPerson{"user-b", "bo@example.com", bo.publicKey(), bo.signingPublicKey()},
                          Bytes(64, 0)};
        TeamLogEntry entry{team, last.head.seq + 1, last.head.hash, last.at + 1, "user-b", TeamOp{join}};
        const Bytes message = JCS::encode(entry.json().setting("inviteSig", JSONValue("")));
        join.inviteSig = LogSignature::sign(message, LogPurpose::entry, parsed.key->signingKey());
        entry.op = TeamOp{std::move(join)};
        append(team, LogObject::signing(entry.bytes(), LogPurpose::entry, bo.signingKey));
    }
    const TeamLog replayed = TeamLog::check(log(team), team);
    ASSERT_TRUE(replayed.failure());
    EXPECT_EQ(replayed.failure()->error.code(), LogError::Case::noInvite);

    // The remaining admin's computer hands him no key of after the removal.
    run(a, "refresh", team);
    EXPECT_EQ(keyVersions(team, "user-b"), std::set<std::int64_t>{1});
}

}  // namespace
}  // namespace tarnu
