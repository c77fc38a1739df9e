// People on private drives and forks with a chosen access, each member on a
// computer of their own (a second copy of this program with its own
// container) against the team fake and the S3 test server. Every change is a
// signed entry the other computers replay, so after each one every member's
// computer must list the drive as its log says and open no more than its role
// allows.

#include <filesystem>
#include <sstream>

#include "MemberComputers.h"
#include "TarnuCore/Reencryption/ContentMove.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/TeamService/LegacyScan.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCore/Workspace/WorkspaceError.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Manifest.h"
#include "support/InMemoryObjectStore.h"
#include "tests/TarnuCore/ObjectStore/UploadTestData.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using People = TarnuTeamService::DrivePeopleMap;

const std::string adaDevice = "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";
const std::string boDevice = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a12";
const std::string cyDevice = "4d5e6f70-8192-43a4-b5c6-d7e8f90a1b23";

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);) parts.push_back(part);
    if (!text.empty() && text.back() == by) parts.emplace_back();
    return parts;
}

// "user-2=editor,user-3=viewer"
People peopleOf(const std::string& text) {
    People people;
    for (const auto& pair : split(text, ',')) {
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        people[pair.substr(0, eq)] = *driveRoleFromRawValue(pair.substr(eq + 1));
    }
    return people;
}

// The id in what an operation told: "<name>=<id>", maybe followed by more.
std::string idIn(const std::string& told) {
    const std::string rest = told.substr(told.find('=') + 1);
    return rest.substr(0, rest.find(' '));
}

std::string describedAccess(const DriveAccess& a) {
    std::string text = a.role ? std::string(rawValue(*a.role)) : "none";
    if (a.rotationNeeded) text += " due";
    if (!a.people) return text + " hidden";
    text += " ";
    for (const auto& person : *a.people) text += person.id + "=" + std::string(rawValue(person.role)) + ",";
    return text;
}

// The drive of that id as the team's list holds it now.
DriveInfo listed(const Workspace& workspace, const std::string& id) {
    return workspace.current(DriveInfo(*UUID::parse(id), "?", std::nullopt, {}));
}

// Two small files written into the drive under its keys for new content,
// with its catalogue.
void writeFiles(const Workspace& workspace, const DriveInfo& drive) {
    const DriveKeys keys{drive, workspace};
    const auto newKey = *keys.newContent();
    SyncManifest manifest;
    for (const auto& [size, seed] : {std::pair<std::uint64_t, std::uint8_t>{5000, 1}, {3000, 2}}) {
        SyncItem item;
        item.id = UUID::random();
        item.name = "file-" + std::to_string(seed);
        item.contentId = UUID::random();
        item.size = size;
        item.chunkSize = 4096;
        item.device = "device-1";
        item.setContentKey(newKey.key);
        const ChunkCipher cipher(newKey.vault.fileKey(*item.contentId), *item.contentId, ChunkLayout(size, 4096));
        workspace.store->putObject(keys.objectKey(item), encrypt(cipher, pattern(size, seed)));
        manifest.items.emplace(item.id, item);
    }
    workspace.store->putObject(workspace.manifestKey(drive.id), Manifest::seal(manifest.encode(), *keys.sealing()));
}

// What this computer can do with the drive: whether it opens the catalogue,
// and whether it can write files into it.
std::string reach(TarnuTeamService& teams, const TeamWorkspace& team, const std::string& id) {
    const Workspace workspace = teams.open(team);
    const DriveInfo drive = listed(workspace, id);
    std::string text;
    try {
        text = DriveKeys{drive, workspace}.canOpen() && workspace.manifest(drive) ? "reads" : "no catalogue";
    } catch (const std::exception&) {
        text = "cannot read";
    }
    const DriveKeys keys{drive, workspace};
    if (!keys.newContent() || !keys.sealing()) return text + ", no key to write";
    try {
        writeFiles(workspace, drive);
        return text + ", writes";
    } catch (const std::exception& error) {
        return text + ", " + error.what();
    }
}

// A step is operations separated by ";", each "verb|argument|...", told as
// "r<n>" in order: the answer, or the sentence of what was thrown.
//   private|Name|people       a new private drive (told "<Name>=<id>")
//   open|Name|files           a new open drive, with two files when "files"
//   check|id                  the listing's entry and what the drive lets this computer do
//   add|id|name|people        role|id|name|user|role        remove|id|name|user
//   rename|id|name            signout
//   size|id|access|people     fork|id|name|access|people    (access: same, everyone, only)
//   faults|n                  the n-th content write of this computer's next copies fails
//   restrict|id|people        register|id|new id          registry|id|team id
//   shares|id|id              files|id
// "$n" in an argument stands for the drive id told by operation n.
TEST(DrivePeopleComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the drive people flow";
    MemberComputer& c = *computer;
    if (setUpStep(c)) return MemberComputer::done();

    // The fork operations run on a service whose store can fail on cue.
    auto faulty = std::make_shared<FaultyObjectStore>(std::make_shared<ServiceObjectStore>(c.api));
    auto forking = std::make_shared<TarnuTeamService>(c.api, faulty, testVault(), c.device, std::nullopt, nullptr,
                                                      false, nullptr, nullptr, nullptr);
    int failAt = 0, contentWrites = 0;
    faulty->beforeCall = [&](int, const std::string& operation) {
        if (failAt == 0 || (operation != "put" && operation != "create" && operation != "conditionalPut")) return;
        if (faulty->calls().back().find("/v/") == std::string::npos) return;
        if (++contentWrites == failAt) throw std::runtime_error("The store stopped answering.");
    };
    auto accessOf = [](const std::string& kind, const std::string& people) {
        if (kind == "same") return ForkAccess{ForkAccess::SameAsSource{}};
        if (kind == "everyone") return ForkAccess{ForkAccess::Everyone{}};
        return ForkAccess{ForkAccess::Only{peopleOf(people)}};
    };

    const TeamWorkspace team = c.workspace();
    // Every member compared the team's code with the others: keys are
    // handed only on a history known to be fresh.
    for (auto* service : {c.teams.get(), forking.get()}) {
        try {
            service->checkedTeamCode(team);
            const TeamContext context = service->context(team);
            service->checkedHistoryCode(team, std::nullopt, context.view->log.states().back().head.seq);
        } catch (const std::exception&) {
        }
    }
    const auto ops = split(c.step, ';');
    std::vector<std::string> told;
    for (std::size_t n = 0; n < ops.size(); ++n) {
        auto a = split(ops[n], '|');
        for (auto& argument : a)
            if (argument.starts_with("$")) argument = idIn(told.at(std::stoul(argument.substr(1))));
        const std::string& verb = a[0];
        auto drive = [&](std::size_t at) { return DriveInfo(*UUID::parse(a[at]), a[at + 1], std::nullopt, {}); };
        std::string result = "ok";
        std::set<UUID> listedBefore;
        if (verb == "fork")
            for (const auto& d : forking->open(team).list().live()) listedBefore.insert(d.id);
        try {
            if (verb == "private") {
                result = a[1] + "=" + c.teams->createRestrictedDrive(a[1], peopleOf(a[2]), team).id.lowercased();
            } else if (verb == "open") {
                const Workspace workspace = c.teams->open(team);
                const DriveInfo made = workspace.create(a[1], c.teams->now());
                if (a[2] == "files") writeFiles(workspace, made);
                result = a[1] + "=" + made.id.lowercased();
            } else if (verb == "check") {
                const auto all = c.teams->driveAccess(team);
                auto found = all.find(*UUID::parse(a[1]));
                result = (found == all.end() ? "unlisted" : describedAccess(found->second)) + "; " +
                         reach(*c.teams, team, a[1]);
            } else if (verb == "add") {
                result = describedAccess(c.teams->addPeople(peopleOf(a[3]), drive(1), team));
            } else if (verb == "role") {
                result = describedAccess(c.teams->setDriveRole(*driveRoleFromRawValue(a[4]), a[3], drive(1), team));
            } else if (verb == "remove") {
                auto left = c.teams->removePerson(a[3], drive(1), team);
                result = left ? describedAccess(*left) : "no access state";
            } else if (verb == "rename") {
                const Workspace workspace = c.teams->open(team);
                workspace.rename(listed(workspace, a[1]), a[2], c.teams->now());
            } else if (verb == "signout") {
                c.api->signOut();
            } else if (verb == "size") {
                const Workspace workspace = forking->open(team);
                auto size = forking->copySize(listed(workspace, a[1]), accessOf(a[2], a[3]), team);
                result = size ? std::to_string(*size) : "none";
            } else if (verb == "faults") {
                failAt = std::stoi(a[1]);
                contentWrites = 0;
            } else if (verb == "restrict") {
                const DriveInfo made = listed(c.teams->open(team), a[1]);
                result = describedAccess(c.teams->restrict(made, peopleOf(a[2]), team, {}));
            } else if (verb == "register") {
                forking->registerFork(*UUID::parse(a[2]), listed(forking->open(team), a[1]), team);
            } else if (verb == "registry") {
                LogDriveRegistry(forking, team).registerFork(UUID::random(), listed(forking->open(team), a[1]), a[2]);
            } else if (verb == "shares") {
                const auto all = c.teams->driveAccess(team);
                result = all.at(*UUID::parse(a[1])).sharesPeople(all.at(*UUID::parse(a[2]))) ? "shares" : "apart";
            } else if (verb == "files") {
                const Workspace workspace = c.teams->open(team);
                auto manifest = workspace.manifest(listed(workspace, a[1]));
                result = std::to_string(manifest ? manifest->items.size() : 0);
            } else if (verb == "fork") {
                const DriveInfo source = listed(forking->open(team), a[1]);
                std::vector<ReencryptionProgress> reports;
                const DriveInfo made = forking->fork(source, a[2], accessOf(a[3], a.size() > 4 ? a[4] : ""), team,
                                                     [&](const ReencryptionProgress& p) { reports.push_back(p); });
                result = made.name + "=" + made.id.lowercased() + " access:" +
                         (made.access ? (*made.access == made.id ? "own" : made.access->lowercased()) : "none") +
                         (made.restricting == true ? " marked" : "");
                if (!reports.empty())
                    result += " first:" + std::string(rawValue(reports.front().phase)) + "/" +
                              std::to_string(reports.front().files) + "/" + std::to_string(reports.front().bytes);
            }
        } catch (const std::exception& error) {
            result = error.what();
            // A failed fork tells what it left: a drive listed since, how
            // many files its catalogue names, and its staging.
            if (verb == "fork") {
                for (const auto& d : forking->open(team).list().live())
                    if (!listedBefore.contains(d.id)) {
                        const Workspace workspace = forking->open(team);
                        auto manifest = workspace.manifest(d);
                        result +=
                            " | listed, files:" + std::to_string(manifest ? manifest->items.size() : 0) + ", staging:" +
                            (fs::exists(ContentMove::stagingFolder(forking->stateDirectory(), workspace, d)) ? "kept"
                                                                                                             : "gone");
                    }
            }
        }
        MemberComputer::say("r" + std::to_string(n), result);
        told.push_back(result);
    }
    MemberComputer::done();
}

class DrivePeopleAcrossComputers : public MemberComputersTest {
  protected:
    DrivePeopleAcrossComputers() { fake.serveRestrictedDrives(); }

    const std::string step = "DrivePeopleComputer.Step";
    Computer ada = computer("ada", adaDevice, me, "ada@example.com");
    Computer bo = computer("bo", boDevice, "user-2", "bo@example.com");
    Computer cy = computer("cy", cyDevice, "user-3", "cy@example.com");
    std::string team;

    Said on(const Computer& who, const std::string& ops) { return run(stepOn(step, who, ops, team)); }
    // Two computers at once, each with its own operations.
    std::pair<Said, Said> onBoth(const Computer& one, const std::string& oneOps, const Computer& other,
                                 const std::string& otherOps) {
        auto first = start(stepOn(step, one, oneOps, team));
        auto second = start(stepOn(step, other, otherOps, team));
        for (auto* c : {first.get(), second.get()}) {
            EXPECT_TRUE(c->waitFor("done\n", std::chrono::seconds(120))) << c->output();
            EXPECT_EQ(c->exitStatus(), 0) << c->output();
        }
        return {saidBy(first->output()), saidBy(second->output())};
    }
    // The team with Bo as admin and Cy as a team viewer.
    void makeTeam() {
        team = run(stepOn(step, ada, "create", "Studio")).at("team");
        auto boSetup = start(stepOn(step, bo, "setup", ""));
        auto cySetup = start(stepOn(step, cy, "setup", ""));
        for (auto* setup : {boSetup.get(), cySetup.get()})
            ASSERT_TRUE(setup->waitFor("done\n", std::chrono::seconds(120))) << setup->output();
        addMember(team, "user-2", "bo@example.com");
        addMember(team, "user-3", "cy@example.com");
        append(team, memberIdentity(), TeamOp::Role{"user-2", TeamRole::admin});
        append(team, memberIdentity(), TeamOp::Role{"user-3", TeamRole::viewer});
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).members["user-2"] = TeamWorkspace::Role::admin;
        fake.teams.at(team).members["user-3"] = TeamWorkspace::Role::viewer;
    }
    // The drive's log entries' operations, by name.
    std::vector<std::string> driveOps(const std::string& access) {
        std::lock_guard lock(fake.mutex);
        std::vector<std::string> ops;
        for (const auto& object : fake.teams.at(team).driveLogs[access]) {
            auto decoded = object.decoded();
            ops.push_back(nlohmann::json::parse(decoded->first.begin(), decoded->first.end())["op"]);
        }
        return ops;
    }
};

TEST_F(DrivePeopleAcrossComputers, ChangesOfPeopleFollowTheDriveLogOnEveryComputer) {
    makeTeam();
    const Said made = on(ada, "private|Plans|;private|Pair|;private|Solo|");
    const std::string plans = idIn(made.at("r0")), pair = idIn(made.at("r1")), solo = idIn(made.at("r2"));
    const std::string teamReadOnly = TeamError::readOnly("Studio").what();

    // Cy is a team viewer: asked as editor, Cy becomes a viewer. The third
    // person on Pair is not in the team: the two before are added all the same.
    const Said added = on(ada, "add|" + plans + "|Plans|user-2=editor,user-3=editor;add|" + pair +
                                   "|Pair|user-2=editor,user-3=editor,user-9=viewer;check|" + pair);
    EXPECT_EQ(added.at("r0"), "editor user-1=editor,user-2=editor,user-3=viewer,");
    EXPECT_EQ(added.at("r1"), DriveAccessError::notInTeam("user-9").what());
    EXPECT_EQ(added.at("r2"), "editor user-1=editor,user-2=editor,user-3=viewer,; reads, writes");
    const auto [boSaw, cySaw] = onBoth(bo, "check|" + plans, cy, "check|" + plans);
    EXPECT_EQ(boSaw.at("r0"), "editor user-1=editor,user-2=editor,user-3=viewer,; reads, writes");
    EXPECT_EQ(cySaw.at("r0"), "viewer user-1=editor,user-2=editor,user-3=viewer,; reads, " + teamReadOnly);

    // Asking a team viewer's current role as editor writes nothing.
    const std::size_t before = driveOps(plans).size();
    const Said roles = on(ada, "role|" + plans + "|Plans|user-2|viewer;role|" + plans + "|Plans|user-3|editor;role|" +
                                   plans + "|Plans|user-8|editor;rename|" + plans + "|Plans 2");
    EXPECT_EQ(roles.at("r0"), "editor user-1=editor,user-2=viewer,user-3=viewer,");
    EXPECT_EQ(roles.at("r1"), roles.at("r0"));
    EXPECT_EQ(roles.at("r2"), LogRefusal::message(LogError::Case::notMember));
    EXPECT_EQ(driveOps(plans).size(), before + 1);

    // Bo, an admin who is only a viewer on the drive, cannot add anyone but
    // takes people off; the drive renamed meanwhile is named as the caller
    // passed it. The key change after that removal is not a viewer's to make.
    const Said bos = on(bo, "check|" + plans + ";add|" + plans + "|Plans|user-3=viewer;remove|" + plans +
                                "|Plans|user-3;check|" + plans);
    EXPECT_EQ(bos.at("r0").substr(0, bos.at("r0").find(',', bos.at("r0").find(';'))),
              "viewer user-1=editor,user-2=viewer,user-3=viewer,; reads");
    EXPECT_EQ(bos.at("r1"), DriveAccessError::notOnDrive("Plans").what());
    EXPECT_EQ(bos.at("r2"), "viewer due user-1=editor,user-2=viewer,");
    EXPECT_EQ(driveOps(plans).back(), "remove");

    // Cy, off Plans, no longer sees who is on it; Cy, a plain viewer of the
    // team, takes themselves off Pair: one entry, no key change, no state.
    const std::size_t pairBefore = driveOps(pair).size();
    const Said cys = on(cy, "check|" + plans + ";remove|" + pair + "|Pair|user-3;remove|" + solo + "|Solo|user-1");
    EXPECT_EQ(cys.at("r0").substr(0, cys.at("r0").find(';')), "none due hidden");
    EXPECT_EQ(cys.at("r1"), "no access state");
    EXPECT_EQ(cys.at("r2"), DriveAccessError::notManager().what());
    EXPECT_EQ(driveOps(pair).size(), pairBefore + 1);
    EXPECT_EQ(driveOps(pair).back(), "remove");

    // The last person is refused, also when taking themselves off; a person
    // not on the drive is taken off by writing nothing.
    const Said last = on(ada, "remove|" + solo + "|Solo|user-1;remove|" + solo + "|Solo|user-2");
    EXPECT_EQ(last.at("r0"), DriveAccessError::lastPerson().what());
    EXPECT_EQ(last.at("r1"), "editor user-1=editor,");
    EXPECT_EQ(driveOps(solo).size(), 1u);

    // Four answers that the log moved, then the change goes in; five give up.
    const std::string serviceTrouble = TeamError::serviceTrouble("Studio").what();
    {
        std::lock_guard lock(fake.mutex);
        fake.movedAnswers = 4;
    }
    EXPECT_EQ(on(ada, "role|" + pair + "|Pair|user-2|viewer").at("r0"), "editor due user-1=editor,user-2=viewer,");
    {
        std::lock_guard lock(fake.mutex);
        fake.movedAnswers = 5;
    }
    const Said gaveUp = on(ada, "role|" + pair + "|Pair|user-2|editor;signout;remove|" + pair + "|Pair|user-1");
    EXPECT_EQ(gaveUp.at("r0"), serviceTrouble);
    EXPECT_EQ(gaveUp.at("r2"), TeamError::notSignedIn().what());
}

// The six ways of forking, with what each would copy: forks that keep their
// keys copy nothing, forks into other keys copy every file once.
TEST_F(DrivePeopleAcrossComputers, ForksKeepOrChangeTheirAccessAsAsked) {
    makeTeam();
    const std::string long65(65, 'n');
    const Said a = on(ada,
                      "open|Notes|files;open|Secret|files;restrict|$1|user-2=viewer;open|Empty|none;"  // 0-3
                      "size|$0|same|;size|$0|everyone|;size|$0|only|;"                                 // 4-6
                      "size|$1|same|;size|$1|everyone|;size|$1|only|;size|$3|only|;"                   // 7-10
                      "fork|$0|Notes same|same;fork|$0|Notes all|everyone;fork|$0|Notes few|only|user-2=editor;"
                      "fork|$1|Secret same|same;fork|$1|Secret all|everyone;fork|$1|Secret few|only|user-3=viewer;"
                      "register|$1|$14;shares|$1|$14;files|$15;"  // 17-19
                      "fork|$1| |same;fork|$1|" +
                          long65 +
                          "|same;fork|$1|a/b|same;fork|$1|Notes|same;"  // 20-23
                          "fork|$0|Refused|only|user-9=editor;fork|$1|Refused 2|only|user-9=editor;"
                          "faults|2;fork|$1|Broken|everyone;registry|$1|another-team");  // 24-28
    EXPECT_EQ(a.at("r2"), "editor user-1=editor,user-2=viewer,");
    const std::vector<std::string> sizes{"none", "none", "8000", "none", "8000", "8000", "0"};
    for (std::size_t n = 0; n < sizes.size(); ++n) EXPECT_EQ(a.at("r" + std::to_string(4 + n)), sizes[n]) << n;

    auto way = [&](int n) {
        const std::string& told = a.at("r" + std::to_string(n));
        return told.substr(told.find(" access:"));
    };
    EXPECT_EQ(way(11), " access:none");
    EXPECT_EQ(way(12), " access:none");
    EXPECT_EQ(way(13), " access:own first:preparing/0/0");
    const std::string secret = a.at("r1").substr(a.at("r1").find('=') + 1);
    EXPECT_EQ(way(14), " access:" + secret);
    EXPECT_EQ(way(15), " access:none first:copying/2/8000");
    EXPECT_EQ(way(16), " access:own first:copying/2/8000");
    EXPECT_EQ(a.at("r17"), "ok");
    EXPECT_EQ(a.at("r18"), "shares");
    EXPECT_EQ(a.at("r19"), "2");

    // Bad names lose nothing: the drive list's sentence, no drive, no entry.
    const std::string badName = WorkspaceError::badName().what();
    EXPECT_EQ(a.at("r20"), badName);
    EXPECT_EQ(a.at("r21"), badName);
    EXPECT_EQ(a.at("r22"), badName);
    EXPECT_EQ(a.at("r23"), WorkspaceError::nameTaken("Notes").what());
    // A fork for people of whom one is not in the team is not left open to
    // the team; a copy that fails leaves the empty fork listed, nothing staged.
    EXPECT_EQ(a.at("r24"), DriveAccessError::notInTeam("user-9").what());
    EXPECT_EQ(a.at("r25"), DriveAccessError::notInTeam("user-9").what());
    EXPECT_EQ(a.at("r27"), "The store stopped answering. | listed, files:0, staging:gone");
    EXPECT_EQ(a.at("r28"), TeamError::serviceTrouble("Studio").what());

    // The source's log records only the fork that kept its access, once.
    const std::vector<std::string> ops = driveOps(secret);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "fork"), 1);
    {
        std::lock_guard lock(fake.mutex);
        auto decoded = fake.teams.at(team).driveLogs[secret].back().decoded();
        EXPECT_EQ(nlohmann::json::parse(decoded->first.begin(), decoded->first.end())["driveId"], idIn(a.at("r14")));
    }

    // Bo shares Secret's people through the fork that kept its access; Cy,
    // on neither, reads the copy made for the whole team.
    EXPECT_EQ(on(bo, "check|" + idIn(a.at("r14"))).at("r0").substr(0, 35), "viewer user-1=editor,user-2=viewer,");
    const Said cys = on(cy, "check|" + idIn(a.at("r15")) + ";files|" + idIn(a.at("r15")) + ";check|" + secret);
    EXPECT_EQ(cys.at("r0"), "unlisted; reads, " + std::string(TeamError::readOnly("Studio").what()));
    EXPECT_EQ(cys.at("r1"), "2");
    EXPECT_EQ(cys.at("r2").substr(0, cys.at("r2").find(';')), "none hidden");
}

}  // namespace
}  // namespace tarnu::test
