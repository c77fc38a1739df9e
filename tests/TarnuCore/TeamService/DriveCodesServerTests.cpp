// A restricted drive's history code, computed by two people on the drive each
// on their own computer from the drive log that computer verified: the code
// they read to each other must agree, and move together when the log grows.

#include <algorithm>

#include "MemberComputers.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/TrustCode.h"

namespace tarnu::test {
namespace {

// Two restricted drives of the team, by id in the team's drive list: the
// drive whose log the service holds, and one whose log never reached it (its
// maker's computer died before the genesis went up).
struct Drive {
    UUID id, access;
    std::string name;
};
const Drive payroll{*UUID::parse("4A5B6C7D-8E9F-4A0B-9C1D-2E3F4A5B6C7D"),
                    *UUID::parse("5B6C7D8E-9FA0-4B1C-8D2E-3F4A5B6C7D8E"), "Payroll"};
const Drive board{*UUID::parse("6C7D8E9F-A0B1-4C2D-9E3F-4A5B6C7D8E9F"),
                  *UUID::parse("7D8E9FA0-B1C2-4D3E-8F4A-5B6C7D8E9FA0"), "Board"};
const UUID& access = payroll.access;

// After the set-up steps, "list" puts both drives into the team's drive list;
// "code:<name>" tells that drive's history code and seq, or the refusal.
TEST(DriveCodesComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the drive codes test";
    MemberComputer& c = *computer;
    if (!setUpStep(c)) {
        try {
            const TeamWorkspace team = c.workspace();
            if (c.step == "list") {
                c.teams->context(team).workspace.updateList([](DriveList& list) {
                    for (const Drive& d : {payroll, board}) {
                        if (std::any_of(list.drives.begin(), list.drives.end(),
                                        [&](const DriveInfo& listed) { return listed.id == d.id; }))
                            continue;
                        DriveInfo drive(d.id, d.name, std::nullopt, std::chrono::system_clock::now());
                        drive.access = d.access;
                        list.drives.push_back(drive);
                    }
                });
            } else if (c.step.starts_with("code:")) {
                const Drive& d = c.step == "code:" + board.name ? board : payroll;
                // Only the id and name, as the trust screen passes it: the
                // access id must come from the drive's current record.
                const DriveInfo asked(d.id, d.name, std::nullopt, std::chrono::system_clock::now());
                const auto code = c.teams->driveHistoryCode(asked, team);
                c.say("code", code.code.text());
                c.say("seq", std::to_string(code.seq));
            }
        } catch (const DriveAccessError& error) {
            c.say("refused", error.kind() == DriveAccessError::Case::notOnDrive ? "notOnDrive" : "another case");
            c.say("error", error.what());
        } catch (const std::exception& error) {
            c.say("error", error.what());
        }
    }
    MemberComputer::done();
}

class DriveCodes : public MemberComputersTest {
  public:
    Said step(const std::string& account, const std::string& what, const std::string& team) {
        const auto& [device, session] = computers.at(account);
        return run({"DriveCodesComputer.Step", folder.path() / account, device, what, team,
                    account == me ? nullptr : &session});
    }

    // The drive's log as the fake serves it, with user-1 as editor and
    // user-2 as viewer: user-3 is in the team but not on the drive.
    void serveDrive(const std::string& team) {
        const TeamLog verified = TeamLog::check(log(team), team);
        const SymmetricKey key(Bytes(32, 0x5a));
        const auto hash = DriveKeyGrant::keyHash(key);
        const DriveLogEntry genesis{team,
                                    access.lowercased(),
                                    1,
                                    std::nullopt,
                                    verified.states().back().at,
                                    me,
                                    verified.states().back().head,
                                    DriveOp{DriveOp::Genesis{Bytes(32, 0x4b),
                                                             {{me, DriveRole::editor}, {"user-2", DriveRole::viewer}},
                                                             Bytes(hash.begin(), hash.end())}}};
        std::lock_guard lock(fake.mutex);
        auto& t = fake.teams.at(team);
        t.driveLogs[access.lowercased()] = {genesis.signedWith(memberIdentity().signingKey)};
        t.driveRows.push_back(nlohmann::json{{"driveId", payroll.id.lowercased()},
                                             {"accessId", access.lowercased()},
                                             {"keyVersion", 1},
                                             {"rotationNeeded", false}});
        t.driveLogs[board.access.lowercased()] = {};
        fake.serveDriveLog(team, access.lowercased());
        fake.serveDriveLog(team, board.access.lowercased());
    }
    std::vector<LogObject> driveLog(const std::string& team) {
        std::lock_guard lock(fake.mutex);
        return fake.teams.at(team).driveLogs.at(access.lowercased());
    }
    // The code and seq the drive log itself gives.
    Said expected(const std::string& team) {
        const DriveLog drive = DriveLog::check(driveLog(team), TeamLog::check(log(team), team), access.lowercased());
        const LogHead& head = drive.states().back().head;
        return Said{{"code", TrustCodes::driveHistory(team, access, head.seq, head.hash).text()},
                    {"seq", std::to_string(head.seq)}};
    }

    nlohmann::json bo = fake.addAccount("user-2", "bo@example.com", std::time(nullptr));
    nlohmann::json cy = fake.addAccount("user-3", "cy@example.com", std::time(nullptr));
    std::map<std::string, std::pair<std::string, nlohmann::json>> computers{
        {me, {"1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f", session}},
        {"user-2", {"2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a", bo}},
        {"user-3", {"3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a7b", cy}}};
};

TEST_F(DriveCodes, TwoPeopleOnTheDriveComputeTheSameCodeAndMoveTogether) {
    const std::string team = step(me, "create", "Drive codes")["team"];
    ASSERT_FALSE(team.empty());
    step("user-2", "setup", "");
    step("user-3", "setup", "");
    addMember(team, "user-2", "bo@example.com");
    addMember(team, "user-3", "cy@example.com");
    serveDrive(team);
    ASSERT_EQ(step(me, "list", team).count("error"), 0u);

    const Said atOne = expected(team);
    EXPECT_EQ(atOne.at("seq"), "1");
    EXPECT_EQ(step(me, "code:Payroll", team), atOne);
    EXPECT_EQ(step("user-2", "code:Payroll", team), atOne);

    // A new drive entry: the code moves on for both, to the same new code.
    {
        const std::vector<LogObject> objects = driveLog(team);
        const DriveLog drive = DriveLog::check(objects, TeamLog::check(log(team), team), access.lowercased());
        const DriveState& last = drive.states().back();
        const DriveLogEntry role{team,
                                 access.lowercased(),
                                 2,
                                 last.head.hash,
                                 last.at + 1,
                                 me,
                                 TeamLog::check(log(team), team).states().back().head,
                                 DriveOp{DriveOp::Role{"user-2", DriveRole::editor}}};
        const LogObject object = role.signedWith(memberIdentity().signingKey);
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).driveLogs.at(access.lowercased()).push_back(object);
    }
    const Said atTwo = expected(team);
    EXPECT_EQ(atTwo.at("seq"), "2");
    EXPECT_NE(atTwo.at("code"), atOne.at("code"));
    EXPECT_EQ(step("user-2", "code:Payroll", team), atTwo);
    EXPECT_EQ(step(me, "code:Payroll", team), atTwo);

    // The drive's history is open to the whole team (only its keys are kept
    // to the people on it), so a member not on the drive verifies the same
    // log and reads the same code.
    EXPECT_EQ(step("user-3", "code:Payroll", team), atTwo);

    // Without a verified log of the drive here there is no code to compare:
    // the refusal names the drive asked for, not another the team has.
    for (const std::string account : {me, std::string("user-3")}) {
        const Said refused = step(account, "code:Board", team);
        EXPECT_EQ(refused.count("code"), 0u) << account;
        EXPECT_EQ(refused.count("refused") ? refused.at("refused") : "", "notOnDrive") << account;
        EXPECT_EQ(refused.count("error") ? refused.at("error") : "",
                  "You're not on Board. Ask someone on it to add you.")
            << account;
    }
}

}  // namespace
}  // namespace tarnu::test
