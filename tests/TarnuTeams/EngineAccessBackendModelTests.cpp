#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Tarnu/DriveAccess/EngineAccessBackend.h"
#include "Tarnu/DriveAccess/PreviewAccessBackend.h"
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

// A team model over the given service, in folders of its own.
class EngineAccessBackendModel : public ::testing::Test {
  protected:
    EngineAccessBackendModel() {
        for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder.path() / made);
    }
    std::unique_ptr<TeamsModel> make(std::shared_ptr<TeamService> service) {
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.ownDefaults = folder.path() / "own";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        return std::make_unique<TeamsModel>(mounter, std::move(service), std::move(places));
    }

    TemporaryFolder folder;
    RecordingMounter mounter{folder.path() / "source"};
};

TEST_F(EngineAccessBackendModel, TheTeamModelBuildsItOverAServiceWithTheOperationsAndAsksTheIdOnTheMainThread) {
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

// The renderer's preview backend: set as the override, it wins over the
// engine and reaches the drive lists made before it at once; taken away
// again, the engine over the service comes back, and over a service without
// the restricted-drive operations no list keeps a backend.
TEST_F(EngineAccessBackendModel, TheOverrideWinsAndReachesEveryTeamDriveListAtOnce) {
    const TeamWorkspace other{.id = "team_8", .name = "Sales", .role = TeamWorkspace::Role::member};
    auto preview = std::make_shared<PreviewAccessBackend>();

    for (const bool withOperations : {true, false}) {
        SCOPED_TRACE(withOperations ? "service with the operations" : "service without them");
        auto service = withOperations ? std::shared_ptr<TeamService>(std::make_shared<OperationsTeamService>())
                                      : std::make_shared<UnaskedTeamService>();
        auto model = make(service);
        WorkspaceDrives& design = model->drives(team);
        WorkspaceDrives& sales = model->drives(other);
        int changes = 0;
        QObject::connect(model.get(), &TeamsModel::accessBackendChanged, [&] { ++changes; });

        model->setAccessOverride(preview);
        model->makeAccessBackend();
        EXPECT_EQ(model->accessBackend(), preview);
        EXPECT_EQ(design.accessBackend(), preview);
        EXPECT_EQ(sales.accessBackend(), preview);
        EXPECT_EQ(changes, 1);

        model->setAccessOverride(nullptr);
        model->makeAccessBackend();
        EXPECT_EQ(changes, 2);
        EXPECT_EQ(sales.accessBackend(), model->accessBackend());
        if (withOperations) {
            auto engine = std::dynamic_pointer_cast<EngineAccessBackend>(model->accessBackend());
            ASSERT_TRUE(engine);
            EXPECT_EQ(engine->service(), std::dynamic_pointer_cast<DriveAccessService>(service));
        } else {
            EXPECT_FALSE(design.accessBackend());
            EXPECT_FALSE(sales.accessBackend());
        }
    }
}

}  // namespace
}  // namespace tarnu::test
