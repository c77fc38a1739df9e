// Giving a folder to an agent as a new user does it, end to end: signed in
// on the fake service over the S3 test server, the main drive mounted at
// ~/Tarnu by the real tarnu-fs and synced by the upload engine, the folder
// given in the sheet, the copied command run by an agent's computer (a
// process with a home and key store of its own, no account), the key it
// printed compared in the sheet, its file brought into the mounted folder by
// a pass, and its access revoked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <fstream>
#include <regex>
#include <thread>

#include "Tarnu/Agents/AgentsHost.h"
#include "Tarnu/Agents/AgentsModel.h"
#include "Tarnu/Agents/AgentsText.h"
#include "Tarnu/Agents/GiveFolderSheet.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "support/FakeService.h"
#include "support/FakeTarnuService.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestApplication.h"
#include "support/TestMounts.h"
#include "tests/TarnuMounter/RealMounterSettings.h"

// Declared ahead of the namespaces, because inside them the name would mean another variable and
// not the C library's. runAgent passes it on, so the agent inherits the variables SetUp has set.
extern char** environ;

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Initialised before main for the sake of the call itself. It asks for a QApplication because the
// test shows widgets, which a QCoreApplication cannot carry.
[[maybe_unused]] auto* application = test::addTestApplication<QApplication>("TarnuAgentsServerTests", true);

// Waits by running this thread's Qt events, since the callbacks waited for may be delivered
// through them; a plain sleep would hold them back. The condition is tested first, so one that
// already holds returns true without handling an event.
bool pollUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A file that cannot be opened reads as an empty string, so a caller can poll for text in a file
// that is not there yet.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Outcome {
    // Stays -1 when there is no exit code: the program did not start, ended by a signal or ran out
    // of time. Exit codes are never negative, so it cannot pass for one.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the agent's computer to its end, its output kept in files; one that
// outlives 60 s is killed.
Outcome runAgent(const fs::path& folder, std::vector<std::string> arguments) {
    // Numbers the files so that a later run does not overwrite an earlier one's. Only the first
    // name counts up and the second reuses the number: the first run writes agent-out-1 and
    // agent-err-1.
    static int count = 0;
    const auto out = folder / ("agent-out-" + std::to_string(++count));
    const auto err = folder / ("agent-err-" + std::to_string(count));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files take the output instead of pipes, as nobody reads while the child runs and a full pipe
    // would block it until the deadline.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    arguments.insert(arguments.begin(), TARNU_TEST_AGENT);
    std::vector<char*> argv;
    // These pointers lead into the strings of `arguments`, so the program name has to be inserted
    // before this loop and the vector left unchanged until the spawn.
    for (auto& each : arguments) argv.push_back(each.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, TARNU_TEST_AGENT, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return {};
    int raw = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Zero means the child was still running at the deadline. After the kill a blocking wait reaps
    // it, so no zombie is left and its output is final before it is read.
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
        return {-1, contents(out), contents(err)};
    }
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, contents(out), contents(err)};
}

class RecordingClipboard final : public Clipboard {
  public:
    void setText(const std::string& text, bool secret) override { puts.push_back({text, secret}); }
    std::vector<std::pair<std::string, bool>> puts;
};

// Keeps only a reference to the model, which therefore has to be declared before the host and
// outlive it.
class FlowHost final : public AgentsHost {
  public:
    explicit FlowHost(AgentsModel& model) : model_(model) {}
    AgentsModel& agents() override { return model_; }
    std::optional<std::string> accountId() const override { return "owner"; }
    // The account is the same for the whole test, so the callback is dropped and never called.
    void observeAccount(QObject*, std::function<void()>) override {}
    Clipboard& clipboard() override { return pasteboard; }
    RecordingClipboard pasteboard;

  private:
    AgentsModel& model_;
};

class AgentsFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip or a failed ASSERT here leaves SetUp early and the test body does not run, but
        // TearDown still does. That is why TearDown checks the engine and the mounter for null.
        if (auto why = test::whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
        // The agent's key store is files in its home, never this session's keyring.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        fs::create_directories(home);
        fs::create_directories(container);
        fs::create_directories(agentHome);
        homeVariable.emplace("HOME", home.string());
        containerVariable.emplace("TARNU_CONTAINER", container.string());

        credentials = test::S3TestServer::get().presignCredentialsInNewBucket();
        SharedKeychain keychain(container);
        // services() reads this key back from the same container under the same account name, so
        // the model opens the vault with these bytes.
        ASSERT_EQ(keychain.write(Bytes(master.begin(), master.end()), personalKeyAccount), 0);
        ASSERT_EQ(keychain.write(asBytes(nlohmann::json(credentials).dump()), "r2-credentials"), 0);

        fake.serveObjects(credentials);
        fake.serveScopes();
        {
            // The fake's mutex guards its clock, which is read here to issue the session. The
            // inner block releases it before anything else is set up.
            std::lock_guard lock(fake.mutex);
            session = fake.issueSession(fake.clockSeconds, 1'000'000'000).get<TarnuAPI::Session>();
        }
        api = std::make_shared<TarnuAPI>(service.baseURL(), std::make_shared<Sessions>(session), false);

        mounter =
            std::make_unique<SystemMounter>(&owner, test::realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home));
        bool finished = false;
        mounter->connect([&] { finished = true; });
        ASSERT_TRUE(pollUntil([&] { return finished; }, 120s)) << mounter->state().lastOutput();
        // The end of connect alone does not prove a mount, so the place is checked too; the later
        // steps write into this folder.
        ASSERT_EQ(mounter->state().mountedAt(), mount) << mounter->state().lastOutput();

        UploadEngine::Environment environment;
        environment.container = container;
        // A clock of the test's own, which sync() moves on, so the time between passes costs no
        // real waiting.
        environment.clock = engineClock;
        environment.clocks = false;
        environment.deviceName = "owner-computer";
        environment.mountOf = [point = mount](const UUID& drive) -> std::optional<fs::path> {
            if (drive == DriveScope::main.id) return point;
            return std::nullopt;
        };
        // Sleeps in real time although the engine's clock is a test clock, and takes no notice of
        // a stop request.
        environment.syncSleep = [](std::chrono::milliseconds wait, std::stop_token) {
            std::this_thread::sleep_for(wait);
            return true;
        };
        engine = std::make_shared<UploadEngine>(std::move(environment));
    }

    // Takes things down in reverse: the engine finishes its work and goes while the folder is
    // still mounted, then the mount, and the service last.
    void TearDown() override {
        if (engine) pollUntil([&] { return !engine->busyWorkers(); });
        engine.reset();
        if (mounter) {
            test::unmountAndWait({mount});
            mounter.reset();
        }
        service.stop();
        QCoreApplication::processEvents();
    }

    struct Sessions final : SessionStore {
        explicit Sessions(TarnuAPI::Session s) : session(std::move(s)) {}
        std::optional<TarnuAPI::Session> load() override { return session; }
        void save(const std::optional<TarnuAPI::Session>&) override {}
        TarnuAPI::Session session;
    };

    Date serviceNow() {
        std::lock_guard lock(fake.mutex);
        return Date(std::chrono::seconds(fake.clockSeconds));
    }
    void advanceService(std::int64_t seconds) {
        std::lock_guard lock(fake.mutex);
        fake.clockSeconds += seconds;
    }

    // The person's own workspace as the application opens it: the vault key
    // from the key store, the store the drive syncs with.
    AgentsModel::Services services() {
        // The functions capture the fixture, so a model made from these services must not outlive
        // it. The workspace is opened anew on each call, with the key read from the key store
        // again.
        AgentsModel::Services made;
        made.workspace = [this]() -> std::optional<Workspace> {
            return AgentsModel::openPersonal(SharedKeychain(container).read(personalKeyAccount).data,
                                             std::make_shared<R2Client>(credentials));
        };
        made.service = api;
        made.device = [] { return SyncDevice{"owner-computer", "Owner"}; };
        made.log = [](const std::string&) {};
        made.now = [this] { return serviceNow(); };
        made.stateDirectory = folder.path() / "scopes";
        return made;
    }

    // Passes of the engine until the volume took what it left.
    void sync() {
        // Six passes move the engine's clock 186 s in all. Each is waited out before the next, and
        // a failed ASSERT leaves only this function, not the test that called it.
        for (int pass = 0; pass < 6; ++pass) {
            engineClock->advance(31s);
            engine->tick();
            ASSERT_TRUE(pollUntil([&] { return !engine->busyWorkers() && engine->uploadsUnderWay() == 0; }));
        }
    }
    Outcome agent(std::vector<std::string> arguments) {
        // Puts the home and the address first: {"wait", "30"} becomes home, address, "wait", "30",
        // and runAgent then sets the program's path before them.
        arguments.insert(arguments.begin(), {agentHome.string(), service.baseURL()});
        return runAgent(folder.path(), std::move(arguments));
    }

    // Declared before the paths built from it, as members are initialised in this order; likewise
    // `home` comes before `mount`.
    test::TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    const fs::path container = folder.path() / "container";
    const fs::path agentHome = folder.path() / "agent-home";
    const fs::path mount = home / "Tarnu";
    std::optional<test::ScopedEnvironment> homeVariable;
    std::optional<test::ScopedEnvironment> containerVariable;
    // Round brackets give 32 bytes of value 41, where braces would give two bytes. The length
    // matters: openPersonal turns down a key of 31 bytes.
    const Bytes master = Bytes(32, 41);
    R2Credentials credentials;
    test::FakeService service;
    test::FakeTarnuService fake{service};
    TarnuAPI::Session session;
    std::shared_ptr<TarnuAPI> api;
    std::shared_ptr<TestClock> engineClock = std::make_shared<TestClock>(std::chrono::system_clock::now());
    QObject owner;
    std::unique_ptr<SystemMounter> mounter;
    std::shared_ptr<UploadEngine> engine;
};

TEST_F(AgentsFlow, AFolderGivenInTheSheetTakesTheAgentsFileUntilRevoked) {
    // The person makes the folder in the mounted drive; it syncs.
    fs::create_directory(mount / "Reports");
    sync();

    AgentsModel model(services());
    FlowHost host(model);
    bool refreshed = false;
    model.refresh([&] { refreshed = true; });
    ASSERT_TRUE(pollUntil([&] { return refreshed; }));
    ASSERT_FALSE(model.folders().empty());
    ASSERT_EQ(model.folders()[0].paths, std::vector<std::string>{"Reports"});

    QWidget window;
    // The window is the sheet's parent and deletes it. Being declared after the model and the
    // host, it goes first, so the sheet never outlives what it uses.
    auto* sheet = new GiveFolderSheet(
        host, [] {}, &window);
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
    sheet->chooseFolder("Reports");
    sheet->make();
    ASSERT_TRUE(pollUntil([&] { return sheet->step() == GiveFolderSheet::Step::command && !sheet->working(); }))
        << model.lastError().value_or("");
    sheet->copy();
    ASSERT_EQ(host.pasteboard.puts.size(), 1u);
    const std::string command = host.pasteboard.puts[0].first;
    const std::string prefix = "tarnu agent join ";
    // A search backwards from position 0 can match only at the start, so this tests that the
    // command begins with the prefix.
    ASSERT_EQ(command.rfind(prefix, 0), 0u);

    // On the agent's computer.
    const Outcome joined = agent({"join", command.substr(prefix.size()), "ci box"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    std::smatch printed;
    // The match refers into joined.out, which must stay alive and unchanged until printed[1] is
    // compared below.
    ASSERT_TRUE(std::regex_search(joined.out, printed, std::regex("Key: ([0-9A-F ]{19})"))) << joined.out;

    // Within a pass the sheet asks to compare the key the agent printed.
    advanceService(5);
    bool passed = false;
    model.tickThen([&] { passed = true; });
    ASSERT_TRUE(pollUntil([&] { return passed; }));
    ASSERT_EQ(sheet->step(), GiveFolderSheet::Step::keyCheck);
    // Copied now, because revoking this scope clears made() while the id is still needed to look
    // up its row.
    const UUID id = model.made()->id;
    EXPECT_EQ(model.row(id)->record.agent->fingerprint(), printed[1].str());

    sheet->letIn();
    ASSERT_TRUE(pollUntil([&] { return sheet->step() == GiveFolderSheet::Step::done; }))
        << model.lastError().value_or("");
    // The agent runs to its end without this thread handling Qt events, so the let-in has to be
    // complete before it starts.
    const Outcome waited = agent({"wait", "30"});
    ASSERT_EQ(waited.status, 0) << waited.err;

    // The agent's file comes into the mounted folder after a pass.
    const auto source = folder.path() / "result.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // agent reads it.
    std::ofstream(source) << "the agent's result";
    const Outcome put = agent({"put", source.string(), "result.txt"});
    ASSERT_EQ(put.status, 0) << put.err;
    advanceService(5);
    passed = false;
    // A tick starts a pass only when one is due: 3 s after the last began while a token shows,
    // otherwise 30 s. The 5 s step is enough for the shorter interval.
    model.tickThen([&] { passed = true; });
    ASSERT_TRUE(pollUntil([&] { return passed; }));
    ASSERT_TRUE(model.rounds().count(id));
    // The count of 1 is the agent's one file, and the time is the service's clock, not the
    // engine's or the real one.
    EXPECT_EQ(model.rounds().at(id), AgentsModel::Round::done(serviceNow(), 1));
    EXPECT_EQ(AgentsText::statusLine(*model.row(id), serviceNow()).rfind("Up to date ", 0), 0u);
    sync();
    // The pass put the file into the drive, and the mounted folder may show it later, so its
    // contents are polled.
    EXPECT_TRUE(pollUntil([&] { return contents(mount / "Reports" / "result.txt") == "the agent's result"; }, 30s));

    // Revoked: its next fetch is refused and the row has ended.
    bool revoked = false;
    model.revoke(id, [&] { revoked = true; });
    ASSERT_TRUE(pollUntil([&] { return revoked; }));
    EXPECT_FALSE(model.lastError());
    EXPECT_EQ(model.row(id)->stage(serviceNow()), AgentsModel::Stage::revoked);
    const Outcome refused = agent({"get", "result.txt", (folder.path() / "copy.txt").string()});
    EXPECT_NE(refused.status, 0);
    // A run that was killed or never started has a non-zero status too; the printed error shows
    // that the agent itself reported the failure.
    EXPECT_NE(refused.err.find("error: "), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace tarnu
