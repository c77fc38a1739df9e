#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Tarnu/DriveAccess/EngineAccessBackend.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuDriveAccess/RecordingAccessService.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/UnaskedTeamService.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using People = DriveAccessService::People;
const TeamWorkspace team{.id = "team_7", .name = "Design", .role = TeamWorkspace::Role::owner};

// A team service that also offers the restricted-drive operations.
class OperationsTeamService final : public UnaskedTeamService, public RecordingOperations {};

TEST(EngineAccessBackendModel, TheTeamModelBuildsItOverAServiceWithTheOperationsAndAsksTheIdOnTheMainThread) {
    TemporaryFolder folder;
    for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder.path() / made);
    RecordingMounter mounter(folder.path() / "source");
    auto make = [&](std::shared_ptr<TeamService> service) {
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.ownDefaults = folder.path() / "own";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        return std::make_unique<TeamsModel>(mounter, std::move(service), std::move(places));
    };

    auto plain = make(std::make_shared<UnaskedTeamService>());
    EXPECT_FALSE(plain->accessBackend());
    EXPECT_FALSE(plain->drives(team).accessBackend());

    auto service = std::make_shared<OperationsTeamService>();
    auto model = make(service);
    auto engine = std::dynamic_pointer_cast<EngineAccessBackend>(model->accessBackend());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->service(), std::dynamic_pointer_cast<DriveAccessService>(service));
    EXPECT_EQ(model->drives(team).accessBackend(), model->accessBackend());

    // Asked on a worker, as the drive list runs it: my id comes from the
    // main thread, and I am left out of a new drive's people.
    model->setMe(TeamsModel::Me{"me", "me@x.co"});
    std::atomic<bool> made{false};
    std::thread worker([&] {
        engine->createDrive("New", {{"me", "me@x.co", DriveRole::editor}, {"you", "", DriveRole::viewer}}, team, {});
        made = true;
    });
    EXPECT_TRUE(runUntil([&] { return made.load(); }));
    worker.join();
    std::lock_guard guard(service->lock);
    ASSERT_EQ(service->calls.size(), 1u);
    EXPECT_EQ(service->calls[0].second, (People{{"you", DriveRole::viewer}}));
}

}  // namespace
}  // namespace tarnu::test
