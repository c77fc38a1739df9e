// Signing in as a new user would, through real processes: the browser (a
// script first on PATH as xdg-open, following the pages' redirects with
// curl) hands the final tarnu: link to the real xdg-open, which finds the
// link handler in a temporary XDG_DATA_HOME and starts a second tarnu; that
// one hands the link to the running copy, played here by the test with the
// application's own single-instance server and link handler.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <cstdlib>
#include <fstream>

#include "Tarnu/Account/DesktopEntry.h"
#include "Tarnu/Account/JoinLinks.h"
#include "Tarnu/Account/SignInView.h"
#include "Tarnu/App/SingleInstance.h"
#include "Tarnu/Teams/TeamRules.h"
#include "TarnuAccount/AccountTest.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

// Plays the shell for the link handler and records what it was asked to do, in order, in `steps`.
// A test sets `setUp` to choose between a finished and an unfinished setup.
struct RecordingLinksHost final : JoinLinksHost {
    // As the shell reads them: the team rules on the service's own hosts.
    bool setPendingJoin(std::string_view text) override {
        auto link = TeamRules::inviteLinkIn(text);
        // Text without an invite leaves an earlier pending link in place and returns false.
        if (link) pending = std::move(link);
        return link.has_value();
    }
    void setShowingJoin(bool value) override { showing = value; }
    bool onboarded() const override { return setUp; }
    bool needsSignIn() const override { return false; }
    void activate() override {}
    void openOnboarding() override { steps.push_back("onboarding"); }
    void showSettings() override { steps.push_back("settings"); }
    bool selectTeam(const std::string& team) override {
        // Any other team counts as unknown and leaves no step behind.
        if (team != "team-1") return false;
        steps.push_back("select " + team);
        return true;
    }

    bool setUp = true;
    std::optional<TeamRules::InviteLink> pending;
    bool showing = false;
    std::vector<std::string> steps;
};

// Stands in for the browser. It follows at most eight redirects and exits with 1 if a page fails
// or doesn't redirect. The final link goes to xdg-open by its full path, because the bare name
// would find this script again.
constexpr const char* browserScript = R"(#!/bin/sh
# Follows the pages' redirects; a link that leaves the web goes to the system.
url="$1"
for step in 1 2 3 4 5 6 7 8; do
  next=$(curl -s -o /dev/null -w '%{redirect_url}' --max-time 5 "$url") || exit 1
  [ -n "$next" ] || exit 1
  case "$next" in
    http://*|https://*) url="$next" ;;
    # A browser runs where there is a display, and only there does
    # xdg-open hand links to their handlers.
    *) WAYLAND_DISPLAY="${WAYLAND_DISPLAY:-absent}" exec /usr/bin/xdg-open "$next" ;;
  esac
done
exit 1
)";

class BrowserSignInTest : public AccountScreenTest {
  protected:
    void SetUp() override {
        // The skip comes before the base class is set up, so TearDown() has to leave at once for a
        // skipped test.
        if (::access("/usr/bin/xdg-open", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
            GTEST_SKIP() << "xdg-utils and curl are needed";
        AccountScreenTest::SetUp();
        const auto root = home.path();
        for (const char* folder : {"runtime", "data", "config", "bin", "container"})
            std::filesystem::create_directories(root / folder);
        ::chmod((root / "runtime").c_str(), 0700);
        // The stream is a temporary, so the script is written and closed by the end of this
        // statement, before it is made executable or run.
        std::ofstream(root / "bin" / "xdg-open") << browserScript;
        ::chmod((root / "bin" / "xdg-open").c_str(), 0755);
        // The script's folder goes in front of the existing PATH, so xdg-open finds the script
        // while curl and the other tools are still found in their usual places.
        const std::string path = (root / "bin").string() + ":" + std::getenv("PATH");
        const std::vector<std::pair<const char*, std::string>> set = {
            {"PATH", path},
            {"HOME", root.string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"TARNU_CONTAINER", (root / "container").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
        // Child processes inherit these values, so they must be set before anything below is
        // started or written. They also stay set in the test process after the test.
        for (const auto& [name, value] : set) ::setenv(name, value.c_str(), 1);
        // The system's generic opener, with no desktop's own in the way.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "BROWSER",
                                 "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            ::unsetenv(name);

        // With XDG_DATA_HOME already set, the desktop entry lands in the temporary folder and not
        // in the user's own.
        ASSERT_TRUE(DesktopEntry::write(*DesktopEntry::applicationsFolder(), TARNU_APP_PROGRAM));
        // Makes that entry the handler for tarnu: links. The choice is stored under the temporary
        // folders too.
        ASSERT_EQ(QProcess::execute("xdg-mime", {"default", "tarnu.desktop", "x-scheme-handler/tarnu"}), 0);

        // The socket lies in the folder given as XDG_RUNTIME_DIR, where a tarnu started later has
        // to look for a running copy. With another path the later one would not find this server.
        instance =
            std::make_unique<SingleInstance>(QString::fromStdString((root / "runtime" / "tarnu.socket").string()));
        ASSERT_TRUE(instance->listen());
        // Hands the later launch's arguments to the link handler, as the running application does.
        QObject::connect(instance.get(), &SingleInstance::argumentsReceived,
                         [this](const QStringList& arguments) { links.handOver(arguments); });
    }
    void TearDown() override {
        if (IsSkipped()) return;
        // Ends an attempt that a failed test may have left open, since its callbacks would point
        // into a view that is gone.
        AppleSignIn::identityToken(
            "", nullptr, [](const std::string&) { return false; }, &clock());
        // The server goes first, so no late launch can hand a link over while the rest is taken
        // down.
        instance.reset();
        AccountScreenTest::TearDown();
    }

    // A later launch with these arguments, as a person would start it.
    // The loop keeps running meanwhile: the running copy answers the hand-over.
    int launch(const QStringList& arguments) {
        QProcess later;
        later.start(TARNU_APP_PROGRAM, arguments);
        // Negative results are the test's own: -1 means the program didn't start within 5 seconds,
        // -2 that it was still running after 20, and -3 that it crashed. Anything else is its exit
        // code.
        if (!later.waitForStarted(5000)) return -1;
        if (!runUntil([&] { return later.state() == QProcess::NotRunning; }, std::chrono::seconds(20))) return -2;
        return later.exitStatus() == QProcess::NormalExit ? later.exitCode() : -3;
    }

    TemporaryFolder home;
    RecordingLinksHost linksHost;
    // Keeps a reference to `linksHost`, so it must be declared after it.
    JoinLinks links{linksHost};
    std::unique_ptr<SingleInstance> instance;
};

// One press runs the whole chain: the script opens the authorize page, is redirected to the
// service's callback and from there to a tarnu: link, and a second tarnu brings that link back
// over the socket. The attempt's token then goes to the service, which answers with a session.
TEST_F(BrowserSignInTest, AppleThroughTheBrowserAndASecondTarnu) {
    LogCapture log;
    std::string pageNonce;
    fake.on("GET", "/auth/authorize", [&](const FakeRequest& request) {
        // Kept for the comparison at the end. The lookups assume the item is there: find() on a
        // missing one gives end(), which can't be read.
        pageNonce = request.query.find("nonce")->second;
        // Apple's answer goes to the service's callback with the state.
        FakeResponse response{302, "", "text/plain", {}};
        response.headers.emplace("Location", request.query.find("redirect_uri")->second +
                                                 "?state=" + request.query.find("state")->second +
                                                 "&id_token=apple-identity-token");
        return response;
    });
    // Passes the state and the token on unchanged in an application link, which makes the script
    // leave its loop and call the system's opener.
    fake.on("GET", "/v1/auth/apple/web", [&](const FakeRequest& request) {
        FakeResponse response{302, "", "text/plain", {}};
        response.headers.emplace("Location", "tarnu://auth/apple?state=" + request.query.find("state")->second +
                                                 "&id_token=" + request.query.find("id_token")->second);
        return response;
    });
    fake.on("POST", "/v1/auth/apple", session());
    // The settings are shared by the process, so they are put back to an empty value once the
    // sign-in is over.
    AppleSignIn::setSettings({fake.baseURL() + "/auth/authorize", "com.mekorva.Tarnu.signin", fake.baseURL()});

    int signedIn = 0;
    SignInView::Options options;
    options.onSignedIn = [&] { ++signedIn; };
    options.clock = &clock();
    SignInView view(*host, options);
    view.appleButton()->click();
    // Waiting runs the event loop, which the socket server needs in order to receive the link.
    ASSERT_TRUE(runUntil([&] { return signedIn == 1; }, std::chrono::seconds(20)));
    AppleSignIn::setSettings({});

    ASSERT_TRUE(host->account());
    EXPECT_EQ(host->account()->email, "ada@example.com");
    const auto requests = fake.requests("POST", "/v1/auth/apple");
    ASSERT_EQ(requests.size(), 1u);
    const auto body = json::parse(requests[0].body);
    EXPECT_EQ(body["identityToken"], "apple-identity-token");
    // The page saw the nonce's digest, the service the raw nonce.
    EXPECT_EQ(pageNonce, AppleSignIn::hashedNonce(body["nonce"].get<std::string>()));
    // The sign-in link must not be taken for a team invite on its way through the link handler.
    EXPECT_FALSE(linksHost.pending);
    // The token passes through the arguments and the socket, and none of the captured log lines
    // may contain it.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("apple-identity-token"), std::string::npos) << line;
}

TEST_F(BrowserSignInTest, ASecondLaunchCarriesATeamLinkOnAndIgnoresBrokenOnes) {
    // The id has 22 characters, so substr(1) makes it 21 and the added "x" makes it 23.
    const std::string id = "AbCdEfGhIjKlMnOpQrSt_-";
    const std::string secret = "q89cWjZRsCi51vMuIJrDu25qNeURlEd46eAaTJaDt00";
    // 21 and 23 characters, and a "+": none is an invite.
    EXPECT_EQ(
        launch({QString::fromStdString("tarnu://join/" + id.substr(1) + "#" + secret),
                QString::fromStdString("tarnu://join/" + id + "x#" + secret), "tarnu://join/AbCdEfGhIjKlMnOpQrSt_+"}),
        0);
    // Lets anything already handed over be handled first; otherwise the check for no pending link
    // could pass too early.
    drain();
    EXPECT_FALSE(linksHost.pending);

    EXPECT_EQ(launch({QString::fromStdString("tarnu://join/" + id + "#" + secret)}), 0);
    ASSERT_TRUE(runUntil([&] { return linksHost.pending.has_value(); }));
    // The application link is kept in its web form, with the same id and secret.
    EXPECT_EQ(linksHost.pending->url, "https://tarnu.app/i/" + id + "#" + secret);
    // The secret after the "#" makes the difference: with it the link isn't marked as emailed,
    // while the same id without it, further down, is.
    EXPECT_FALSE(linksHost.pending->emailed);
    EXPECT_EQ(linksHost.steps, std::vector<std::string>{"settings"});

    linksHost.setUp = false;
    // Cleared so that the wait below can't be satisfied by the first link.
    linksHost.pending.reset();
    EXPECT_EQ(launch({QString::fromStdString("tarnu://join/" + id)}), 0);
    ASSERT_TRUE(runUntil([&] { return linksHost.pending.has_value(); }));
    EXPECT_TRUE(linksHost.pending->emailed);
    EXPECT_FALSE(linksHost.showing);
    // The steps add up over both launches: the first opened the settings, and the second, with
    // setup unfinished, opened onboarding instead.
    EXPECT_EQ(linksHost.steps, (std::vector<std::string>{"settings", "onboarding"}));
}

}  // namespace
}  // namespace tarnu::test
