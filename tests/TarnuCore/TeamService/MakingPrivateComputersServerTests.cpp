// A drive made private as people would do it, one computer per person (a
// second copy of this program with its own container, account and key store)
// against the team fake and the S3 test server: the owner's computer is
// killed after the drive log's genesis and before the keys were handed over,
// and again while files move under the drive's key; the restarted run and a
// finish from another person's computer complete it, and only the chosen
// people open the drive afterwards.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "MemberComputers.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Reencryption/ContentRef.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

std::string phaseList(const std::vector<ReencryptionProgress::Phase>& phases) {
    std::string text;
    for (auto phase : phases) {
        if (!text.empty() && text.ends_with(std::string(rawValue(phase)))) continue;
        text += (text.empty() ? "" : ",") + std::string(rawValue(phase));
    }
    return text;
}

// Steps after the set-up ones: "drive NAME FILE TEXT FILE TEXT" makes a drive
// with two files; "restrict NAME [hold]" makes it private for user-2 and
// user-3 as editors ("hold": the run stops for good once one file moved);
// "finish NAME" completes it; "look NAME FILE" reads the file, writes one
// and tells how the drive's content is sealed ("write": and writes a file).
TEST(MakingPrivateComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the making-private test";
    MemberComputer& c = *computer;
    const auto words = stepWords(c.step);
    auto say = MemberComputer::say;
    try {
        if (setUpStep(c)) {
            MemberComputer::done();
            return;
        }
        const TeamWorkspace team = c.workspace();
        // The person compared the team's codes with someone, as the screens
        // ask of everyone who joined by e-mail before they write.
        c.teams->checkedHistoryCode(team, std::nullopt, c.teams->teamLog(team)->log.head()->seq);
        c.teams->checkedTeamCode(team);
        auto driveNamed = [&](const std::string& name) { return c.teams->open(team).drive(name); };
        auto upload = [&](const DriveInfo& drive, const std::string& file, const std::string& text) {
            TemporaryFolder staging;
            std::ofstream(staging.path() / file) << text;
            const Workspace w = c.teams->open(team);
            w.client(w.current(drive), c.device).upload(staging.path() / file, "", staging.path() / "state", 1024);
        };
        std::vector<ReencryptionProgress::Phase> phases;
        const bool hold = words.size() > 2 && words[2] == "hold";
        auto progress = [&](const ReencryptionProgress& p) {
            phases.push_back(p.phase);
            if (hold && p.phase == ReencryptionProgress::Phase::copying && p.filesDone == 1 && p.files > 1) {
                say("moved", "1");
                for (;;) ::pause();  // killed here
            }
        };
        if (words[0] == "drive") {
            const DriveInfo drive = c.teams->open(team).create(words[1], std::chrono::system_clock::now());
            upload(drive, words[2], words[3]);
            upload(drive, words[4], words[5]);
            say("drive", drive.id.lowercased());
        } else if (words[0] == "restrict") {
            const DriveAccess access = c.teams->restrict(
                driveNamed(words[1]), {{"user-2", DriveRole::editor}, {"user-3", DriveRole::editor}}, team, progress);
            say("restricting", access.restricting ? "yes" : "no");
            say("progress", phaseList(phases));
        } else if (words[0] == "finish") {
            const DriveAccess access = c.teams->finishRestricting(driveNamed(words[1]), team, progress);
            say("restricting", access.restricting ? "yes" : "no");
            say("progress", phaseList(phases));
        } else if (words[0] == "look") {
            const Workspace w = c.teams->open(team);
            const DriveInfo drive = w.current(w.drive(words[1]));
            say("marked", drive.isRestricted() ? (drive.isFullyRestricted() ? "private" : "restricting") : "no");
            try {
                const auto manifest = w.manifest(drive);
                std::size_t open = 0;
                if (manifest)
                    for (const auto& [id, ref] : ContentRef::all(*manifest))
                        open += ref.key.scope == KeyScope::restricted ? 0 : 1;
                say("catalog", manifest ? "read" : "none");
                say("underTeamKey", std::to_string(open));
            } catch (const std::exception&) {
                say("catalog", "refused");
            }
            try {
                const DriveClient client = w.client(drive, c.device);
                auto snapshot = client.snapshot();
                auto item = DriveSnapshot::child(words[2], std::nullopt, snapshot.live);
                std::string text;
                if (item)
                    client.read(*item, 0, std::nullopt, 1, 1,
                                [&](ByteView chunk) { text.append(chunk.begin(), chunk.end()); });
                say("file", item ? text : "missing");
            } catch (const std::exception&) {
                say("file", "refused");
            }
            if (words.size() > 3 && words[3] == "write") {
                try {
                    upload(drive, "from-" + c.device.id + ".txt", "written");
                    say("write", "done");
                } catch (const std::exception&) {
                    say("write", "refused");
                }
            }
        }
    } catch (const DriveAccessError& error) {
        say("error", error.what());
    } catch (const std::exception& error) {
        say("error", std::string("unexpected: ") + error.what());
    }
    MemberComputer::done();
}

class MakingPrivateComputers : public MemberComputersTest {
  protected:
    MakingPrivateComputers() { fake.serveRestrictedDrives(); }

    void addPerson(const std::string& team, const std::string& account, const std::string& email, TeamRole role) {
        Bytes publicKey, signingKey;
        {
            std::lock_guard lock(fake.mutex);
            const nlohmann::json& row = fake.accounts.at(account).identity.value();
            publicKey = *base64Decode(row["publicKey"].get<std::string>());
            signingKey = *base64Decode(row["signingKey"].get<std::string>());
        }
        const SymmetricKey key = teamKey(team);
        append(team, memberIdentity(), TeamOp::Add{{account, email, publicKey, signingKey}, role, {}});
        std::lock_guard lock(fake.mutex);
        auto& t = fake.teams.at(team);
        t.members[account] = workspaceRole(role);
        t.keys[account] = {
            nlohmann::json{{"keyVersion", 1}, {"wrapped", base64Encode(WorkspaceKey::wrap(key, team, 1, publicKey))}}};
    }
    Step on(const Computer& computer, const std::string& step, const std::string& team) {
        return stepOn("MakingPrivateComputer.Step", computer, step, team);
    }
};

TEST_F(MakingPrivateComputers, KilledTwiceTheOwnersRunIsFinishedAndOnlyTheChosenOpenTheDrive) {
    const Computer a = computer("a", "a0a0a0a0-1111-4111-8111-000000000001", me, "");
    const Computer b = computer("b", "b0b0b0b0-2222-4222-8222-000000000002", "user-2", "bo@example.com");
    const Computer c = computer("c", "c0c0c0c0-3333-4333-8333-000000000003", "user-3", "cy@example.com");
    const Computer d = computer("d", "d0d0d0d0-4444-4444-8444-000000000004", "user-4", "di@example.com");
    const std::string team = run(on(a, "create", "Acme"))["team"];
    ASSERT_FALSE(team.empty());
    for (const auto* other : {&b, &c, &d}) run(on(*other, "setup", ""));
    addPerson(team, "user-2", "bo@example.com", TeamRole::member);
    addPerson(team, "user-3", "cy@example.com", TeamRole::viewer);
    addPerson(team, "user-4", "di@example.com", TeamRole::member);

    const std::string drive = run(on(a, "drive Plans a.txt alpha b.txt beta", team))["drive"];
    ASSERT_FALSE(drive.empty());
    const std::string keys = "/v1/workspaces/" + team + "/drives/" + drive + "/keys";
    const fs::path kept = a.container / "Reencrypt" / "drive-keys" / (team + "." + drive);

    // Killed after the genesis, while the hand-over of the keys is on its way.
    std::atomic<bool> holding = true;
    fake.service.on("PUT", keys, [&](const FakeRequest&) {
        while (holding) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return FakeResponse{503, R"({"error":"unavailable"})"};
    });
    {
        auto making = start(on(a, "restrict Plans", team));
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fake.service.requests("PUT", keys).empty() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(fake.service.requests("PUT", keys).empty()) << making->output();
        making->signal(SIGKILL);
        EXPECT_EQ(making->exitStatus(), 128 + SIGKILL) << making->output();
    }
    holding = false;
    fake.service.on("PUT", keys, [this](const FakeRequest& request) { return fake.restrictedDrive(request); });
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.teams.at(team).driveLogs[drive].size(), 1u);
        EXPECT_TRUE(fake.teams.at(team).driveKeys[drive].empty());
    }
    EXPECT_TRUE(fs::exists(kept));
    // Nobody else holds a key yet: B cannot finish it.
    EXPECT_EQ(run(on(b, "finish Plans", team))["error"], DriveAccessError::notOnDrive("Plans").what());

    // Restarted and killed again once one of the two files moved.
    {
        auto making = start(on(a, "restrict Plans hold", team));
        ASSERT_TRUE(making->waitFor("moved=1\n", std::chrono::seconds(120))) << making->output();
        making->signal(SIGKILL);
        EXPECT_EQ(making->exitStatus(), 128 + SIGKILL) << making->output();
    }
    EXPECT_FALSE(fs::exists(kept));
    auto marked = run(on(d, "look Plans a.txt", team));
    EXPECT_EQ(marked["marked"], "restricting");

    // B, a plain member on the drive, finishes what A left marked.
    auto finished = run(on(b, "finish Plans", team));
    EXPECT_EQ(finished["restricting"], "no") << finished["error"];
    EXPECT_EQ(finished["progress"], "preparing,copying,cleaningUp,done");
    // A's own run again finds everything done.
    EXPECT_EQ(run(on(a, "restrict Plans", team))["restricting"], "no");

    auto byB = run(on(b, "look Plans a.txt write", team));
    EXPECT_EQ(byB["marked"], "private");
    EXPECT_EQ(byB["catalog"], "read");
    EXPECT_EQ(byB["underTeamKey"], "0");
    EXPECT_EQ(byB["file"], "alpha");
    EXPECT_EQ(byB["write"], "done");
    auto byC = run(on(c, "look Plans b.txt write", team));
    EXPECT_EQ(byC["file"], "beta");
    EXPECT_EQ(byC["write"], "refused");
    auto byD = run(on(d, "look Plans a.txt", team));
    EXPECT_NE(byD["catalog"], "read");
    EXPECT_NE(byD["file"], "alpha");
}

}  // namespace
}  // namespace tarnu::test
