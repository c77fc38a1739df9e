/*
 * Plays out people joining a team from several computers that share one fake service. One test
 * body acts as a single computer and carries out a single named step, answering with name and
 * value pairs; the fixture runs that body for a chosen computer and hands the answers back. The
 * long scenario chains these steps and checks the answers against the team's log, the service's
 * waiting list and the approve file on the admin's disk. Its sections build on one another: the
 * team and its file come first, and the log length taken after the first join is the baseline for
 * a later check.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "MemberComputers.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCrypto/TrustCode.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace test;
using nlohmann::json;

constexpr const char* fileName = "notes.txt";
constexpr const char* fileText = "Minutes of the first meeting";

// One computer of a team member. `team` is the team's name to create, its id,
// or, for the joiner's steps, the invite link.
TEST(JoiningComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the joining test";
    const auto& teams = computer->teams;
    auto say = MemberComputer::say;
    const std::vector<std::string> words = colonWords(computer->step);
    const std::string& step = words[0];
    auto readFile = [&](const TeamWorkspace& workspace) {
        auto context = teams->context(workspace);
        DriveClient drive(context.workspace, computer->device,
                          DriveInfo::manifestKey(DriveInfo::mainId, context.workspace.id));
        auto snapshot = drive.snapshot();
        std::string text;
        // A file missing from the live snapshot leaves `text` empty, so the caller sees an empty
        // "file" answer that fails its comparison, not an exception.
        if (auto item = DriveSnapshot::child(fileName, std::nullopt, snapshot.live))
            drive.read(*item, 0, std::nullopt, 1, 1, [&](ByteView piece) { text.append(piece.begin(), piece.end()); });
        say("file", text);
    };
    // Failures become an "error" answer so that the scenario can expect them. A TeamError's text
    // is passed on unchanged, to be compared with the same error built there; other exceptions get
    // a prefix that sets them apart.
    try {
        if (step == "create") {
            teams->identityKey(true);
            say("team", teams->create(computer->team).id);
        } else if (step == "link") {
            say("link",
                *teams->invite("bo@example.com", TeamWorkspace::Role::member, computer->workspace(), InviteKind::link)
                     .link);
        } else if (step == "email") {
            // Answers with the invite's id, not a link: the scenario builds the link from it and
            // also uses it to find the approve file.
            say("invite", teams->invite(words[1], TeamWorkspace::Role::member, computer->workspace(), InviteKind::email)
                              .invite.id);
        } else if (step == "accept") {
            auto join = teams->accept(computer->team);
            say("outcome", join.workspace() ? "joined" : "waiting");
            // An accept that joins reads the file in the same step, so one run shows both the
            // outcome and working access. While waiting there is no workspace to read.
            if (join.workspace()) readFile(*join.workspace());
        } else if (step == "code") {
            auto code = teams->emailCode(computer->team);
            say("code", code.kind == EmailCodeStep::Kind::code ? code.code : "waiting");
        } else if (step == "codeStep") {
            const auto workspace = computer->workspace();
            say("step",
                teams->codeStep(waitingAs(*teams, workspace, words[1]), workspace) == EmailCodeStep::waitingForJoiner()
                    ? "waitingForJoiner"
                    : "other");
        } else if (step == "approveCode" || step == "approveFingerprint") {
            const auto workspace = computer->workspace();
            compareHistoryCode(*teams, workspace);
            const auto waiting = waitingAs(*teams, workspace, words[1]);
            // words[2] is the six-digit code or the fingerprint, depending on the step; both ways
            // report the added member's id.
            auto member = step == "approveCode" ? teams->approveWithCode(waiting, words[2], workspace)
                                                : teams->approveWithFingerprint(waiting, words[2], workspace);
            say("added", member.id);
        } else if (step == "read") {
            readFile(computer->workspace());
        }
    } catch (const TeamError& error) {
        say("error", error.what());
    } catch (const std::exception& error) {
        say("error", std::string("unexpected: ") + error.what());
    }
    MemberComputer::done();
}

class Joining : public MemberComputersTest {
  public:
    Said run(const Computer& computer, const std::string& step, const std::string& team) {
        // The name must match the test above, so renaming that test means changing this string
        // too.
        return MemberComputersTest::run(stepOn("JoiningComputer.Step", computer, step, team));
    }
    // The last entry of the team's log.
    TeamLogEntry lastEntry(const std::string& team) {
        // The log is checked against the team's id before its last entry is used, so a log that
        // doesn't verify fails the calling test.
        const TeamLog verified = TeamLog::check(log(team), team);
        EXPECT_FALSE(verified.failure());
        return verified.entries().back().content;
    }
    // This file marks the admin's side of an open code exchange: it appears with the admin's first
    // code step, survives a wrong code and is gone once the person is added.
    fs::path approveFile(const Computer& admin, const std::string& invite) {
        return codeFile(admin.container / "Reencrypt", "approve", invite);
    }
    // Nothing comes back both for a person who isn't waiting and for one who waits without a code.
    std::optional<json> waitingCode(const std::string& team, const std::string& userId) {
        std::lock_guard lock(fake.mutex);
        for (const auto& person : fake.waiting[team])
            if (person.userId == userId) return person.code;
        return std::nullopt;
    }
    void setWaitingCode(const std::string& team, const std::string& userId, std::optional<json> code) {
        std::lock_guard lock(fake.mutex);
        for (auto& person : fake.waiting[team])
            if (person.userId == userId) person.code = std::move(code);
    }
};

TEST_F(Joining, PeopleJoinByLinkByCodeAndByFingerprintAndASwappedKeyIsCaught) {
    const Computer a = computer("a", "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", me, "ada@example.com");
    const Computer b = computer("b", "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e", "user-b", "bo@example.com");
    const Computer c = computer("c", "1c8d7e6f-5a4b-4c3d-8e2f-1a0b9c8d7e6f", "user-c", "cy@example.com");
    const Computer d = computer("d", "2d9e8f7a-6b5c-4d4e-9f3a-2b1c0d9e8f7a", "user-d", "di@example.com");

    // ---- A makes the team and puts a file on its drive ------------------------
    const std::string team = run(a, "create", "Field notes")["team"];
    ASSERT_FALSE(team.empty());
    {
        // The test uploads with the team key itself, so the joiners have something to read back.
        // Getting this exact text shows that a joiner has working access, not just an entry in the
        // log.
        const SymmetricKey key = teamKey(team);
        auto workspace = Workspace::shared(team, bucket, {{1, Bytes(key.bytes().begin(), key.bytes().end())}});
        TemporaryFolder staging;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the upload reads it.
        std::ofstream(staging.path() / fileName) << fileText;
        DriveClient(workspace, SyncDevice{a.device, "Computer", std::nullopt},
                    DriveInfo::manifestKey(DriveInfo::mainId, workspace.id))
            .upload(staging.path() / fileName, "", staging.path() / "state", 1024);
    }

    // ---- B by link --------------------------------------------------------------
    const std::string link = run(a, "link", team)["link"];
    // The first run's error wasn't kept, so on failure the step runs again to fetch one.
    ASSERT_FALSE(link.empty()) << run(a, "link", team)["error"];
    auto joined = run(b, "accept", link);
    EXPECT_EQ(joined["outcome"], "joined") << joined["error"];
    EXPECT_EQ(joined["file"], fileText) << joined["error"];
    EXPECT_TRUE(std::holds_alternative<TeamOp::Join>(lastEntry(team).op.payload));
    const std::size_t afterJoin = log(team).size();
    EXPECT_EQ(run(b, "accept", link)["outcome"], "joined");
    EXPECT_EQ(log(team).size(), afterJoin) << "a second accept writes no second join";

    // ---- C by e-mail and the six-digit code -------------------------------------
    const std::string cyInvite = run(a, "email:cy@example.com", team)["invite"];
    ASSERT_EQ(cyInvite.size(), 22u);
    // Unlike B's link this one is built from the invite id alone, so accepting it leaves C waiting
    // for the admin.
    const std::string cyLink = "tarnu://join/" + cyInvite;
    EXPECT_EQ(run(c, "accept", cyLink)["outcome"], "waiting");
    // The exchange takes turns: C's accept commits, A's code step answers, and then C can show a
    // code. Asked before A's turn, C still waits.
    EXPECT_EQ(run(c, "code", cyLink)["code"], "waiting");
    EXPECT_EQ(run(a, "codeStep:cy@example.com", team)["step"], "waitingForJoiner");
    EXPECT_TRUE(fs::exists(approveFile(a, cyInvite)));

    // The service swaps C's keys after A stored the commitment.
    const IdentityKey swapped = identityWith(0x77);
    {
        std::lock_guard lock(fake.mutex);
        // The commitment is made to fit the swapped keys, so it is consistent in itself. The swap
        // shows up by comparison with what A stored earlier.
        const auto commit =
            TrustCodes::emailCommit(cyInvite, swapped.publicKey(), swapped.signingPublicKey(), Bytes(32, 1));
        fake.swappedJoiners["user-c"] = {swapped.publicKey(), swapped.signingPublicKey(),
                                         Bytes(commit.begin(), commit.end())};
    }
    EXPECT_EQ(run(a, "codeStep:cy@example.com", team)["error"], TeamError::keyChanged("cy@example.com").what());
    {
        std::lock_guard lock(fake.mutex);
        // With the true keys served again the same exchange goes on, which also shows that the
        // refused step didn't spoil A's stored state.
        fake.swappedJoiners.clear();
    }

    const std::string code = run(c, "code", cyLink)["code"];
    ASSERT_EQ(code.size(), 6u) << code;
    std::string wrong = code;
    // Changes just the last digit and always to a different one: 482913 becomes 482910, and 482910
    // becomes 482911.
    wrong[5] = wrong[5] == '0' ? '1' : '0';
    EXPECT_EQ(run(a, "approveCode:cy@example.com:" + wrong, team)["error"],
              TeamError::wrongCode("cy@example.com").what());
    EXPECT_TRUE(fs::exists(approveFile(a, cyInvite))) << "a wrong code keeps the approve file";
    // The one entry past the baseline is C's invite.
    EXPECT_EQ(log(team).size(), afterJoin + 1) << "a wrong code adds nobody";

    auto added = run(a, "approveCode:cy@example.com:" + code, team);
    EXPECT_EQ(added["added"], "user-c") << added["error"];
    // Kept in a variable because `add` points into it; a pointer into the returned temporary would
    // dangle.
    const TeamLogEntry addCy = lastEntry(team);
    const auto* add = std::get_if<TeamOp::Add>(&addCy.op.payload);
    ASSERT_TRUE(add);
    ASSERT_TRUE(add->email);
    EXPECT_EQ(add->email->sas, code);
    EXPECT_EQ(add->email->inviteId, cyInvite);
    // The log must name C's own signing key, not the one swapped in earlier.
    EXPECT_EQ(add->person.ed25519, memberIdentity("user-c").signingPublicKey());
    EXPECT_FALSE(fs::exists(approveFile(a, cyInvite)));
    // C reads without accepting again: A's approval was enough to open the drive.
    auto cyReads = run(c, "read", team);
    EXPECT_EQ(cyReads["file"], fileText) << cyReads["error"];

    // ---- D by fingerprint; an older app is refused ------------------------------
    const std::string diInvite = run(a, "email:di@example.com", team)["invite"];
    EXPECT_EQ(run(d, "accept", "tarnu://join/" + diInvite)["outcome"], "waiting");
    // Computes the fingerprint from D's own keys, independently of what the service shows A.
    TeamApproval shown;
    const IdentityKey di = memberIdentity("user-d");
    shown.publicKey = di.publicKey();
    shown.signingKey = di.signingPublicKey();
    const std::string fingerprint = shown.keyFingerprint();
    const auto commitment = waitingCode(team, "user-d");
    // Without a commitment D looks like an older app, and even the right fingerprint is refused.
    // Putting the saved commitment back lets the same approval through.
    setWaitingCode(team, "user-d", std::nullopt);
    EXPECT_EQ(run(a, "approveFingerprint:di@example.com:" + fingerprint, team)["error"],
              TeamError::olderTarnu("di@example.com").what());
    setWaitingCode(team, "user-d", commitment);
    auto addedD = run(a, "approveFingerprint:di@example.com:" + fingerprint, team);
    EXPECT_EQ(addedD["added"], "user-d") << addedD["error"];
    const TeamLogEntry addDi = lastEntry(team);
    const auto* addD = std::get_if<TeamOp::Add>(&addDi.op.payload);
    ASSERT_TRUE(addD);
    // No code was compared for D, so this entry lacks the e-mail part that C's carries.
    EXPECT_FALSE(addD->email);
    EXPECT_EQ(run(d, "read", team)["file"], fileText);
}

}  // namespace
}  // namespace tarnu
