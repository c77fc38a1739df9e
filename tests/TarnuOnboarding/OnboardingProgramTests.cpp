// The built program under a private X server, in a clean home, against the
// fake service on loopback: the onboarding window as a person meets it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <chrono>
#include <fstream>
#include <map>

#include "Tarnu/Account/SignInView.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"
#include "Tarnu/Onboarding/Window/OnboardingWindow.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/Vault.h"
#include "TarnuOnboarding/OnboardingTest.h"
#include "support/ChildProcess.h"
#include "support/ServiceFixture.h"
#include "support/TemporaryFolder.h"
#include "support/XvfbDisplay.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* xdotool = "/usr/bin/xdotool";
// Slow machines: an instrumented build under a fresh X server.
constexpr auto slowPatience = 120s;

class NoSignIn final : public SignInHost {
  public:
    std::shared_ptr<TarnuAPI> api() override { return nullptr; }
    void refresh() override {}
    std::optional<std::string> pendingJoinURL() const override { return std::nullopt; }
};

// Runs a program to its end; its standard error.
std::string run(const std::string& program, const std::vector<std::string>& arguments,
                const std::map<std::string, std::optional<std::string>>& environment) {
    Child child(program, arguments, environment);
    child.exitStatus();
    return child.output();
}

class OnboardingProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access(XvfbDisplay::program, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        if (::access(xdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
        // Installed but not started is a failure, not a skip.
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start: " << xvfb.output();
        std::filesystem::create_directories(home.path() / "runtime");
        ::chmod((home.path() / "runtime").c_str(), 0700);
        std::filesystem::create_directories(home.path() / "bin");
        std::filesystem::create_directories(container());
        ::chmod(container().c_str(), 0700);
        {
            std::lock_guard lock(service.model.mutex);
            service.model.clockSeconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
        }
        SharedDefaults(container()).setString("apiBaseURL", service.service.baseURL());
        // The person's browser: it approves at once and sends the browser
        // back to the loopback address the sign-in gave, with its state.
        const auto browser = home.path() / "bin" / "xdg-open";
        std::ofstream(browser) << "#!/bin/sh\n"
                                  "exec python3 - \"$1\" <<'EOF'\n"
                                  "import sys, urllib.parse, urllib.request\n"
                                  "q = urllib.parse.parse_qs(urllib.parse.urlparse(sys.argv[1]).query)\n"
                                  "back = q['redirect_uri'][0] + '?' + urllib.parse.urlencode("
                                  "{'code': 'approved', 'state': q['state'][0]})\n"
                                  "urllib.request.build_opener(urllib.request.ProxyHandler({})).open(back, "
                                  "timeout=20).read()\n"
                                  "EOF\n";
        ::chmod(browser.c_str(), 0700);
    }

    std::filesystem::path container() const { return home.path() / "container"; }

    std::map<std::string, std::optional<std::string>> environment() const {
        const auto root = home.path().string();
        const char* path = std::getenv("PATH");
        return {{"HOME", root},
                {"TARNU_CONTAINER", root + "/container"},
                {"XDG_RUNTIME_DIR", root + "/runtime"},
                {"XDG_DATA_HOME", root + "/data"},
                {"XDG_CONFIG_HOME", root + "/config"},
                {"XDG_CACHE_HOME", root + "/cache"},
                {"PATH", root + "/bin:" + (path ? path : "/usr/bin:/bin")},
                {"QT_QPA_PLATFORM", std::nullopt},
                {"DISPLAY", xvfb.display()},
                {"WAYLAND_DISPLAY", std::nullopt},
                // Keys go to the container's files, never a session keyring.
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                // The terminal names each step the window shows.
                {"TARNU_LOG_DEBUG", "1"},
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    }

    std::string x(const std::vector<std::string>& arguments) { return run(xdotool, arguments, environment()); }

    // The onboarding window's X window, focused for the keys that follow.
    std::string window() {
        std::string id;
        const auto deadline = std::chrono::steady_clock::now() + slowPatience;
        while (id.empty() && std::chrono::steady_clock::now() < deadline) {
            // xdotool prints the ids on standard output, which a child's
            // standard error carries here.
            id = run("/bin/sh", {"-c", "xdotool search --name 'Welcome to Tarnu' | head -n1 1>&2"}, environment());
            while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
            if (id.empty()) ::usleep(100'000);
        }
        if (!id.empty()) x({"windowfocus", "--sync", id});
        return id;
    }

    // Where the sign-in screen's Google button sits in the window, laid out
    // here off screen exactly as the program lays out its account page.
    QPoint googleButton() {
        RecordingHost host;
        NoSignIn signIn;
        OnboardingWindow twin(host, signIn, {"tarnu", "--preview-step", "1"});
        twin.setAttribute(Qt::WA_DontShowOnScreen);
        twin.show();
        QCoreApplication::processEvents();
        auto* step = dynamic_cast<AccountStep*>(twin.findChild<QWidget*>("accountStep"));
        if (!step || !step->signInView()) return {};
        QAbstractButton* google = step->signInView()->googleButton();
        return google->mapTo(&twin, google->rect().center());
    }

    XvfbDisplay xvfb;
    TemporaryFolder home;
    ServiceFixture service;
};

TEST_F(OnboardingProgramTest, SignsInThroughTheWindowAndOffersSignOutToAnotherAccount) {
    const QPoint google = googleButton();
    ASSERT_FALSE(google.isNull());
    {
        Child app(TARNU_APP_PROGRAM, {}, environment());
        // A clean home: the window opens at launch on the welcome step.
        ASSERT_TRUE(app.waitFor("showing the onboarding window", slowPatience)) << app.output();
        ASSERT_TRUE(app.waitFor("onboarding step 0\n", slowPatience)) << app.output();
        // The terminal session still runs, and leaves the set-up to the window.
        ASSERT_TRUE(app.waitFor("set-up continues in the onboarding window", slowPatience)) << app.output();
        EXPECT_EQ(app.output().find("creating the vault"), std::string::npos) << app.output();
        const std::string id = window();
        ASSERT_FALSE(id.empty()) << app.output();
        // "Get Started" is the window's default action.
        x({"key", "--clearmodifiers", "Return"});
        ASSERT_TRUE(app.waitFor("onboarding step 1\n", slowPatience)) << app.output();
        const std::size_t signedOut = app.output().size();
        x({"mousemove", "--window", id, std::to_string(google.x()), std::to_string(google.y()), "click", "1"});
        // The service signs the browser's approval in, and the flow leaves
        // the account step for the drive (or, with the module on, encryption).
        const auto deadline = std::chrono::steady_clock::now() + slowPatience;
        bool left = false;
        while (!left && std::chrono::steady_clock::now() < deadline) {
            app.waitFor("onboarding step ", 1s, signedOut);
            left = app.output().find("onboarding step 2\n", signedOut) != std::string::npos ||
                   app.output().find("onboarding step 3\n", signedOut) != std::string::npos;
        }
        EXPECT_TRUE(left) << app.output();
        EXPECT_EQ(service.service.requests("POST", "/v1/auth/google").size(), 1u);
        EXPECT_EQ(app.output().find("approved"), std::string::npos);
    }

    // Set up since, with another account: this computer belongs to it.
    SharedDefaults defaults(container());
    defaults.setBool("onboarded", true);
    const std::string owner = R"({"id":"owner-1","email":"owner@example.com"})";
    defaults.setData("setupAccount", Bytes(owner.begin(), owner.end()));
    {
        // The flag opens the set-up program's window; its word is no step,
        // so the start rule alone picks the page.
        Child app(TARNU_APP_PROGRAM, {"--preview-step", "none"}, environment());
        ASSERT_TRUE(app.waitFor("onboarding step 12\n", slowPatience)) << app.output();
        ASSERT_FALSE(window().empty()) << app.output();
        const std::size_t before = app.output().size();
        // "Sign Out": the service is told, and the account step comes back signed out.
        x({"key", "--clearmodifiers", "Return"});
        ASSERT_TRUE(app.waitFor("onboarding step 1\n", slowPatience, before)) << app.output();
        EXPECT_EQ(service.service.requests("POST", "/v1/auth/signout").size(), 1u);
    }
}

// The window's steps are debug lines: a person who did not ask for them
// reads none on the terminal.
TEST_F(OnboardingProgramTest, TheTerminalNamesNoStepUnlessDebugLinesAreAskedFor) {
    auto quiet = environment();
    quiet["TARNU_LOG_DEBUG"] = std::nullopt;
    Child app(TARNU_APP_PROGRAM, {}, quiet);
    ASSERT_TRUE(app.waitFor("set-up continues in the onboarding window", slowPatience)) << app.output();
    ASSERT_FALSE(window().empty()) << app.output();
    x({"key", "--clearmodifiers", "Return"});
    app.waitFor("\x01never", 3s);
    EXPECT_EQ(app.output().find("onboarding step"), std::string::npos) << app.output();
}

// The readying steps as a person walks them: the drive step, a vault made
// with passphrases typed into the window, its recovery key shown once, and
// the search step. The key reaches no terminal line and no file.
TEST_F(OnboardingProgramTest, MakesTheVaultThroughTheWindowAndShowsItsKeyOnce) {
    Child app(TARNU_APP_PROGRAM, {"--preview-step", "2"}, environment());
    ASSERT_TRUE(app.waitFor("onboarding step 2\n", slowPatience)) << app.output();
    ASSERT_FALSE(window().empty()) << app.output();
    // FUSE is there on these machines: Continue is the default action.
    std::size_t before = app.output().size();
    x({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(app.waitFor("onboarding step 3\n", slowPatience, before)) << app.output();
    // Signed out, the check ends at once: create mode, the passphrase field
    // focused. Tab reaches the confirm field; Return there creates.
    ::usleep(500'000);
    ASSERT_FALSE(window().empty());
    x({"type", "--delay", "20", "correct horse battery"});
    x({"key", "--clearmodifiers", "Tab"});
    x({"type", "--delay", "20", "correct horse battery"});
    before = app.output().size();
    x({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(app.waitFor("onboarding step 4\n", slowPatience, before)) << app.output();
    EXPECT_TRUE(std::filesystem::exists(container() / "vault.json"));
    const auto item = SharedKeychain(container()).read(personalKeyAccount);
    ASSERT_TRUE(item.data && item.data->size() == 32) << app.output();
    const std::string key = Vault(SymmetricKey(*item.data)).recoveryKey();

    // "I've saved it" is the default action; Back stays hidden, so the key
    // shows this once.
    ASSERT_FALSE(window().empty());
    before = app.output().size();
    x({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(app.waitFor("onboarding step 5\n", slowPatience, before)) << app.output();
    before = app.output().size();
    x({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(app.waitFor("onboarding step 6\n", slowPatience, before)) << app.output();
    const std::string output = app.output();
    std::size_t shown = 0;
    for (auto at = output.find("onboarding step 4\n"); at != std::string::npos;
         at = output.find("onboarding step 4\n", at + 1))
        ++shown;
    EXPECT_EQ(shown, 1u);

    // Neither the key nor any of its groups of four in the terminal or a file.
    const std::string firstGroups = key.substr(0, 14);  // "TARNU-XXXX-XXX"
    const std::string middle = key.substr(16, 9);
    for (const auto& needle : {key, firstGroups, middle})
        EXPECT_EQ(output.find(needle), std::string::npos) << "the terminal showed part of the key";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
        if (!entry.is_regular_file() || entry.file_size() > (16u << 20)) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes.find(middle), std::string::npos) << entry.path();
    }

    // Continue on the drop step: a clean home holds no big file, so the move
    // step is passed over and the ready page follows; its button finishes.
    ASSERT_FALSE(window().empty());
    before = app.output().size();
    x({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(app.waitFor("onboarding step 8\n", slowPatience, before)) << app.output();
    EXPECT_EQ(app.output().find("onboarding step 7\n", before), std::string::npos);
    ASSERT_FALSE(window().empty());
    x({"key", "--clearmodifiers", "Return"});
    const auto deadline = std::chrono::steady_clock::now() + slowPatience;
    while (SharedDefaults(container()).getBool("onboarded") != true && std::chrono::steady_clock::now() < deadline)
        ::usleep(100'000);
    EXPECT_EQ(SharedDefaults(container()).getBool("onboarded"), true) << app.output();
}

}  // namespace
}  // namespace tarnu::test
