#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "AppTest.h"
#include "Tarnu/App/AppEngines.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/UnaskedTeamService.h"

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

// A person who left a team and joined it again asks for its drives (the
// tray menu's rebuild does, on every mount change): the view handed out is
// over the new list, never the one the leave took away.
TEST(AppEngines, ATeamLeftAndJoinedAgainGivesTheDrivesOfItsNewList) {
    struct Listing final : test::UnaskedTeamService {
        std::vector<TeamWorkspace> workspaces() override { return {team}; }
        TeamWorkspace team = [] {
            TeamWorkspace made;
            made.id = "a";
            made.name = "Studio";
            made.role = TeamWorkspace::Role::member;
            return made;
        }();
    };
    test::TemporaryFolder container;
    ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
    test::Journal journal;
    test::FakeMounter mounter(journal, container.path() / "volume");
    auto teams = AppEngines::standard(container.path(), {"tarnu", "--probe"}).teams(mounter, false);
    TeamsModel& model = *teams->model();
    auto service = std::make_shared<Listing>();
    model.setServiceMaker([service] { return service; });
    auto listed = [&] {
        bool done = false;
        teams->refresh([&] { done = true; });
        return test::runUntil([&] { return done; });
    };
    ASSERT_TRUE(listed());
    ASSERT_NE(teams->drives("a"), nullptr);
    EXPECT_EQ(teams->drives("a")->drives().size(), 1u);

    model.forget(model.workspaces().front());
    ASSERT_TRUE(listed());
    DrivesEngine* again = teams->drives("a");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->drives().size(), 1u);
    EXPECT_FALSE(again->isMounted(again->drives().front()));
    ::unsetenv("TARNU_CONTAINER");
}

}  // namespace
}  // namespace tarnu
