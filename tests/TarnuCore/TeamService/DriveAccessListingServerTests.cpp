// Who is on a restricted drive, as each member's own computer lists it: every
// computer replays the drive's signed log from the service with its own keys,
// so the owner, a member on the drive and an admin off it must agree on the
// people, a removal written on one computer must show on the next listing of
// another, and a team without signed history lists the service's rows. Each
// member is a second copy of this program with its own container, against
// the team fake and the S3 test server.

#include <filesystem>

#include "MemberComputers.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCrypto/DriveKey.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

const std::string founderDevice = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
const std::string memberDevice = "7c6b5a49-3827-4165-9f0e-d1c2b3a49586";
const std::string adminDevice = "1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9";

// One listing entry as a line the test compares whole: role, key version,
// whether a new key is due, and the people with their emails and roles.
std::string described(const std::map<UUID, DriveAccess>& access, const UUID& drive) {
    auto found = access.find(drive);
    if (found == access.end()) return "none";
    const DriveAccess& a = found->second;
    std::string text = a.role ? std::string(rawValue(*a.role)) : "no role";
    text += " v" + std::to_string(a.keyVersion) + (a.rotationNeeded ? " due" : "") + " people:";
    if (!a.people) return text + "hidden";
    for (const auto& person : *a.people)
        text += person.id + "/" + person.email + "=" + std::string(rawValue(person.role)) + ",";
    return text;
}

// After the set-up steps ("create" also makes a second team, told as
// "legacy"): "genesis:<access>" writes the drive's first entry (the user as
// editor, user-2 as viewer); "remove:<access>" lists the team, then takes
// user-2 off the drive; "list:<access>" lists the team and looks the drive
// up alone, and also a drive the team never restricted.
TEST(DriveAccessListingComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the drive access listing flow";
    MemberComputer& c = *computer;
    if (setUpStep(c)) {
        if (c.step == "create") MemberComputer::say("legacy", c.teams->create("Old rows").id);
        return MemberComputer::done();
    }
    const TeamWorkspace team = c.workspace();
    const UUID access = *UUID::parse(c.step.substr(c.step.find(':') + 1));
    if (c.step.starts_with("genesis:")) {
        const TeamContext context = c.teams->context(team);
        const auto hash = DriveKeyGrant::keyHash(DriveKey::generate());
        const DriveLogEntry entry{team.id,
                                  access.lowercased(),
                                  1,
                                  std::nullopt,
                                  TeamLogEntry::atNow(c.teams->now(), 0),
                                  context.me.id,
                                  context.view->log.states().back().head,
                                  DriveOp{DriveOp::Genesis{Bytes(32, 0x5e),
                                                           {{me, DriveRole::editor}, {"user-2", DriveRole::viewer}},
                                                           Bytes(hash.begin(), hash.end())}}};
        const LogObject object = entry.signedWith(context.identity.signingKey);
        DriveLog drive(context.view->log, access.lowercased());
        drive.append(object);
        c.api->appendDriveLog(team.id, access.lowercased(), object);
        c.teams->anchorGate(false)->verifiedDrive(drive, Anchoring::created);
    } else if (c.step.starts_with("remove:")) {
        MemberComputer::say("before", described(c.teams->driveAccess(team), access));
        const TeamContext context = c.teams->context(team);
        c.teams->appendDriveEntry(DriveOp{DriveOp::Remove{"user-2"}}, context.drives.at(access), *context.view,
                                  context.identity);
    } else if (c.step.starts_with("list:")) {
        MemberComputer::say("access", described(c.teams->driveAccess(team), access));
        const DriveAccess one = c.teams->driveAccessOf(DriveInfo(access, "Design", std::nullopt, {}), team);
        MemberComputer::say("one", described({{access, one}}, access));
        try {
            c.teams->driveAccessOf(DriveInfo(UUID::random(), "Open plans", std::nullopt, {}), team);
            MemberComputer::say("unknown", "listed");
        } catch (const DriveAccessError& error) {
            MemberComputer::say("unknown",
                                error == DriveAccessError::notOnDrive("Open plans") ? "notOnDrive" : error.what());
        }
    }
    MemberComputer::done();
}

class DriveAccessListingAcrossComputers : public MemberComputersTest {
  protected:
    std::string step = "DriveAccessListingComputer.Step";
    fs::path founder = folder.path() / "founder", member = folder.path() / "member", admin = folder.path() / "admin";
    nlohmann::json bo = fake.addAccount("user-2", "bo@example.com", std::time(nullptr));
    nlohmann::json cy = fake.addAccount("user-3", "cy@example.com", std::time(nullptr));
};

TEST_F(DriveAccessListingAcrossComputers, EveryComputerListsTheDriveLogsPeopleAndFollowsARemoval) {
    const Said created = run({step, founder, founderDevice, "create", "Drive access"});
    const std::string team = created.at("team"), legacy = created.at("legacy");
    run({step, member, memberDevice, "setup", "", &bo});
    run({step, admin, adminDevice, "setup", "", &cy});
    addMember(team, "user-2", "bo@example.com");
    addMember(team, "user-3", "cy@example.com");
    append(team, memberIdentity(), TeamOp::Role{"user-3", TeamRole::admin});
    addMember(legacy, "user-2", "bo@example.com");

    const UUID access = UUID::random(), oldDrive = UUID::random(), oldAccess = UUID::random();
    fake.serveDriveLog(team, access.lowercased());
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).members["user-3"] = TeamWorkspace::Role::admin;
        // The service's row claims people and a role the log never gave:
        // with signed history only the log counts.
        fake.teams.at(team).driveRows.push_back(
            nlohmann::json{{"driveId", access.lowercased()},
                           {"accessId", access.lowercased()},
                           {"keyVersion", 7},
                           {"rotationNeeded", false},
                           {"role", "editor"},
                           {"people", {{{"userId", "user-3"}, {"role", "editor"}}}}});
        // The second team's history is not served and no head of it was
        // heard: it is a team without signed history, listed by its rows.
        fake.hostile[legacy].withhold = true;
        fake.teams.at(legacy).heads.clear();
        fake.teams.at(legacy).driveRows.push_back(
            nlohmann::json{{"driveId", oldDrive.lowercased()},
                           {"accessId", oldAccess.lowercased()},
                           {"keyVersion", 3},
                           {"rotationNeeded", true},
                           {"role", "viewer"},
                           {"people",
                            {{{"userId", "user-1"}, {"email", "ada@example.com"}, {"role", "editor"}},
                             {{"userId", "user-2"}, {"role", "viewer"}}}}});
    }
    run({step, founder, founderDevice, "genesis:" + access.lowercased(), team});

    const std::string bothOn = " v1 people:user-1/ada@example.com=editor,user-2/bo@example.com=viewer,";
    const std::string list = "list:" + access.lowercased();
    const Said onDrive = run({step, member, memberDevice, list, team, &bo});
    EXPECT_EQ(onDrive.at("access"), "viewer" + bothOn);
    EXPECT_EQ(onDrive.at("one"), onDrive.at("access"));
    EXPECT_EQ(onDrive.at("unknown"), "notOnDrive");
    // An admin off the drive has no role on it but manages its people.
    EXPECT_EQ(run({step, admin, adminDevice, list, team, &cy}).at("access"), "no role" + bothOn);

    EXPECT_EQ(run({step, founder, founderDevice, "remove:" + access.lowercased(), team}).at("before"),
              "editor" + bothOn);
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.teams.at(team).driveLogs.at(access.lowercased()).size(), 2u);
    }

    // The removal was written elsewhere; these computers learn it from the
    // drive log alone. The member taken off no longer sees who is on it, and
    // the drive now waits for a key the removed person never had.
    const Said off = run({step, member, memberDevice, list, team, &bo});
    EXPECT_EQ(off.at("access"), "no role v1 due people:hidden");
    EXPECT_EQ(off.at("one"), off.at("access"));
    EXPECT_EQ(run({step, admin, adminDevice, list, team, &cy}).at("access"),
              "no role v1 due people:user-1/ada@example.com=editor,");

    const Said rows = run({step, member, memberDevice, "list:" + oldDrive.lowercased(), legacy, &bo});
    // The row's own flag is not taken; its people are listed as they are.
    EXPECT_EQ(rows.at("access"), "viewer v3 people:user-1/ada@example.com=editor,user-2/=viewer,");
    EXPECT_EQ(rows.at("unknown"), "notOnDrive");
}

}  // namespace
}  // namespace tarnu::test
