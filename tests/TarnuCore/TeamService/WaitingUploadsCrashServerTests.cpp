// A computer killed in the middle of sending its held-back uploads: the next
// start of the program on the same container sends every waiting file, each
// exactly once, and every file reads back byte for byte.

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>

#include "MemberComputers.h"
#include "TarnuCore/Drive/DriveClient.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

const std::string founderDevice = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
const std::string device = "8e9f0a1b-2c3d-4e5f-9a6b-7c8d9e0f1a2b";

// After the set-up steps, "hold" uploads every file of the step's folder in
// name order (a member who never compared the team's code: the writes wait);
// "open" builds the team's context, which tells this computer's head; "send"
// records the comparison and sends what waits.
TEST(HeldUploadsComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the held uploads crash test";
    MemberComputer& c = *computer;
    if (c.step == "hold") {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(std::getenv(memberVars::files))) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::string held;
        for (const auto& file : files) {
            try {
                auto outcome = c.teams->upload(file, "", DriveInfo::main("Tarnu"), c.workspace(),
                                               fs::path(std::getenv("TARNU_CONTAINER")) / "upload-state");
                if (std::holds_alternative<UploadOutcome::Waiting>(outcome.value))
                    held += file.filename().string() + ",";
            } catch (const std::exception& error) {
                c.say("error", error.what());
            }
        }
        c.say("held", held);
    } else if (c.step == "open") {
        c.teams->context(c.workspace());
    } else if (c.step == "send") {
        const TeamWorkspace team = c.workspace();
        c.teams->checkedTeamCode(team);
        std::string sent;
        for (const auto& upload : c.teams->sendWaiting(team)) sent += upload.name + ",";
        c.say("sent", sent);
        c.say("waiting", std::to_string(c.teams->waitingUploads(team).size()));
    } else {
        setUpStep(c);
    }
    MemberComputer::done();
}

class HeldUploadsCrash : public MemberComputersTest {
  public:
    // A test that failed while the write was held lets the fake's thread go.
    ~HeldUploadsCrash() override { release(); }

    // Holds the `nth` request for a put link of the team drive's catalogue
    // until `release`: the content of that upload is in the bucket, its
    // catalogue entry not yet.
    void holdCatalogueWrite(const std::string& team, int nth) {
        const std::string catalogue = DriveInfo::manifestKey(DriveInfo::mainId, WorkspaceID{team});
        std::lock_guard lock(fake.model.mutex);
        fake.model.beforeLinks = [this, catalogue, nth](const nlohmann::json& body) {
            bool asks = false;
            for (const auto& item : body.value("put", nlohmann::json::array()))
                asks = asks || item.value("key", "") == catalogue;
            if (!asks) return;
            std::unique_lock lock(holdMutex);
            if (++catalogueWrites != nth) return;
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
    }
    // Whether the write is held while `sending` still runs.
    bool waitUntilHeld(Child& sending) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::unique_lock lock(holdMutex);
        while (!held) {
            if (!sending.running() || std::chrono::steady_clock::now() > deadline) return false;
            changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        return true;
    }
    void release() {
        {
            std::lock_guard lock(holdMutex);
            released = true;
        }
        changed.notify_all();
    }

    nlohmann::json other = fake.addAccount("user-2", "bo@example.com", std::time(nullptr));
    std::mutex holdMutex;
    std::condition_variable changed;
    int catalogueWrites = 0;  // guarded by holdMutex
    bool held = false;        // guarded by holdMutex
    bool released = false;    // guarded by holdMutex
};

TEST_F(HeldUploadsCrash, AKillDuringASendingPassLosesNothingAndSendsEachFileOnce) {
    const fs::path container = folder.path() / "member", files = folder.path() / "files";
    fs::create_directories(files);
    // Contents of different lengths, so that a copy cut short or one file's
    // bytes under another's name would show.
    const std::map<std::string, std::string> contents{{"a.txt", std::string(10'000, 'a') + "end of a"},
                                                      {"b.txt", std::string(5'000, 'b') + "end of b"},
                                                      {"c.txt", "c, small"}};
    for (const auto& [name, text] : contents) std::ofstream(files / name, std::ios::binary) << text;

    const std::string team =
        run({"HeldUploadsComputer.Step", folder.path() / "founder", founderDevice, "create", "Crash team"})["team"];
    ASSERT_FALSE(team.empty());
    run({"HeldUploadsComputer.Step", container, device, "setup", "", &other});
    addMember(team, "user-2", "bo@example.com");

    auto holding = run({"HeldUploadsComputer.Step", container, device, "hold", team, &other, files});
    ASSERT_EQ(holding["held"], "a.txt,b.txt,c.txt,") << holding["error"];
    // The creator's computer opens the team with the member in it and tells
    // its head, which confirms the team key for the member.
    run({"HeldUploadsComputer.Step", folder.path() / "founder", founderDevice, "open", team});
    const fs::path waiting = container / "Reencrypt" / "waiting" / team;
    auto records = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(waiting))
            if (entry.path().extension() == ".json") names.insert(entry.path().filename());
        return names;
    };
    ASSERT_EQ(records().size(), 3u);

    // The pass is killed while the second upload's catalogue write waits.
    holdCatalogueWrite(team, 2);
    {
        auto sending = start({"HeldUploadsComputer.Step", container, device, "send", team, &other});
        ASSERT_TRUE(waitUntilHeld(*sending)) << (sending->waitFor("done\n"), sending->output());
        sending->signal(SIGKILL);
        EXPECT_EQ(sending->exitStatus(), 128 + SIGKILL) << sending->output();
        release();
    }
    {
        std::lock_guard lock(fake.model.mutex);
        fake.model.beforeLinks = nullptr;
    }
    // The first went and its files with it; the one in flight keeps its
    // record, its copy and the send folder with its link.
    EXPECT_EQ(records().size(), 2u);
    std::vector<fs::path> sendFolders;
    for (const auto& entry : fs::directory_iterator(waiting))
        if (entry.path().filename().string().starts_with("send-")) sendFolders.push_back(entry.path());
    ASSERT_EQ(sendFolders.size(), 1u);
    const std::string inFlight = sendFolders.front().filename().string().substr(5);
    EXPECT_TRUE(records().contains(inFlight + ".json"));
    EXPECT_TRUE(fs::exists(waiting / (inFlight + ".data")));

    // The next start sends the other two, the one in flight again.
    auto again = run({"HeldUploadsComputer.Step", container, device, "send", team, &other});
    EXPECT_EQ(again["waiting"], "0");
    EXPECT_EQ(std::count(again["sent"].begin(), again["sent"].end(), ','), 2) << again["sent"];
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(waiting)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"state"});

    const SymmetricKey key = teamKey(team);
    const auto workspace = Workspace::shared(team, bucket, {{1, Bytes(key.bytes().begin(), key.bytes().end())}});
    const DriveClient drive(workspace, SyncDevice{device, "Computer", std::nullopt},
                            DriveInfo::manifestKey(DriveInfo::mainId, WorkspaceID{team}));
    const auto snapshot = drive.snapshot();
    std::map<std::string, std::string> onDrive;
    for (const auto& [id, item] : snapshot.live) {
        if (item.folder) continue;
        std::string text;
        drive.read(item, 0, std::nullopt, 1, 1, [&](ByteView bytes) { text.append(bytes.begin(), bytes.end()); });
        EXPECT_TRUE(onDrive.emplace(item.name, text).second) << item.name << " twice";
    }
    EXPECT_EQ(onDrive, contents);
}

}  // namespace
}  // namespace tarnu::test
