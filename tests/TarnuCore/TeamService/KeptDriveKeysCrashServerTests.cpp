// A computer killed after its new drive's genesis entry went to the service
// and before the drive's keys did: its sealed key survives, the next pass over
// the team hands the keys over, and the other person on the drive opens it.
// Each member is a computer of its own (a second copy of this program with
// its own container) against the team fake and the S3 test server.

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "MemberComputers.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCrypto/DriveKey.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

const std::string founderDevice = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
const std::string memberDevice = "8e9f0a1b-2c3d-4e5f-9a6b-7c8d9e0f1a2b";

std::string described(const std::map<UUID, DriveAccess>& access, const UUID& drive) {
    auto found = access.find(drive);
    if (found == access.end()) return "none";
    const DriveAccess& a = found->second;
    std::string text = a.role ? std::string(rawValue(*a.role)) : "no role";
    text += " v" + std::to_string(a.keyVersion) + " people:";
    if (!a.people) return text + "hidden";
    for (const auto& person : *a.people) text += person.id + "=" + std::string(rawValue(person.role)) + ",";
    return text;
}

// After the set-up steps, "genesis:<access>" keeps a new drive key, writes the
// drive's genesis entry (the user as editor, user-2 as viewer) and then waits
// to be killed; "refresh" runs the team's refresh pass; "open:<access>" builds
// the team's context and lists its restricted drives.
TEST(KeptDriveKeysComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the kept drive keys crash test";
    MemberComputer& c = *computer;
    const TeamWorkspace team = c.step == "setup" || c.step == "create" ? TeamWorkspace{} : c.workspace();
    const auto access =
        c.step.find(':') == std::string::npos ? std::nullopt : UUID::parse(c.step.substr(c.step.find(':') + 1));
    if (c.step.starts_with("genesis:")) {
        const TeamContext context = c.teams->context(team);
        const SymmetricKey key = DriveKey::generate();
        c.teams->keepDriveKey(key, team.id, *access);
        const auto hash = DriveKeyGrant::keyHash(key);
        const DriveLogEntry entry{team.id,
                                  access->lowercased(),
                                  1,
                                  std::nullopt,
                                  TeamLogEntry::atNow(c.teams->now(), 0),
                                  context.me.id,
                                  context.view->log.states().back().head,
                                  DriveOp{DriveOp::Genesis{Bytes(32, 0xd5),
                                                           {{me, DriveRole::editor}, {"user-2", DriveRole::viewer}},
                                                           Bytes(hash.begin(), hash.end())}}};
        const LogObject object = entry.signedWith(context.identity.signingKey);
        DriveLog drive(context.view->log, access->lowercased());
        drive.append(object);
        c.api->appendDriveLog(team.id, access->lowercased(), object);
        c.teams->anchorGate(false)->verifiedDrive(drive, Anchoring::created);
        MemberComputer::say("posted", "1");
        // Killed here: the grant PUT never happens.
        for (;;) ::pause();
    } else if (c.step == "refresh") {
        c.teams->refresh(team);
    } else if (c.step.starts_with("open:")) {
        const TeamContext context = c.teams->context(team);
        auto held = context.workspace.driveVaults.find(*access);
        c.say("held", held != context.workspace.driveVaults.end() && held->second.contains(1) ? "1" : "0");
        c.say("access", described(c.teams->driveAccess(team), *access));
    } else {
        setUpStep(c);
    }
    MemberComputer::done();
}

class KeptDriveKeysCrash : public MemberComputersTest {
  protected:
    nlohmann::json other = fake.addAccount("user-2", "bo@example.com", std::time(nullptr));
};

TEST_F(KeptDriveKeysCrash, AKeyKeptAcrossAKillIsHandedOverByTheNextPass) {
    const fs::path founder = folder.path() / "founder", member = folder.path() / "member";
    const std::string team = run({"KeptDriveKeysComputer.Step", founder, founderDevice, "create", "Kept keys"})["team"];
    ASSERT_FALSE(team.empty());
    run({"KeptDriveKeysComputer.Step", member, memberDevice, "setup", "", &other});
    addMember(team, "user-2", "bo@example.com");

    const UUID access = UUID::random();
    fake.serveDriveLog(team, access.lowercased());
    fake.serveDriveKeys(team, access.lowercased());
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).driveRows.push_back(nlohmann::json{{"driveId", access.lowercased()},
                                                               {"accessId", access.lowercased()},
                                                               {"keyVersion", 1},
                                                               {"rotationNeeded", false}});
    }

    const fs::path kept = founder / "Reencrypt" / "drive-keys" / (team + "." + access.lowercased());
    {
        auto making =
            start({"KeptDriveKeysComputer.Step", founder, founderDevice, "genesis:" + access.lowercased(), team});
        ASSERT_TRUE(making->waitFor("posted=1\n", std::chrono::seconds(120))) << making->output();
        making->signal(SIGKILL);
        EXPECT_EQ(making->exitStatus(), 128 + SIGKILL) << making->output();
    }
    EXPECT_TRUE(fs::exists(kept));
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.teams.at(team).driveLogs[access.lowercased()].size(), 1u);
        EXPECT_TRUE(fake.teams.at(team).driveKeys.empty());
    }
    // Before the hand-over the member holds no key of the drive.
    EXPECT_EQ(
        run({"KeptDriveKeysComputer.Step", member, memberDevice, "open:" + access.lowercased(), team, &other})["held"],
        "0");

    run({"KeptDriveKeysComputer.Step", founder, founderDevice, "refresh", team});
    EXPECT_FALSE(fs::exists(kept));
    {
        std::lock_guard lock(fake.mutex);
        const auto& keys = fake.teams.at(team).driveKeys[access.lowercased()];
        EXPECT_TRUE(keys.contains(me));
        EXPECT_TRUE(keys.contains("user-2"));
    }

    auto opened =
        run({"KeptDriveKeysComputer.Step", member, memberDevice, "open:" + access.lowercased(), team, &other});
    EXPECT_EQ(opened["held"], "1");
    EXPECT_EQ(opened["access"], "viewer v1 people:user-1=editor,user-2=viewer,");
    auto founderView = run({"KeptDriveKeysComputer.Step", founder, founderDevice, "open:" + access.lowercased(), team});
    EXPECT_EQ(founderView["held"], "1");
    EXPECT_EQ(founderView["access"], "editor v1 people:user-1=editor,user-2=viewer,");
}

}  // namespace
}  // namespace tarnu::test
