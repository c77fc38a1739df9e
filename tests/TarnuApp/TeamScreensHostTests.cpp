#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

#include "AppTest.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// The root model as the team screens see it: the application's own team
// model behind it, the settings pane, the account and window opening, all
// through the host interface alone.
TEST(AppModelAsTeamScreensHost, ReachesTheTeamModelThePaneTheAccountAndWindows) {
    TemporaryFolder folder;
    const fs::path container = folder.path();
    // The standard team model keeps its own settings in the configuration folder.
    ::setenv("XDG_CONFIG_HOME", (container / "config").c_str(), 1);
    Journal journal;
    ManualViewClock clock;
    std::vector<std::string> opened;
    AppModel::Environment environment;
    environment.arguments = {"/usr/bin/tarnu"};
    environment.container = container;
    environment.system = std::make_shared<FakeSystem>(container, container / "volume");
    environment.clock = &clock;
    environment.ownDefaults = container / "own";
    environment.openWindow = [&](const std::string& id) { opened.push_back(id); };
    environment.engines = AppEngines::standard(container);
    environment.engines.mounter = [&](QObject*) {
        return std::make_unique<FakeMounter>(journal, container / "volume");
    };
    environment.engines.uploader = [&] { return std::make_shared<FakeUploader>(journal); };
    auto model = std::make_unique<AppModel>(std::move(environment));

    TeamScreensHost& host = *model;
    TeamsModel& teams = host.teamModel();
    EXPECT_EQ(&teams, model->teams().model());
    EXPECT_EQ(&host.teamModel(), &teams);
    EXPECT_EQ(host.account(), std::nullopt);

    int paneChanges = 0;
    QObject::connect(model.get(), &AppModel::settingsPaneChanged, [&] { ++paneChanges; });
    host.setSettingsPane(SettingsPane::team);
    host.setSettingsPane(SettingsPane::team);
    EXPECT_EQ(model->settingsPane(), SettingsPane::team);
    EXPECT_EQ(host.settingsPane(), SettingsPane::team);
    EXPECT_EQ(paneChanges, 1);

    host.openWindow("settings");
    EXPECT_EQ(opened, std::vector<std::string>{"settings"});
    model.reset();
    drain();
    ::unsetenv("XDG_CONFIG_HOME");

    // A team engine without a team model is a wiring fault, said at once.
    AppHarness harness;
    TeamScreensHost& withoutModel = harness.start();
    EXPECT_THROW(withoutModel.teamModel(), std::logic_error);
    withoutModel.openWindow("settings");  // no opener: nothing happens
}

}  // namespace
}  // namespace tarnu::test
