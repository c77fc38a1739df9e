// The built program, started as a person would: off screen and on a real X
// server, with and without a tray host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Tarnu/App/DeveloperSelfTests.h"
#include "Tarnu/App/VaultKeeper.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/ChildProcess.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;

// A private home for the program: container, runtime folder, settings.
class ProgramTest : public ::testing::Test {
  protected:
    // The runtime folder gets mode 0700 because the XDG rules ask that XDG_RUNTIME_DIR be open to
    // its owner alone. The container is not made here, so a test of this class that adds nothing
    // to the home starts the program without one.
    void SetUp() override {
        std::filesystem::create_directories(home.path() / "runtime");
        ::chmod((home.path() / "runtime").c_str(), 0700);
    }

    // Builds the variables for one launch. Every folder lies under `home`, so launches within a
    // test share one container and one runtime folder, which the hand-over between two instances
    // relies on. Off-screen tests pass "offscreen" and no display; the tray test passes no
    // platform and the display Xvfb chose.
    std::map<std::string, std::optional<std::string>> environment(std::optional<std::string> platform,
                                                                  std::optional<std::string> display) {
        const auto root = home.path().string();
        return {{"HOME", root},
                {"TARNU_CONTAINER", root + "/container"},
                {"XDG_RUNTIME_DIR", root + "/runtime"},
                {"XDG_DATA_HOME", root + "/data"},
                {"XDG_CONFIG_HOME", root + "/config"},
                {"QT_QPA_PLATFORM", std::move(platform)},
                {"DISPLAY", std::move(display)},
                {"WAYLAND_DISPLAY", std::nullopt},
                // The short-lived launches end through exit(); Qt's and the
                // font libraries' process-lifetime caches are not leaks.
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    }

    TemporaryFolder home;
};

// The tests wait for this line as the mark that start-up has reached the tray. Two of them also
// count it, so it must be said once per run.
constexpr const char* noTrayHost = "no tray host: Tarnu keeps running without its tray icon";

TEST_F(ProgramTest, RunsOffScreenAsTheOneInstance) {
    Child first(TARNU_APP_PROGRAM, {}, environment("offscreen", std::nullopt));
    ASSERT_TRUE(first.waitFor(noTrayHost)) << first.output();
    EXPECT_TRUE(first.running());

    // A later launch with a link hands it over and ends.
    Child second(TARNU_APP_PROGRAM, {"tarnu://join/abc#secret"}, environment("offscreen", std::nullopt));
    EXPECT_EQ(second.exitStatus(), 0) << second.output();
    // This wait has to come before the search for "secret": without it the link might not have
    // been handled yet, and the search would pass on output that says nothing of it.
    ASSERT_TRUE(first.waitFor("handed over 1 link(s)")) << first.output();
    // The part of the link after '#' must not be repeated on the terminal by the instance that
    // takes the link.
    EXPECT_EQ(first.output().find("secret"), std::string::npos);

    EXPECT_TRUE(first.running());
    // Still one: the second launch did not send the first through its tray start-up again.
    EXPECT_EQ(first.count(noTrayHost), 1u);
    std::ifstream log(home.path() / "container" / "Drive" / "mount.log");
    std::stringstream text;
    text << log.rdbuf();
    // The check stops at "FUSE ", leaving the rest of the line open. A log that was never written
    // reads as empty text and fails here.
    EXPECT_NE(text.str().find("launch: setup not done, connect at login true, FUSE "), std::string::npos);
}

// "--search" is a developer launch that runs: it builds its launcher and
// starts the search self-test beside the running application instead of
// ending as a screen this build lacks.
TEST_F(ProgramTest, TheSearchSelfTestLaunchRunsOn) {
    Child app(TARNU_APP_PROGRAM, {"--search", "kyoto"}, environment("offscreen", std::nullopt));
    ASSERT_TRUE(app.waitFor(noTrayHost)) << app.output();
    EXPECT_TRUE(app.running());
    EXPECT_EQ(app.output().find("not built yet"), std::string::npos) << app.output();
}

TEST_F(ProgramTest, ReportsItsStartUpProbesAndKeepsRunning) {
    // These digits appear nowhere else in the test, so the last check can tell whether the key's
    // content leaked into the program's output.
    const auto key = home.path() / "key.hex";
    { std::ofstream(key) << "00112233\n"; }
    ::chmod(key.c_str(), 0600);
    // The same id goes to both flags, so the vault check finds the key that --store-key has just
    // put in. No vault was made in this home, hence "master missing", "per-file present" and NO
    // MATCH in one line.
    const std::string file = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    Child app(TARNU_APP_PROGRAM, {"--store-key", file, key.string(), "--check-vault", file, "--probe"},
              environment("offscreen", std::nullopt));
    // The probes run before the tray, so their report is complete by then.
    ASSERT_TRUE(app.waitFor(noTrayHost)) << app.output();
    EXPECT_TRUE(app.running());
    std::ifstream log(home.path() / "container" / "app-probe.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    const auto container = (home.path() / "container").string();
    // An assertion that ends the test, because the lines are indexed up to 4 right after it.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "store-key " + file + ": 0 (No error.)");
    EXPECT_EQ(lines[1], "stored master: written ?, fingerprint -");
    EXPECT_EQ(lines[2], "check-vault " + file + ": master missing, per-file present, NO MATCH");
    EXPECT_EQ(lines[3], "probe keychain: 0 (No error.)");
    EXPECT_EQ(lines[4], "probe app group: " + container + " write ok");
    EXPECT_EQ(app.output().find("00112233"), std::string::npos);
}

// The probes that run once the event loop does write their log whole.
std::string probeLogOnceWritten(const std::filesystem::path& home) {
    // Polls every 20 ms until the file exists or `patience` runs out. A log that never comes is
    // returned as an empty string, which fails the caller's comparison. The caller must remove an
    // earlier log first, since the mere presence of the file ends the wait.
    const auto log = home / "container" / "app-probe.log";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ProgramTest, RunsItsLaterProbesSignedOutAndWithoutKeys) {
    // The offset "-3" begins with a dash like a flag, yet has to be taken as the probe's argument:
    // the report repeats it as "@-3".
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--flip-byte", "a/b.txt", "-3"}, "flip-byte a/b.txt @-3: no uploaded file at that path, or no R2 keys\n"},
        {{"--service-selftest"}, "service-selftest:\n  not signed in\n"},
    };
    for (const auto& [flags, report] : cases) {
        // The cases share one home, so a log left by the previous case would end the wait at once
        // and be compared with the wrong report. On the first pass there is nothing to remove,
        // which is no error.
        std::filesystem::remove(home.path() / "container" / "app-probe.log");
        Child app(TARNU_APP_PROGRAM, flags, environment("offscreen", std::nullopt));
        ASSERT_TRUE(app.waitFor(noTrayHost)) << app.output();
        EXPECT_EQ(probeLogOnceWritten(home.path()), report) << flags[0];
        EXPECT_TRUE(app.running());
    }
}

TEST_F(ProgramTest, RunsItsLabellingProbes) {
    const auto notes = home.path() / "notes.txt";
    { std::ofstream(notes) << "plain text"; }
    // Patterns rather than fixed text, since the times differ from run to run: "notes.txt (12 ms):
    // none" and "done 0 in 0.3 s; 0 left" both fit.
    const std::pair<std::vector<std::string>, std::regex> cases[] = {
        // Not a picture: labelling answers nothing. A flag among the files is skipped.
        {{"--label", "--x", notes.string()}, std::regex("label:\n  notes\\.txt \\(\\d+ ms\\): none\n")},
        {{"--label-existing"},
         std::regex("label-existing: 0 pending, about 0 bytes\n  done 0 in \\d+\\.\\d s; 0 left\n")},
    };
    for (const auto& [flags, report] : cases) {
        std::filesystem::remove(home.path() / "container" / "app-probe.log");
        Child app(TARNU_APP_PROGRAM, flags, environment("offscreen", std::nullopt));
        ASSERT_TRUE(app.waitFor(noTrayHost)) << app.output();
        const auto text = probeLogOnceWritten(home.path());
        // regex_match must cover the whole text, so an extra line in the log, such as one for
        // "--x", fails the case.
        EXPECT_TRUE(std::regex_match(text, report)) << flags[0] << ": " << text;
        EXPECT_TRUE(app.running());
    }
}

// A computer with a vault and a drive that holds an uploaded file.
class RestoreSelfTestProgram : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        const Vault vault = Vault::generate();
        const VaultFile file = vault.seal("correct horse", 1000);
        VaultKeeper({container, home.path() / "volume", std::nullopt}, nullptr, 1000).saveVault(vault, file);
        accountCopy = nlohmann::json(AccountVaultBlob{file, vault.keyID()}).dump();
        // The uploaded entry is what makes this a drive with files; the self-test's "create over a
        // drive with files" refusal depends on it.
        auto entry = DriveEntry::newFile(UUID::random(), "a.txt", std::nullopt, std::chrono::system_clock::now());
        entry.state = DriveEntry::State::uploaded;
        entry.contentId = UUID::random();
        DriveCatalog{{entry}}.save(DriveScope::main);
        // Both snapshots are taken after the vault is saved and must not be empty. Otherwise a
        // vault missing before and after the self-test would compare as equal and prove nothing.
        vaultBefore = bytesOf(container / "vault.json");
        keyBefore = keychain.read(personalKeyAccount).data;
        ASSERT_FALSE(vaultBefore.empty());
        ASSERT_TRUE(keyBefore);
    }
    static std::string bytesOf(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Runs the self-test to its report; the vault is then exactly as before.
    std::vector<std::string> selfTestLines(Child& app) {
        // The vault is compared as soon as the log exists, so the program has to put the vault
        // back before its report appears. If no log comes, the lines returned are empty and the
        // caller's check fails.
        const auto log = container / "selftest.log";
        const auto deadline = std::chrono::steady_clock::now() + 4 * patience;
        while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        EXPECT_EQ(bytesOf(container / "vault.json"), vaultBefore);
        EXPECT_EQ(keychain.read(personalKeyAccount).data, keyBefore);
        EXPECT_TRUE(app.running());
        return lines;
    }

    std::filesystem::path container = home.path() / "container";
    // Sets the container for the test process itself, because the DriveCatalog call in SetUp is
    // given no folder; the launched program gets the same path from environment(). `container`
    // must stay declared above this member and the keychain, which are initialised from it.
    ScopedEnvironment containerVariable{"TARNU_CONTAINER", container.string()};
    SharedKeychain keychain{container};
    std::string vaultBefore;
    std::optional<Bytes> keyBefore;
    // The account's copy of this computer's vault, as the service keeps it.
    std::string accountCopy;
};

TEST_F(RestoreSelfTestProgram, ChecksBothRefusalsAndPutsTheVaultBackExactly) {
    Child app(TARNU_APP_PROGRAM, {"--selftest-restore"}, environment("offscreen", std::nullopt));
    ASSERT_TRUE(app.waitFor(noTrayHost)) << app.output();
    const auto lines = selfTestLines(app);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines) << app.output();
    EXPECT_TRUE(lines[0].starts_with("selftest: backed up vault.json true key ")) << lines[0];
    // Takes the word after the last space: a line ending in "key ab12" gives "ab12". The second
    // and fourth lines must name the same fingerprint, which shows that the refused create left
    // the key alone and that the same key came back.
    const std::string fingerprint = lines[0].substr(lines[0].rfind(' ') + 1);
    EXPECT_TRUE(lines[1].starts_with("create over a drive with files: refused (")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("); stored key now " + fingerprint)) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("other vault's key: ")) << lines[2];
    EXPECT_EQ(lines[3], "selftest: restored previous key " + fingerprint);
}

TEST_F(RestoreSelfTestProgram, RefusesToRunWhileSignedIn) {
    ServiceFixture service;
    // The program is a process of its own and reads the real time, so the service's clock is set
    // to it before the session is made.
    service.clock->setDate(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    // The account already holds this vault, so the program signed in owes
    // it no upload and any write to it is the self-test's.
    {
        // The lock ends with this block, before signIn() and the program's requests need the
        // service.
        std::lock_guard lock(service.model.mutex);
        service.model.vaultBlob = accountCopy;
        service.model.vaultVersion = 1;
    }
    // Address and session are both stored before the launch, so the program finds itself signed in
    // to this fixture's service from the start.
    SharedDefaults(container).setString("apiBaseURL", service.service.baseURL());
    TarnuService::KeychainSession(container).save(service.signIn());

    Child app(TARNU_APP_PROGRAM, {"--selftest-restore"}, environment("offscreen", std::nullopt));
    ASSERT_TRUE(app.waitFor(std::string(restoreSelfTestRefusal))) << app.output();
    // The refusal is the whole report: none of the self-test's steps may leave a line beside it.
    EXPECT_EQ(selfTestLines(app), std::vector<std::string>{std::string(restoreSelfTestRefusal)});
    std::lock_guard lock(service.model.mutex);
    EXPECT_EQ(service.model.vaultBlob, accountCopy) << "the self-test reached the account";
    // The blob alone would not reveal a rewrite with the same bytes, so the version is compared
    // too.
    EXPECT_EQ(service.model.vaultVersion, 1);
}

TEST_F(ProgramTest, ShowsItsTrayIconOnceATrayHostRuns) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    // Xvfb picks a free display and writes its number on the descriptor.
    int displayPipe[2];
    // A plain pipe() leaves both ends open across exec, which Xvfb needs to write to the
    // descriptor number it is given. The parent then closes its copy of the write end, so that
    // reading meets the end of the pipe if Xvfb dies.
    ASSERT_EQ(::pipe(displayPipe), 0);
    std::string fd = std::to_string(displayPipe[1]);
    Child xvfb("/usr/bin/Xvfb", {"-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "800x600x24"}, {});
    ::close(displayPipe[1]);
    std::string number;
    char c = 0;
    pollfd ready{displayPipe[0], POLLIN, 0};
    // Reads byte by byte up to the newline: "99\n" gives "99" and the display ":99". The timeout
    // applies to each byte, and a timeout or a closed pipe also ends the loop.
    while (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) > 0 &&
           ::read(displayPipe[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(displayPipe[0]);
    // Empty means that Xvfb ended or stayed silent before naming a display.
    ASSERT_FALSE(number.empty()) << xvfb.output();
    const std::string display = ":" + number;

    Child app(TARNU_APP_PROGRAM, {}, environment(std::nullopt, display));
    ASSERT_TRUE(app.waitFor(noTrayHost)) << app.output();
    EXPECT_TRUE(app.running());

    // Skipping this late still lets the checks above run on machines without trayer. The tray host
    // is started after the program has reported none, so the icon has to appear in a program that
    // is already running.
    if (::access("/usr/bin/trayer", X_OK) != 0) GTEST_SKIP() << "no tray host (trayer) is installed";
    Child tray("/usr/bin/trayer", {}, {{"DISPLAY", display}});
    EXPECT_TRUE(app.waitFor("tray icon shown")) << app.output() << tray.output();
    EXPECT_TRUE(app.running());
    // The arrival of the host must not make the program repeat its earlier notice.
    EXPECT_EQ(app.count(noTrayHost), 1u);
}

}  // namespace
}  // namespace tarnu::test
