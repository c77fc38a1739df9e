// Tarnu started at the terminal as scripts/run starts it (scripts/start with
// the built tarnu and tarnu-fs, off screen, in a clean home), against the S3
// test servers: later launches beside a running copy, what is said of a store
// that cannot take the files, a mount point that holds files, and a stop that
// leaves files behind or finds the drive in use.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Tarnu/App/AppEngines.h"
#include "Tarnu/App/TerminalSession.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Uploads/SealedContent.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ObjectStore/StoreVaultCopy.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/TarnuService.h"
#include "TarnuCrypto/Manifest.h"
#include "support/ChildProcess.h"
#include "support/ClosedPort.h"
#include "support/MainThread.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestApplication.h"
#include "support/TestMounts.h"
#include "support/XvfbDisplay.h"

namespace tarnu::test {
namespace {

// The team model's answers come back through the main thread's queue.
[[maybe_unused]] ::testing::Environment* const application =
    addTestApplication<QCoreApplication>("TarnuAppServerTests");

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous for sanitizer builds on a shared machine; a healthy step takes a
// few seconds.
constexpr auto stepLimit = 120s;

const fs::path buildDir = fs::path(TARNU_APP_PROGRAM).parent_path().parent_path();
// The compiler names this file from the build folder.
const fs::path sourceDir = fs::weakly_canonical(buildDir / __FILE__).parent_path().parent_path().parent_path();

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool isMounted(const fs::path& mountPoint) {
    return readText("/proc/self/mountinfo").find(" " + mountPoint.string() + " ") != std::string::npos;
}

// The recovery key a first run showed: the text after the line that
// introduces it, up to the end of its line.
std::string recoveryKeyIn(const std::string& output) {
    const auto intro = output.find("Your recovery key, shown this once:");
    if (intro == std::string::npos) return {};
    const auto at = output.find("TARNU-", intro);
    if (at == std::string::npos) return {};
    return output.substr(at, output.find('\n', at) - at);
}

// Whether `file` comes to hold exactly `text` within `limit`.
bool comesToHold(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        if (fs::exists(file, error) && readText(file) == text) return true;
        ::usleep(200'000);
    }
    return false;
}

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

class TerminalLaunch : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
        fs::create_directories(home);
        fs::create_directories(folder.path() / "tmp");
        fs::create_directories(folder.path() / "runtime");
        ::chmod((folder.path() / "runtime").c_str(), 0700);
        std::ofstream(passphraseFile) << "a long passphrase\n";
        ::chmod(passphraseFile.c_str(), 0600);
    }

    void TearDown() override {
        for (int fd : held) ::close(fd);
        for (auto& run : runs) {
            if (!run->running()) continue;
            run->signal(SIGTERM);
            if (!run->exitStatus(stepLimit)) ::kill(-run->pid(), SIGKILL);
        }
        others.push_back(mountPoint);
        unmountAndWait(others);
    }

    // A clean home, no display, no mount helper.
    std::map<std::string, std::optional<std::string>> environment() const {
        return environmentOf(home, folder.path() / "runtime");
    }
    std::map<std::string, std::optional<std::string>> environmentOf(const fs::path& home,
                                                                    const fs::path& runtime) const {
        const auto root = folder.path().string();
        return {{"HOME", home.string()},
                {"TMPDIR", root + "/tmp"},
                {"XDG_RUNTIME_DIR", runtime.string()},
                {"TARNU_HELPER_ROOT", root + "/media"},
                {"TARNU_HELPER_SOCKET", root + "/no-helper.sock"},
                {"TARNU_CONTAINER", std::nullopt},
                {"TARNU_FS_PROGRAM", std::nullopt},
                {"XDG_DATA_HOME", std::nullopt},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"QT_QPA_PLATFORM", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                // Qt's and the font libraries' process-lifetime caches are not leaks.
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    }

    // `program` (scripts/start BUILD_DIR, or tarnu) with standard output
    // read as well, in a process group of its own.
    Child& launch(const std::vector<std::string>& program, const std::vector<std::string>& arguments,
                  std::optional<std::map<std::string, std::optional<std::string>>> variables = std::nullopt) {
        std::vector<std::string> all{"-c", "exec \"$@\" 1>&2", "bash"};
        all.insert(all.end(), program.begin(), program.end());
        all.insert(all.end(), arguments.begin(), arguments.end());
        runs.push_back(std::make_unique<Child>("/bin/bash", all, variables.value_or(environment()), true));
        return *runs.back();
    }

    // Another computer: a home and a runtime folder of its own (so that it
    // is no second copy of the first one), the same store.
    struct Computer {
        fs::path home;
        fs::path runtime;
        fs::path container() const { return home / ".local/share/tarnu"; }
        fs::path mountPoint() const { return home / "Tarnu"; }
    };
    Computer computer(const std::string& name) {
        Computer made{folder.path() / name / "home", folder.path() / name / "runtime"};
        fs::create_directories(made.home);
        fs::create_directories(made.runtime);
        ::chmod(made.runtime.c_str(), 0700);
        others.push_back(made.mountPoint());
        return made;
    }
    Child& startOn(const Computer& at, const std::vector<std::string>& arguments) {
        return launch(script(), arguments, environmentOf(at.home, at.runtime));
    }
    // A private file holding `line`.
    fs::path secretFile(const std::string& name, const std::string& line) const {
        const fs::path file = folder.path() / name;
        std::ofstream(file) << line << "\n";
        ::chmod(file.c_str(), 0600);
        return file;
    }
    // The same, on a terminal of its own: what it shows and what is typed.
    Child& startOnTerminal(const Computer& at, const std::vector<std::string>& arguments) {
        auto all = script();
        all.insert(all.end(), arguments.begin(), arguments.end());
        const std::string program = all.front();
        all.erase(all.begin());
        runs.push_back(std::make_unique<Child>(Child::OnTerminal{}, program, all, environmentOf(at.home, at.runtime)));
        return *runs.back();
    }
    // The person's address given, as the first run on a terminal would ask it.
    std::vector<std::string> script() const {
        return {(sourceDir / "scripts/start").string(), buildDir.string(), "--email", "ada@example.com"};
    }
    Child& start(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--passphrase-file", passphraseFile.string()});
        return launch(script(), arguments);
    }

    // A keys file for `credentials`, under `name`.
    fs::path keysFile(const std::string& name, const R2Credentials& credentials) const {
        const auto& endpoint = *credentials.explicitEndpoint;
        const fs::path file = folder.path() / (name + ".env");
        std::ofstream(file) << "R2_ACCOUNT_ID=launch-tests\nR2_ACCESS_KEY_ID=" << credentials.accessKeyId
                            << "\nR2_SECRET_ACCESS_KEY=" << credentials.secretAccessKey
                            << "\nR2_BUCKET=" << credentials.bucket << "\nR2_ENDPOINT=" << endpoint.scheme << "://"
                            << endpoint.host << ":" << endpoint.port << "\n";
        ::chmod(file.c_str(), 0600);
        return file;
    }

    // Every item of the key store, byte for byte, but what the running copy
    // keeps for its sign-in on its own: the service session it renews and
    // the identity it sets up.
    std::map<std::string, std::string> keyItems() const {
        std::map<std::string, std::string> items;
        for (const auto& entry : fs::recursive_directory_iterator(container / "keychain"))
            if (entry.is_regular_file() && entry.path().filename() != TarnuService::KeychainSession::account &&
                entry.path().parent_path().filename() != "com.mekorva.Tarnu.identity")
                items[entry.path().string()] = readText(entry.path());
        return items;
    }

    void expectMounted(Child& run) {
        ASSERT_TRUE(run.waitFor("your drive is mounted at " + mountPoint.string(), stepLimit)) << run.output();
        ASSERT_TRUE(isMounted(mountPoint));
    }

    // The programs whose environment names this test's home.
    std::vector<std::string> processesOfHome() const {
        const std::string marker = std::string(1, '\0') + "HOME=" + home.string() + std::string(1, '\0');
        std::vector<std::string> found;
        std::error_code error;
        for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
            const auto name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if ((std::string(1, '\0') + readText(it->path() / "environ")).find(marker) != std::string::npos)
                found.push_back(name + " " + readText(it->path() / "comm"));
        }
        return found;
    }

    // Whether the settings window shows on the display of `variables`.
    static bool settingsWindowShown(const std::map<std::string, std::optional<std::string>>& variables) {
        // xdotool prints the ids on standard output, which a child's
        // standard error carries here.
        Child search("/bin/sh", {"-c", "xdotool search --onlyvisible --name '^Tarnu Settings$' 1>&2"}, variables);
        search.exitStatus(stepLimit);
        return search.output().find_first_of("0123456789") != std::string::npos;
    }
    // Opens the settings window as a person does; whether it came.
    static bool openSettings(const std::map<std::string, std::optional<std::string>>& variables) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            // The launcher's hot key gives the program the keyboard; Ctrl+,
            // then opens its settings window.
            Child keys("/usr/bin/xdotool", {"key", "alt+space", "sleep", "1", "key", "ctrl+comma", "sleep", "1"},
                       variables);
            keys.exitStatus(stepLimit);
            if (settingsWindowShown(variables)) return true;
        }
        return false;
    }

    // SIGTERM ends the run with `status`, nothing of it mounted or running.
    void stop(Child& run, int status) {
        run.signal(SIGTERM);
        EXPECT_EQ(run.exitStatus(stepLimit), status) << run.output();
        EXPECT_NE(run.output().find("tarnu: stopped"), std::string::npos) << run.output();
        EXPECT_FALSE(isMounted(mountPoint));
    }

    TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    const fs::path container = home / ".local/share/tarnu";
    const fs::path mountPoint = home / "Tarnu";
    const fs::path passphraseFile = folder.path() / "passphrase";
    std::vector<std::unique_ptr<Child>> runs;
    std::vector<int> held;
    std::vector<fs::path> others;
};

TEST_F(TerminalLaunch, LaterLaunchesLeaveTheRunningCopyAsItIs) {
    const auto keys = keysFile("own", S3TestServer::get().presignCredentialsInNewBucket());
    auto& first = start({"--import-r2-env", keys.string()});
    expectMounted(first);
    // A store that takes the files: nothing is said of it.
    EXPECT_EQ(first.output().find("uploads wait for the store"), std::string::npos) << first.output();
    const auto itemsBefore = keyItems();
    ASSERT_FALSE(itemsBefore.empty());

    R2Credentials other = S3TestServer::get().credentials();
    other.bucket = "someone-elses";
    const auto otherKeys = keysFile("other", other);
    const std::vector<std::string> tarnu{TARNU_APP_PROGRAM};
    struct Case {
        std::string name;
        std::vector<std::string> program;
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> says;
    };
    const std::string running = "tarnu: Tarnu is already running; your drive is at ~/Tarnu\n";
    const std::string stopFirst =
        "Tarnu is running: stop it first (Ctrl-C in its terminal, or Quit in its tray menu), then import the keys\n";
    const std::string usage =
        "usage: tarnu [--passphrase-file FILE] [--recovery-key-file FILE] [--import-r2-env FILE] [tarnu://LINK...]\n";
    const Case cases[] = {
        {"no flag", script(), {}, 0, {running}},
        {"a keys file", script(), {"--import-r2-env", otherKeys.string()}, 1, {stopFirst}},
        {"a keys file to tarnu itself", tarnu, {"--import-r2-env", otherKeys.string()}, 1, {stopFirst}},
        {"an unknown flag", script(), {"--bogus"}, 2, {"tarnu: unknown option --bogus\n" + usage}},
        {"--help",
         script(),
         {"--help"},
         0,
         {usage, "scripts/run ", "scripts/test ", "--sign-in-with-code", "agent join TOKEN", "scripts/run --service "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& later = launch(c.program, c.arguments);
        EXPECT_EQ(later.exitStatus(stepLimit), c.status) << later.output();
        for (const auto& text : c.says) EXPECT_NE(later.output().find(text), std::string::npos) << later.output();
        EXPECT_EQ(later.output().find("demo store"), std::string::npos) << later.output();
        EXPECT_EQ(keyItems(), itemsBefore);
        EXPECT_TRUE(isMounted(mountPoint));
        EXPECT_TRUE(first.running());
    }
    EXPECT_EQ(first.output().find("stopping"), std::string::npos) << first.output();
    stop(first, 0);
    EXPECT_EQ(processesOfHome(), std::vector<std::string>{});
}

TEST_F(TerminalLaunch, StoreProblemsAreSaidFirstAndAStopTellsWhatStaysBehind) {
    const auto& server = S3TestServer::get();
    R2Credentials missing = server.presignCredentials();
    missing.bucket = "tarnu-no-such-bucket";
    R2Credentials nobody = server.presignCredentials();
    test::ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    nobody.explicitEndpoint->port = closed.port();
    R2Credentials wrongSecret = server.credentials();
    wrongSecret.secretAccessKey = "not-" + wrongSecret.secretAccessKey;
    struct Case {
        std::string name;
        R2Credentials credentials;
        std::string problem;
    };
    const Case cases[] = {
        {"no such bucket", missing,
         "tarnu: The bucket tarnu-no-such-bucket does not exist at " + server.presignEndpoint +
             ". Create it or fix R2_BUCKET in the keys file.\n"},
        {"nothing listening", nobody,
         "tarnu: Nothing answers at http://127.0.0.1:" + std::to_string(nobody.explicitEndpoint->port) +
             ": no store listens there"},
        {"a wrong secret", wrongSecret,
         "tarnu: The store at " + server.endpoint + " refused the keys for the bucket tarnu-test"},
    };
    // A new computer whose store cannot be read is offered no vault: a
    // store that does not answer these keys may well hold a drive already.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("new computer, " + c.name);
        const auto at = computer("new-" + std::to_string(n++));
        auto& run = startOn(at, {"--import-r2-env", keysFile(c.name, c.credentials).string(), "--passphrase-file",
                                 passphraseFile.string()});
        EXPECT_EQ(run.exitStatus(stepLimit), 1) << run.output();
        const auto& output = run.output();
        EXPECT_NE(output.find(c.problem), std::string::npos) << output;
        EXPECT_NE(output.find("No vault was made: fix the store's keys or connection and start Tarnu again."),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("creating the vault"), std::string::npos) << output;
        EXPECT_EQ(output.find("your drive is mounted"), std::string::npos) << output;
        // Nothing mounts and nothing is uploaded, so nothing is said to wait.
        EXPECT_EQ(output.find("uploads wait for the store"), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(at.container() / "vault.json"));
        EXPECT_FALSE(isMounted(at.mountPoint()));
    }

    // This computer set up against a store that answers, then started with
    // keys that fail: the drive mounts and the uploads wait.
    auto& setUp = start({"--import-r2-env", keysFile("good", server.presignCredentialsInNewBucket()).string()});
    expectMounted(setUp);
    stop(setUp, 0);
    const std::string waits = "tarnu: uploads wait for the store";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& run = start({"--import-r2-env", keysFile(c.name, c.credentials).string()});
        expectMounted(run);
        const auto& output = run.output();
        const auto mounted = output.find("your drive is mounted at");
        EXPECT_LT(output.find(c.problem), mounted) << output;
        EXPECT_LT(output.find(waits), mounted) << output;
        EXPECT_NE(output.find("encrypted here and wait for the store"), std::string::npos) << output;
        EXPECT_EQ(output.find(c.credentials.secretAccessKey), std::string::npos);
        if (&c != &cases[std::size(cases) - 1]) {
            stop(run, 0);
            continue;
        }

        // A file that cannot go up yet, and a program that keeps the drive
        // busy: the stop says both, detaches the drive and ends with status 1;
        // the volume program ends once the file is closed.
        ScopedEnvironment containerVariable("TARNU_CONTAINER", container.string());
        const auto copied = [&](const std::string& name) {
            if (std::system(("cp " + passphraseFile.string() + " " + (mountPoint / name).string()).c_str()) != 0)
                return false;
            const auto deadline = std::chrono::steady_clock::now() + stepLimit;
            auto pending = [&] {
                auto catalog = DriveCatalog::load(DriveScope::main);
                return catalog && std::any_of(catalog->entries.begin(), catalog->entries.end(), [&](const auto& e) {
                           return e.name == name && e.state == DriveEntry::State::pending;
                       });
            };
            while (!pending() && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
            return pending();
        };
        ASSERT_TRUE(copied("kept.txt")) << output;
        // The engine's pass, every two seconds, finds it waiting.
        run.waitFor("\x01never", 5s);
        held.push_back(::open((mountPoint / "kept.txt").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.back(), 0);
        // A copy that ended just before the stop, which no pass of the
        // engine has seen yet, is counted too.
        ASSERT_TRUE(copied("late.txt")) << output;
        run.signal(SIGTERM);
        EXPECT_EQ(run.exitStatus(stepLimit), 1) << run.output();
        // Each holds the passphrase file's 18 bytes.
        EXPECT_NE(
            run.output().find("stopping: 2 files are not uploaded yet (36 bytes); they are uploaded at the next start"),
            std::string::npos)
            << run.output();
        EXPECT_NE(run.output().find("Close the programs using ~/Tarnu (fuser -vm ~/Tarnu lists them); Tarnu "
                                    "unmounts it when they close"),
                  std::string::npos)
            << run.output();
        EXPECT_FALSE(isMounted(mountPoint));
        ASSERT_TRUE(volumeProgram(mountPoint)) << "the held file is still served";
        auto handles = volumeHandles({mountPoint});
        ::close(held.back());
        held.pop_back();
        waitForVolumes(handles);
        EXPECT_FALSE(volumeProgram(mountPoint));
        EXPECT_EQ(processesOfHome(), std::vector<std::string>{});
    }
}

// A passphrase file that does not open this computer's vault ends the launch
// before any drive mounts, the vault unlocked here or locked; keys that
// cannot be stored end a launch of tarnu itself on the terminal, status 1.
TEST_F(TerminalLaunch, AWrongPassphraseFileOrKeysFileEndTheLaunchWithNothingMounted) {
    auto& setUp =
        start({"--import-r2-env", keysFile("good", S3TestServer::get().presignCredentialsInNewBucket()).string()});
    expectMounted(setUp);
    stop(setUp, 0);
    const auto wrong = secretFile("wrong", "not the passphrase at all");
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "unlocked");
        if (locked) SharedKeychain(container).remove(SharedKeychain(container).query(personalKeyAccount));
        auto& run = launch(script(), {"--passphrase-file", wrong.string()});
        EXPECT_EQ(run.exitStatus(stepLimit), 1) << run.output();
        EXPECT_NE(run.output().find("That passphrase doesn't match."), std::string::npos) << run.output();
        EXPECT_EQ(run.output().find("your drive is mounted"), std::string::npos) << run.output();
        EXPECT_NE(run.output().find("tarnu: stopped"), std::string::npos) << run.output();
        EXPECT_FALSE(isMounted(mountPoint));
    }

    const std::vector<std::string> tarnu{TARNU_APP_PROGRAM};
    const auto keysWith = [&](const std::string& name, const std::string& text, mode_t mode) {
        const fs::path file = folder.path() / name;
        writeText(file, text);
        ::chmod(file.c_str(), mode);
        return file.string();
    };
    const std::string good = "R2_ACCESS_KEY_ID=key\nR2_SECRET_ACCESS_KEY=secret\nR2_BUCKET=b\n";
    const struct {
        std::string name;
        std::string file;
        std::string says;
    } cases[] = {
        {"open to others", keysWith("open.env", good, 0644),
         "tarnu: Others may read or change the keys file " + (folder.path() / "open.env").string()},
        {"not KEY=VALUE", keysWith("line.env", good + "just words\n", 0600),
         "tarnu: Line 4 of that file isn't a KEY=VALUE line."},
        {"a key missing",
         keysWith("short.env", "R2_ACCESS_KEY_ID=key\nR2_BUCKET=b\nR2_ENDPOINT=http://127.0.0.1:9\n", 0600),
         "tarnu: That file gives no R2_SECRET_ACCESS_KEY."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& run = launch(tarnu, {"--import-r2-env", c.file});
        EXPECT_EQ(run.exitStatus(stepLimit), 1) << run.output();
        EXPECT_NE(run.output().find(c.says), std::string::npos) << run.output();
        EXPECT_EQ(run.output().find("set-up is not finished"), std::string::npos) << run.output();
        EXPECT_FALSE(isMounted(mountPoint));
    }
}

// A sign-in the service approved that Tarnu cannot finish keeping (a keyring
// waiting for its dialog, or one cancelled) stops the start with what to do
// within half a minute, rather than holding it with no word. Here a tarnu
// that hangs once it has signed in stands for it.
TEST_F(TerminalLaunch, AnApprovedSignInThatIsNotKeptInTimeStopsTheStartWithWhatToDo) {
    const fs::path build = folder.path() / "build";
    for (const char* program :
         {"ObjectServer/tarnu-store", "ServiceServer/tarnu-service", "FileSystemExtension/fuse/tarnu-fs"}) {
        fs::create_directories((build / program).parent_path());
        fs::create_symlink(buildDir / program, build / program);
    }
    fs::create_directories(build / "Tarnu");
    writeText(build / "Tarnu/tarnu",
              "#!/bin/sh\nif [ \"$1\" = --sign-in-with-code ]; then \"" + std::string(TARNU_APP_PROGRAM) +
                  "\" \"$@\" || exit $?; exec sleep 600; fi\nexec \"" + std::string(TARNU_APP_PROGRAM) + "\" \"$@\"\n");
    ::chmod((build / "Tarnu/tarnu").c_str(), 0755);
    auto& run = launch({(sourceDir / "scripts/start").string(), build.string()},
                       {"--email", "ada@example.com", "--passphrase-file", passphraseFile.string()});
    EXPECT_EQ(run.exitStatus(stepLimit), 1) << run.output();
    EXPECT_NE(run.output().find("run: this computer's sign-in was approved, but Tarnu could not keep it in the "
                                "desktop's keyring within 30 seconds"),
              std::string::npos)
        << run.output();
    EXPECT_NE(run.output().find("Unlock the keyring (or let it make a new one when it asks) and start again."),
              std::string::npos)
        << run.output();
    EXPECT_FALSE(isMounted(mountPoint));
    EXPECT_EQ(processesOfHome(), std::vector<std::string>{});
}

// On a host whose service keeps its data elsewhere (another folder, or
// PostgreSQL), the owner's approve finds no service data where it looked,
// says where, and makes nothing there.
TEST_F(TerminalLaunch, AnApproveThatFindsNoServiceDataSaysWhereItLookedAndMakesNothing) {
    const fs::path data = folder.path() / "no-service";
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    auto& approve = launch({(buildDir / "ServiceServer/tarnu-service").string()},
                           {"approve", "BCDF-GHJK", "--email", "bo@example.org", "--data", data.string()});
    EXPECT_EQ(approve.exitStatus(stepLimit), 1) << approve.output();
    EXPECT_NE(approve.output().find("tarnu-service: no service data at " + (data / "service.db").string() +
                                    ", so nothing was approved: give the running service's --data DIR, or "
                                    "--database URL when it keeps its data in PostgreSQL"),
              std::string::npos)
        << approve.output();
    EXPECT_EQ(approve.output().find("That code isn't valid"), std::string::npos) << approve.output();
    EXPECT_TRUE(fs::is_empty(data));
}

// A file uploaded here under a vault this computer no longer uses is kept
// off the drive's file list: the terminal says so once, before it says that
// the files copied in meanwhile are all uploaded.
TEST_F(TerminalLaunch, FilesOfAnEarlierVaultAreSaidToStayOffTheListBeforeAllIsUploaded) {
    const auto& server = S3TestServer::get();
    const auto good = keysFile("good", server.presignCredentialsInNewBucket());
    R2Credentials wrongSecret = server.credentials();
    wrongSecret.secretAccessKey = "not-" + wrongSecret.secretAccessKey;
    auto& setUp = start({"--import-r2-env", good.string()});
    expectMounted(setUp);
    stop(setUp, 0);

    // A file copied in while the store refuses the keys waits for the next start.
    auto& refused = start({"--import-r2-env", keysFile("wrong", wrongSecret).string()});
    expectMounted(refused);
    writeText(mountPoint / "later.txt", "copied in while the store was away\n");
    auto catalogue = [&] {
        ScopedEnvironment containerVariable("TARNU_CONTAINER", container.string());
        return DriveCatalog::load(DriveScope::main);
    };
    const auto deadline = std::chrono::steady_clock::now() + stepLimit;
    auto pending = [&] {
        auto catalog = catalogue();
        return catalog && std::any_of(catalog->entries.begin(), catalog->entries.end(), [](const auto& e) {
                   return e.name == "later.txt" && e.state == DriveEntry::State::pending;
               });
    };
    while (!pending() && std::chrono::steady_clock::now() < deadline) ::usleep(100'000);
    ASSERT_TRUE(pending()) << refused.output();
    stop(refused, 0);

    // Uploaded here before, under a vault of its own: named as such beside
    // the drive's files.
    {
        ScopedEnvironment containerVariable("TARNU_CONTAINER", container.string());
        auto catalog = DriveCatalog::load(DriveScope::main);
        ASSERT_TRUE(catalog);
        auto earlier =
            DriveEntry::newFile(UUID::random(), "earlier.txt", std::nullopt, std::chrono::system_clock::now());
        earlier.state = DriveEntry::State::uploaded;
        earlier.size = 10;
        earlier.contentId = UUID::random();
        earlier.urlExpires = std::chrono::system_clock::now() + std::chrono::hours(24 * 7);
        catalog->entries.push_back(earlier);
        catalog->save(DriveScope::main);
        ASSERT_TRUE(SealedContent::record(DriveScope::main, *earlier.contentId, Vault::generate().keyID()));
    }

    auto& run = start({"--import-r2-env", good.string()});
    expectMounted(run);
    ASSERT_TRUE(run.waitFor("All files are uploaded.", stepLimit))
        << run.output() << readText(container / "Drive" / "uploader.log");
    const auto& output = run.output();
    const auto held = output.find(std::string(Terminal::heldBackLine));
    EXPECT_LT(held, output.find("All files are uploaded.")) << output;
    EXPECT_EQ(run.count(std::string(Terminal::heldBackLine)), 1u) << output;
    EXPECT_EQ(output.find(std::string(Terminal::otherVaultLine)), std::string::npos) << output;
    stop(run, 0);
}

TEST_F(TerminalLaunch, AMountPointThatHoldsFilesIsLeftAlone) {
    fs::create_directories(mountPoint);
    std::ofstream(mountPoint / "mine.txt") << "kept where it is";
    auto& run =
        start({"--import-r2-env", keysFile("own", S3TestServer::get().presignCredentialsInNewBucket()).string()});
    // Refused, Tarnu stops: left running without its drive, it would tell
    // the next launch the drive is at ~/Tarnu.
    EXPECT_EQ(run.exitStatus(stepLimit), 1) << run.output();
    EXPECT_NE(run.output().find("couldn't mount the drive"), std::string::npos) << run.output();
    EXPECT_NE(run.output().find("~/Tarnu already holds files, so your drive is not mounted over them (that would "
                                "hide them). Move them out of ~/Tarnu and start Tarnu again"),
              std::string::npos)
        << run.output();
    EXPECT_NE(run.output().find("tarnu: stopped"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("your drive is mounted"), std::string::npos) << run.output();
    EXPECT_FALSE(isMounted(mountPoint));
    EXPECT_EQ(readText(mountPoint / "mine.txt"), "kept where it is");
    EXPECT_EQ(processesOfHome(), std::vector<std::string>{});
}

TEST_F(TerminalLaunch, ComputersWithTheSameStoreKeysShareOneDriveAndTheRecoveryKeyBringsItBack) {
    const auto keys = keysFile("shared", S3TestServer::get().presignCredentialsInNewBucket()).string();
    const auto first = computer("first");
    const auto second = computer("second");
    const auto third = computer("third");
    const auto fourth = computer("fourth");
    const auto mounted = [](const Computer& at) { return "your drive is mounted at " + at.mountPoint().string(); };

    auto& a = startOn(first, {"--import-r2-env", keys, "--passphrase-file", passphraseFile.string()});
    ASSERT_TRUE(a.waitFor(mounted(first), stepLimit)) << a.output();
    const std::string recoveryKey = recoveryKeyIn(a.output());
    ASSERT_FALSE(recoveryKey.empty()) << a.output();
    writeText(first.mountPoint() / "from-first.txt", "written on the first computer\n");

    // The second computer opens the same vault: no recovery key of its own,
    // the first one's file, and its edits reach the first.
    auto& b = startOn(second, {"--import-r2-env", keys, "--passphrase-file", passphraseFile.string()});
    ASSERT_TRUE(b.waitFor(mounted(second), stepLimit)) << b.output();
    EXPECT_NE(b.output().find("this store already holds a Tarnu drive made on another computer"), std::string::npos)
        << b.output();
    EXPECT_EQ(b.output().find("Your recovery key"), std::string::npos) << b.output();
    EXPECT_EQ(SharedKeychain(second.container()).read(personalKeyAccount).data,
              SharedKeychain(first.container()).read(personalKeyAccount).data);
    EXPECT_TRUE(comesToHold(second.mountPoint() / "from-first.txt", "written on the first computer\n", stepLimit))
        << b.output();
    writeText(second.mountPoint() / "from-second.txt", "written on the second computer\n");
    EXPECT_TRUE(comesToHold(first.mountPoint() / "from-second.txt", "written on the second computer\n", stepLimit))
        << a.output();

    // A lost passphrase: the recovery key and a new one on a third computer.
    const auto keyFile = secretFile("recovery-key", recoveryKey);
    const auto newPassphrase = secretFile("new-passphrase", "a new long passphrase");
    auto& c = startOn(third, {"--import-r2-env", keys, "--recovery-key-file", keyFile.string(), "--passphrase-file",
                              newPassphrase.string()});
    ASSERT_TRUE(c.waitFor(mounted(third), stepLimit)) << c.output();
    EXPECT_NE(c.output().find("the vault is restored"), std::string::npos) << c.output();
    EXPECT_EQ(c.count("your drive is mounted at"), 1u) << c.output();
    EXPECT_TRUE(comesToHold(third.mountPoint() / "from-second.txt", "written on the second computer\n", stepLimit))
        << c.output();
    // The first computer works on, with its vault still unlocked.
    writeText(first.mountPoint() / "after-the-change.txt", "still here\n");
    EXPECT_TRUE(comesToHold(third.mountPoint() / "after-the-change.txt", "still here\n", stepLimit)) << c.output();

    // A fourth computer: the old passphrase no longer opens the drive, and
    // writes nothing; the new one does.
    auto& refused = startOn(fourth, {"--import-r2-env", keys, "--passphrase-file", passphraseFile.string()});
    EXPECT_EQ(refused.exitStatus(stepLimit), 1) << refused.output();
    EXPECT_NE(refused.output().find("couldn't unlock the drive's vault: That passphrase doesn't match."),
              std::string::npos)
        << refused.output();
    EXPECT_FALSE(fs::exists(fourth.container() / "vault.json"));
    auto& d = startOn(fourth, {"--passphrase-file", newPassphrase.string()});
    ASSERT_TRUE(d.waitFor(mounted(fourth), stepLimit)) << d.output();
    EXPECT_TRUE(comesToHold(fourth.mountPoint() / "after-the-change.txt", "still here\n", stepLimit)) << d.output();
    EXPECT_TRUE(comesToHold(fourth.mountPoint() / "from-first.txt", "written on the first computer\n", stepLimit));

    for (Child* run : {&a, &b, &c, &d}) {
        run->signal(SIGTERM);
        EXPECT_EQ(run->exitStatus(stepLimit), 0) << run->output();
    }
    // Nothing secret ever reached what the programs said.
    for (Child* run : {&b, &c, &d}) EXPECT_EQ(run->output().find(recoveryKey), std::string::npos);
}

// The recovery key file alone, as the advice for another vault's computer
// gives it: this computer takes the store's drive as it is, and it opens
// with the passphrase the other computers use; nobody is asked for a new one
// and the store's copy is not sealed again.
TEST_F(TerminalLaunch, ARecoveryKeyFileAloneTakesTheStoresDriveWithItsPassphrase) {
    const auto credentials = S3TestServer::get().presignCredentialsInNewBucket();
    const auto keys = keysFile("shared", credentials).string();
    const auto first = computer("first");
    const auto other = computer("other");
    const auto mounted = [](const Computer& at) { return "your drive is mounted at " + at.mountPoint().string(); };
    auto& a = startOn(first, {"--import-r2-env", keys, "--passphrase-file", passphraseFile.string()});
    ASSERT_TRUE(a.waitFor(mounted(first), stepLimit)) << a.output();
    const std::string recoveryKey = recoveryKeyIn(a.output());
    ASSERT_FALSE(recoveryKey.empty()) << a.output();
    a.signal(SIGTERM);
    EXPECT_EQ(a.exitStatus(stepLimit), 0) << a.output();
    R2Client store(credentials);
    const auto copyBefore = store.getObject(std::string(StoreVaultCopy::key), std::nullopt).data;

    auto& b = startOn(
        other, {"--import-r2-env", keys, "--recovery-key-file", secretFile("recovery-key", recoveryKey).string()});
    ASSERT_TRUE(b.waitFor(mounted(other), stepLimit)) << b.output();
    EXPECT_NE(b.output().find("the vault is open: this computer now uses the store's drive"), std::string::npos)
        << b.output();
    EXPECT_EQ(b.output().find("New passphrase"), std::string::npos) << b.output();
    EXPECT_EQ(b.count("your drive is mounted at"), 1u) << b.output();
    b.signal(SIGTERM);
    EXPECT_EQ(b.exitStatus(stepLimit), 0) << b.output();
    EXPECT_EQ(store.getObject(std::string(StoreVaultCopy::key), std::nullopt).data, copyBefore);

    // The drive's passphrase opens this computer's vault.
    auto& again = startOn(other, {"--passphrase-file", passphraseFile.string()});
    ASSERT_TRUE(again.waitFor(mounted(other), stepLimit)) << again.output();
    again.signal(SIGTERM);
    EXPECT_EQ(again.exitStatus(stepLimit), 0) << again.output();
    EXPECT_EQ(b.output().find(recoveryKey), std::string::npos);
}

TEST_F(TerminalLaunch, AStoreThatHoldsAVaultIsNeverGivenASecondOne) {
    const auto credentials = S3TestServer::get().presignCredentialsInNewBucket();
    const auto keys = keysFile("shared", credentials).string();
    R2Client store(credentials);
    const Vault vault = Vault::generate();
    const Bytes good = StoreVaultCopy{vault.keyID(), vault.seal("a long passphrase", 1000)}.encode();
    Bytes tampered = good;
    tampered[good.size() / 2] ^= 0x01;
    const auto stranger = secretFile("stranger", Vault::generate().recoveryKey());
    const auto wrong = secretFile("wrong", "not the passphrase");
    struct Case {
        std::string name;
        Bytes copy;
        std::vector<std::string> arguments;
        std::string says;
    };
    const Case cases[] = {
        {"a wrong passphrase",
         good,
         {"--passphrase-file", wrong.string()},
         "couldn't unlock the drive's vault: That passphrase doesn't match."},
        {"another vault's recovery key",
         good,
         {"--recovery-key-file", stranger.string(), "--passphrase-file", passphraseFile.string()},
         "That's a valid recovery key, but not for this drive. Nothing was changed."},
        {"a copy changed in one byte",
         tampered,
         {"--passphrase-file", passphraseFile.string()},
         "The vault's copy in your object store is damaged, so no passphrase opens it. Use your recovery key "
         "instead."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.putObject(std::string(StoreVaultCopy::key), c.copy);
        const auto at = computer("refused-" + std::to_string(n++));
        std::vector<std::string> arguments{"--import-r2-env", keys};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        auto& run = startOn(at, arguments);
        EXPECT_EQ(run.exitStatus(stepLimit), 1) << run.output();
        EXPECT_NE(run.output().find(c.says), std::string::npos) << run.output();
        EXPECT_FALSE(fs::exists(at.container() / "vault.json"));
        EXPECT_EQ(store.getObject(std::string(StoreVaultCopy::key), std::nullopt).data, c.copy);
    }

    // At a terminal a wrong passphrase is asked again, nothing typed is
    // shown, and the right one opens the drive's vault.
    store.putObject(std::string(StoreVaultCopy::key), good);
    const auto typing = computer("typing");
    auto& typed = startOnTerminal(typing, {"--import-r2-env", keys});
    const std::string prompt = "Passphrase of that drive (or its recovery key): ";
    ASSERT_TRUE(typed.waitFor(prompt, stepLimit)) << typed.output();
    typed.type("not the passphrase\n");
    ASSERT_TRUE(typed.waitFor("That passphrase doesn't match.", stepLimit)) << typed.output();
    const auto deadline = std::chrono::steady_clock::now() + stepLimit;
    while (typed.count(prompt) < 2 && std::chrono::steady_clock::now() < deadline)
        typed.waitFor("\x01never", std::chrono::seconds(1));
    ASSERT_EQ(typed.count(prompt), 2u) << typed.output();
    typed.type("a long passphrase\n");
    ASSERT_TRUE(typed.waitFor("the vault is unlocked", stepLimit)) << typed.output();
    EXPECT_TRUE(fs::exists(typing.container() / "vault.json"));
    for (const char* secret : {"not the passphrase", "a long passphrase"})
        EXPECT_EQ(typed.output().find(secret), std::string::npos) << typed.output();
    typed.signal(SIGTERM);
    EXPECT_EQ(typed.exitStatus(stepLimit), 0) << typed.output();

    // Two computers set up on an empty store at once end up on one vault.
    const auto raceKeys = keysFile("race", S3TestServer::get().presignCredentialsInNewBucket()).string();
    const auto left = computer("left");
    const auto right = computer("right");
    auto& one = startOn(left, {"--import-r2-env", raceKeys, "--passphrase-file", passphraseFile.string()});
    auto& other = startOn(right, {"--import-r2-env", raceKeys, "--passphrase-file", passphraseFile.string()});
    ASSERT_TRUE(one.waitFor("your drive is mounted at " + left.mountPoint().string(), stepLimit)) << one.output();
    ASSERT_TRUE(other.waitFor("your drive is mounted at " + right.mountPoint().string(), stepLimit)) << other.output();
    EXPECT_EQ(one.count("Your recovery key") + other.count("Your recovery key"), 1u) << one.output() << other.output();
    const auto key = SharedKeychain(left.container()).read(personalKeyAccount).data;
    ASSERT_TRUE(key);
    EXPECT_EQ(SharedKeychain(right.container()).read(personalKeyAccount).data, key);
    for (Child* run : {&one, &other}) {
        run->signal(SIGTERM);
        EXPECT_EQ(run->exitStatus(stepLimit), 0) << run->output();
    }

    // Unlocked already, a wrong passphrase file still ends the launch.
    auto& again = startOn(left, {"--passphrase-file", wrong.string()});
    EXPECT_EQ(again.exitStatus(stepLimit), 1) << again.output();
    EXPECT_NE(again.output().find("doesn't open this computer's vault: That passphrase doesn't match."),
              std::string::npos)
        << again.output();
}

// The text after `marker` in `output`, up to the first character not in `set`.
std::string wordAfter(const std::string& output, const std::string& marker, const std::string& set) {
    const auto at = output.find(marker);
    if (at == std::string::npos) return {};
    const auto from = at + marker.size();
    return output.substr(from, output.find_first_not_of(set, from) - from);
}

constexpr const char* addressCharacters = "abcdefghijklmnopqrstuvwxyz0123456789:/.[]";

constexpr const char* xdotool = "/usr/bin/xdotool";
constexpr const char* ffmpeg = "/usr/bin/ffmpeg";

// A new person's start brings up this computer's own service, signs in to
// it with a code it approves as its owner, and keeps its keys private and
// unsaid; a relaunch keeps the session and the files.
TEST_F(TerminalLaunch, RunCommandSignsInToThisComputersOwnServiceAndARelaunchKeepsTheSession) {
    for (const char* program : {XvfbDisplay::program, xdotool, ffmpeg})
        if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    auto& run = start({});
    expectMounted(run);
    const std::string said = run.output();
    EXPECT_NE(said.find("run: signed in to this computer's service (http://127.0.0.1:"), std::string::npos) << said;
    EXPECT_NE(said.find("Tarnu keeps your files in a store on this computer"), std::string::npos) << said;
    const auto session = TarnuService::KeychainSession(container).load();
    ASSERT_TRUE(session) << said;
    const fs::path config = home / ".config/tarnu-service";
    const fs::path data = home / ".local/share/tarnu-service";
    std::string owner = readText(config / "owner");
    owner.erase(owner.find_last_not_of('\n') + 1);
    EXPECT_EQ(session->user.email, owner);
    for (const auto& [path, mode] : std::vector<std::pair<fs::path, unsigned>>{
             {config, 0700}, {data, 0700}, {config / "store-keys", 0600}, {config / "owner", 0600}}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, mode) << path;
    }
    // Neither the session's tokens nor the store's secret reach the terminal.
    std::string storeSecret = readText(home / ".config/tarnu-store/keys");
    storeSecret = storeSecret.substr(storeSecret.find('\n') + 1);
    storeSecret.erase(storeSecret.find_last_not_of('\n') + 1);
    ASSERT_GE(storeSecret.size(), 32u);
    for (const std::string& secret : {session->accessToken, session->refreshToken, storeSecret})
        EXPECT_EQ(said.find(secret), std::string::npos);
    writeText(mountPoint / "kept.txt", "written before the relaunch\n");
    ASSERT_TRUE(run.waitFor("All files are uploaded", stepLimit)) << run.output();
    stop(run, 0);
    EXPECT_EQ(processesOfHome(), std::vector<std::string>{});

    // The relaunch on a display: the settings window opens signed in and stays.
    XvfbDisplay xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start: " << xvfb.output();
    auto onDisplay = environment();
    onDisplay["DISPLAY"] = xvfb.display();
    auto& again = launch(script(), {"--passphrase-file", passphraseFile.string()}, onDisplay);
    expectMounted(again);
    EXPECT_NE(again.output().find("run: still signed in to this computer's service"), std::string::npos)
        << again.output();
    const auto settingsWindow = [&] { return settingsWindowShown(onDisplay); };
    ASSERT_TRUE(openSettings(onDisplay)) << again.output();
    again.waitFor("\x01never", 5s);
    EXPECT_TRUE(settingsWindow()) << again.output();
    // Every pane opens from the sidebar's search (a query the pane is the
    // first match of, then Return) and shows content of its own below its
    // title; the window stays throughout. With no window manager the window
    // stands at the screen's corner.
    const std::pair<const char*, const char*> panes[] = {{"Account", "account"},
                                                         {"General", "general"},
                                                         {"Drives", "drives"},
                                                         {"Search", "search"},
                                                         {"Notifications", "notifications"},
                                                         {"Workspace", "workspace"},
                                                         {"Team", "members"},
                                                         {"Uploads", "uploads"},
                                                         {"Shared links", "shared links"},
                                                         {"Encryption", "encryption"},
                                                         {"Agents", "agents"},
                                                         {"Permissions", "permissions"},
                                                         {"Cache", "cache"},
                                                         {"Advanced", "advanced"},
                                                         {"About", "about"}};
    const fs::path shot = folder.path() / "pane.rgb";
    std::set<std::string> shown;
    for (const auto& [pane, query] : panes) {
        SCOPED_TRACE(pane);
        // `type` takes every word after it as text, so Return goes apart.
        // On a busy machine the window can be briefly unmapped while the
        // previous pane is drawn, and the search then finds nothing: it is
        // asked again for a while before that counts as the window gone.
        int typed = -1;
        std::string typingOutput;
        for (int attempt = 0; attempt < 10 && typed != 0; ++attempt) {
            if (attempt > 0) again.waitFor("\x01never", 1s);
            Child typing(xdotool,
                         {"search", "--onlyvisible", "--name", "^Tarnu Settings$", "windowfocus", "--sync", "key",
                          "ctrl+a", "type", query},
                         onDisplay);
            typed = typing.exitStatus(stepLimit).value_or(-1);
            typingOutput = typing.output();
        }
        ASSERT_EQ(typed, 0) << typingOutput;
        Child enter(xdotool, {"key", "Return", "sleep", "1.5"}, onDisplay);
        ASSERT_EQ(enter.exitStatus(stepLimit), 0) << enter.output();
        // The pane's own part of the window: below its title and subtitle.
        Child grab(
            ffmpeg,
            {"-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "600x400", "-i", xvfb.display() + "+270,130",
             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", shot.string()},
            onDisplay);
        ASSERT_EQ(grab.exitStatus(stepLimit), 0) << grab.output();
        const std::string pixels = readText(shot);
        ASSERT_EQ(pixels.size(), 600u * 400u * 3u);
        std::set<std::uint32_t> colours;
        for (std::size_t at = 0; at + 2 < pixels.size() && colours.size() <= 8; at += 3)
            colours.insert(std::uint32_t(std::uint8_t(pixels[at])) << 16 |
                           std::uint32_t(std::uint8_t(pixels[at + 1])) << 8 | std::uint8_t(pixels[at + 2]));
        EXPECT_GT(colours.size(), 8u) << "an empty page";
        EXPECT_TRUE(shown.insert(pixels).second) << "the same page as another pane's";
        // Looked for again for a while, as above: briefly unmapped is not gone.
        bool open = settingsWindow();
        for (int attempt = 0; attempt < 10 && !open; ++attempt) {
            again.waitFor("\x01never", 1s);
            open = settingsWindow();
        }
        EXPECT_TRUE(open) << again.output();
    }
    EXPECT_TRUE(again.running());
    EXPECT_EQ(again.output().find("run: signed in to"), std::string::npos) << again.output();
    EXPECT_TRUE(comesToHold(mountPoint / "kept.txt", "written before the relaunch\n", stepLimit));
    const auto kept = TarnuService::KeychainSession(container).load();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->user.id, session->user.id);
    stop(again, 0);
    EXPECT_EQ(processesOfHome(), std::vector<std::string>{});
}

// A person who keeps files with store keys of their own, not signed in so
// far: the run command signs them in to this computer's service as well,
// while the drive stays in their store, sealed with the vault that store
// holds; the service's copy, if any, is of that vault, and the settings
// window opens signed in and stays.
TEST_F(TerminalLaunch, RunCommandSignsInAPersonWithStoreKeysOfTheirOwnAndTheFilesStayInTheirStore) {
    for (const char* program : {XvfbDisplay::program, xdotool})
        if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    const auto credentials = S3TestServer::get().presignCredentialsInNewBucket();
    const auto keys = keysFile("own", credentials);
    R2Client ownStore(credentials);
    const auto storeCopy = [&] { return ownStore.getObject(std::string(StoreVaultCopy::key), std::nullopt); };

    // The drive as Tarnu alone made it with those keys: no service, a file.
    auto alone = environment();
    alone["TARNU_FS_PROGRAM"] = std::string(TARNU_FS_PROGRAM);
    auto& imported = launch({TARNU_APP_PROGRAM}, {"--import-store-keys", keys.string()}, alone);
    ASSERT_EQ(imported.exitStatus(stepLimit), 0) << imported.output();
    auto& before = launch({TARNU_APP_PROGRAM}, {"--passphrase-file", passphraseFile.string()}, alone);
    expectMounted(before);
    writeText(mountPoint / "kept.txt", "kept with my own keys\n");
    ASSERT_TRUE(before.waitFor("All files are uploaded", stepLimit)) << before.output();
    stop(before, 0);
    ASSERT_FALSE(TarnuService::KeychainSession(container).load());
    const auto copyBefore = storeCopy();
    ASSERT_EQ(copyBefore.kind, StoredObject::Kind::found);
    const auto vaultID = StoreVaultCopy::decode(copyBefore.data).keyID;
    const auto ownKeys = SharedKeychain(container).read("r2-credentials").data;
    ASSERT_TRUE(ownKeys);

    XvfbDisplay xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start: " << xvfb.output();
    auto onDisplay = environment();
    onDisplay["DISPLAY"] = xvfb.display();
    auto& run = launch(script(), {"--passphrase-file", passphraseFile.string()}, onDisplay);
    expectMounted(run);
    const std::string said = run.output();
    EXPECT_NE(said.find("run: Tarnu keeps your files in your own store, with your keys; this computer's service "
                        "signs you in.\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("run: signed in to this computer's service (http://127.0.0.1:"), std::string::npos) << said;
    EXPECT_EQ(said.find("Your recovery key"), std::string::npos) << said;
    EXPECT_EQ(said.find("creating the vault"), std::string::npos) << said;
    const auto session = TarnuService::KeychainSession(container).load();
    ASSERT_TRUE(session) << said;
    EXPECT_EQ(SharedKeychain(container).read("r2-credentials").data, ownKeys);
    EXPECT_TRUE(comesToHold(mountPoint / "kept.txt", "kept with my own keys\n", stepLimit));

    // A file copied in now goes to the person's store, under the same vault.
    const auto key = SharedKeychain(container).read(personalKeyAccount).data;
    ASSERT_TRUE(key);
    const Vault vault{SymmetricKey(*key)};
    EXPECT_EQ(vault.keyID(), vaultID);
    writeText(mountPoint / "later.txt", "copied in signed in\n");
    const auto listsLater = [&] {
        const auto catalogue = ownStore.getObject("manifest.enc", std::nullopt);
        if (catalogue.kind != StoredObject::Kind::found) return false;
        const Bytes listed = Manifest::openJSON(catalogue.data, vault);
        return std::string(listed.begin(), listed.end()).find("later.txt") != std::string::npos;
    };
    const auto listedBy = std::chrono::steady_clock::now() + stepLimit;
    while (!listsLater() && std::chrono::steady_clock::now() < listedBy) ::usleep(200'000);
    EXPECT_TRUE(listsLater()) << run.output();
    const auto copyAfter = storeCopy();
    EXPECT_EQ(copyAfter.data, copyBefore.data);

    // The window opens signed in and stays; the service holds no vault but
    // the store's.
    ASSERT_TRUE(openSettings(onDisplay)) << run.output();
    run.waitFor("\x01never", 5s);
    EXPECT_TRUE(settingsWindowShown(onDisplay)) << run.output();
    EXPECT_TRUE(run.running());
    const auto account = TarnuService::make(container, false);
    const auto deadline = std::chrono::steady_clock::now() + stepLimit;
    std::optional<TarnuAPI::AccountVault> held;
    while (!(held = account->vault()) && std::chrono::steady_clock::now() < deadline) ::usleep(200'000);
    ASSERT_TRUE(held);
    EXPECT_EQ(nlohmann::json::parse(held->blob).get<AccountVaultBlob>().keyID, vaultID);
    stop(run, 0);
    EXPECT_EQ(storeCopy().data, copyBefore.data);
    EXPECT_EQ(processesOfHome(), std::vector<std::string>{});
}

// A second computer points at the first one's service, shows its code with
// what to do, is approved by the first computer's account, opens the
// account's vault with the passphrase and reads the first computer's files.
TEST_F(TerminalLaunch, SecondComputerJoinsWithACodeTheFirstApprovesAndSeesItsFiles) {
    const auto first = computer("first");
    const auto second = computer("second");
    const auto mounted = [](const Computer& at) { return "your drive is mounted at " + at.mountPoint().string(); };
    auto& a = startOn(first, {"--passphrase-file", passphraseFile.string()});
    ASSERT_TRUE(a.waitFor(mounted(first), stepLimit)) << a.output();
    const std::string address = wordAfter(a.output(), "scripts/run --service ", addressCharacters);
    ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << a.output();
    writeText(first.mountPoint() / "from-first.txt", "written on the first computer\n");
    ASSERT_TRUE(a.waitFor("All files are uploaded", stepLimit)) << a.output();

    auto& b = startOn(second, {"--service", address, "--passphrase-file", passphraseFile.string()});
    const std::string shown = "run: this computer's sign-in code is ";
    ASSERT_TRUE(b.waitFor(shown, stepLimit)) << b.output();
    ASSERT_TRUE(b.waitFor("tarnu-service approve ", stepLimit)) << b.output();
    const std::string code = wordAfter(b.output(), shown, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-");
    ASSERT_EQ(code.size(), 9u) << b.output();
    // The owner's command names what it needs to run on the host.
    EXPECT_NE(b.output().find(shown + code +
                              ": to add this computer to your own account, approve it on a computer of yours that is "
                              "signed in (Settings → Account); for a new account, the service's owner runs on its "
                              "host: tarnu-service approve " +
                              code + " --email YOUR-ADDRESS --data ~/.local/share/tarnu-service"),
              std::string::npos)
        << b.output();

    // The first computer's account looks the code up and approves it, as
    // its Account pane's card does.
    auto firstAccount = TarnuService::make(first.container(), false);
    const auto asked = firstAccount->deviceSignIn(code, std::nullopt);
    EXPECT_FALSE(asked.approved);
    EXPECT_TRUE(firstAccount->deviceSignIn(code, true).approved);

    ASSERT_TRUE(b.waitFor(mounted(second), stepLimit)) << b.output();
    EXPECT_NE(b.output().find("run: signed in to the service at " + address), std::string::npos) << b.output();
    // Whose account it joined is said before its vault is asked for.
    const auto joined = b.output().find("this computer is signed in to the account " +
                                        firstAccount->session(true)->user.email.value_or("?"));
    EXPECT_NE(joined, std::string::npos) << b.output();
    EXPECT_LT(joined, b.output().find("your account's vault is unlocked on this computer")) << b.output();
    EXPECT_NE(b.output().find("your account's vault is unlocked on this computer"), std::string::npos) << b.output();
    EXPECT_EQ(b.output().find("Your recovery key"), std::string::npos) << b.output();
    EXPECT_TRUE(comesToHold(second.mountPoint() / "from-first.txt", "written on the first computer\n", stepLimit))
        << b.output();
    // It keeps no service of its own.
    EXPECT_FALSE(fs::exists(second.home / ".config/tarnu-service"));

    // A later run without --service stays on that service and the store it
    // brokers: no store of its own, and the first computer's new files.
    b.signal(SIGTERM);
    EXPECT_EQ(b.exitStatus(stepLimit), 0) << b.output();
    auto& later = startOn(second, {"--passphrase-file", passphraseFile.string()});
    ASSERT_TRUE(later.waitFor(mounted(second), stepLimit)) << later.output();
    EXPECT_NE(later.output().find("run: still signed in to the service at " + address), std::string::npos)
        << later.output();
    EXPECT_FALSE(fs::exists(second.home / ".config/tarnu-store"));
    writeText(first.mountPoint() / "after-the-relaunch.txt", "written on the first computer later\n");
    EXPECT_TRUE(
        comesToHold(second.mountPoint() / "after-the-relaunch.txt", "written on the first computer later\n", stepLimit))
        << later.output();

    for (Child* run : {&later, &a}) {
        run->signal(SIGTERM);
        EXPECT_EQ(run->exitStatus(stepLimit), 0) << run->output();
    }
}

// A service with a self-made certificate is reached only once this computer
// keeps that certificate; a service of another address ends the session
// the first one gave; what cannot be a service or a certificate is refused
// and changes nothing.
TEST_F(TerminalLaunch, AServiceWithASelfMadeCertificateIsReachedWithItAndAnotherServiceEndsTheSession) {
    const std::string tarnu = TARNU_APP_PROGRAM;
    const std::string serviceProgram = (buildDir / "ServiceServer/tarnu-service").string();
    const fs::path data = folder.path() / "service";
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    auto& service =
        launch({serviceProgram}, {"--data", data.string(), "--listen", "127.0.0.1:0", "--make-certificate"});
    ASSERT_TRUE(service.waitFor("tarnu-service listening on https://127.0.0.1:", stepLimit)) << service.output();
    ASSERT_TRUE(service.waitFor("\n", stepLimit, service.output().find("listening on")));
    const std::string address = wordAfter(service.output(), "tarnu-service listening on ", addressCharacters);
    const fs::path certificate = data / "tls-cert.pem";
    const auto notPEM = secretFile("not-a-certificate", "hello");
    const auto kept = container / "service-certificate.pem";

    const auto runTarnu = [&](const std::vector<std::string>& arguments) -> Child& {
        return launch({tarnu}, arguments);
    };
    const auto signIn = [&]() -> std::pair<int, std::string> {
        auto& signing = runTarnu({"--sign-in-with-code"});
        if (signing.waitFor("tarnu: sign-in code ", 20s)) {
            const std::string code =
                wordAfter(signing.output(), "tarnu: sign-in code ", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-");
            Child approve(serviceProgram, {"approve", code, "--email", "ada@example.org", "--data", data.string()},
                          environment());
            EXPECT_EQ(approve.exitStatus(stepLimit), 0) << approve.output();
        }
        const auto status = signing.exitStatus(stepLimit);
        return {status.value_or(-1), signing.output()};
    };

    struct Refusal {
        std::string name;
        std::vector<std::string> arguments;
        int status;
        std::string says;
    };
    const Refusal refusals[] = {
        {"plain http elsewhere", {"--use-service", "http://example.com:8443"}, 2, "must be https://HOST:PORT"},
        // Every request goes to the origin: a path would be dropped.
        {"a path", {"--use-service", "https://example.com:8443/tarnu"}, 2, "must be https://HOST:PORT"},
        {"no address", {"--use-service"}, 2, "needs the service's address"},
        {"not a certificate",
         {"--use-service", address, "--service-certificate", notPEM.string()},
         1,
         "holds no PEM certificate"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto& refused = runTarnu(c.arguments);
        EXPECT_EQ(refused.exitStatus(stepLimit), c.status) << refused.output();
        EXPECT_NE(refused.output().find(c.says), std::string::npos) << refused.output();
        auto& used = runTarnu({"--used-service"});
        EXPECT_EQ(used.exitStatus(stepLimit), 0);
        EXPECT_EQ(used.output(), "");
        EXPECT_FALSE(fs::exists(kept));
    }

    // Without the certificate the handshake fails: no session.
    auto& bare = runTarnu({"--use-service", address});
    ASSERT_EQ(bare.exitStatus(stepLimit), 0) << bare.output();
    // It says what it set.
    EXPECT_EQ(bare.output(), "tarnu: this computer now signs in to the service at " + address + "\n");
    const auto [failed, failedSaid] = signIn();
    EXPECT_EQ(failed, 1) << failedSaid;
    EXPECT_NE(failedSaid.find("tarnu: couldn't sign in"), std::string::npos) << failedSaid;
    EXPECT_FALSE(TarnuService::KeychainSession(container).load());

    auto& trusted = runTarnu({"--use-service", address, "--service-certificate", certificate.string()});
    ASSERT_EQ(trusted.exitStatus(stepLimit), 0) << trusted.output();
    EXPECT_EQ(trusted.output(), "tarnu: this computer already signs in to the service at " + address +
                                    ", trusting the certificate in " + certificate.string() + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto [status, said] = signIn();
    ASSERT_EQ(status, 0) << said;
    EXPECT_NE(said.find("tarnu: signed in as ada@example.org"), std::string::npos) << said;
    const auto session = TarnuService::KeychainSession(container).load();
    ASSERT_TRUE(session);
    for (const std::string& secret : {session->accessToken, session->refreshToken})
        EXPECT_EQ(said.find(secret), std::string::npos);
    // Signed in already: said, and nothing asked of the service.
    auto& again = runTarnu({"--sign-in-with-code"});
    EXPECT_EQ(again.exitStatus(stepLimit), 0) << again.output();
    EXPECT_NE(again.output().find("tarnu: signed in already as ada@example.org"), std::string::npos);

    // The same address again keeps the session; another one ends it and
    // drops the certificate kept for the first.
    auto& same = runTarnu({"--use-service", address});
    ASSERT_EQ(same.exitStatus(stepLimit), 0) << same.output();
    EXPECT_TRUE(TarnuService::KeychainSession(container).load());
    auto& other = runTarnu({"--use-service", "https://tarnu.example.org:8443"});
    ASSERT_EQ(other.exitStatus(stepLimit), 0) << other.output();
    EXPECT_FALSE(TarnuService::KeychainSession(container).load());
    EXPECT_FALSE(fs::exists(kept));
    auto& used = runTarnu({"--used-service"});
    EXPECT_EQ(used.exitStatus(stepLimit), 0);
    EXPECT_EQ(used.output(), "https://tarnu.example.org:8443\n");
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitStatus(stepLimit), 0) << service.output();
}

// A computer signed in to a service but keeping its files with store keys of
// its own, given a wrong passphrase for the vault that store holds, says so
// and ends; the right passphrase then opens that vault.
TEST_F(TerminalLaunch, ASignedInComputerWithStoreKeysOfItsOwnEndsOnAWrongPassphrase) {
    const std::string serviceProgram = (buildDir / "ServiceServer/tarnu-service").string();
    const fs::path data = folder.path() / "service";
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    auto& service = launch({serviceProgram}, {"--data", data.string(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(service.waitFor("tarnu-service listening on http://127.0.0.1:", stepLimit)) << service.output();
    ASSERT_TRUE(service.waitFor("\n", stepLimit, service.output().find("listening on")));
    const std::string address = wordAfter(service.output(), "tarnu-service listening on ", addressCharacters);

    const auto credentials = S3TestServer::get().presignCredentialsInNewBucket();
    const auto keys = keysFile("own", credentials).string();
    const Vault vault = Vault::generate();
    R2Client store(credentials);
    const Bytes copy = StoreVaultCopy{vault.keyID(), vault.seal("a long passphrase", 1000)}.encode();
    store.putObject(std::string(StoreVaultCopy::key), copy);
    const auto wrong = secretFile("wrong", "not the passphrase");

    const auto at = computer("signed-in");
    const std::string shown = "run: this computer's sign-in code is ";
    const auto approved = [&](Child& run) {
        if (!run.waitFor(shown, stepLimit) || !run.waitFor("tarnu-service approve ", stepLimit)) return false;
        const std::string code = wordAfter(run.output(), shown, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-");
        Child approve(serviceProgram, {"approve", code, "--email", "ada@example.org", "--data", data.string()},
                      environment());
        return approve.exitStatus(stepLimit) == 0;
    };
    auto& refused = startOn(at, {"--service", address, "--import-r2-env", keys, "--passphrase-file", wrong.string()});
    ASSERT_TRUE(approved(refused)) << refused.output();
    EXPECT_EQ(refused.exitStatus(stepLimit), 1) << refused.output();
    EXPECT_NE(refused.output().find("couldn't unlock the drive's vault: That passphrase doesn't match."),
              std::string::npos)
        << refused.output();
    EXPECT_NE(refused.output().find("tarnu: stopped"), std::string::npos) << refused.output();
    EXPECT_FALSE(isMounted(at.mountPoint()));
    EXPECT_FALSE(fs::exists(at.container() / "vault.json"));
    EXPECT_EQ(refused.output().find("Your recovery key"), std::string::npos) << refused.output();
    EXPECT_EQ(store.getObject(std::string(StoreVaultCopy::key), std::nullopt).data, copy);

    // Signed in already, the right passphrase opens the store's vault.
    auto& opened = startOn(at, {"--service", address, "--passphrase-file", passphraseFile.string()});
    ASSERT_TRUE(opened.waitFor("your drive is mounted at " + at.mountPoint().string(), stepLimit)) << opened.output();
    EXPECT_EQ(opened.output().find("Your recovery key"), std::string::npos) << opened.output();
    const auto key = SharedKeychain(at.container()).read(personalKeyAccount).data;
    ASSERT_TRUE(key);
    EXPECT_EQ(Vault(SymmetricKey(*key)).keyID(), vault.keyID());
    opened.signal(SIGTERM);
    EXPECT_EQ(opened.exitStatus(stepLimit), 0) << opened.output();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitStatus(stepLimit), 0) << service.output();
}

// The team model is made at launch, before set-up has stored a vault key, so
// it starts without a team service; once the key is there, the New team
// sheet's action makes a team on this computer's real service and the list
// shows it.
TEST_F(TerminalLaunch, ATeamModelMadeBeforeTheVaultKeyMakesATeamOnThisComputersService) {
    auto& run = start({});
    expectMounted(run);
    ASSERT_NE(run.output().find("run: signed in to this computer's service"), std::string::npos) << run.output();
    ::setenv("TARNU_CONTAINER", container.c_str(), 1);
    auto api = TarnuService::make(container, true);
    ASSERT_TRUE(api->isSignedIn());
    auto engines = AppEngines::standard(container, {"tarnu"}, api);
    auto uploader = engines.uploader();
    auto mounter = engines.mounter(nullptr);
    // The vault key away, as before set-up: no service yet.
    const SharedKeychain keychain(container);
    const auto key = keychain.read(personalKeyAccount).data;
    ASSERT_TRUE(key && key->size() == 32);
    ASSERT_EQ(keychain.remove(keychain.query(personalKeyAccount)), KeychainStatusCode::success);
    auto teams = engines.teams(*mounter, true);
    TeamsModel& model = *teams->model();
    EXPECT_EQ(model.service(), nullptr);
    // Invite links are taken at this computer's service's address.
    EXPECT_EQ(model.hosts().webHost, "127.0.0.1");
    ASSERT_EQ(keychain.write(*key, personalKeyAccount), KeychainStatusCode::success);

    // What the sheet's Create runs, with no refresh in between.
    std::optional<TeamWorkspace> made;
    bool answered = false;
    model.create("Studio Nord", [&](std::optional<TeamWorkspace> team) {
        made = std::move(team);
        answered = true;
    });
    ASSERT_TRUE(runUntil([&] { return answered; }, stepLimit));
    ASSERT_TRUE(made) << model.lastError().value_or("no error");
    EXPECT_EQ(made->name, "Studio Nord");
    EXPECT_EQ(made->role, TeamWorkspace::Role::owner);
    bool refreshed = false;
    model.refresh([&] { refreshed = true; });
    ASSERT_TRUE(runUntil([&] { return refreshed && !model.loading(); }, stepLimit));
    const auto& listed = model.workspaces();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const TeamWorkspace& team) {
        return team.id == made->id && team.name == "Studio Nord";
    })) << model.lastError().value_or("no error");
    teams.reset();
    ::unsetenv("TARNU_CONTAINER");
    stop(run, 0);
}
}  // namespace
}  // namespace tarnu::test
