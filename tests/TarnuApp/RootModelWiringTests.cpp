#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "AppTest.h"
#include "Tarnu/App/AppLauncherHost.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/FinderRequest.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuCore/Platform/DesktopNotifications.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

const UUID teamDrive = *UUID::parse("BBBBBBBB-0000-4000-8000-000000000001");
const UUID report = *UUID::parse("AAAAAAAA-0000-4000-8000-000000000001");

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

class RecordedNotices final : public CopyToMyDrive::Notices {
  public:
    void postCopyFailed(const std::string& body) override {
        std::lock_guard guard(lock);
        seen.push_back("failed: " + body);
    }
    void postCopied(const std::vector<std::string>& names, const std::string& driveName) override {
        std::lock_guard guard(lock);
        seen.push_back("copied " + std::to_string(names.size()) + " to " + driveName);
    }
    std::vector<std::string> copy() {
        std::lock_guard guard(lock);
        return seen;
    }

  private:
    std::mutex lock;
    std::vector<std::string> seen;
};

// A team model whose only part here is its notices.
class NoticeTeams final : public TeamsEngine {
  public:
    void setMe(const std::optional<TeamMe>&) override {}
    void refresh(Completion done) override { done(); }
    void tick() override {}
    std::vector<std::string> workspaceIds() const override { return {}; }
    DrivesEngine* drives(const std::string&) override { return nullptr; }
    void remountTeamDrivesAtLogin(Completion done) override { done(); }
    std::shared_ptr<CopyToMyDrive::Notices> notices() override { return recorded; }

    std::shared_ptr<RecordedNotices> recorded = std::make_shared<RecordedNotices>();
};

// An uploader whose only part here is the count of files each team's wait
// holds on this computer.
class HoldingUploader final : public Uploader {
  public:
    bool hasOwnCredentials() override { return true; }
    std::optional<R2Credentials> loadR2Credentials() const override { return std::nullopt; }
    std::size_t uploadsUnderWay() const override { return 0; }
    void refreshTeamDrives(const PersonalMounts&, const TeamMounts&, const TeamDrives&,
                           const std::set<UUID>&) override {}
    void forgetTeam(const std::string&) override {}
    int waitingForKeyCount(const std::string& team) override {
        auto found = held.find(team);
        return found == held.end() ? 0 : found->second;
    }
    bool importR2Credentials(const std::filesystem::path&) override { return false; }

    std::map<std::string, int> held;
};

// The root model with the application's own request processing, over a fake
// mounter whose drives are folders of a temporary container.
class RootModelWiringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TARNU_CONTAINER", container.c_str(), 1);
        fs::create_directories(source);
        fs::create_directories(mine);
        DriveCatalog{{DriveEntry::newFile(report, "report.txt", std::nullopt, std::chrono::system_clock::now())}}.save(
            DriveScope{teamDrive});
        std::ofstream(source / "report.txt") << "figures";
    }
    void TearDown() override {
        model.reset();
        ::unsetenv("TARNU_CONTAINER");
    }

    AppModel& start() {
        AppModel::Environment environment;
        environment.arguments = {"/usr/bin/tarnu"};
        environment.container = container;
        environment.system = std::make_shared<FakeSystem>(container, container / "volume");
        environment.clock = &clock;
        environment.ownDefaults = container / "own";
        environment.applyAppearance = [this](AppModel::Appearance look) { applied.push_back(look); };
        environment.openWindow = [this](const std::string& id) { opened.push_back(id); };
        environment.engines = AppEngines::standard(container);
        environment.engines.mounter = [this](QObject*) {
            auto made = std::make_unique<FakeMounter>(journal, container / "volume");
            made->tableMain = mainMounted ? std::optional(mine) : std::nullopt;
            made->tableDrives[teamDrive] = source;
            made->connectFailure = "mount_tarnu: the drive could not be connected";
            made->state().setMainName("Mine");
            mounter = made.get();
            return made;
        };
        environment.engines.uploader = [this]() -> std::shared_ptr<Uploader> {
            if (uploader) return uploader;
            auto made = std::make_shared<FakeUploader>(journal);
            made->ownKeys = true;  // no sign-in needed: drives stay mounted
            return made;
        };
        if (!ownTeamModel) environment.engines.teams = [this](Mounter&, bool) { return teams; };
        model = std::make_unique<AppModel>(std::move(environment));
        return *model;
    }

    void requestCopy() { FinderRequest{FinderRequest::Action::copyToMine, teamDrive, {report}, {}}.write(); }
    std::size_t waitingRequests() const {
        std::size_t count = 0;
        std::error_code error;
        for (fs::directory_iterator it(*requestsFolder(), error), end; !error && it != end; it.increment(error))
            ++count;
        return count;
    }

    TemporaryFolder folder;
    fs::path container = folder.path();
    fs::path source = folder.path() / "mounts" / "team";
    fs::path mine = folder.path() / "mounts" / "mine";
    bool mainMounted = true;
    Journal journal;
    ManualViewClock clock;
    std::shared_ptr<NoticeTeams> teams = std::make_shared<NoticeTeams>();
    // Set before start(): the uploader in place of the journal's, and the
    // application's own team model in place of the notices.
    std::shared_ptr<Uploader> uploader;
    bool ownTeamModel = false;
    FakeMounter* mounter = nullptr;
    std::vector<AppModel::Appearance> applied;
    std::vector<std::string> opened;
    std::unique_ptr<AppModel> model;
};

TEST_F(RootModelWiringTest, ThePersonsDrivesComeFromTheirCachedDriveList) {
    DriveList list({DriveInfo::main("Mine"), DriveInfo(teamDrive, "Footage", std::nullopt, {})});
    SharedDefaults(container).setValue("driveList", nlohmann::json(list));
    AppModel& model = start();
    auto* drives = dynamic_cast<ModelDrives*>(&model.drives());
    ASSERT_NE(drives, nullptr);
    EXPECT_EQ(drives->drives(), list.live());
    // The fake mounter shows the drive connected at its own folder.
    mounter->reconcileMounts();
    EXPECT_TRUE(drives->isMounted(list.live()[1]));
    EXPECT_EQ(drives->model().mountURL(list.live()[1]), source);
    // Without an object store the refresh ends quietly.
    bool done = false;
    drives->refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_FALSE(drives->model().lastError());
}

TEST_F(RootModelWiringTest, ACopyRequestCopiesTheFileIntoThePersonsDriveAndIsDeleted) {
    requestCopy();
    start();  // its first refresh carries out the waiting requests
    EXPECT_EQ(waitingRequests(), 0u);
    ASSERT_TRUE(runUntil([&] { return !teams->recorded->copy().empty(); }));
    // The worker asked the mounter on the main thread for the drive and its name.
    EXPECT_EQ(teams->recorded->copy(), std::vector<std::string>{"copied 1 to Mine"});
    EXPECT_EQ(readText(mine / "report.txt"), "figures");
    EXPECT_EQ(readText(source / "report.txt"), "figures");

    // The next refresh finds nothing more to do.
    model->refresh();
    drain();
    EXPECT_FALSE(fs::exists(mine / "report 2.txt"));
}

TEST_F(RootModelWiringTest, ACopyWaitsForTheMainThreadsConnectionAndEndsWhenTheModelGoes) {
    mainMounted = false;
    requestCopy();
    start();
    // The connection is tried on the main thread and fails: the person is told.
    ASSERT_TRUE(runUntil([&] { return !teams->recorded->copy().empty(); }));
    EXPECT_EQ(teams->recorded->copy(), std::vector<std::string>{"failed: " + std::string(CopyToMyDrive::notConnected)});
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "mounter.connect"), 1);

    // A copy still asking the main thread when the model goes: the model is
    // gone without waiting for an answer that can no longer come.
    requestCopy();
    model->refresh();
    model.reset();
    EXPECT_EQ(teams->recorded->copy().size(), 2u);
    EXPECT_FALSE(fs::exists(mine / "report.txt"));
}

TEST_F(RootModelWiringTest, TheLaunchersPassCarriesOutACopyRequestItMeets) {
    AppModel& app = start();
    auto* launcher = dynamic_cast<AppLauncher*>(&app.launcher());
    ASSERT_NE(launcher, nullptr);
    // A request the file manager writes while the launcher's own pass runs
    // (after keep or free up): the pass deletes it, so it must copy.
    requestCopy();
    launcher->host().processRequests();
    EXPECT_EQ(waitingRequests(), 0u);
    ASSERT_TRUE(runUntil([&] { return !teams->recorded->copy().empty(); }));
    EXPECT_EQ(teams->recorded->copy(), std::vector<std::string>{"copied 1 to Mine"});
    EXPECT_EQ(readText(mine / "report.txt"), "figures");
}

TEST_F(RootModelWiringTest, TheLaunchersSettingsResultsOpenTheSettingsWindowAtTheirPane) {
    AppModel& app = start();
    auto* launcher = dynamic_cast<AppLauncher*>(&app.launcher());
    ASSERT_NE(launcher, nullptr);
    launcher->host().openSettingsPane(SettingsPane::cache);
    EXPECT_EQ(opened, std::vector<std::string>{"settings"});
    EXPECT_EQ(app.settingsPane(), SettingsPane::cache);
}

TEST_F(RootModelWiringTest, TheLaunchersMoverConnectsThroughTheApplicationsMounter) {
    mainMounted = false;
    AppModel& app = start();
    auto* launcher = dynamic_cast<AppLauncher*>(&app.launcher());
    ASSERT_NE(launcher, nullptr);
    const auto mover = launcher->mover();
    ASSERT_NE(mover, nullptr);
    const auto before = std::count(journal.begin(), journal.end(), "mounter.connect");
    std::ofstream(container / "big.mov") << "frames";
    mover->move({Mover::Candidate{container / "big.mov", 6, {}}});
    // A mover without the mounter fails the file at once without asking it.
    ASSERT_TRUE(runUntil([&] { return std::count(journal.begin(), journal.end(), "mounter.connect") > before; }));
}

TEST_F(RootModelWiringTest, TheStoredAppearanceIsAppliedAtLaunchAndOnEveryChange) {
    SharedDefaults(container).setString("appearance", "dark");
    AppModel& app = start();
    EXPECT_EQ(applied, std::vector<AppModel::Appearance>{AppModel::Appearance::dark});
    app.setAppearance(AppModel::Appearance::system);
    app.setAppearance(AppModel::Appearance::system);
    EXPECT_EQ(applied, (std::vector<AppModel::Appearance>{AppModel::Appearance::dark, AppModel::Appearance::system}));
}

// The files a team's wait holds in the upload engine are the ones the trust
// screens count, and a change of that count redraws them.
TEST_F(RootModelWiringTest, TheEnginesHeldUploadsReachTheTeamModel) {
    ScopedEnvironment config("XDG_CONFIG_HOME", (container / "config").string());
    auto holding = std::make_shared<HoldingUploader>();
    uploader = holding;
    ownTeamModel = true;
    AppModel& app = start();
    TeamsModel& teams = app.teamModel();
    int redrawn = 0;
    QObject::connect(&teams, &TeamsModel::heldUploadsChanged, [&] { ++redrawn; });
    TeamWorkspace team;
    team.id = "t1";
    EXPECT_EQ(teams.waitingFiles(team), 0);

    holding->held["t1"] = 3;
    ASSERT_TRUE(holding->onWaitingForKeyChanged);
    holding->onWaitingForKeyChanged();
    EXPECT_EQ(redrawn, 1);
    EXPECT_EQ(teams.waitingFiles(team), 3);
    team.id = "t2";
    EXPECT_EQ(teams.waitingFiles(team), 0);

    // The engine outlives the model only by its hook, which then does nothing.
    model.reset();
    holding->onWaitingForKeyChanged();
}

class RecordedDesktop final : public DesktopNotifications {
  public:
    void post(DesktopNotification notification) override { posted.push_back(notification); }
    std::vector<DesktopNotification> posted;
};

TEST(DesktopCopyNotices, TextsOfTheCopyNoticesAndQuietDeveloperLaunches) {
    auto desktop = std::make_shared<RecordedDesktop>();
    int made = 0;
    DesktopCopyNotices notices(
        [&] {
            ++made;
            return desktop;
        },
        false);
    notices.postCopied({"Budget.xlsx"}, "Tarnu");
    notices.postCopied({"a", "b", "c"}, "Mine");
    notices.postCopyFailed("No space left on device");
    ASSERT_EQ(desktop->posted.size(), 3u);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(desktop->posted[0].summary, "Copied Budget.xlsx to Tarnu");
    EXPECT_EQ(desktop->posted[0].body, "It's yours to change. It uploads with your own key.");
    EXPECT_EQ(desktop->posted[1].summary, "Copied 3 items to Mine");
    EXPECT_EQ(desktop->posted[2].summary, "Couldn't make the copy");
    EXPECT_EQ(desktop->posted[2].body, "No space left on device");

    DesktopCopyNotices quiet(
        [&] {
            ++made;
            return desktop;
        },
        true);
    quiet.postCopied({"a"}, "Tarnu");
    quiet.postCopyFailed("x");
    EXPECT_EQ(desktop->posted.size(), 3u);
    EXPECT_EQ(made, 1);  // not even the desktop's bus is reached
}

}  // namespace
}  // namespace tarnu::test
