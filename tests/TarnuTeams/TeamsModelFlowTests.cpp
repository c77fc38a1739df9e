#include <gtest/gtest.h>

#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/TeamService/MemberChangesFixture.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/MainThread.h"
#include "support/SecretServiceSession.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// The team model over the production team service, which the fake service
// feeds a team the user made: listing, the first tick's opening and the keys
// it leaves in the shared key store for the file-system program, kept by the
// test's own Secret Service or, without one, in files.
class TeamsModelFlow : public MemberChangesTest, public ::testing::WithParamInterface<bool> {
  protected:
    TeamsModelFlow()
        : session(GetParam() ? std::make_unique<SecretServiceSession>() : nullptr), mounter(place.path() / "source") {
        for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(place.path() / made);
    }
    SharedKeychain keyStore() const {
        return SharedKeychain(place.path() / "container", std::string(SharedKeychain::fileKeysService),
                              session ? session->keychain() : nullptr);
    }

    std::unique_ptr<SecretServiceSession> session;
    TemporaryFolder place;
    RecordingMounter mounter;
};

INSTANTIATE_TEST_SUITE_P(KeyStores, TeamsModelFlow, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SecretService" : "Files"; });

TEST_P(TeamsModelFlow, RefreshListsTheTeamAndTheFirstTickWithAConnectedDriveOpensItAndWritesItsKeys) {
    start();
    compared();
    TeamsModel::Places places;
    places.defaults = place.path() / "shared";
    places.ownDefaults = place.path() / "own";
    places.keychain = keyStore();
    TeamsModel model(mounter, teams(), std::move(places));
    std::vector<std::string> opened;
    model.onOpen = [&](const Workspace& workspace) { opened.push_back(workspace.id.id); };

    bool done = false;
    model.refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    ASSERT_EQ(model.workspaces().size(), 1u);
    const TeamWorkspace listed = model.workspaces()[0];
    EXPECT_EQ(listed.id, team.id);

    // Nothing of the team is connected: the tick opens nothing.
    model.tick();
    drain();
    EXPECT_TRUE(model.opening().empty());
    EXPECT_FALSE(model.openedVersion().count(team.id));

    // Its main drive connected (the drive list not read yet): the next tick opens it.
    bool connected = false;
    mounter.connectDrive(model.drives(listed).mountedDrive(DriveInfo::main("Tarnu")),
                         [&](std::optional<std::string>) { connected = true; });
    ASSERT_TRUE(connected);
    model.tick();
    ASSERT_TRUE(runUntil([&] { return model.openedVersion().count(team.id) && model.opening().empty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{team.id});
    EXPECT_EQ(model.openedVersion().at(team.id), 1);
    EXPECT_FALSE(model.lastError()) << *model.lastError();
    auto written = keyStore().read(workspaceKeyAccount(team.id, 1)).data;
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, Bytes(teamKey.bytes().begin(), teamKey.bytes().end()));
    // No read-only keys were held: their items stay absent.
    EXPECT_FALSE(keyStore().read(readOnlyKeyAccount(team.id, 1, 0)).data);
    // Where the items went: the session's service, or files under the container.
    const bool inFiles = fs::exists(place.path() / "container") && !fs::is_empty(place.path() / "container");
    EXPECT_EQ(inFiles, !GetParam());
    // The ticks' poll runs on workers that use this fixture's clock: let it end.
    EXPECT_TRUE(runUntil([&] { return !model.polling(); }));
}

}  // namespace
}  // namespace tarnu::test
