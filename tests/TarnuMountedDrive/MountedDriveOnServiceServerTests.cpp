// The owner's drive as a person has it: signed in to the real tarnu-service,
// the main drive mounted at ~/Tarnu by the real tarnu-fs and kept in step by
// the upload engine through the service's store, and what others meet of
// it: an agent's computer running the shipped `tarnu agent` commands in a
// home of its own, and a browser on another computer opening a link made in
// the share sheet. Run under tarnuservice. (and .pg.); skipped without the
// service.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Share/ShareSheetModel.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/ScopeBridge/ScopeBridgeRound.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/ChildProcess.h"
#include "support/LiveTarnuService.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"
#include "support/TestApplication.h"
#include "support/TestMounts.h"
#include "tests/TarnuMounter/RealMounterSettings.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ScopeBridge;

// The mounter's and the sheet's answers come back through the main thread.
[[maybe_unused]] ::testing::Environment* const application =
    addTestApplication<QCoreApplication>("TarnuMountedDriveServerTests");

// Steps of other programs on a loaded machine running sanitizer builds.
constexpr auto slow = 180s;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every file under `root` with its bytes.
std::map<std::string, std::string> filesUnder(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = readFile(entry.path());
    return files;
}

// Repeats `step` until `done` answers true, or `slow` has passed; the main
// thread's events are taken between tries.
bool eventually(const std::function<bool()>& done, const std::function<void()>& step = {}) {
    const auto deadline = std::chrono::steady_clock::now() + slow;
    while (std::chrono::steady_clock::now() < deadline) {
        if (step) step();
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    }
    return false;
}

// What a program has shown so far, read for a second more.
std::string shown(Child& child) {
    child.waitFor("\x01never", 1s);
    return child.output();
}

// The agent's computer: the shipped program on a terminal, with a home and
// a container of its own and no account.
class AgentComputer {
  public:
    explicit AgentComputer(const fs::path& root) : home_(root / "home"), container_(root / "container") {
        fs::create_directories(home_);
        fs::create_directories(container_);
        SharedDefaults(container_).setString(TarnuService::baseURLKey, LiveTarnuService::get().baseURL);
    }
    std::unique_ptr<Child> start(const std::vector<std::string>& arguments) const {
        // Its key store is files in its container, never this session's keyring.
        return std::make_unique<Child>(
            Child::OnTerminal{}, TARNU_PROGRAM, arguments,
            std::map<std::string, std::optional<std::string>>{{"HOME", home_.string()},
                                                              {"TARNU_CONTAINER", container_.string()},
                                                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                                              {"XDG_DATA_HOME", std::nullopt}});
    }

  private:
    fs::path home_, container_;
};

// The owner's computer in this process: the account signed in on the host,
// the vault key in the container's key store, the drive mounted and synced.
class MountedDriveOnService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!LiveTarnuService::available()) GTEST_SKIP() << "runs against the real tarnu-service (tarnuservice.)";
        if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
        fs::create_directories(home);
        fs::create_directories(container);
        homeVariable.emplace("HOME", home.string());
        containerVariable.emplace("TARNU_CONTAINER", container.string());
        busVariable.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");

        const auto session = LiveTarnuService::signInOnHost(LiveTarnuService::uniqueEmail("drive-owner"), "Owner",
                                                            LiveTarnuService::ownAddress())
                                 .get<TarnuAPI::Session>();
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put(session);
        api = std::make_shared<TarnuAPI>(LiveTarnuService::get().baseURL, sessions, false);
        store = std::make_shared<ServiceObjectStore>(api);
        // The volume reaches the service with the session the application keeps.
        ASSERT_EQ(SharedKeychain(container).write(master, personalKeyAccount), 0);
        TarnuService::KeychainSession(container).save(session);
        SharedDefaults(container).setString(TarnuService::baseURLKey, LiveTarnuService::get().baseURL);

        mounter = std::make_unique<SystemMounter>(&owner, realMounterSettings(TARNU_FS_PROGRAM, ownerRoot, home));
        bool finished = false;
        mounter->connect([&] { finished = true; });
        ASSERT_TRUE(eventually([&] { return finished; })) << mounter->state().lastOutput();
        ASSERT_EQ(mounter->state().mountedAt(), mount) << mounter->state().lastOutput();

        UploadEngine::Environment environment;
        environment.container = container;
        environment.clock = engineClock;
        environment.clocks = false;
        environment.deviceName = "Owner";
        environment.serviceStore = [store = store] { return store; };
        environment.mountOf = [point = mount](const UUID& drive) -> std::optional<fs::path> {
            if (drive == DriveScope::main.id) return point;
            return std::nullopt;
        };
        environment.syncSleep = [](std::chrono::milliseconds wait, std::stop_token) {
            std::this_thread::sleep_for(wait);
            return true;
        };
        engine = std::make_shared<UploadEngine>(std::move(environment));
    }

    void TearDown() override {
        if (engine) eventually([&] { return !engine->busyWorkers(); });
        engine.reset();
        if (mounter) {
            unmountAndWait({mount});
            mounter.reset();
        }
        QCoreApplication::processEvents();
    }

    // One pass of the engine, due on its clock: what the mount wrote goes
    // up, and what changed in the store is handed to the volume.
    void pass() {
        engineClock->advance(31s);
        engine->tick();
        eventually([&] { return !engine->busyWorkers() && engine->uploadsUnderWay() == 0; });
    }

    // The drive as the service's store holds it, read with the vault key.
    Workspace workspace() const { return Workspace(store, Vault(SymmetricKey(master))); }

    TemporaryFolder folder;
    const fs::path ownerRoot = folder.path() / "owner";
    const fs::path home = ownerRoot / "home";
    const fs::path container = ownerRoot / "container";
    const fs::path mount = home / "Tarnu";
    std::optional<ScopedEnvironment> homeVariable, containerVariable, busVariable;
    const Bytes master = Bytes(32, 73);
    std::shared_ptr<TarnuAPI> api;
    std::shared_ptr<ServiceObjectStore> store;
    std::shared_ptr<TestClock> engineClock = std::make_shared<TestClock>(std::chrono::system_clock::now());
    QObject owner;
    std::unique_ptr<SystemMounter> mounter;
    std::shared_ptr<UploadEngine> engine;
};

TEST_F(MountedDriveOnService, AnAgentSyncsAFolderOfTheMountBothWaysUntilRevoked) {
    // The owner makes the folder and its files in the mount; they go up.
    writeFile(mount / "Projects/Site/plan.txt", "the owner's plan");
    writeFile(mount / "Projects/private.txt", "not the agent's");
    const Workspace owned = workspace();
    const DriveInfo drive = owned.drive(std::nullopt);
    const DriveClient client = owned.client(drive, SyncDevice{"owner", "Owner"});
    const auto stored = [&](const std::string& path) {
        try {
            return client.snapshot().resolve(path).has_value();
        } catch (const DriveClientError&) {
            return false;
        }
    };
    ASSERT_TRUE(eventually([&] { return stored("Projects/Site/plan.txt") && stored("Projects/private.txt"); },
                           [&] { pass(); }));

    const MadeScope made = createScope(owned, "Projects/Site", drive, ScopeAccess::write, "Build bot", std::nullopt,
                                       *api, std::chrono::system_clock::now());
    const UUID id = made.record.id;
    const auto round = [&] {
        ScopeBridge::bridge(owned, id, SyncDevice{"owner", "Owner"}, api.get(), folder.path() / "bridge", std::nullopt,
                            false, std::chrono::system_clock::now());
    };
    // The owner's side of a step: the bridge's round between the drive and
    // the agent's folder, then the engine's pass between the store and the
    // mount.
    const auto ownerStep = [&] {
        round();
        pass();
    };

    // The agent joins and waits; the owner compares the key it printed and
    // lets it in.
    AgentComputer agent(folder.path() / "agent");
    auto join = agent.start({"agent", "join", made.join.token()});
    ASSERT_TRUE(join->waitFor(ScopeError::notLetIn().what(), slow)) << join->output();
    std::smatch key;
    const std::string printed = join->output();
    ASSERT_TRUE(std::regex_search(printed, key, std::regex("This computer's key: ([0-9A-F]{4}( [0-9A-F]{4}){3})")))
        << printed;
    ASSERT_EQ(pairScope(owned, id, *api, std::chrono::system_clock::now()), std::nullopt);
    const ScopeRecord joined = *scopes(owned).find(id);
    ASSERT_TRUE(joined.agent);
    EXPECT_EQ(joined.agent->fingerprint(), key[1].str());
    confirmScope(owned, id, *api, joined.agent->publicKey, std::chrono::system_clock::now());
    ASSERT_EQ(join->exitStatus(slow), 0) << join->output();

    // What the owner wrote in the mount reaches the agent's folder, and
    // nothing outside the folder does.
    const fs::path local = folder.path() / "agent" / "work";
    fs::create_directories(local);
    auto sync = agent.start({"agent", "sync", local.string()});
    ASSERT_TRUE(eventually([&] { return readFile(local / "plan.txt") == "the owner's plan"; }, ownerStep))
        << shown(*sync);
    EXPECT_FALSE(fs::exists(local / "private.txt"));

    // What the agent writes, in a folder of its own too, appears in the mount.
    writeFile(local / "result.csv", "a,b\n1,2\n");
    writeFile(local / "out" / "totals.csv", "t\n3\n");
    ASSERT_TRUE(eventually(
        [&] {
            return readFile(mount / "Projects/Site/result.csv") == "a,b\n1,2\n" &&
                   readFile(mount / "Projects/Site/out/totals.csv") == "t\n3\n";
        },
        ownerStep))
        << shown(*sync);
    EXPECT_FALSE(fs::exists(mount / "Projects/Site/totals.csv"));

    // The owner changes a file and adds one in the mount; both come down.
    writeFile(mount / "Projects/Site/plan.txt", "the owner's second plan");
    writeFile(mount / "Projects/Site/out/later.txt", "added later");
    ASSERT_TRUE(eventually(
        [&] {
            return readFile(local / "plan.txt") == "the owner's second plan" &&
                   readFile(local / "out" / "later.txt") == "added later";
        },
        ownerStep))
        << shown(*sync);
    // What the agent sent came back as the owner brought it into the drive,
    // under a new stored copy of the same bytes: not told as fetched.
    ASSERT_TRUE(sync->waitFor("Got out/later.txt", slow)) << shown(*sync);
    EXPECT_NE(sync->output().find("Sent result.csv"), std::string::npos) << shown(*sync);
    EXPECT_EQ(sync->output().find("Got result.csv"), std::string::npos) << shown(*sync);
    EXPECT_EQ(sync->output().find("Got out/totals.csv"), std::string::npos) << shown(*sync);

    // Revoked, the running sync is refused and ends, and so does the next.
    revokeScope(owned, id, *api, round, std::chrono::system_clock::now());
    EXPECT_EQ(sync->exitStatus(slow), 1) << shown(*sync);
    EXPECT_NE(sync->output().find(ScopeError::revoked().what()), std::string::npos) << shown(*sync);
    const auto copy = filesUnder(local);
    writeFile(mount / "Projects/Site/plan.txt", "after the agent left");
    writeFile(mount / "Projects/Site/new.txt", "not for the agent");
    ASSERT_TRUE(eventually([&] { return stored("Projects/Site/new.txt"); }, [&] { pass(); }));
    auto again = agent.start({"agent", "sync", local.string()});
    EXPECT_EQ(again->exitStatus(slow), 1) << shown(*again);
    EXPECT_NE(again->output().find(ScopeError::revoked().what()), std::string::npos) << shown(*again);
    // Its copy stays as it was.
    EXPECT_EQ(filesUnder(local), copy);
    EXPECT_EQ(readFile(local / "plan.txt"), "the owner's second plan");
}

#ifdef TARNU_SHARE_PAGE_SCRIPT
TEST_F(MountedDriveOnService, AFileWrittenInTheMountIsSharedAndDownloadsInABrowserOnAnotherComputer) {
    // A few chunks' worth, written through the mount and uploaded by the engine.
    std::string plaintext;
    for (int i = 0; plaintext.size() < 40'000; ++i) plaintext += "line " + std::to_string(i) + " of the report\n";
    writeFile(mount / "report.txt", plaintext);
    const auto uploaded = [&]() -> std::optional<DriveEntry> {
        for (const auto& entry : DriveCatalog::load(DriveScope::main).value_or(DriveCatalog{}).entries)
            if (entry.name == "report.txt" && !entry.parentId && entry.state == DriveEntry::State::uploaded)
                return entry;
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return uploaded().has_value(); }, [&] { pass(); }));

    // Shared from the sheet as the application opens it for the file: the
    // vault key and the catalogue from this computer's container.
    std::vector<std::string> copied;
    auto services = ShareSheetModel::Services::standard();
    services.api = [api = api] { return api; };
    services.pasteboard = [&](const std::string& link) { copied.push_back(link); };
    services.copiedFor = 100ms;
    ShareSheetModel sheet({{DriveScope::main, uploaded()->fileId}}, std::nullopt, {}, services);
    ASSERT_TRUE(eventually([&] { return !sheet.loading(); }));
    ASSERT_TRUE(sheet.selection()) << sheet.refusal().value_or("");
    sheet.make();
    ASSERT_TRUE(eventually([&] { return !sheet.working() && copied.size() == 1; })) << sheet.error().value_or("");
    const std::string link = copied[0];
    ASSERT_EQ(link.rfind(LiveTarnuService::get().baseURL + "/s/", 0), 0u) << link;

    // Another computer holds only the link: a home of its own, and none of
    // the owner's folders (its home, container and mount), which a mount
    // namespace covers with an empty one where the system allows it.
    const fs::path elsewhere = folder.path() / "elsewhere";
    for (const char* sub : {"home", "tmp"}) fs::create_directories(elsewhere / sub);
    const fs::path expected = elsewhere / "expected.txt";
    writeFile(expected, plaintext);
    const bool hides = Child("/usr/bin/unshare", {"-rm", "/bin/true"}, {}).exitStatus(slow) == 0;
    const std::string browse = std::string(hides ? "mount -t tmpfs none \"$1\" && test ! -e \"$1/home\" && " : "") +
                               "exec \"$2\" \"$3\" --open \"$4\" report.txt \"$5\" 1>&2";
    std::vector<std::string> arguments{
        "-c", browse,           "browser", ownerRoot.string(), TARNU_PYTHON_PROGRAM, TARNU_SHARE_PAGE_SCRIPT,
        link, expected.string()};
    if (hides) arguments.insert(arguments.begin(), {"-rm", "/bin/sh"});
    Child browser(hides ? "/usr/bin/unshare" : "/bin/sh", arguments,
                  {{"HOME", (elsewhere / "home").string()},
                   {"TMPDIR", (elsewhere / "tmp").string()},
                   {"TARNU_CONTAINER", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(browser.exitStatus(slow), 0) << browser.output();
    EXPECT_NE(browser.output().find("ok   the file downloads byte for byte"), std::string::npos) << browser.output();
    if (!hides) std::cout << "no mount namespace here: the browser ran without the owner's folders hidden\n";

    // The service counted the browser's download of the one file.
    const auto listed = TarnuService::listShares(*api);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].fileCount, 1);
    EXPECT_EQ(listed[0].downloads, 1);

    // The key in the link's fragment never reached the service.
    const std::string fragment = link.substr(link.find('#') + 1);
    ASSERT_FALSE(fragment.empty());
    EXPECT_EQ(readFile(LiveTarnuService::get().log).find(fragment), std::string::npos);
}
#endif

}  // namespace
}  // namespace tarnu::test
