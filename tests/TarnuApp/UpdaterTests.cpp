/*
 * Checks how an update is started, held back while files on the drive are open, and confirmed at
 * quit. The fixture builds an Updater whose surroundings are lambdas over its own fields, so a
 * test changes a field, calls the driver and reads what was recorded. Nothing runs on a timer: a
 * held update moves on when the test calls recheck(), and delayed work runs when the test invokes
 * it. Drivers made within one test share those fields and the probe log.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "AppTest.h"
#include "Tarnu/App/Updater.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;

// Stands at the far end of the driver and counts what reaches it. With the default key and feed it
// passes the configuration check; a test that needs another outcome sets a field before handing it
// to make(), because starting happens during construction.
class ScriptedFramework final : public UpdateFramework {
  public:
    std::string publicKey() const override { return key; }
    std::string feedAddress() const override { return feed; }
    // The count goes up before the throw, so a failed start is still counted. On success it
    // reports true before returning, which is why canCheck() already holds when make() returns.
    void start(std::function<void(bool)> canCheck) override {
        ++starts;
        if (failure) throw std::runtime_error(*failure);
        report = std::move(canCheck);
        report(true);
    }
    void checkForUpdates() override { ++checks; }

    std::string key = "verifying-key";
    std::string feed = "https://updates.tarnu.app/appcast.xml";
    std::optional<std::string> failure;
    // Empty until start() succeeds; calling it earlier would throw std::bad_function_call. Keeping
    // it lets a test change the driver's state later, as the framework would.
    std::function<void(bool)> report;
    int starts = 0;
    int checks = 0;
};

// An update driver over scripted holders, alert, clock and log.
class UpdaterTest : public ::testing::Test {
  protected:
    // Leaving out the framework gives an unconfigured driver. The lambdas capture the fixture, so
    // a driver must not outlive it; the tests keep theirs in locals.
    std::unique_ptr<Updater> make(std::shared_ptr<UpdateFramework> framework = nullptr) {
        Updater::Environment environment;
        environment.framework = std::move(framework);
        environment.mountedPaths = [] { return std::vector<std::string>{"/media/tarnu/Tarnu"}; };
        // Reads the field at each call, so assigning holders changes the next answer. It also
        // checks that the driver asks about exactly the mounted paths it was given.
        environment.holders = [this](const std::vector<std::string>& folders) {
            EXPECT_EQ(folders, std::vector<std::string>{"/media/tarnu/Tarnu"});
            return holders;
        };
        environment.confirmQuit = [this](const Updater::QuitConfirmation& confirmation) {
            asked.push_back(confirmation);
            return quitAnyway;
        };
        environment.terminate = [this] { ++terminations; };
        // Only records the delay and the work, so tests can check the delay without waiting for
        // it.
        environment.after = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            scheduled.emplace_back(delay, std::move(work));
        };
        environment.container = folder.path();
        environment.now = [this] { return now; };
        environment.log = [this](const std::string& line) { logged.push_back(line); };
        return std::make_unique<Updater>(std::move(environment));
    }

    // Gives an empty string if the log doesn't exist, since inserting from an unopened file adds
    // no characters.
    std::string holdLog() const {
        std::ifstream file(folder.path() / "app-probe.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    TemporaryFolder folder;
    Updater::Holders holders;
    std::vector<Updater::QuitConfirmation> asked;
    bool quitAnyway = false;
    int terminations = 0;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
    std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::March / 4 / 2025} + 5h + 6min + 7s;
    std::vector<std::string> logged;
};

TEST(UpdaterRules, ConfiguredOnlyWithAKeyAndASecureRealFeed) {
    const struct {
        const char* key;
        const char* feed;
        bool configured;
    } cases[] = {
        {"k", "https://updates.tarnu.app/appcast.xml", true},
        {"", "https://updates.tarnu.app/appcast.xml", false},
        {"k", "", false},
        {"k", "http://updates.tarnu.app/appcast.xml", false},
        {"k", "HTTPS://updates.tarnu.app/appcast.xml", false},
        {"k", "https://updates.example.invalid/appcast.xml", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Updater::isConfigured(c.key, c.feed), c.configured) << c.feed;
}

// An empty build number is treated like an absent one: the brackets are dropped. Only a missing
// version gives the question mark.
TEST(UpdaterRules, VersionTextMarksMissingValues) {
    EXPECT_EQ(appVersionString("1.4", "212"), "1.4 (212)");
    EXPECT_EQ(appVersionString("1.4", std::nullopt), "1.4");
    EXPECT_EQ(appVersionString("0.1.0", ""), "0.1.0");
    EXPECT_EQ(appVersionString(std::nullopt, ""), "?");
}

TEST_F(UpdaterTest, InstalledBuildIsNotConfiguredAndNeverChecks) {
    auto updater = make();
    EXPECT_FALSE(updater->isConfigured());
    EXPECT_FALSE(updater->canCheck());
}

TEST_F(UpdaterTest, ConfiguredDriverFollowsTheFrameworkAndAFailedStartIsLogged) {
    auto framework = std::make_shared<ScriptedFramework>();
    auto updater = make(framework);
    EXPECT_TRUE(updater->isConfigured());
    EXPECT_TRUE(updater->canCheck());
    updater->checkForUpdates();
    framework->report(false);
    EXPECT_FALSE(updater->canCheck());
    updater->checkForUpdates();  // ignored while a check may not start
    EXPECT_EQ(framework->checks, 1);

    auto failing = std::make_shared<ScriptedFramework>();
    failing->failure = "no feed";
    auto broken = make(failing);
    EXPECT_FALSE(broken->canCheck());
    // The exception must not escape the constructor; its text ends the log line. Comparing the
    // whole log also shows that the first driver logged nothing.
    EXPECT_EQ(logged, std::vector<std::string>{"Tarnu updater didn't start: no feed"});

    auto placeholder = std::make_shared<ScriptedFramework>();
    placeholder->feed = "https://feed.example.invalid/appcast.xml";
    // The driver is destroyed at the end of this statement, which is enough because a start would
    // have happened in the constructor.
    make(placeholder);
    EXPECT_EQ(placeholder->starts, 0);
}

TEST_F(UpdaterTest, RelaunchIsHeldWhileFilesAreOpenAndRunsOnceWhenTheyClose) {
    auto updater = make();
    int installs = 0;
    // With nothing open, hold() returns false and neither keeps nor runs the action; going ahead
    // is left to the caller. The zero count checked further down confirms it.
    EXPECT_FALSE(updater->hold([&] { ++installs; }));
    EXPECT_FALSE(updater->isPolling());
    EXPECT_FALSE(updater->isHolding());

    holders = {{"gimp", 2}, {"evince", 1}};
    EXPECT_TRUE(updater->hold([&] { ++installs; }));
    EXPECT_TRUE(updater->isPolling());
    EXPECT_EQ(updater->waitingFor(), holders);
    EXPECT_EQ(updater->statusLine(), "Update ready: installs when gimp and evince close their Tarnu files");

    // One holder remains, so the update stays held, and the text changes to the singular: "closes
    // its" for "close their".
    holders = {{"gimp", 1}};
    updater->recheck();
    EXPECT_EQ(installs, 0);
    EXPECT_EQ(updater->statusLine(), "Update ready: installs when gimp closes its Tarnu files");

    holders.clear();
    updater->recheck();
    // The second call shows that the action is let go once run: the count stays at 1.
    updater->recheck();
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(updater->isPolling());
    EXPECT_EQ(updater->statusLine(), std::nullopt);
}

TEST_F(UpdaterTest, ASecondHoldDropsTheFirstActionUnrun) {
    auto updater = make();
    holders = {{"gimp", 1}};
    std::vector<std::string> ran;
    ASSERT_TRUE(updater->hold([&] { ran.push_back("first"); }));
    ASSERT_TRUE(updater->hold([&] { ran.push_back("second"); }));
    EXPECT_TRUE(updater->isPolling());
    holders.clear();
    updater->recheck();
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
}

// Two counts steer the words. The number of apps picks has or have and "that app" or "those apps";
// the total of files picks it or they. So gimp with 3 files gives "has" with "they", and 3 + 2
// files in two apps give "have 5 files".
TEST_F(UpdaterTest, QuitConfirmationWordsFollowTheCounts) {
    const struct {
        Updater::Holders holders;
        const char* text;
    } cases[] = {
        {{{"gimp", 1}},
         "gimp has 1 file open on Tarnu. The update restarts the drive, so it goes offline in that app until "
         "reopened."},
        {{{"gimp", 3}, {"evince", 2}},
         "gimp and evince have 5 files open on Tarnu. The update restarts the drive, so they go offline in those apps "
         "until reopened."},
        {{{"gimp", 3}},
         "gimp has 3 files open on Tarnu. The update restarts the drive, so they go offline in that app until "
         "reopened."},
    };
    for (const auto& c : cases) {
        const auto confirmation = Updater::quitConfirmation(c.holders);
        EXPECT_EQ(confirmation.message, "Quitting installs the Tarnu update now");
        EXPECT_EQ(confirmation.informativeText, c.text);
        EXPECT_EQ(confirmation.buttons, (std::vector<std::string>{"Wait", "Quit Anyway"}));
    }
}

TEST_F(UpdaterTest, QuitAsksOnlyWhenAnUpdateWouldInstallUnderOpenFiles) {
    auto updater = make();
    holders = {{"gimp", 1}};
    updater->quit();  // nothing pending: files open or not, no question
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(asked.empty());

    // Marks an update as pending on quit, which is what makes open files matter to the next
    // quit().
    updater->gate().willInstallOnQuit();
    updater->quit();  // the person chose to wait
    EXPECT_EQ(terminations, 1);
    ASSERT_EQ(asked.size(), 1u);

    quitAnyway = true;
    updater->quit();
    EXPECT_EQ(terminations, 2);

    // The update is still pending but nothing is open, so the third termination comes without a
    // third question.
    holders.clear();
    updater->quit();
    EXPECT_EQ(terminations, 3);
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(UpdaterTest, GateDecisions) {
    auto updater = make();
    // The gate answers false yet still records that the update installs on quit.
    EXPECT_FALSE(updater->gate().willInstallOnQuit());
    EXPECT_TRUE(updater->installsOnQuit());

    const struct {
        int choice;
        int stage;
        bool installsOnQuit;
    } choices[] = {{2, 1, true}, {2, 0, false}, {0, 1, false}, {1, 2, false}};
    for (const auto& c : choices) {
        // A new driver for each row, so an earlier choice can't carry over. Of these rows only
        // choice 2 at stage 1 leaves an install on quit.
        auto fresh = make();
        fresh->gate().userMadeChoice(c.choice, c.stage);
        EXPECT_EQ(fresh->installsOnQuit(), c.installsOnQuit) << c.choice << " " << c.stage;
    }

    // The framework may outlive the driver: a postpone request is then refused.
    holders = {{"gimp", 1}};
    UpdateGate orphan;
    orphan.updater = updater.get();
    // holders still lists an open file, so a living driver would have held the relaunch; the
    // refusal comes from the driver being gone.
    updater.reset();
    EXPECT_FALSE(orphan.shouldPostponeRelaunch([] {}));
}

TEST_F(UpdaterTest, SimulatedQuitRunsOnlyWithAnUpdateWaitingOnQuit) {
    auto alone = make();
    alone->readSimulationFlags({"tarnu", "--simulate-quit"});
    EXPECT_TRUE(scheduled.empty());
    EXPECT_FALSE(alone->installsOnQuit());

    auto updater = make();
    holders = {{"gimp", 1}};
    quitAnyway = true;
    updater->readSimulationFlags({"tarnu", "--simulate-update-on-quit", "--simulate-quit"});
    EXPECT_TRUE(updater->installsOnQuit());
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, 3000ms);
    // Runs the delayed quit by hand. With a file open and quitAnyway set, it asks once and then
    // terminates.
    scheduled[0].second();
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(terminations, 1);
}

TEST_F(UpdaterTest, SimulatedHoldWritesItsLinesToTheProbeLog) {
    auto idle = make();
    idle->readSimulationFlags({"tarnu", "--simulate-update-hold"});
    EXPECT_EQ(holdLog(), "2025-03-04T05:06:07Z update-hold: nothing open; installing now\n");

    auto updater = make();
    holders = {{"gimp", 2}, {"evince", 1}};
    updater->readSimulationFlags({"tarnu", "--simulate-update-hold"});
    holders.clear();
    // 12.4 seconds pass, and the log shows whole seconds: 05:06:07 becomes 05:06:19 and the wait
    // reads 12 s. The new lines are added after the first driver's line, as both write to the same
    // folder.
    now += 12400ms;
    updater->recheck();
    EXPECT_EQ(holdLog(),
              "2025-03-04T05:06:07Z update-hold: nothing open; installing now\n"
              "2025-03-04T05:06:07Z update-hold: held for gimp and evince (3 files)\n"
              "2025-03-04T05:06:19Z update-hold: installed after 12 s\n");
}

}  // namespace
}  // namespace tarnu::test
