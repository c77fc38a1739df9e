/*
 * Takes one team through role changes, a removal, a hand-over of ownership and a leave, with each
 * member's computer played by a separate process of this same test program. The parent test starts
 * a child with a filter and environment variables; the child performs one step against the served
 * team and answers in "name=value" lines on standard error, which the parent parses and checks.
 * Children share no memory, so what carries over between steps is the fake's team data and the
 * files in each computer's container. The steps build on each other: later expectations count log
 * entries and key versions left by earlier ones.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "MemberComputers.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Teams/DriveLog.h"
#include "TarnuCore/Teams/DriveLogEntry.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace test;
using nlohmann::json;

constexpr const char* teamName = "Field notes";

// Words other than "admin" and "viewer" fall through to member, which is how "role:user-d:member"
// is read.
TeamWorkspace::Role roleNamed(const std::string& name) {
    if (name == "admin") return TeamWorkspace::Role::admin;
    if (name == "viewer") return TeamWorkspace::Role::viewer;
    return TeamWorkspace::Role::member;
}

// One computer of a team member; `team` is the team's name to create or its id.
TEST(MemberChangesComputer, Step) {
    // Nothing comes back unless TARNU_MEMBER_SERVICE is set, so an ordinary run of the whole
    // program skips this test and only a started child goes further.
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the member changes test";
    const auto& teams = computer->teams;
    auto say = MemberComputer::say;
    // "role:user-b:admin" becomes {"role", "user-b", "admin"}. The branches below index words[1]
    // and words[2] directly, so a step must be given with as many words as its branch uses.
    const std::vector<std::string> words = colonWords(computer->step);
    const std::string& step = words[0];
    auto drive = [&](const Workspace& workspace) {
        return DriveClient(workspace, computer->device, DriveInfo::manifestKey(DriveInfo::mainId, workspace.id));
    };
    // A refusal is a result here, not a failed test: it is told as an "error" line and the child
    // still exits with 0, so the parent can compare the text.
    try {
        // "setup" and "create" have already done their work inside the condition, hence the empty
        // branch.
        if (setUpStep(*computer)) {
        } else if (step == "write") {
            TemporaryFolder staging;
            // The unnamed stream is destroyed at the end of this statement, which flushes and
            // closes the file before upload reads it by path.
            std::ofstream(staging.path() / words[1]) << words[2];
            drive(teams->open(computer->workspace()))
                .upload(staging.path() / words[1], "", staging.path() / "state", 1024);
            say("wrote", words[1]);
        } else if (step == "read") {
            auto client = drive(teams->open(computer->workspace()));
            auto snapshot = client.snapshot();
            std::string text;
            auto item = DriveSnapshot::child(words[1], std::nullopt, snapshot.live);
            if (!item) throw std::runtime_error("no file " + words[1]);
            client.read(*item, 0, std::nullopt, 1, 1, [&](ByteView chunk) { text.append(chunk.begin(), chunk.end()); });
            // Goes out as one "file=..." line and the parent reads line by line, so the content of
            // a test file has to be a single line.
            say("file", text);
        } else if (step == "role") {
            const auto workspace = computer->workspace();
            teams->setRole(roleNamed(words[2]), memberNamed(*teams, workspace, words[1]), workspace);
            say("changed", words[1]);
        } else if (step == "remove") {
            const auto workspace = computer->workspace();
            // Has to come before the removal, because the removal leads to a new team key being
            // handed to the remaining members.
            compareHistoryCode(*teams, workspace);
            auto rotation = teams->removing(memberNamed(*teams, workspace, words[1]), workspace);
            say("keyVersion", rotation ? std::to_string(rotation->keyVersion) : "none");
        } else if (step == "offer") {
            const auto workspace = computer->workspace();
            teams->offerOwnership(memberNamed(*teams, workspace, words[1]), workspace);
            say("offered", words[1]);
        } else if (step == "accept") {
            teams->acceptOwnership(computer->workspace());
            say("accepted", "yes");
        } else if (step == "list") {
            // Listing can also write: once B has accepted, the parent expects A's "list" to append
            // the "owner" entry.
            for (const auto& listed : teams->workspaces()) {
                if (listed.id != computer->team) continue;
                say("handover", listed.handover ? "offered" : "none");
                say("role", std::string(rawValue(listed.role)));
            }
        } else if (step == "replay") {
            // Owner and roles are taken from the team log's last state, not from the service's
            // listing, so this shows what the signed history says.
            auto view = teams->teamLog(computer->workspace());
            const TeamState& last = view->log.states().back();
            say("owner", last.owner);
            for (const auto& [id, member] : last.members)
                say("role-" + id, std::string(rawValue(workspaceRole(member.role))));
        } else if (step == "leave") {
            teams->leave(computer->workspace());
            say("left", "yes");
        }
    } catch (const TeamError& error) {
        // TeamError and LogRefusal are told by their bare text, which the parent compares with
        // what(); other exceptions get the "unexpected: " prefix and so cannot match such a
        // comparison by accident.
        say("error", error.what());
    } catch (const LogRefusal& error) {
        say("error", error.what());
    } catch (const std::exception& error) {
        say("error", std::string("unexpected: ") + error.what());
    }
    // Stands outside the try so that it is printed after a refusal too; without it the parent
    // would wait out its 120 seconds.
    MemberComputer::done();
}

class MemberChanges : public MemberComputersTest {
  public:
    Step stepOf(const Computer& computer, const std::string& step, const std::string& team) {
        // The filter must stay equal to the suite and name of the child test above, or the child
        // would run no step.
        return stepOn("MemberChangesComputer.Step", computer, step, team);
    }
    // Hides the base's run(Step), which is why the call below is qualified.
    Said run(const Computer& computer, const std::string& step, const std::string& team) {
        return MemberComputersTest::run(stepOf(computer, step, team));
    }
    // The operations of the team's log after its first `from` entries.
    std::vector<std::string> opsAfter(const std::string& team, std::size_t from) {
        // The whole log is checked first, then the names are taken from index `from`. With `from`
        // set to the log's size before a step, exactly the entries added since remain, and none
        // gives an empty list.
        const TeamLog verified = TeamLog::check(log(team), team);
        EXPECT_FALSE(verified.failure());
        std::vector<std::string> ops;
        for (std::size_t i = from; i < verified.entries().size(); ++i)
            ops.emplace_back(verified.entries()[i].content.op.name());
        return ops;
    }
    TeamState lastState(const std::string& team) { return TeamLog::check(log(team), team).states().back(); }
};

TEST_F(MemberChanges, RolesRemovalHandOverAndLeavingAcrossMembersComputers) {
    // a and a2 are signed in to the same account but have separate containers and device names, so
    // a2 shares nothing with a on disk.
    const Computer a = computer("a", "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", me, "ada@example.com");
    const Computer a2 = computer("a2", "7c2f3d4e-5a6b-4c7d-9e8f-0a1b2c3d4e5f", me, "ada@example.com");
    const Computer b = computer("b", "0b7c6d5e-4f3a-4b2c-9d1e-0f9a8b7c6d5e", "user-b", "bo@example.com");
    const Computer c = computer("c", "1c8d7e6f-5a4b-4c3d-8e2f-1a0b9c8d7e6f", "user-c", "cy@example.com");
    const Computer d = computer("d", "2d9e8f7a-6b5c-4d4e-9f3a-2b1c0d9e8f7a", "user-d", "di@example.com");

    // ---- A's team with B, C and D as members, and a first file --------------------
    const std::string team = run(a, "create", teamName)["team"];
    // Said is a map read with [], so a line the computer did not print reads as an empty string.
    // Every later step needs this id, so the test stops here without it.
    ASSERT_FALSE(team.empty());
    // Must run before addMember, which reads the public keys that setup publishes for the account.
    for (const Computer* person : {&b, &c, &d}) run(*person, "setup", team);
    addMember(team, "user-b", "bo@example.com");
    addMember(team, "user-c", "cy@example.com");
    addMember(team, "user-d", "di@example.com");
    auto wrote = run(a, "write:notes.txt:Minutes of the first meeting", team);
    ASSERT_EQ(wrote["wrote"], "notes.txt") << wrote["error"];

    // ---- A makes B an admin; A and B change the team at the same moment ----------
    auto madeAdmin = run(a, "role:user-b:admin", team);
    ASSERT_EQ(madeAdmin["changed"], "user-b") << madeAdmin["error"];
    std::size_t before = log(team).size();
    {
        std::lock_guard lock(fake.mutex);
        fake.movedAnswers = 2;  // besides the real race, two appends lose
    }
    // start returns without waiting, so both children are under way before either is waited for;
    // run would put them one after the other.
    auto byA = start(stepOf(a, "role:user-d:viewer", team));
    auto byB = start(stepOf(b, "role:user-c:viewer", team));
    for (auto* child : {byA.get(), byB.get()}) {
        ASSERT_TRUE(child->waitFor("done\n", std::chrono::seconds(120))) << child->output();
        EXPECT_EQ(child->exitStatus(), 0);
        EXPECT_EQ(saidBy(child->output())["error"], "") << child->output();
    }
    EXPECT_EQ(opsAfter(team, before), (std::vector<std::string>{"role", "role"}));
    {
        const TeamState last = lastState(team);
        EXPECT_EQ(last.role("user-c"), TeamRole::viewer);
        EXPECT_EQ(last.role("user-d"), TeamRole::viewer);
        std::lock_guard lock(fake.mutex);
        // Both forced refusals were used up, so the retry was exercised even if the two children
        // never collided.
        EXPECT_EQ(fake.movedAnswers, 0);
    }

    // ---- C, a viewer, reads but cannot write --------------------------------------
    EXPECT_EQ(run(c, "write:mine.txt:C was here", team)["error"], TeamError::readOnly(teamName).what());
    EXPECT_EQ(run(c, "read:notes.txt", team)["file"], "Minutes of the first meeting");

    // ---- A service that keeps refusing ----------------------------------------------
    before = log(team).size();
    {
        std::lock_guard lock(fake.mutex);
        fake.movedAnswers = 5;
    }
    // Two refusals were overcome above; five in a row exhaust the attempts, and the role change
    // must leave no entry behind.
    EXPECT_EQ(run(a, "role:user-d:member", team)["error"], TeamError::serviceTrouble(teamName).what());
    EXPECT_EQ(log(team).size(), before);
    {
        std::lock_guard lock(fake.mutex);
        // Any refusals still unused would otherwise hit the appends of the removal below.
        fake.movedAnswers = 0;
    }

    // ---- A removes C from a restricted drive and the team; the next key goes to
    // the others through pending copies --------------------------------------------
    const std::string access = "5f0e8a3c-2b1d-4c6e-9a7f-3e2d1c0b9a8f";
    {
        // log() takes fake.mutex itself, so the team log is read before the lock further down is
        // taken.
        const TeamLog teamLog = TeamLog::check(log(team), team);
        const TeamState& head = teamLog.states().back();
        // The genesis refers to the current team head and takes its time. Its people are written
        // in order of user id, the order the other fixture's restrictedDrive sorts them into.
        const DriveLogEntry genesis{
            team,
            access,
            1,
            std::nullopt,
            head.at,
            me,
            head.head,
            DriveOp{DriveOp::Genesis{
                Bytes(32, 0x3c),
                {{me, DriveRole::editor}, {"user-b", DriveRole::editor}, {"user-c", DriveRole::viewer}},
                Bytes(32, 0x4d)}}};
        const LogObject signedGenesis = genesis.signedWith(memberIdentity().signingKey);
        std::lock_guard lock(fake.mutex);
        auto& served = fake.teams.at(team);
        served.driveLogs[access] = {signedGenesis};
        served.driveRows.push_back({{"driveId", UUID::derived(access).lowercased()},
                                    {"accessId", access},
                                    {"keyVersion", 1},
                                    {"rotationNeeded", false}});
    }
    fake.serveDriveLog(team, access);
    before = log(team).size();
    auto removed = run(a, "remove:user-c", team);
    // The team began with key version 1, so the first change gives 2.
    EXPECT_EQ(removed["keyVersion"], "2") << removed["error"];
    EXPECT_EQ(opsAfter(team, before), (std::vector<std::string>{"remove", "keyPending", "key"}));
    {
        std::vector<LogObject> driveObjects;
        {
            std::lock_guard lock(fake.mutex);
            driveObjects = fake.teams.at(team).driveLogs.at(access);
        }
        const DriveLog drive = DriveLog::check(driveObjects, TeamLog::check(log(team), team), access);
        EXPECT_FALSE(drive.failure());
        // The drive's own key change follows the removal (its hand-over is not
        // served here, so it stops after announcing the new key).
        ASSERT_GE(drive.entries().size(), 2u);
        // Entry 0 is the genesis signed above, so entry 1 is the first one the removal wrote.
        const DriveLogEntry& taken = drive.entries()[1].content;
        const auto* off = std::get_if<DriveOp::Remove>(&taken.op.payload);
        ASSERT_TRUE(off);
        EXPECT_EQ(off->userId, "user-c");
        // Written against the team head before the team's removal entry.
        EXPECT_EQ(taken.teamRef.seq, static_cast<std::int64_t>(before));
    }
    auto later = run(a, "write:later.txt:After C left", team);
    ASSERT_EQ(later["wrote"], "later.txt") << later["error"];
    auto newer = run(b, "read:later.txt", team);
    // B can read this only with the new key, so its copy arrived; the next line shows that files
    // from before the change stay readable to B.
    EXPECT_EQ(newer["file"], "After C left") << newer["error"];
    EXPECT_EQ(run(b, "read:notes.txt", team)["file"], "Minutes of the first meeting");
    EXPECT_EQ(run(c, "read:notes.txt", team)["error"], TeamError::noKey(teamName).what());

    // ---- A hands the team to B ---------------------------------------------------------
    auto offered = run(a, "offer:user-b", team);
    ASSERT_EQ(offered["offered"], "user-b") << offered["error"];
    auto accepted = run(b, "accept", team);
    ASSERT_EQ(accepted["accepted"], "yes") << accepted["error"];
    // Counted after B's acceptance, so the single "owner" entry expected below comes from A's
    // listing and not from the accept step.
    before = log(team).size();
    auto listed = run(a, "list", team);
    EXPECT_EQ(listed["handover"], "none") << listed["error"];
    EXPECT_EQ(listed["role"], "admin");
    EXPECT_EQ(opsAfter(team, before), (std::vector<std::string>{"owner"}));
    // D took no part in the hand-over and still has to reach the same owner from the log.
    for (const Computer* person : {&a, &b, &d}) {
        auto replayed = run(*person, "replay", team);
        EXPECT_EQ(replayed["owner"], "user-b") << replayed["error"];
        EXPECT_EQ(replayed["role-" + me], "admin");
    }
    // A's second computer lists while the service still keeps the offer.
    auto second = run(a2, "list", team);
    EXPECT_EQ(second["error"], "");
    // `before` is unchanged since A's own listing, so the list still holds that one entry if a2
    // added nothing.
    EXPECT_EQ(opsAfter(team, before), (std::vector<std::string>{"owner"})) << "no second owner entry";

    // ---- A leaves; B, the owner now, cannot ---------------------------------------
    auto left = run(a, "leave", team);
    EXPECT_EQ(left["left"], "yes") << left["error"];
    EXPECT_FALSE(lastState(team).members.contains(me));
    EXPECT_EQ(run(b, "leave", team)["error"], TeamError::ownerRole().what());
}

}  // namespace
}  // namespace tarnu
