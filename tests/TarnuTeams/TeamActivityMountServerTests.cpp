// Team activity between two members' computers, each with its own identity
// key, over the team fake and the S3 test server. This computer is the
// team's creator: the team model opens the team, a real tarnu-fs mount of
// the team's main drive takes a file written with ordinary file calls, and
// the upload engine uploads it and merges the drive's catalogue, which
// records the change as the team's activity. The other member's computer (a
// second copy of this program, with a container and home of its own) reads
// that batch back as verified with this computer's head, and a batch it
// writes under this member's name as unconfirmed, with no head.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <thread>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Service/TarnuService.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Signatures.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/InMemoryObjectStore.h"
#include "support/MainThread.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* fileName = "plan.txt";
constexpr const char* keysFile = "keys.txt";  // the batch keys to read, one a line
constexpr const char* authorFile = "author.txt";

std::vector<std::string> lines(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// A batch as a reader takes it: "<trust> <by> <path>" per entry, then
// "head <user> <team|access> <seq> <hash>" per head, joined by " | ".
std::string described(const Workspace::ActivityRead& read) {
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : " | ") + part; };
    for (const auto& entry : read.entries)
        add(std::string(rawValue(entry.trust)) + " " + entry.event.by + " " + entry.event.path);
    for (const auto& head : read.heads)
        add("head " + head.userId + " " + head.access.value_or("team") + " " + std::to_string(head.seq) + " " +
            hexLower(head.hash));
    return text;
}

// The other member's computer: "setup" publishes its identity; "read" first
// writes a batch of its own under the author's name (sealed with the team
// key, signed with its own identity, carrying its own verified head), then
// reads each batch of the keys file and that one, telling each as
// "batch.<n>" and the forged one's key as "forged".
TEST(TeamActivityMountComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as the other member's computer of the team activity mount test";
    if (!setUpStep(*computer)) {
        const fs::path files = std::getenv(memberVars::files);
        auto context = computer->teams->context(computer->workspace());
        const Workspace& team = context.workspace;
        ASSERT_TRUE(team.signer && team.signer->teamHead);
        const std::string author = lines(files / authorFile).at(0);

        const auto now = std::chrono::system_clock::now();
        ActivityBatch batch;
        batch.workspaceId = team.id.id;
        batch.userId = author;
        batch.device = ActivityKeys::deviceTag(computer->device.id);
        batch.deviceName = computer->device.name;
        batch.day = ActivityKeys::day(now);
        batch.seq = ActivityKeys::nextSeq(now);
        ActivityEvent event;
        event.kind = ActivityEvent::Kind::edit;
        event.itemId = UUID::random();
        event.driveId = DriveInfo::mainId;
        event.name = event.path = "forged.txt";
        event.by = author;
        event.at = now;
        batch.events = {event};
        const LogHead& head = *team.signer->teamHead;
        batch.teamHead = AnchorHead(head.seq, head.hash);
        const std::string forged = ActivityKeys::key(team.id.id, batch.day, author, batch.device, batch.seq, {});
        team.store->putObject(
            forged, SignedEnvelope::seal(batch.encode(), labels::activity,
                                         ActivityKeys::signingContext(team.id.id, *ActivityKeys::parse(forged)),
                                         context.identity.signingKey, team.vault));
        MemberComputer::say("forged", forged);

        auto keys = lines(files / keysFile);
        keys.push_back(forged);
        for (std::size_t n = 0; n < keys.size(); ++n)
            MemberComputer::say("batch." + std::to_string(n), described(team.readActivityAndHeads({keys[n]})));
    }
    MemberComputer::done();
}

class TeamActivityMount : public MemberComputersTest {
  protected:
    // A step on the other member's computer, which has a home of its own
    // too: the child takes this process's environment, so HOME is changed
    // while it starts and then set back.
    Said step(const std::string& name, const fs::path& at, const std::string& team, const nlohmann::json* account) {
        fs::create_directories(at / "home");
        struct Home {
            std::string mine;
            explicit Home(const fs::path& theirs) : mine(std::getenv("HOME") ? std::getenv("HOME") : "") {
                ::setenv("HOME", theirs.c_str(), 1);
            }
            ~Home() { ::setenv("HOME", mine.c_str(), 1); }
        } home(at / "home");
        return run({"TeamActivityMountComputer.Step", at / "container", "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716", name,
                    team, account, at});
    }
    // The keys of the activity batches this computer's team service wrote.
    std::vector<std::string> batchesWritten() const {
        std::vector<std::string> keys;
        for (const auto& call : written->calls())
            if (call.starts_with("conditionalPut ") && call.find("/activity/") != std::string::npos)
                keys.push_back(call.substr(15));
        return keys;
    }

    std::shared_ptr<FaultyObjectStore> written;
};

TEST_F(TeamActivityMount, AnEditInTheMountedTeamDriveIsReadVerifiedWithItsAuthorsHeadByTheOtherMember) {
    if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    const fs::path home = folder.path() / "home", container = folder.path() / "here", source = folder.path() / "source",
                   point = folder.path() / "mnt";
    for (const auto& made : {home, container, source, point}) fs::create_directories(made);
    ScopedEnvironment homeVariable("HOME", home.string());
    ScopedEnvironment containerVariable("TARNU_CONTAINER", container.string());

    // This computer ("user-1") makes the team; the other member's computer
    // publishes its identity and is added.
    auto api = apiOf(me);
    auto brokered = std::make_shared<ServiceObjectStore>(api);
    written = std::make_shared<FaultyObjectStore>(brokered);
    auto service = std::make_shared<TarnuTeamService>(
        api, written, testVault(), SyncDevice{"7a6b5c4d-3e2f-4a1b-9c0d-8e7f6a5b4c3d", "Desk", std::nullopt},
        std::nullopt, nullptr, false, nullptr, nullptr, nullptr);
    service->identityKey(true);
    const std::string team = service->create("Acme").id;
    const std::string other = "user-2";
    const nlohmann::json theirs = addAccount(other, "bo@example.com");
    const fs::path theirFiles = folder.path() / "other";
    step("setup", theirFiles, "", &theirs);
    addMember(team, other, "bo@example.com");

    // The application's pieces on this computer: the team model hands what
    // it opens to the upload engine, which reaches the bucket only through
    // the service, as a member without keys of their own does.
    const SharedKeychain keychain(container, std::string(SharedKeychain::fileKeysService), nullptr);
    ASSERT_EQ(SharedKeychain(container).write(Bytes(32, 23), personalKeyAccount), 0);
    TeamsModel::Places places;
    places.defaults = container;
    places.keychain = keychain;
    RecordingMounter mounter(source);
    TeamsModel model(mounter, service, std::move(places));

    UploadEngine::Environment environment;
    environment.container = container;
    environment.clocks = false;
    environment.deviceName = "Desk";
    environment.serviceStore = [brokered] { return brokered; };
    std::optional<UUID> mountedDrive;
    environment.mountOf = [&](const UUID& drive) -> std::optional<fs::path> {
        if (mountedDrive == drive) return point;
        return std::nullopt;
    };
    environment.syncSleep = [](std::chrono::milliseconds wait, std::stop_token) {
        std::this_thread::sleep_for(wait);
        return true;
    };
    auto engine = std::make_shared<UploadEngine>(std::move(environment));
    model.onOpen = [weak = std::weak_ptr<UploadEngine>(engine)](const Workspace& workspace) {
        if (auto target = weak.lock()) target->teamOpened(workspace);
    };
    struct Cleanup {
        fs::path point;
        std::shared_ptr<UploadEngine>& engine;
        ~Cleanup() {
            runUntil([&] { return !engine->busyWorkers(); }, 30s);
            unmountAndWait({point});
            engine.reset();
            QCoreApplication::processEvents();
        }
    } cleanup{point, engine};

    bool listed = false;
    model.refresh([&] { listed = true; });
    ASSERT_TRUE(runUntil([&] { return listed; }, 30s));
    ASSERT_EQ(model.workspaces().size(), 1u);
    const TeamWorkspace workspace = model.workspaces()[0];
    const MountedDrive drive = model.drives(workspace).mountedDrive(DriveInfo::main("Tarnu"));
    bool connected = false;
    mounter.connectDrive(drive, [&](std::optional<std::string>) { connected = true; });
    ASSERT_TRUE(connected);
    model.tick();
    ASSERT_TRUE(runUntil([&] { return model.openedVersion().count(team) && model.opening().empty(); }, 30s))
        << model.lastError().value_or("");
    ASSERT_TRUE(engine->teams().count(team));
    const Workspace opened = engine->teams().at(team);
    ASSERT_TRUE(opened.signer && opened.signer->teamHead);
    const LogHead head = *opened.signer->teamHead;
    // Opening announces this computer's heads; the edit's batch comes after.
    const std::size_t announced = batchesWritten().size();

    // The drive handed to the engine as the application's refresh hands over
    // a connected team drive, and mounted for real.
    ASSERT_TRUE(drive.workspaceId && drive.driveId);
    mountedDrive = drive.id;
    const auto teamDrives = model.drives(workspace).drives();
    const auto info =
        std::find_if(teamDrives.begin(), teamDrives.end(), [&](const DriveInfo& d) { return d.id == *drive.driveId; });
    ASSERT_NE(info, teamDrives.end());
    engine->refreshTeamDrives({}, {{drive.id, {*drive.workspaceId, *drive.driveId}}}, {{drive.id, *info}}, {});
    TarnuService::KeychainSession(container).save(session.get<TarnuAPI::Session>());
    SharedDefaults(container).setString(TarnuService::baseURLKey, serviceURL());
    ASSERT_EQ(startVolumeProgram(TARNU_FS_PROGRAM, container, mounter.state().driveSource(drive.id), point), 0);
    { std::ofstream(point / fileName) << "Quarterly plan"; }

    // Passes until the merge recorded the change.
    const DriveScope scope{drive.id};
    ASSERT_TRUE(runUntil(
        [&] {
            if (!engine->busyWorkers() && engine->uploadsUnderWay() == 0) engine->tick();
            return batchesWritten().size() > announced;
        },
        120s))
        << (engine->failures().empty() ? engine->lastError.value_or("no error") : engine->failures().front().message);
    const auto all = batchesWritten();
    const std::vector<std::string> edits(all.begin() + std::ptrdiff_t(announced), all.end());
    ASSERT_EQ(edits.size(), 1u);
    auto catalog = DriveCatalog::load(scope);
    ASSERT_TRUE(catalog && catalog->entries.size() == 1u);
    EXPECT_EQ(catalog->entries[0].state, DriveEntry::State::uploaded);

    // The other member reads it.
    {
        std::ofstream keys(theirFiles / keysFile);
        for (const auto& key : edits) keys << key << "\n";
        std::ofstream(theirFiles / authorFile) << idOf(me) << "\n";
    }
    const std::string author = idOf(me);
    const Said read = step("read", theirFiles, team, &theirs);
    ASSERT_TRUE(read.count("batch.0") && read.count("batch.1") && read.count("forged"));
    const std::string headText = " | head " + author + " team " + std::to_string(head.seq) + " " + hexLower(head.hash);
    EXPECT_EQ(read.at("batch.0"), std::string("verified ") + author + " " + fileName + headText);
    EXPECT_NE(read.at("forged").find("/" + author + "."), std::string::npos) << read.at("forged");
    EXPECT_EQ(read.at("batch.1"), "unconfirmed " + author + " forged.txt");
}

}  // namespace
}  // namespace tarnu::test
