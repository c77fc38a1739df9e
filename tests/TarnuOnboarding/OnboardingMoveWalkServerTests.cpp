// The whole onboarding as a new person walks it, with the moves: the built
// tarnu under a private X server, in a clean home, against the fake service
// on loopback and the S3 test server, mounting its drive with the built
// tarnu-fs. Big home files are offered, two of them ticked are copied into
// the drive, uploaded and checked, and their originals go to the Trash. A
// second walk, against the team fake, joins teams from invite links that
// later launches hand to the running program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "Tarnu/Account/SignInView.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Onboarding/Window/JoinSteps.h"
#include "Tarnu/Onboarding/Window/MoveSteps.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"
#include "Tarnu/Onboarding/Window/OnboardingWindow.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/AnchorKeychain.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "TarnuCrypto/Teams/InviteKey.h"
#include "TarnuCrypto/TrustCode.h"
#include "TarnuCrypto/Vault.h"
#include "TarnuOnboarding/StepPages.h"
#include "support/ChildProcess.h"
#include "support/S3TestServer.h"
#include "support/ServiceFixture.h"
#include "support/TeamFake.h"
#include "support/TemporaryFolder.h"
#include "support/TestApplication.h"
#include "support/TestMounts.h"
#include "support/XvfbDisplay.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const application =
    addTestApplication<QApplication>("TarnuOnboardingServerTests", /*offscreen=*/true);

constexpr const char* xdotool = "/usr/bin/xdotool";
// A shared machine, a debug build and a fresh X server; a healthy step
// takes well under a second.
constexpr auto patience = 120s;
// Just over the size the mover offers (200,000,000 bytes), in whole pages.
constexpr std::uint64_t bigFile = 192u << 20;

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string run(const std::string& program, const std::vector<std::string>& arguments,
                const std::map<std::string, std::optional<std::string>>& environment) {
    Child child(program, arguments, environment);
    child.exitStatus();
    return child.output();
}

// A file of `size` bytes whose blocks are reserved but never written, so it
// costs no time to make: the mover passes over sparse files (a disk image
// whose blocks are mostly holes is no file to move), so holes will not do.
// `mark` is written at its start and its end, to tell copies apart.
bool makeBigFile(const fs::path& file, std::uint64_t size, const std::string& mark) {
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool made = ::posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0 &&
                ::pwrite(fd, mark.data(), mark.size(), 0) == static_cast<ssize_t>(mark.size()) &&
                ::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(size - mark.size())) ==
                    static_cast<ssize_t>(mark.size());
    made = ::close(fd) == 0 && made;
    return made;
}

// The bytes at the start and at the end of a file, as makeBigFile wrote them.
std::string marksOf(const fs::path& file, std::size_t length) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat info {};
    std::string head(length, '\0');
    std::string tail(length, '\0');
    const bool read =
        ::fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(length) &&
        ::pread(fd, head.data(), length, 0) == static_cast<ssize_t>(length) &&
        ::pread(fd, tail.data(), length, info.st_size - static_cast<off_t>(length)) == static_cast<ssize_t>(length);
    ::close(fd);
    return read ? head + "|" + tail : std::string();
}

bool isMounted(const fs::path& mountPoint) {
    return readText("/proc/self/mountinfo").find(" " + mountPoint.string() + " ") != std::string::npos;
}

template <class Condition>
bool comesTrue(Condition condition, std::chrono::seconds limit = patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(100'000);
    }
    return true;
}

// Where widgets sit in the window: the program lays out its pages exactly as
// a window laid out here off screen over a scripted mover.
struct Twin : StepPageTest {
    void TestBody() override {}

    QPoint centreOf(QWidget* widget) const { return widget->mapTo(window.get(), widget->rect().center()); }

    QPoint googleButton() {
        openReal({"tarnu", "--preview-step", "1"});
        auto* step = dynamic_cast<AccountStep*>(window->findChild<QWidget*>("accountStep"));
        if (!step || !step->signInView()) return {};
        return centreOf(step->signInView()->googleButton());
    }

    // The move page's row `index` with `files` offered.
    QPoint moveRow(std::vector<OnboardingMover::Candidate> files, std::size_t index) {
        ScriptedMover mover;
        mover.files = std::move(files);
        host.module = true;
        host.registeredMover = &mover;
        openReal({"tarnu", "--preview-step", "6"});
        window->flow().press(OnboardingFlow::Button::Action::continueOn);
        finishMotion();
        auto* page = dynamic_cast<MoveStep*>(window->stepScreen());
        const QPoint at = page && page->rowViews().size() > index ? centreOf(page->rowViews()[index]) : QPoint();
        window.reset();
        host.registeredMover = nullptr;
        return at;
    }

    // The join page's "Not Now" when the invite cannot be used (the look-up
    // failed with a one-line sentence).
    QPoint notNowOnUnusable() {
        openReal({"tarnu", "--preview-step", "9"});
        finishMotion();
        auto* page = dynamic_cast<JoinStep*>(window->stepScreen());
        const QPoint at = page && page->notNowButton() && !page->info() && page->problem()
                              ? centreOf(page->notNowButton())
                              : QPoint();
        window.reset();
        return at;
    }

    // The ready page's "Move Originals to Trash" once `moved` are moved.
    QPoint trashButton(std::vector<OnboardingMover::Candidate> moved) {
        ScriptedMover mover;
        for (auto& file : moved) mover.moving.push_back({file, Mover::Step::moved()});
        host.module = true;
        host.unlocked = true;
        host.registeredMover = &mover;
        openReal({"tarnu", "--preview-step", "8"});
        finishMotion();
        QPoint at;
        if (auto* button = find<QAbstractButton>("trashOriginals")) at = centreOf(button);
        window.reset();
        host.registeredMover = nullptr;
        return at;
    }
};

class OnboardingMoveWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access(XvfbDisplay::program, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        if (::access(xdotool, X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
        if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start: " << xvfb.output();
        for (const char* folder : {"runtime", "bin", "tmp", "data"}) fs::create_directories(home.path() / folder);
        ::chmod((home.path() / "runtime").c_str(), 0700);
        fs::create_directories(container());
        ::chmod(container().c_str(), 0700);
        {
            FakeTarnuService& model = serviceModel();
            std::lock_guard lock(model.mutex);
            model.clockSeconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
        }
        SharedDefaults(container()).setString("apiBaseURL", serviceURL());
        // The person's browser: it approves a sign-in at once and sends the
        // browser back to the loopback address the sign-in gave. Anything
        // else it is asked to open (a folder) is recorded.
        const auto browser = home.path() / "bin" / "xdg-open";
        std::ofstream(browser) << "#!/bin/sh\n"
                                  "case \"$1\" in http*) ;; *) echo \"$1\" >> \"$HOME/opened\"; exit 0;; esac\n"
                                  "exec python3 - \"$1\" <<'EOF'\n"
                                  "import sys, urllib.parse, urllib.request\n"
                                  "q = urllib.parse.parse_qs(urllib.parse.urlparse(sys.argv[1]).query)\n"
                                  "back = q['redirect_uri'][0] + '?' + urllib.parse.urlencode("
                                  "{'code': 'approved', 'state': q['state'][0]})\n"
                                  "urllib.request.build_opener(urllib.request.ProxyHandler({})).open(back, "
                                  "timeout=20).read()\n"
                                  "EOF\n";
        ::chmod(browser.c_str(), 0700);
        if (!ownStoreKeys()) return;
        // The person's own store: its keys are stored as scripts/start stores them.
        const auto credentials = S3TestServer::get().presignCredentialsInNewBucket();
        const auto& endpoint = *credentials.explicitEndpoint;
        const auto keys = home.path() / "store.env";
        std::ofstream(keys) << "R2_ACCOUNT_ID=onboarding-walk\nR2_ACCESS_KEY_ID=" << credentials.accessKeyId
                            << "\nR2_SECRET_ACCESS_KEY=" << credentials.secretAccessKey
                            << "\nR2_BUCKET=" << credentials.bucket << "\nR2_ENDPOINT=" << endpoint.scheme << "://"
                            << endpoint.host << ":" << endpoint.port << "\n";
        ::chmod(keys.c_str(), 0600);
        Child import(TARNU_APP_PROGRAM, {"--import-store-keys", keys.string()}, environment());
        ASSERT_EQ(import.exitStatus(patience), 0) << import.output();
    }

    void TearDown() override {
        if (app) {
            if (app->running()) app->signal(SIGTERM);
            if (!app->exitStatus(patience)) ::kill(-app->pid(), SIGKILL);
        }
        unmountAndWait({mountPoint()});
    }

    // The service the program signs in to, and whether the person uploads
    // with object-store keys of their own (else through the service's links).
    virtual FakeTarnuService& serviceModel() { return service.model; }
    virtual std::string serviceURL() const { return service.service.baseURL(); }
    virtual bool ownStoreKeys() const { return true; }

    fs::path container() const { return home.path() / "container"; }
    fs::path mountPoint() const { return home.path() / "Tarnu"; }
    fs::path trash() const { return home.path() / "data" / "Trash"; }

    std::map<std::string, std::optional<std::string>> environment() const {
        const auto root = home.path().string();
        const char* path = std::getenv("PATH");
        return {{"HOME", root},
                {"TMPDIR", root + "/tmp"},
                {"TARNU_CONTAINER", root + "/container"},
                {"XDG_RUNTIME_DIR", root + "/runtime"},
                {"XDG_DATA_HOME", root + "/data"},
                {"XDG_CONFIG_HOME", root + "/config"},
                {"XDG_CACHE_HOME", root + "/cache"},
                {"PATH", root + "/bin:" + (path ? path : "/usr/bin:/bin")},
                {"TARNU_FS_PROGRAM", TARNU_FS_PROGRAM},
                // No mount helper: the drive mounts in the home folder.
                {"TARNU_HELPER_ROOT", root + "/media"},
                {"TARNU_HELPER_SOCKET", root + "/no-helper.sock"},
                {"QT_QPA_PLATFORM", std::nullopt},
                {"DISPLAY", xvfb.display()},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                {"ASAN_OPTIONS", "detect_leaks=0"},
                // The walk follows the window's steps by the terminal's
                // debug lines.
                {"TARNU_LOG_DEBUG", "1"}};
    }

    std::string x(const std::vector<std::string>& arguments) { return run(xdotool, arguments, environment()); }

    // The onboarding window's id, focused; empty once it is gone.
    std::string window(std::chrono::seconds limit = patience) {
        std::string id;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (id.empty()) {
            id = run("/bin/sh", {"-c", "xdotool search --name 'Welcome to Tarnu' | head -n1 1>&2"}, environment());
            while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
            if (!id.empty() || std::chrono::steady_clock::now() > deadline) break;
            ::usleep(100'000);
        }
        if (!id.empty()) x({"windowfocus", "--sync", id});
        return id;
    }

    void click(const std::string& id, QPoint at) {
        x({"mousemove", "--window", id, std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    }

    // Return in the window, then the step it leads to.
    ::testing::AssertionResult press(const std::string& key, int step) {
        if (window().empty()) return ::testing::AssertionFailure() << "no window\n" << app->output();
        const std::size_t before = app->output().size();
        x({"key", "--clearmodifiers", key});
        if (!app->waitFor("onboarding step " + std::to_string(step) + "\n", patience, before))
            return ::testing::AssertionFailure() << "no step " << step << "\n" << app->output();
        return ::testing::AssertionSuccess();
    }

    // A second launch, as the link handler starts one: it hands `link` to
    // the running copy and ends. The output of both programs is kept.
    ::testing::AssertionResult handOver(const std::string& link, std::string& secondOutput) {
        const std::size_t before = app->output().size();
        Child second(TARNU_APP_PROGRAM, {link}, environment());
        const auto status = second.exitStatus(patience);
        secondOutput += second.output();
        if (status != 0) return ::testing::AssertionFailure() << "the second launch ended " << status.value_or(-1);
        if (!app->waitFor("handed over 1 link(s)", patience, before))
            return ::testing::AssertionFailure() << "no link handed over\n" << app->output();
        return ::testing::AssertionSuccess();
    }

    // From the welcome page: Get Started, Google sign-in in the browser, the
    // drive step when FUSE asks for it, a vault from typed passphrases, and
    // its recovery key's page left; then the step that follows it.
    ::testing::AssertionResult signInAndMakeVault(QPoint google, int after) {
        if (auto pressed = press("Return", 1); !pressed) return pressed;
        const std::size_t signedOut = app->output().size();
        click(window(), google);
        if (!comesTrue([&] {
                app->waitFor("onboarding step ", 1s, signedOut);
                return app->output().find("onboarding step 3\n", signedOut) != std::string::npos ||
                       app->output().find("onboarding step 2\n", signedOut) != std::string::npos;
            }))
            return ::testing::AssertionFailure() << "not signed in\n" << app->output();
        if (app->output().find("onboarding step 3\n", signedOut) == std::string::npos) {
            if (auto pressed = press("Return", 3); !pressed) return pressed;
        }
        // The account's check asks the service; then the passphrase field has
        // the focus.
        ::usleep(1'500'000);
        if (window().empty()) return ::testing::AssertionFailure() << "no window\n" << app->output();
        x({"type", "--delay", "20", "correct horse battery"});
        x({"key", "--clearmodifiers", "Tab"});
        x({"type", "--delay", "20", "correct horse battery"});
        if (auto pressed = press("Return", 4); !pressed) return pressed;
        return press("Return", after);
    }

    XvfbDisplay xvfb;
    TemporaryFolder home;
    ServiceFixture service;
    std::unique_ptr<Child> app;
};

TEST_F(OnboardingMoveWalk, MovesTheTickedBigFilesIntoTheDriveAndTheirOriginalsToTheTrash) {
    // Three big files in the home folder; the largest is the one left unticked.
    const fs::path movies = home.path() / "Movies" / "holiday.mov";
    const fs::path backup = home.path() / "Documents" / "backup.tar";
    const fs::path kept = home.path() / "Videos" / "kept.mkv";
    ASSERT_TRUE(makeBigFile(movies, bigFile + (2u << 20), "movies-mark"));
    ASSERT_TRUE(makeBigFile(backup, bigFile + (1u << 20), "backup-mark"));
    ASSERT_TRUE(makeBigFile(kept, bigFile + (3u << 20), "kept---mark"));
    const std::string keptMarks = marksOf(kept, 11);

    Twin twin;
    twin.SetUp();
    const QPoint google = twin.googleButton();
    const QPoint keptRow =
        twin.moveRow({{kept, bigFile + (3u << 20)}, {movies, bigFile + (2u << 20)}, {backup, bigFile + (1u << 20)}}, 0);
    const QPoint trashButton = twin.trashButton({{movies, bigFile + (2u << 20)}, {backup, bigFile + (1u << 20)}});
    twin.TearDown();
    ASSERT_FALSE(google.isNull());
    ASSERT_FALSE(keptRow.isNull());
    ASSERT_FALSE(trashButton.isNull());

    app = std::make_unique<Child>(TARNU_APP_PROGRAM, std::vector<std::string>{}, environment(), true);
    ASSERT_TRUE(app->waitFor("onboarding step 0\n", patience)) << app->output();
    ASSERT_TRUE(press("Return", 1));
    // Signing in through the browser; the drive step or, with FUSE there,
    // encryption follows.
    const std::size_t signedOut = app->output().size();
    click(window(), google);
    ASSERT_TRUE(comesTrue([&] {
        app->waitFor("onboarding step ", 1s, signedOut);
        return app->output().find("onboarding step 3\n", signedOut) != std::string::npos ||
               app->output().find("onboarding step 2\n", signedOut) != std::string::npos;
    })) << app->output();
    if (app->output().find("onboarding step 3\n", signedOut) == std::string::npos) {
        ASSERT_TRUE(press("Return", 3));
    }
    // The account's check asks the service; then the passphrase field has
    // the focus.
    ::usleep(1'500'000);
    ASSERT_FALSE(window().empty());
    x({"type", "--delay", "20", "correct horse battery"});
    x({"key", "--clearmodifiers", "Tab"});
    x({"type", "--delay", "20", "correct horse battery"});
    ASSERT_TRUE(press("Return", 4));
    ASSERT_TRUE(press("Return", 5));
    ASSERT_TRUE(press("Return", 6));
    // The drop step; the move step offers the three big files, all ticked.
    ASSERT_TRUE(press("Return", 7));
    ::usleep(700'000);
    click(window(), keptRow);
    ::usleep(300'000);
    // "Move …" starts the two moves; Continue leads to the ready page, which
    // follows them.
    x({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(comesTrue([&] { return isMounted(mountPoint()); })) << app->output();
    ASSERT_TRUE(press("Return", 8));

    // Once both are uploaded and checked the summary offers the Trash; the
    // button is pressed as soon as it is there.
    const auto originalsGone = [&] { return !fs::exists(movies) && !fs::exists(backup); };
    ASSERT_TRUE(comesTrue([&] {
        if (originalsGone()) return true;
        click(window(), trashButton);
        ::usleep(900'000);
        return originalsGone();
    })) << app->output();

    // The copies are in the drive, whole; the unticked file is untouched.
    EXPECT_EQ(fs::file_size(mountPoint() / "Movies" / "holiday.mov"), bigFile + (2u << 20));
    EXPECT_EQ(fs::file_size(mountPoint() / "Documents" / "backup.tar"), bigFile + (1u << 20));
    EXPECT_EQ(marksOf(mountPoint() / "Movies" / "holiday.mov", 11), "movies-mark|movies-mark");
    EXPECT_EQ(marksOf(mountPoint() / "Documents" / "backup.tar", 11), "backup-mark|backup-mark");
    EXPECT_EQ(marksOf(kept, 11), keptMarks);
    EXPECT_FALSE(fs::exists(mountPoint() / "Videos" / "kept.mkv"));
    // The originals in the home Trash, each with where it came from.
    for (const auto& original : {movies, backup}) {
        const auto name = original.filename().string();
        EXPECT_TRUE(fs::exists(trash() / "files" / name)) << name;
        const std::string info = readText(trash() / "info" / (name + ".trashinfo"));
        EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
        EXPECT_NE(info.find("Path=" + original.string()), std::string::npos) << info;
    }
    // The mover's saved list still offers the unticked file, and nothing
    // inside the drive.
    const std::string scan = readText(container() / "move-scan.json");
    EXPECT_NE(scan.find("kept.mkv"), std::string::npos) << scan;
    EXPECT_EQ(scan.find(mountPoint().string()), std::string::npos) << scan;

    // "Open Tarnu": set up, the window closes and the drive opens.
    ASSERT_FALSE(window().empty());
    x({"key", "--clearmodifiers", "Return"});
    EXPECT_TRUE(comesTrue([&] { return SharedDefaults(container()).getBool("onboarded") == true; })) << app->output();
    EXPECT_TRUE(comesTrue([&] { return window(1s).empty(); })) << app->output();
    EXPECT_TRUE(comesTrue([&] { return readText(home.path() / "opened").find(mountPoint().string()) == 0; }))
        << readText(home.path() / "opened");
}

TEST_F(OnboardingMoveWalk, ADamagedInviteFromASecondLaunchCannotBeUsedAndLosesNothing) {
    Twin twin;
    twin.SetUp();
    const QPoint google = twin.googleButton();
    const QPoint notNow = twin.notNowOnUnusable();
    twin.TearDown();
    ASSERT_FALSE(google.isNull());
    ASSERT_FALSE(notNow.isNull());

    app = std::make_unique<Child>(TARNU_APP_PROGRAM, std::vector<std::string>{}, environment(), true);
    ASSERT_TRUE(app->waitFor("onboarding step 0\n", patience)) << app->output();
    // A second launch, as the link handler starts one, hands its link to the
    // running copy and ends. The invite's key never reaches the terminal.
    const std::string key = InviteKey::generate().fragment();
    const std::string link = "tarnu://join/ZzUnknownInvite000000A#" + key;
    {
        const std::size_t before = app->output().size();
        Child second(TARNU_APP_PROGRAM, {link}, environment());
        ASSERT_EQ(second.exitStatus(patience), 0) << second.output();
        ASSERT_TRUE(app->waitFor("handed over 1 link(s)", patience, before)) << app->output();
        EXPECT_EQ(second.output().find(key), std::string::npos);
    }
    ASSERT_TRUE(press("Return", 1));
    const std::size_t signedOut = app->output().size();
    click(window(), google);
    ASSERT_TRUE(comesTrue([&] {
        app->waitFor("onboarding step ", 1s, signedOut);
        return app->output().find("onboarding step 3\n", signedOut) != std::string::npos ||
               app->output().find("onboarding step 2\n", signedOut) != std::string::npos;
    })) << app->output();
    if (app->output().find("onboarding step 3\n", signedOut) == std::string::npos) {
        ASSERT_TRUE(press("Return", 3));
    }
    ::usleep(1'500'000);
    ASSERT_FALSE(window().empty());
    x({"type", "--delay", "20", "correct horse battery"});
    x({"key", "--clearmodifiers", "Tab"});
    x({"type", "--delay", "20", "correct horse battery"});
    ASSERT_TRUE(press("Return", 4));
    // The recovery key's page leads to the join page, which the link made part
    // of the set-up.
    ASSERT_TRUE(press("Return", 9));
    // The look-up fails: no Join, so Return does nothing; "Not Now" goes on
    // with the set-up, the vault made before it kept.
    ::usleep(1'500'000);
    {
        const std::size_t before = app->output().size();
        x({"key", "--clearmodifiers", "Return"});
        EXPECT_FALSE(app->waitFor("onboarding step ", 2s, before)) << app->output();
    }
    // On a busy machine the look-up can still be running: until it fails the
    // page shows a spinner, and "Not Now" is not yet where the twin found it
    // beside the failure's message. So the click is made again until the
    // set-up goes on.
    const std::size_t onJoin = app->output().size();
    ASSERT_TRUE(comesTrue([&] {
        if (app->output().find("onboarding step 5\n", onJoin) != std::string::npos) return true;
        click(window(), notNow);
        return app->waitFor("onboarding step 5\n", 3s, onJoin);
    })) << app->output();
    EXPECT_TRUE(fs::exists(container() / "vault.json")) << app->output();
    EXPECT_EQ(app->output().find(key), std::string::npos);
    EXPECT_FALSE(SharedDefaults(container()).getBool("onboarded").value_or(false));
}

// Whether `point` is a FUSE mount of its own (its device differs from its
// parent's); the mount table escapes the spaces of team drives' names.
bool isFuseMount(const fs::path& point) {
    struct stat at {};
    struct stat parent {};
    struct statfs system {};
    return ::stat(point.c_str(), &at) == 0 && ::stat(point.parent_path().c_str(), &parent) == 0 &&
           at.st_dev != parent.st_dev && ::statfs(point.c_str(), &system) == 0 && system.f_type == FUSE_SUPER_MAGIC;
}

// The walk of a person invited to teams: the program signs in to the team
// fake as "jo@example.com"; the teams' admin, "ada@example.com", works from
// this test through the production team service. Everyone's objects are in
// one bucket of the S3 test server, reached through the service's links.
class OnboardingJoinWalk : public OnboardingMoveWalk {
  protected:
    static constexpr const char* joinerEmail = "jo@example.com";

    void SetUp() override {
        OnboardingMoveWalk::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The browser's sign-in ends in the joiner's session.
        fake.service.on("POST", "/v1/auth/google", reply(200, joiner.dump()));
    }

    void TearDown() override {
        OnboardingMoveWalk::TearDown();
        std::vector<fs::path> points;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(teamDrives(), error)) points.push_back(entry.path());
        unmountAndWait(points);
    }

    FakeTarnuService& serviceModel() override { return fake.model; }
    std::string serviceURL() const override { return fake.baseURL(); }
    bool ownStoreKeys() const override { return false; }

    fs::path teamDrives() const { return home.path() / "Tarnu Drives"; }

    // The admin's computer: the production team service over the admin's
    // session, its identity published.
    std::shared_ptr<TarnuTeamService> adminComputer() {
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put(admin.get<TarnuAPI::Session>());
        auto api = std::make_shared<TarnuAPI>(fake.baseURL(), sessions, false);
        auto made = std::make_shared<TarnuTeamService>(
            api, std::make_shared<ServiceObjectStore>(api),
            std::make_shared<const Vault>(SymmetricKey(Bytes(32, 0x31))),
            SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Ada's computer", std::nullopt}, adminState.path(),
            std::make_shared<MemoryAnchorKeychain>(), false, nullptr, nullptr, nullptr);
        made->identityKey(true);
        return made;
    }

    // The person waiting in `team` as the admin lists them.
    static std::optional<TeamApproval> waitingIn(TarnuTeamService& by, const TeamWorkspace& team) {
        for (auto& approval : by.approvals(team))
            if (approval.email == joinerEmail) return approval;
        return std::nullopt;
    }

    bool isMember(const TeamWorkspace& team) {
        std::lock_guard lock(fake.mutex);
        return fake.teams.at(team.id).members.contains("user-jo");
    }

    R2Credentials bucket = S3TestServer::get().presignCredentialsInNewBucket();
    TeamFake fake{bucket};
    nlohmann::json admin = fake.addAccount("user-1", "ada@example.com", std::time(nullptr));
    nlohmann::json joiner = fake.addAccount("user-jo", joinerEmail, std::time(nullptr));
    TemporaryFolder adminState;
};

// Links from the team fake handed to the running program by second launches.
// An e-mailed invite: Join waits for the admin; once the admin starts, the
// wait page fetches its code (revealing this computer's nonce, which it does
// only to show the code), the admin types the code the exchange gives, and
// the program's poll joins and hands the team on. Then a link with its key,
// handed over on the page that says so: Join, the team's page, and finishing
// opens that team's first drive, mounted by tarnu-fs. The key never reaches
// either program's output.
TEST_F(OnboardingJoinWalk, AnEmailedInviteJoinsWithTheAdminsCodeThenALinkJoinsAndOpensItsDrive) {
    Twin twin;
    twin.SetUp();
    const QPoint google = twin.googleButton();
    twin.TearDown();
    ASSERT_FALSE(google.isNull());

    auto ada = adminComputer();
    const TeamWorkspace harbour = ada->create("Harbour");
    const TeamWorkspace notes = ada->create("Field notes");
    const SentInvite emailed = ada->invite(joinerEmail, TeamWorkspace::Role::member, harbour, InviteKind::email);
    const SentInvite linked = ada->invite(joinerEmail, TeamWorkspace::Role::member, notes, InviteKind::link);
    ASSERT_FALSE(emailed.link);
    ASSERT_TRUE(linked.link);
    const TeamInviteLink withKey = TeamInviteLink::parse(*linked.link);
    ASSERT_TRUE(withKey.key);
    const std::string key = withKey.key->fragment();

    app = std::make_unique<Child>(TARNU_APP_PROGRAM, std::vector<std::string>{}, environment(), true);
    ASSERT_TRUE(app->waitFor("onboarding step 0\n", patience)) << app->output();
    std::string secondOutput;
    ASSERT_TRUE(handOver("tarnu://join/" + emailed.invite.id, secondOutput));
    // The recovery key's page leads to the join page.
    ASSERT_TRUE(signInAndMakeVault(google, 9));

    // Once the invitation is looked up, Return presses Join. It is pressed
    // again only while the service has heard of no join, so no press can
    // reach the next page.
    ASSERT_TRUE(comesTrue([&] {
        x({"key", "--clearmodifiers", "Return"});
        return comesTrue([&] { return waitingIn(*ada, harbour).has_value(); }, 3s);
    })) << app->output();
    ASSERT_TRUE(app->waitFor("onboarding step 10\n", patience)) << app->output();
    EXPECT_FALSE(isMember(harbour));

    // The admin starts: the wait page's next fetch reveals this computer's
    // nonce and shows the code.
    std::optional<TeamApproval> waiting = waitingIn(*ada, harbour);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(ada->codeStep(*waiting, harbour), EmailCodeStep::waitingForJoiner());
    ASSERT_TRUE(comesTrue([&] { return ada->codeStep(*waiting, harbour) == EmailCodeStep::typeCode(); }))
        << app->output();
    waiting = waitingIn(*ada, harbour);
    ASSERT_TRUE(waiting && waiting->code && waiting->code->nonceA && waiting->code->nonceJ);
    const TeamApproval::Code& exchange = *waiting->code;
    const std::string code =
        TrustCodes::emailCode(waiting->inviteId, exchange.x25519, exchange.ed25519, *exchange.nonceJ, *exchange.nonceA);
    // The admin compared the history code with another member, as the
    // screens ask before anyone is handed the team key, and types the code.
    ada->checkedHistoryCode(harbour, std::nullopt, ada->teamLog(harbour)->log.head()->seq);
    ada->approveWithCode(*waiting, code, harbour);
    EXPECT_TRUE(isMember(harbour));
    // The program's poll of waiting joins finds the join through: the team's page.
    ASSERT_TRUE(app->waitFor("onboarding step 8\n", patience, app->output().rfind("onboarding step 10\n")))
        << app->output();
    EXPECT_EQ(app->output().find(code), std::string::npos);

    // A link with its key, on the team's page: the join page again.
    {
        const std::size_t before = app->output().size();
        ASSERT_TRUE(handOver("tarnu://join/" + withKey.id + "#" + key, secondOutput));
        ASSERT_TRUE(app->waitFor("onboarding step 9\n", patience, before)) << app->output();
    }
    ASSERT_TRUE(comesTrue([&] {
        x({"key", "--clearmodifiers", "Return"});
        return comesTrue([&] { return isMember(notes); }, 3s);
    })) << app->output();
    ASSERT_TRUE(app->waitFor("onboarding step 8\n", patience, app->output().rfind("onboarding step 9\n")))
        << app->output();

    // "Open Field notes": set up, the window closes, the team's first drive
    // is mounted and opened.
    ASSERT_FALSE(window().empty());
    x({"key", "--clearmodifiers", "Return"});
    EXPECT_TRUE(comesTrue([&] { return SharedDefaults(container()).getBool("onboarded") == true; })) << app->output();
    EXPECT_TRUE(comesTrue([&] { return window(1s).empty(); })) << app->output();
    const fs::path drive = teamDrives() / "Tarnu (Field notes)";
    EXPECT_TRUE(comesTrue([&] { return readText(home.path() / "opened").find(drive.string()) == 0; }))
        << readText(home.path() / "opened") << app->output();
    EXPECT_TRUE(isFuseMount(drive)) << app->output();
    EXPECT_FALSE(fs::exists(teamDrives() / "Tarnu (Harbour)"));

    EXPECT_EQ(app->output().find(key), std::string::npos);
    EXPECT_EQ(secondOutput.find(key), std::string::npos);
}

}  // namespace
}  // namespace tarnu::test
