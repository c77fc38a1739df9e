// The launcher's "Comments" action over the root model: the application's
// launcher host opens the panel its collaboration engine installed.

#include <gtest/gtest.h>

#include "Tarnu/App/AppLauncherHost.h"
#include "Tarnu/Collaboration/Screens/CommentsController.h"
#include "TarnuApp/AppTest.h"
#include "TarnuAppWidgets/AppWidgetsTest.h"
#include "support/IdleMounter.h"
#include "support/UnaskedTeamService.h"

namespace tarnu::test {
namespace {

const UUID drive = *UUID::parse("CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC");
const UUID file = *UUID::parse("DDDDDDDD-DDDD-4DDD-8DDD-DDDDDDDDDDDD");

// A signed-in person in no team.
class NoTeams final : public UnaskedTeamService {
  public:
    std::vector<TeamWorkspace> workspaces() override { return {}; }
};

TEST(AppLauncherComments, TheLaunchersActionOpensThePanelOfItsFile) {
    AppHarness harness;
    AppModel& root = harness.start();
    std::filesystem::create_directories(harness.container / "comments" / "source");
    IdleMounter mounter(harness.container / "comments" / "source");
    CommentsApp app(harness.container / "comments", harness.container / "comments", mounter,
                    std::make_shared<NoTeams>(), TeamsModel::Me{"u-me", "me@example.com"});
    app.start(nullptr);

    AppLauncherHost launcher(root);
    launcher.openComments(DriveScope{drive}, file);
    ASSERT_TRUE(CommentsController::shared().panel());
    CommentsModel* model = CommentsApp::loadedModel();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->file(), (DriveFile{DriveScope{drive}, file}));
    // A drive of no team: the panel says so in place of a thread.
    EXPECT_EQ(model->refusal(), CommentsModel::personalDriveText);
}

}  // namespace
}  // namespace tarnu::test
