// A team member's computer as the application runs it: the team model over
// the production team service, which the team fake serves, with the bucket of
// the S3 test server behind the service's links. Another member's computer (a
// second copy of this program) makes the team and uploads a file to its main
// drive; this computer lists the team, opens it on the first tick with the
// drive connected, and a real tarnu-fs mount of that drive, which finds its
// key only in the items the opening wrote, reads the other member's bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Service/TarnuService.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/MainThread.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* fileName = "plan.txt";
constexpr const char* fileText = "Quarterly plan, written on another member's computer";

// The other member's computer: "create" makes the team, "upload" puts the
// file into the team's main drive as its upload engine would, telling the
// item's fields the catalogue needs, its content key's scope and version
// among them.
TEST(TeamsModelMountComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as the other member's computer of the team mount test";
    if (!setUpStep(*computer)) {
        const fs::path files = std::getenv(memberVars::files);
        std::ofstream(files / fileName) << fileText;
        auto context = computer->teams->context(computer->workspace());
        DriveClient drive(context.workspace, computer->device,
                          DriveInfo::manifestKey(DriveInfo::mainId, context.workspace.id));
        auto item = drive.upload(files / fileName, "", files / "upload-state", 4'194'304).item;
        MemberComputer::say("id", item.id.lowercased());
        MemberComputer::say("content", item.contentId->lowercased());
        MemberComputer::say("size", std::to_string(item.size));
        MemberComputer::say("chunk", std::to_string(item.chunkSize));
        MemberComputer::say("version", std::to_string(item.contentKey().version));
        MemberComputer::say("scope", std::string(rawValue(item.contentKey().scope)));
    }
    MemberComputer::done();
}

class TeamsModelMount : public MemberComputersTest {
  protected:
    Said step(const std::string& name, const fs::path& at, const std::string& team,
              const nlohmann::json* account = nullptr) {
        fs::create_directories(at);
        return run({"TeamsModelMountComputer.Step", at / "container", "1c8d7e6f-5a4b-4c3d-8e2f-1a0b9c8d7e6f", name,
                    team, account, at});
    }
};

TEST_F(TeamsModelMount, TheOpenedTeamsKeyItemsLetAMountOfItsDriveReadAnotherMembersUpload) {
    if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    // The team's creator is the other member; this computer is "user-2",
    // whose identity its own earlier run published.
    const std::string other = "user-2";
    const nlohmann::json mine = addAccount(other, "bo@example.com");
    const std::string team = step("create", folder.path() / "creator", "Acme")["team"];
    ASSERT_FALSE(team.empty());
    step("setup", folder.path() / "earlier", "", &mine);
    addMember(team, other, "bo@example.com");
    const Said uploaded = step("upload", folder.path() / "creator", team);
    ASSERT_TRUE(uploaded.count("id") && uploaded.count("content"));

    // This computer: its container is what the file-system program reads.
    const fs::path container = folder.path() / "here", source = folder.path() / "source", point = folder.path() / "mnt";
    for (const auto& made : {container, source, point}) fs::create_directories(made);
    ScopedEnvironment containerVariable("TARNU_CONTAINER", container.string());
    struct Unmount {
        fs::path point;
        ~Unmount() { unmountAndWait({point}); }
    } unmount{point};

    auto api = apiOf(other);
    auto service =
        std::make_shared<TarnuTeamService>(api, std::make_shared<ServiceObjectStore>(api), testVault(),
                                           SyncDevice{"2d9e8f70-6b5c-4d4e-9f30-2b1c0d9e8f70", "Computer", std::nullopt},
                                           std::nullopt, nullptr, false, nullptr, nullptr, nullptr);
    const SharedKeychain keychain(container, std::string(SharedKeychain::fileKeysService), nullptr);
    TeamsModel::Places places;
    places.defaults = container;
    places.keychain = keychain;
    RecordingMounter mounter(source);
    TeamsModel model(mounter, service, std::move(places));

    bool listed = false;
    model.refresh([&] { listed = true; });
    ASSERT_TRUE(runUntil([&] { return listed; }, 30s));
    ASSERT_EQ(model.workspaces().size(), 1u);
    const TeamWorkspace workspace = model.workspaces()[0];
    ASSERT_EQ(workspace.id, team);
    // The team code compared, so the history counts as fresh.
    service->checkedTeamCode(workspace);

    const MountedDrive drive = model.drives(workspace).mountedDrive(DriveInfo::main("Tarnu"));
    bool connected = false;
    mounter.connectDrive(drive, [&](std::optional<std::string>) { connected = true; });
    ASSERT_TRUE(connected);
    model.tick();
    ASSERT_TRUE(runUntil([&] { return model.openedVersion().count(team) && model.opening().empty(); }, 30s))
        << model.lastError().value_or("");
    EXPECT_FALSE(model.lastError()) << *model.lastError();
    // The item holds the team key the creator wrapped for this member, and it
    // went to files, where the file-system program looks without a session bus.
    const auto written = keychain.read(workspaceKeyAccount(team, 1)).data;
    ASSERT_TRUE(written);
    const SymmetricKey key = teamKey(team, 1, other);
    EXPECT_EQ(*written, Bytes(key.bytes().begin(), key.bytes().end()));
    EXPECT_TRUE(fs::is_directory(container / "keychain"));

    // The file entered in the drive's catalogue as the application's metadata
    // sync enters a remote file: the key fields are kept only where they are
    // not the team key's first, and the volume picks its key by them. The
    // mount's links come from the session.
    auto entry =
        DriveEntry::newFile(*UUID::parse(uploaded.at("id")), fileName, std::nullopt, std::chrono::system_clock::now());
    entry.state = DriveEntry::State::uploaded;
    entry.size = std::stoull(uploaded.at("size"));
    entry.chunkSize = std::stoll(uploaded.at("chunk"));
    entry.contentId = UUID::parse(uploaded.at("content"));
    if (uploaded.at("scope") != "team") entry.keyScope = uploaded.at("scope");
    if (std::stoll(uploaded.at("version")) >= 2) entry.keyVersion = std::stoll(uploaded.at("version"));
    DriveCatalog{{entry}}.save(DriveScope{drive.id});
    TarnuService::KeychainSession(container).save(mine.get<TarnuAPI::Session>());
    SharedDefaults(container).setString(TarnuService::baseURLKey, serviceURL());

    ASSERT_EQ(startVolumeProgram(TARNU_FS_PROGRAM, container, mounter.state().driveSource(drive.id), point), 0);
    std::stringstream read;
    read << std::ifstream(point / fileName).rdbuf();
    EXPECT_EQ(read.str(), fileText);
}

}  // namespace
}  // namespace tarnu::test
