// The agent's commands of the shipped `tarnu` program, run as a person runs
// them on the agent's computer (a terminal, a home of its own, no account)
// against the real tarnu-service and tarnu-store; the owner's side is the
// owner's client code in this process.

#include <fstream>
#include <regex>

#include "LiveService.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/ScopeBridge/ScopeBridgeRound.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"

#ifdef TARNU_PROGRAM

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace ScopeBridge;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Steps of other programs on a loaded machine running sanitizer builds.
constexpr std::chrono::seconds slow{120};

// Repeats `step` until `done` answers true, or `slow` has passed.
bool eventually(const std::function<bool()>& done, const std::function<void()>& step = {}) {
    const auto deadline = std::chrono::steady_clock::now() + slow;
    while (std::chrono::steady_clock::now() < deadline) {
        if (step) step();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// What a program has shown so far, read for a second more.
std::string shown(Child& child) {
    child.waitFor("\x01never", std::chrono::seconds(1));
    return child.output();
}

class AgentComputer {
  public:
    // A fresh computer: it knows no service but the built-in one until its
    // join command names the owner's.
    explicit AgentComputer(const fs::path& folder)
        : home_(folder / "agent-home"), container_(folder / "agent-container") {
        fs::create_directories(home_);
        fs::create_directories(container_);
    }
    std::unique_ptr<Child> start(const std::vector<std::string>& arguments) const {
        return std::make_unique<Child>(Child::OnTerminal{}, TARNU_PROGRAM, arguments, environment());
    }
    struct Outcome {
        std::optional<int> status;
        std::string output;
    };
    Outcome run(const std::vector<std::string>& arguments) const {
        auto child = start(arguments);
        auto status = child->exitStatus(slow);
        return {status, child->output()};
    }
    const fs::path& container() const { return container_; }

  private:
    std::map<std::string, std::optional<std::string>> environment() const {
        // Its key store is files in its container, never this session's keyring.
        return {{"HOME", home_.string()},
                {"TARNU_CONTAINER", container_.string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                {"XDG_DATA_HOME", std::nullopt}};
    }
    fs::path home_, container_;
};

TEST(AgentCommand, JoinsIsLetInSyncsAFolderBothWaysAndEndsWhenRevoked) {
    TemporaryFolder folder;
    Computer owner;
    owner.signInApprovedOnHost(LiveService::uniqueEmail("agent-owner"));
    const Workspace workspace(std::make_shared<ServiceObjectStore>(owner.api), Vault::generate());
    const DriveInfo drive = workspace.drive(std::nullopt);
    const DriveClient client = workspace.client(drive, SyncDevice{"owner", "Owner"});
    const auto ownerFile = [&](const std::string& name, const std::string& text, const std::string& into) {
        const auto source = folder.path() / "owner" / name;
        writeFile(source, text);
        client.upload(source, into, folder.path() / "owner-state", 4096);
    };
    // A missing path is refused rather than answered none.
    const auto lookup = [&](const std::string& path) -> std::optional<SyncItem> {
        try {
            return client.snapshot().resolve(path);
        } catch (const DriveClientError&) {
            return std::nullopt;
        }
    };
    client.makeFolder("Projects/Site");
    ownerFile("plan.txt", "the owner's plan", "Projects/Site/");
    ownerFile("private.txt", "not the agent's", "Projects/");

    const MadeScope made = createScope(workspace, "Projects/Site", drive, ScopeAccess::write, "Build bot", std::nullopt,
                                       *owner.api, std::chrono::system_clock::now());
    const UUID id = made.record.id;
    const auto round = [&] {
        ScopeBridge::bridge(workspace, id, SyncDevice{"owner", "Owner"}, owner.api.get(), folder.path() / "bridge",
                            std::nullopt, false, std::chrono::system_clock::now());
    };

    // Before joining there is nothing to work on.
    AgentComputer agent(folder.path());
    auto early = agent.run({"ls"});
    EXPECT_EQ(early.status, 1);
    EXPECT_NE(early.output.find("hasn't joined a folder yet"), std::string::npos) << early.output;
    // A token that does not parse is refused before anything is kept.
    auto wrong = agent.run({"agent", "join", "TARNU-JOIN-NOPE"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.output.find(ScopeError::badJoin().what()), std::string::npos) << wrong.output;

    // The join prints the computer's key and waits until the owner, having
    // compared it, lets it in.
    // The command as the owner's Agents pane shows it for a service other
    // than the built-in one.
    auto join = agent.start({"agent", "join", "--service", LiveService::get().baseURL, made.join.token()});
    ASSERT_TRUE(join->waitFor(ScopeError::notLetIn().what(), slow)) << join->output();
    std::smatch key;
    const std::string printed = join->output();
    ASSERT_TRUE(std::regex_search(printed, key, std::regex("This computer's key: ([0-9A-F]{4}( [0-9A-F]{4}){3})")))
        << printed;
    EXPECT_TRUE(join->running());
    ASSERT_EQ(pairScope(workspace, id, *owner.api, std::chrono::system_clock::now()), std::nullopt);
    const ScopeRecord joined = *scopes(workspace).find(id);
    ASSERT_TRUE(joined.agent);
    EXPECT_EQ(joined.agent->fingerprint(), key[1].str());
    confirmScope(workspace, id, *owner.api, joined.agent->publicKey, std::chrono::system_clock::now());
    EXPECT_EQ(join->exitStatus(slow), 0) << join->output();
    EXPECT_NE(join->output().find("Let in. This computer can read and change the folder."), std::string::npos);
    // Nothing of the one-time token is kept on the agent's computer.
    for (const auto& entry : fs::recursive_directory_iterator(agent.container()))
        if (entry.is_regular_file()) {
            EXPECT_EQ(readFile(entry.path()).find(made.join.token()), std::string::npos);
        }

    // The folder is the agent's whole drive: ls, get and put for scripts.
    round();
    auto listed = agent.run({"ls"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.output, "plan.txt\r\n");
    const auto got = folder.path() / "got.txt";
    ASSERT_EQ(agent.run({"get", "plan.txt", got.string()}).status, 0);
    EXPECT_EQ(readFile(got), "the owner's plan");
    auto missing = agent.run({"get", "private.txt", got.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(readFile(got), "the owner's plan");
    const auto report = folder.path() / "report.txt";
    writeFile(report, "put by a script");
    ASSERT_EQ(agent.run({"put", report.string(), "report.txt"}).status, 0);
    ASSERT_TRUE(eventually([&] { return lookup("Projects/Site/report.txt").has_value(); }, round));

    // A synced folder takes the owner's files and sends the agent's.
    const auto local = folder.path() / "work";
    fs::create_directories(local);
    auto sync = agent.start({"agent", "sync", local.string()});
    // The files come down one after another: the first one in says nothing
    // of the second.
    ASSERT_TRUE(eventually([&] {
        return readFile(local / "plan.txt") == "the owner's plan" &&
               readFile(local / "report.txt") == "put by a script";
    })) << shown(*sync);
    EXPECT_FALSE(fs::exists(local / "private.txt"));

    writeFile(local / "result.csv", "a,b\n1,2\n");
    const auto ownerHas = [&](const std::string& path, const std::string& text) {
        const auto item = lookup(path);
        if (!item || item->folder) return false;
        std::string read;
        client.read(*item, 0, std::nullopt, 4, 2,
                    [&](ByteView piece) { read.append(reinterpret_cast<const char*>(piece.data()), piece.size()); });
        return read == text;
    };
    ASSERT_TRUE(eventually([&] { return ownerHas("Projects/Site/result.csv", "a,b\n1,2\n"); }, round)) << shown(*sync);
    // Files in a folder the agent makes land in that folder of the owner's
    // drive: one the sync sends from a new local folder, then one a script
    // puts into it.
    fs::create_directories(local / "out");
    writeFile(local / "out" / "totals.csv", "t\n3\n");
    ASSERT_TRUE(eventually([&] { return ownerHas("Projects/Site/out/totals.csv", "t\n3\n"); }, round)) << shown(*sync);
    const auto extra = folder.path() / "x.csv";
    writeFile(extra, "x\n");
    ASSERT_EQ(agent.run({"put", extra.string(), "out/x.csv"}).status, 0);
    ASSERT_TRUE(eventually([&] { return ownerHas("Projects/Site/out/x.csv", "x\n"); }, round)) << shown(*sync);
    ASSERT_TRUE(eventually([&] { return readFile(local / "out" / "x.csv") == "x\n"; })) << shown(*sync);
    EXPECT_FALSE(lookup("Projects/Site/totals.csv"));
    EXPECT_FALSE(lookup("Projects/Site/x.csv"));
    EXPECT_FALSE(fs::exists(local / "x.csv"));

    // The owner changes one file and adds another; both come down.
    ownerFile("plan.txt", "the owner's second plan", "Projects/Site/plan.txt");
    ownerFile("later.txt", "added later", "Projects/Site/");
    ASSERT_TRUE(eventually(
        [&] {
            return readFile(local / "plan.txt") == "the owner's second plan" &&
                   readFile(local / "later.txt") == "added later";
        },
        round))
        << shown(*sync);
    // A file the agent removes goes from the owner's drive too.
    fs::remove(local / "report.txt");
    ASSERT_TRUE(eventually([&] { return !lookup("Projects/Site/report.txt"); }, round)) << shown(*sync);

    // Stopped, the sync ends cleanly and remembers what it saw. A file
    // changed on both sides meanwhile keeps both: the folder's copy under
    // its name, this computer's beside it, sent up in turn.
    sync->signal(SIGTERM);
    EXPECT_EQ(sync->exitStatus(slow), 0) << shown(*sync);
    writeFile(local / "later.txt", "the agent's edit");
    ownerFile("later.txt", "the owner's edit", "Projects/Site/later.txt");
    round();
    sync = agent.start({"agent", "sync", local.string()});
    ASSERT_TRUE(eventually([&] {
        return readFile(local / "later.txt") == "the owner's edit" &&
               readFile(local / "later (this computer's copy).txt") == "the agent's edit";
    })) << shown(*sync);
    ASSERT_TRUE(eventually(
        [&] { return ownerHas("Projects/Site/later (this computer's copy).txt", "the agent's edit"); }, round))
        << shown(*sync);
    EXPECT_TRUE(ownerHas("Projects/Site/later.txt", "the owner's edit"));
    EXPECT_EQ(readFile(local / "plan.txt"), "the owner's second plan");

    // Revoked, the running sync is refused and ends; the copy stays as it was.
    revokeScope(workspace, id, *owner.api, round, std::chrono::system_clock::now());
    EXPECT_EQ(sync->exitStatus(slow), 1) << shown(*sync);
    EXPECT_NE(sync->output().find(ScopeError::revoked().what()), std::string::npos) << shown(*sync);
    EXPECT_EQ(readFile(local / "later.txt"), "the owner's edit");
    auto after = agent.run({"ls"});
    EXPECT_EQ(after.status, 1);
    EXPECT_NE(after.output.find(ScopeError::revoked().what()), std::string::npos) << after.output;
}

// The Agents pane also shows S3 commands this build does not have, and
// older words of a waiting join named an owner's `tarnu scope pair`: they say
// so and end, rather than start the application with their words as links.
TEST(AgentCommand, TheCommandsThePaneAndTheJoinNameSayTheyAreNotInThisBuild) {
    TemporaryFolder folder;
    const std::map<std::string, std::optional<std::string>> environment{
        {"HOME", folder.path().string()},
        {"TARNU_CONTAINER", (folder.path() / "container").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt}};
    // The waiting words name no command this build lacks.
    for (const auto& words : {ScopeError::notLetIn(), ScopeError::notConfirmed()})
        EXPECT_EQ(std::string(words.what()).find("tarnu scope"), std::string::npos) << words.what();
    const struct {
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {{"s3", "keys", "create"}, "no S3 endpoint for agents"},
        {{"serve", "s3"}, "no S3 endpoint for agents"},
        {{"scope", "pair"}, "no scope commands; the folder's owner lets a computer in from Settings \u2192 Agents"},
    };
    for (const auto& [arguments, says] : cases) {
        Child child(Child::OnTerminal{}, TARNU_PROGRAM, arguments, environment);
        EXPECT_EQ(child.exitStatus(slow), 2) << arguments[0];
        EXPECT_NE(child.output().find(says), std::string::npos) << child.output();
        EXPECT_EQ(child.output().find("stopping"), std::string::npos) << child.output();
        EXPECT_FALSE(fs::exists(folder.path() / "container")) << arguments[0];
    }
}

}  // namespace
}  // namespace tarnu::test

#endif  // TARNU_PROGRAM
