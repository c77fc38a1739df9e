#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "AppTest.h"
#include "Tarnu/App/AppEngines.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

TEST(AppEngines, DeveloperFlagsLeaveTheUploadEngineWithoutClocks) {
    test::TemporaryFolder container;
    ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"tarnu"}, true},
        {{"tarnu", "-v"}, true},
        {{"tarnu", "--probe"}, false},
        {{"tarnu", "--any-new-flag"}, false},
    };
    for (const auto& [arguments, clocks] : cases)
        EXPECT_EQ(makeUploadEngine(container.path(), arguments)->hasClocks(), clocks) << arguments.back();
    ::unsetenv("TARNU_CONTAINER");
}

// The trust screens' demo backend answers "checked" to everything: only a
// render child's own team model gets it, never the application's, whatever
// flags the launch carries.
TEST(AppEngines, NoLaunchGivesTheTeamModelTheDemoTrustBackend) {
    test::TemporaryFolder container;
    ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
    test::Journal journal;
    test::FakeMounter mounter(journal, container.path() / "volume");
    const std::vector<std::string> launches[] = {
        {"tarnu"}, {"tarnu", "--motion-gallery"}, {"tarnu", "--show-launcher"}, {"tarnu", "--preview-step", "9"}};
    for (const auto& arguments : launches) {
        for (bool withService : {false, true}) {
            auto teams = AppEngines::standard(container.path(), arguments).teams(mounter, withService);
            ASSERT_NE(teams->model(), nullptr);
            EXPECT_EQ(teams->model()->trustOverride(), nullptr) << arguments.back() << " " << withService;
        }
    }
    ::unsetenv("TARNU_CONTAINER");
}

}  // namespace
}  // namespace tarnu
