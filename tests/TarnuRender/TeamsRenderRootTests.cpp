/*
 * Checks that a render root over a temporary folder offers the demo teams, accounts and drives,
 * and that connecting the preview drives leaves no key on disk. The fixture gives a test its own
 * folder, root and sample service. Its tests keep one order: install the service into the model,
 * set the demo person, refresh and wait, and only then read workspaces and drives. The last test
 * builds its own root, over a folder that doesn't exist yet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Tarnu/Render/RenderFrame.h"
#include "Tarnu/Render/TeamsRenderRoot.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "support/TemporaryFolder.h"

namespace tarnu::render {
namespace {

namespace fs = std::filesystem;

// The pointer leads into the model's own list, so callers look a team up after the refresh. A name
// that isn't listed gives null, which they assert on before use.
const TeamWorkspace* named(const TeamsModel& teams, std::string_view name) {
    for (const auto& team : teams.workspaces())
        if (team.name == name) return &team;
    return nullptr;
}

bool refreshed(TeamsModel& teams) {
    // Held by a shared pointer because the callback may still run after waitUntil has given up; it
    // then writes to a flag that is still alive, not to a dead stack variable.
    auto done = std::make_shared<bool>(false);
    teams.refresh([done] { *done = true; });
    return waitUntil([done] { return *done; });
}

// Every file below `folder`, as paths relative to it.
std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), folder).string());
    return found;
}

class TeamsRenderRootTest : public ::testing::Test {
  protected:
    // Declared before root, which takes its path: members are built in this order and destroyed in
    // reverse, so the folder outlives the root.
    test::TemporaryFolder folder;
    TeamsRenderRoot root{folder.path()};
    std::shared_ptr<PreviewTeamService> service{
        PreviewTeamService::sample(PreviewTeamService::Me{std::string(demoUserID), std::string(demoUserEmail)})};
};

TEST_F(TeamsRenderRootTest, TheTeamModelListsTheSampleTeamsOfTheDemoService) {
    TeamsModel& teams = root.teamModel();
    ASSERT_TRUE(installDemoTeamService(service, teams));
    EXPECT_EQ(teams.service(), service);
    EXPECT_FALSE(teams.serviceVault());
    teams.setMe(demoMe());
    ASSERT_TRUE(refreshed(teams));

    const TeamWorkspace* owned = named(teams, PreviewSample::firstTeam);
    const TeamWorkspace* other = named(teams, PreviewSample::secondTeam);
    ASSERT_TRUE(owned && other);
    EXPECT_EQ(owned->role, TeamWorkspace::Role::owner);
    EXPECT_EQ(other->role, TeamWorkspace::Role::member);
    // The model's own refresh keeps the demo service in place.
    EXPECT_EQ(teams.service(), service);

    // The two accounts of the demo person: the same user, with and without
    // a name and photo.
    auto plain = demoPlainAccount(), withName = demoNamedAccount();
    ASSERT_TRUE(plain && withName);
    EXPECT_EQ(plain->id, demoUserID);
    // 1 TiB, or 1024^4 bytes; the used figure below is 312 GiB, or 312 × 1024^3.
    EXPECT_EQ(plain->quotaBytes, 1'099'511'627'776LL);
    EXPECT_EQ(plain->usedBytes, 335'007'449'088LL);
    EXPECT_FALSE(plain->name || plain->photo);
    EXPECT_EQ(withName->id, plain->id);
    EXPECT_EQ(withName->photo, demoPhotoID(1));
    EXPECT_EQ(demoPhotoID(4).size(), 16u);
    EXPECT_EQ(demoPhotoID(4).back(), '4');
}

TEST_F(TeamsRenderRootTest, PreviewDrivesConnectOnlyInThePreviewAndPutNoKeyAnywhere) {
    TeamsModel& teams = root.teamModel();
    ASSERT_TRUE(installDemoTeamService(service, teams));
    teams.setMe(demoMe());
    ASSERT_TRUE(refreshed(teams));
    ASSERT_TRUE(previewDemoDrives(root));

    WorkspaceDrives& personal = root.personalDrives();
    ASSERT_TRUE(personal.list() && personal.preview());
    ASSERT_EQ(personal.list()->drives.size(), 2u);
    const DriveInfo& main = personal.list()->drives[0];
    const DriveInfo& client = personal.list()->drives[1];
    EXPECT_EQ(main.id, DriveInfo::mainId);
    EXPECT_EQ(client.name, "Client work");
    EXPECT_EQ(client.forkedFrom, DriveInfo::mainId);
    EXPECT_EQ(personal.mountURL(main), fs::path("/media/tarnu/Tarnu"));
    EXPECT_FALSE(personal.isMounted(client));

    for (const auto& team : teams.workspaces()) {
        SCOPED_TRACE(team.name);
        WorkspaceDrives& drives = teams.drives(team);
        ASSERT_TRUE(drives.list() && drives.preview());
        const auto live = drives.list()->live();
        ASSERT_FALSE(live.empty());
        EXPECT_EQ(drives.mountURL(live.front()), fs::path("/media/tarnu") / drives.volumeName(live.front()));
        // Starts at 1 because the first live drive is the one whose mount path was just checked;
        // the others must be listed but not mounted.
        for (std::size_t i = 1; i < live.size(); ++i) EXPECT_FALSE(drives.isMounted(live[i])) << live[i].name;
        EXPECT_TRUE(teams.members().count(team.id));
    }
    // The owned team's drives come from the demo service, beyond the main drive.
    const TeamWorkspace* owned = named(teams, PreviewSample::firstTeam);
    ASSERT_TRUE(owned);
    EXPECT_GT(teams.drives(*owned).list()->live().size(), 1u);
    EXPECT_EQ(teams.members().at(owned->id).size(), 4u);

    // Nothing was opened into the key store: it holds no file at all.
    const fs::path keys = folder.path() / "keychain";
    // The directory iterator in filesIn throws on a missing folder, hence the guard. Only regular
    // files count, so empty subfolders would pass.
    if (fs::exists(keys)) {
        EXPECT_EQ(filesIn(keys), std::vector<std::string>{});
    }
    EXPECT_TRUE(teams.openedVersion().empty());
}

// A folder not made yet is made private, so the first write of the
// defaults finds it.
TEST(TeamsRenderRootFolder, AMissingFolderIsMadePrivateBeforeTheFirstWrite) {
    test::TemporaryFolder parent;
    const fs::path folder = parent.path() / "not" / "yet";
    TeamsRenderRoot root(folder);
    root.teamModel().setSelectedWorkspace(std::string("team-1"));
    EXPECT_EQ(root.teamModel().selectedWorkspace(), std::optional<std::string>("team-1"));
    // The mask keeps the set-user-ID, set-group-ID and sticky bits as well, so the mode must be
    // exactly 0700; 0750, say, would fail.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace tarnu::render
