// Upgrading an older team as its people would, each on a computer of their
// own (a second copy of this program with its own container, account and
// key store): an admin writes the upgrade, every computer shows its status,
// the owner confirms, then the admins abandon and redo it and the others
// switch to the redone history with their keys and files intact.

#include <gtest/gtest.h>

#include <fstream>

#include "MemberComputers.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace test;
using nlohmann::json;

// The test uploads this file before the upgrade and tell() looks it up by the same name on each
// computer, so both constants serve both processes.
constexpr const char* fileName = "plan.txt";
constexpr const char* fileText = "Kept through the upgrade";

// The test uses this with the old workspace and the computers with the one from their context. The
// manifest key depends on the workspace id alone, so both reach the same drive.
DriveClient teamDrive(const Workspace& workspace, const SyncDevice& device) {
    return DriveClient(workspace, device, DriveInfo::manifestKey(DriveInfo::mainId, workspace.id));
}

// A file that can't be opened gives an empty string; json::parse then throws, and the step reports
// that as its error.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a computer can tell of the team: its status line, the file, and the
// hashes of the team keys its context holds.
void tell(const MemberComputer& c, const TeamWorkspace& workspace) {
    auto line = c.teams->migrationStatus(workspace).line(workspace.name);
    MemberComputer::say("line", line.value_or("none"));
    auto context = c.teams->context(workspace);
    std::string hashes;
    // Hashes are compared as one string, such as "1:<hash>,2:<hash>,", so the order of the
    // versions counts as well as the keys.
    for (auto v : context.workspace.keyVersions())
        hashes += std::to_string(v) + ":" +
                  base64Encode(TeamKeyGrant::keyHash(context.workspace.vaultForKeyVersion(v)->masterKey())) + ",";
    MemberComputer::say("keys", hashes);
    auto drive = teamDrive(context.workspace, c.device);
    auto snapshot = drive.snapshot();
    std::string text;
    // A file missing from the snapshot leaves the text empty instead of failing the step; the
    // test's comparison with fileText catches it.
    if (auto item = DriveSnapshot::child(fileName, std::nullopt, snapshot.live))
        drive.read(*item, 0, std::nullopt, 1, 1, [&](ByteView piece) { text.append(piece.begin(), piece.end()); });
    MemberComputer::say("file", text);
    // The genesis is the one this computer has anchored, which is how the test sees whether a
    // computer is on the old or the redone history.
    auto anchor = c.teams->anchorGate(false)->team(workspace.id);
    MemberComputer::say("genesis", anchor ? base64Encode(anchor->genesis) : "none");
}

// One body plays all the computers: the step's name picks the action, and results go back to the
// parent test as said name and value pairs. In an ordinary run memberComputer() gives nothing and
// the test is skipped.
TEST(MigrationComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the upgrade test";
    const MemberComputer& c = *computer;
    if (c.step == "setup") {
        // Setup returns before the exchange variable is read, as the parent runs it before that
        // folder exists.
        c.teams->identityKey(true);
        return MemberComputer::done();
    }
    // Each later step needs this variable set, since a path can't be built from the null pointer
    // getenv gives for a missing one.
    const fs::path exchange = std::getenv(memberVars::files);
    const TeamWorkspace workspace = c.workspace();
    try {
        if (c.step == "migrate") {
            // The plan whose left-out people are reported is the same one handed to migrate, so
            // the report matches what is written.
            auto plan = c.teams->migrationPlan(workspace, {});
            std::string leftOut;
            for (const auto& text : plan.leftOut) leftOut += text + ";";
            MemberComputer::say("leftOut", leftOut);
            c.teams->migrate(workspace, plan, {});
        } else if (c.step == "confirm") {
            c.teams->confirmMigration(workspace, false);
        } else if (c.step == "propose") {
            const Abandon proposal = c.teams->proposeAbandon(workspace, "the list was old");
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the next computer reads it. Approvals are not part of it.
            std::ofstream(exchange / "proposal.json") << json{
                {"team", proposal.team},
                {"genesis", base64Encode(proposal.genesis)},
                {"reason", proposal.reason},
                {"at", proposal.at},
                {"by", proposal.by}}.dump();
        } else if (c.step == "approve" || c.step == "redo") {
            // Approver and redoer rebuild the proposal from one file, so the approval handed to
            // redoMigration was given for the same team, genesis, reason, time and author.
            const json text = json::parse(readText(exchange / "proposal.json"));
            const Abandon proposal{text["team"],   *base64Decode(text["genesis"].get<std::string>()),
                                   text["reason"], text["at"],
                                   text["by"],     {}};
            if (c.step == "approve") {
                const LogApproval approval = c.teams->approveAbandon(proposal, workspace);
                std::ofstream(exchange / "approval.json")
                    << json{{"by", approval.by}, {"sig", base64Encode(approval.sig)}}.dump();
            } else {
                const json approval = json::parse(readText(exchange / "approval.json"));
                c.teams->redoMigration(workspace, proposal,
                                       {LogApproval{approval["by"], *base64Decode(approval["sig"].get<std::string>())}},
                                       {});
            }
        } else if (c.step == "switch") {
            // On a computer still on the old history, loading is expected to throw the question
            // whether to switch. The inner catch reports it and lets the step go on to the switch;
            // anything but a TeamError ends the step.
            try {
                c.teams->teamLog(workspace);
                MemberComputer::say("loaded", "ok");
            } catch (const TeamError& error) {
                MemberComputer::say("loaded", error.what());
            }
            c.teams->switchToRedoneMigration(workspace);
        }
        // Runs after the action, so the values describe the state it left. "status" matches no
        // branch above and does nothing but this.
        tell(c, workspace);
    } catch (const std::exception& error) {
        // Errors are passed on as text, so the parent can show them with the computer and the step
        // that failed.
        MemberComputer::say("error", error.what());
    }
    MemberComputer::done();
}

class MigrationComputersTest : public MemberComputersTest {};

TEST_F(MigrationComputersTest, AnUpgradeIsWrittenConfirmedAbandonedAndRedone) {
    const std::string team = "00112233445566778899aabbccddeeff";
    // Must match the suite and name of the Step test above, or the started computers would not run
    // it.
    const std::string filter = "MigrationComputer.Step";
    std::map<std::string, Computer> computers{{"owner", computer("owner", "device-owner", me, "ada@example.com")},
                                              {"a", computer("a", "device-a", "user-a", "a@example.com")},
                                              {"b", computer("b", "device-b", "user-b", "b@example.com")},
                                              {"m1", computer("m1", "device-m1", "user-m1", "m1@example.com")},
                                              {"m2", computer("m2", "device-m2", "user-m2", "m2@example.com")}};
    const std::map<std::string, std::pair<std::string, TeamWorkspace::Role>> accounts{
        {"owner", {me, TeamWorkspace::Role::owner}},
        {"a", {"user-a", TeamWorkspace::Role::admin}},
        {"b", {"user-b", TeamWorkspace::Role::admin}},
        {"m1", {"user-m1", TeamWorkspace::Role::member}},
        {"m2", {"user-m2", TeamWorkspace::Role::member}}};
    // Has to come before the old team is built: the keys published here are read from the accounts
    // below, for wrapping and for the list.
    for (const auto& [name, c] : computers) run(stepOn(filter, c, "setup", team));

    // The team as it was before signed history: keys 1 and 2, the old list
    // (the second member never published a signing key there), one file.
    const std::map<std::int64_t, SymmetricKey> keys{{1, SymmetricKey::generate()}, {2, SymmetricKey::generate()}};
    fake.addLegacyTeam(team, "Acme");
    MemberList list = MemberList::make(team);
    {
        std::lock_guard lock(fake.mutex);
        auto& t = fake.teams.at(team);
        t.keyVersion = 2;
        for (const auto& [name, account] : accounts) {
            const auto& [id, role] = account;
            const json& row = fake.accounts.at(id).identity.value();
            const Bytes publicKey = *base64Decode(row["publicKey"].get<std::string>());
            const Bytes signingKey = *base64Decode(row["signingKey"].get<std::string>());
            t.members[id] = role;
            // Each person gets both key versions wrapped for their own public key, so all five
            // computers can open the team and report the same key hashes.
            for (const auto& [v, key] : keys)
                t.keys[id].push_back(
                    json{{"keyVersion", v}, {"wrapped", base64Encode(WorkspaceKey::wrap(key, team, v, publicKey))}});
            // The second member's account does have a signing key from setup; only the list lacks
            // it, and that is what gets them left out of the upgrade.
            std::optional<ByteView> signing;
            if (name != "m2") signing = signingKey;
            list.put(MemberList::Entry::make(id, fake.accounts.at(id).email, publicKey, signing,
                                             Date(std::chrono::seconds(1'600'000'000))));
        }
    }
    std::map<std::int64_t, Bytes> raw;
    for (const auto& [v, key] : keys) raw.emplace(v, Bytes(key.bytes().begin(), key.bytes().end()));
    const Workspace old = Workspace::shared(team, bucket, raw);
    // Replaces the stored list as a whole, so it holds exactly the five entries made above.
    old.changeMembers([&](MemberList& stored) { stored = list; });
    TemporaryFolder staging;
    std::ofstream(staging.path() / fileName) << fileText;
    teamDrive(old, SyncDevice{"device-owner", "Computer", std::nullopt})
        .upload(staging.path() / fileName, "", staging.path() / "state", 1024);

    const fs::path exchange = folder.path() / "exchange";
    fs::create_directories(exchange);
    // Starts the named computer for one step and returns what it said. EXPECT is used since ASSERT
    // can't be used in a lambda that returns a value; a failed step therefore doesn't stop the
    // test.
    const auto step = [&](const std::string& name, const std::string& what) {
        Step s = stepOn(filter, computers.at(name), what, team);
        s.files = exchange;
        Said said = run(s);
        EXPECT_EQ(said.count("error"), 0u) << name << " " << what << ": " << said["error"];
        return said;
    };

    EXPECT_EQ(step("a", "migrate")["leftOut"], "m2@example.com;");
    EXPECT_EQ(step("a", "status")["line"], "Waiting for ada@example.com to confirm Acme's upgrade.");
    EXPECT_EQ(step("owner", "status")["line"], "Confirm Acme's upgrade: check its members and their roles.");
    // Kept as the baseline for the end: the genesis before the redo, and the keys that must
    // survive it.
    Said before = step("m1", "status");
    EXPECT_EQ(
        before["line"],
        "Waiting for ada@example.com to confirm Acme's upgrade. Until then, check its history code with an admin.");
    EXPECT_EQ(before["file"], fileText);
    EXPECT_EQ(step("owner", "confirm")["line"], "none");

    // The order is fixed by the files: propose writes proposal.json, approve reads it and writes
    // approval.json, and redo reads both.
    step("a", "propose");
    step("b", "approve");
    Said redone = step("a", "redo");
    // Without this difference, the equal genesis checked after each switch would not show that
    // anyone had moved.
    EXPECT_NE(redone["genesis"], before["genesis"]);
    // One computer that confirmed the old history and one that only followed it. The owner's keys
    // can be compared with the first member's because the hashes depend on the team keys, not on
    // who holds them.
    for (const char* name : {"owner", "m1"}) {
        SCOPED_TRACE(name);
        Said switched = step(name, "switch");
        EXPECT_EQ(switched["loaded"], "Acme's upgrade was redone by its owner or admins. Switch to the new history?");
        EXPECT_EQ(switched["genesis"], redone["genesis"]);
        EXPECT_EQ(switched["keys"], before["keys"]);
        EXPECT_EQ(switched["file"], fileText);
    }
}

}  // namespace
}  // namespace tarnu
