// Uploads held back on this computer while the team may not be written: what
// waits on disk (record and private copy), how it lists, and how a sending
// pass takes it up once writing is allowed, as a person would go through it,
// the files reading back from the S3 test server.

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/ISO8601.h"
#include "TeamContextFixture.h"
#include "support/S3TestServer.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using Case = TeamError::Case;

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::string textOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class WaitingUploads : public TeamContextTest {
  public:
    WaitingUploads() {
        // The team drive lives in a real bucket, so files read back through
        // the drive client's own links.
        store = std::make_shared<R2Client>(S3TestServer::get().presignCredentialsInNewBucket());
        putStoreCopy(recordWith(seed));
        makeTeam();
        serveKeys(1, {wrap(1, teamKey)});
    }

    fs::path source(const std::string& name, const std::string& text, mode_t mode = 0644) {
        const fs::path path = sources.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, static_cast<fs::perms>(mode));
        return path;
    }
    fs::path waiting() { return stateDirectory / "waiting" / team.id; }
    DriveInfo mainDrive() { return teams()->context(team).workspace.current(DriveInfo::main("Tarnu")); }
    // The team drive's file at `path` as the drive client reads it back.
    std::optional<std::string> driveText(const std::string& path) {
        const auto context = teams()->context(team);
        const DriveClient client = context.workspace.client(mainDrive(), teams()->device());
        const auto item = client.snapshot().resolve(path);
        if (!item) return std::nullopt;
        std::string text;
        client.read(*item, 0, std::nullopt, 1, 1, [&](ByteView piece) { text.append(piece.begin(), piece.end()); });
        return text;
    }
    std::size_t liveFiles() {
        const auto context = teams()->context(team);
        std::size_t files = 0;
        for (const auto& [id, item] : context.workspace.client(mainDrive(), teams()->device()).snapshot().live)
            if (!item.folder) ++files;
        return files;
    }
    // Another life of the team service over the same state folder.
    std::shared_ptr<TarnuTeamService> restarted() {
        return std::make_shared<TarnuTeamService>(
            api, store, vault, teams()->device(), stateDirectory, keychain, false, [] { return false; },
            [](const std::string&) { return false; }, [this] { return Date(std::chrono::seconds(now)); });
    }
    std::vector<std::string> names(const std::vector<WaitingUpload>& uploads) {
        std::vector<std::string> out;
        for (const auto& upload : uploads) out.push_back(upload.name);
        return out;
    }

    TemporaryFolder sources;
};

TEST_F(WaitingUploads, WaitPrivatelyOnDiskAndListOnlyWholeRecordsOldestFirst) {
    EXPECT_TRUE(teams()->waitingUploads(team).empty());
    EXPECT_FALSE(fs::exists(stateDirectory / "waiting"));

    const DriveInfo drive = DriveInfo::main("Tarnu");
    const auto first = teams()->queueUpload(source("report.txt", "the report", 0644), "Reports/", drive, team);
    EXPECT_EQ(modeOf(waiting()), 0700u);
    EXPECT_EQ(modeOf(stateDirectory / "waiting"), 0700u);
    EXPECT_EQ(modeOf(waiting() / first.dataName()), 0600u);
    EXPECT_EQ(modeOf(waiting() / first.recordName()), 0600u);
    EXPECT_EQ(textOf(waiting() / first.dataName()), "the report");
    EXPECT_TRUE(fs::exists(sources.path() / "report.txt"));
    EXPECT_EQ(first.name, "report.txt");
    EXPECT_EQ(first.path, "Reports/");
    EXPECT_EQ(first.size, 10u);
    EXPECT_EQ(first.workspaceId, team.id);
    EXPECT_EQ(first.driveId, drive.id);
    EXPECT_EQ(textOf(waiting() / first.recordName()),
              "{\"id\":\"" + first.id.uppercased() + "\",\"workspaceId\":\"" + team.id + "\",\"driveId\":\"" +
                  drive.id.uppercased() + "\",\"path\":\"Reports/\",\"name\":\"report.txt\",\"size\":10,\"queued\":\"" +
                  wholeSecondISO8601(first.queued) + "\"}");

    // Two in the next second list by their id text, after the older one.
    ++now;
    auto second = teams()->queueUpload(source("b.txt", "b"), "", drive, team);
    auto third = teams()->queueUpload(source("c.txt", "c", 0400), "", drive, team);
    EXPECT_EQ(modeOf(waiting() / third.dataName()), 0600u);
    if (third.id.uppercased() < second.id.uppercased()) std::swap(second, third);

    // Nothing else in the folder lists, and a record that does not read stays.
    std::ofstream(waiting() / "notes.txt") << "{}";
    fs::copy_file(waiting() / first.recordName(), waiting() / "COPY.JSON");
    fs::create_directory(waiting() / "state");
    fs::create_directory(waiting() / second.sendFolderName());
    std::ofstream(waiting() / "broken.json") << "{\"id\":";
    // A whole record of another upload but for the fraction of its date.
    std::string fraction = textOf(waiting() / first.recordName());
    fraction.replace(fraction.find(first.id.uppercased()), 36, UUID::random().uppercased());
    fraction.replace(fraction.find("Z\"}"), 3, ".500Z\"}");
    std::ofstream(waiting() / "fraction.json") << fraction;
    std::ofstream(waiting() / "missing.json") << R"({"id":"00000000-0000-4000-8000-000000000001"})";
    EXPECT_EQ(teams()->waitingUploads(team), (std::vector<WaitingUpload>{first, second, third}));
    EXPECT_TRUE(fs::exists(waiting() / "broken.json"));

    // A team id that is no folder name is never a path.
    TeamWorkspace odd = team;
    for (const char* id : {"", ".", "..", "a/b"}) {
        odd.id = id;
        EXPECT_ANY_THROW(teams()->queueUpload(source("x.txt", "x"), "", drive, odd)) << id;
        EXPECT_TRUE(teams()->waitingUploads(odd).empty()) << id;
    }
}

TEST_F(WaitingUploads, WhichRefusalsHoldBack) {
    const std::vector<std::pair<TeamError, bool>> cases{
        {TeamError::waitingForNewKey("T"), true},
        {TeamError::waitingForNewestKey("T"), true},
        {TeamError::serviceTrouble("T"), true},
        {TeamError::waitingForConfirmation("T"), true},
        {TeamError::waitingForCheck("T"), true},
        {TeamError::historiesDiffer("T"), true},
        {TeamError::waitingForUpgradeCheck("T"), true},
        {TeamError::unverifiedLegacy("T"), true},
        {TeamError::upgradeInProgress("T"), true},
        {TeamError::noKey("T"), false},
        {TeamError::readOnly("T"), false},
        {TeamError::notSigned("T"), false},
        {TeamError::notFresh("T"), false},
        {TeamError::notSignedIn(), false},
    };
    for (const auto& [error, holds] : cases) EXPECT_EQ(TarnuTeamService::waits(error), holds) << error.what();
    EXPECT_FALSE(TarnuTeamService::waits(std::runtime_error("offline")));
}

TEST_F(WaitingUploads, ARefusedUploadWaitsThroughARestartAndGoesUpOnceTheCheckIsRecorded) {
    const fs::path state = sources.path() / "upload-state";
    // A team of one whose code nobody compared yet: its writes wait.
    auto outcome = teams()->upload(source("one.txt", "first file"), "", DriveInfo::main("Tarnu"), team, state);
    ASSERT_TRUE(std::holds_alternative<UploadOutcome::Waiting>(outcome.value));
    const auto& held = std::get<UploadOutcome::Waiting>(outcome.value);
    EXPECT_EQ(held.reason.kind(), Case::waitingForCheck);
    EXPECT_EQ(modeOf(waiting() / held.upload.dataName()), 0600u);
    ++now;
    teams()->upload(source("two.txt", "second file"), "Notes/two.txt", DriveInfo::main("Tarnu"), team, state);
    ++now;
    teams()->upload(source("three.txt", "third file"), "", DriveInfo::main("Tarnu"), team, state);

    // Nothing goes while the team waits, and nothing is lost doing so.
    EXPECT_TRUE(teams()->sendWaiting(team).empty());
    EXPECT_EQ(teams()->waitingUploads(team).size(), 3u);
    EXPECT_EQ(teams()->trustStatus(team).waitingUploads, 3);

    // A drive gone from the list is refused before anything is held.
    DriveInfo gone = DriveInfo::main("Tarnu");
    gone.id = UUID::random();
    gone.name = "Gone";
    try {
        teams()->upload(source("x.txt", "x"), "", gone, team, state);
        ADD_FAILURE() << "uploaded to a drive that is not listed";
    } catch (const WorkspaceError& error) {
        EXPECT_EQ(error.kind(), WorkspaceError::Case::noSuchDrive);
        EXPECT_EQ(error.name(), "Gone");
    }
    EXPECT_EQ(teams()->waitingUploads(team).size(), 3u);

    auto later = restarted();
    EXPECT_EQ(names(later->waitingUploads(team)), (std::vector<std::string>{"one.txt", "two.txt", "three.txt"}));
    later->checkedTeamCode(team);
    EXPECT_FALSE(later->context(team).blocked);
    const auto sent = later->sendWaiting(team);
    EXPECT_EQ(names(sent), (std::vector<std::string>{"one.txt", "two.txt", "three.txt"}));
    EXPECT_TRUE(later->waitingUploads(team).empty());
    EXPECT_EQ(driveText("one.txt"), "first file");
    EXPECT_EQ(driveText("Notes/two.txt"), "second file");
    EXPECT_EQ(driveText("three.txt"), "third file");
    // Only the drive client's state is left behind.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(waiting())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"state"});

    // Writing allowed, an upload goes straight up; a failure that is not a
    // refusal is no reason to hold the file.
    auto direct = later->upload(source("four.txt", "fourth"), "", DriveInfo::main("Tarnu"), team, state);
    EXPECT_TRUE(std::holds_alternative<UploadOutcome::Uploaded>(direct.value));
    EXPECT_ANY_THROW(later->upload(sources.path() / "absent.txt", "", DriveInfo::main("Tarnu"), team, state));
    EXPECT_TRUE(later->waitingUploads(team).empty());
}

TEST_F(WaitingUploads, TwoPassesAtOnceSendEachFileOnce) {
    for (int i = 0; i < 6; ++i) {
        teams()->queueUpload(source("f" + std::to_string(i) + ".txt", "content " + std::to_string(i)), "",
                             DriveInfo::main("Tarnu"), team);
        ++now;
    }
    teams()->checkedTeamCode(team);
    std::vector<WaitingUpload> a, b;
    {
        std::jthread one([&] { a = teams()->sendWaiting(team); });
        std::jthread two([&] { b = teams()->sendWaiting(team); });
    }
    EXPECT_EQ(a.size() + b.size(), 6u);
    EXPECT_TRUE(a.empty() || b.empty());
    EXPECT_EQ(liveFiles(), 6u);
    EXPECT_TRUE(teams()->waitingUploads(team).empty());
}

TEST_F(WaitingUploads, ARecordThatNamesAnotherFileOrLeavesTheFolderIsLeftAndTheOthersGo) {
    const auto renamed = teams()->queueUpload(source("renamed.txt", "r"), "", DriveInfo::main("Tarnu"), team);
    ++now;
    const auto escaping = teams()->queueUpload(source("escaping.txt", "e"), "", DriveInfo::main("Tarnu"), team);
    ++now;
    const auto plain = teams()->queueUpload(source("plain.txt", "p"), "", DriveInfo::main("Tarnu"), team);
    // A record moved under another name, and one whose name climbs out of the
    // send folder.
    const std::string moved = UUID::random().uppercased() + ".json";
    fs::rename(waiting() / renamed.recordName(), waiting() / moved);
    std::string record = textOf(waiting() / escaping.recordName());
    record.replace(record.find("escaping.txt"), 12, "../x");
    std::ofstream(waiting() / escaping.recordName(), std::ios::trunc) << record;

    teams()->checkedTeamCode(team);
    EXPECT_EQ(names(teams()->sendWaiting(team)), std::vector<std::string>{"plain.txt"});
    EXPECT_EQ(names(teams()->sendWaiting(team)), std::vector<std::string>{});
    EXPECT_EQ(names(teams()->waitingUploads(team)), (std::vector<std::string>{"renamed.txt", "../x"}));
    EXPECT_TRUE(fs::exists(waiting() / moved));
    EXPECT_TRUE(fs::exists(waiting() / renamed.dataName()));
    EXPECT_TRUE(fs::exists(waiting() / escaping.dataName()));
    EXPECT_FALSE(fs::exists(waiting() / "x"));
    EXPECT_FALSE(fs::exists(waiting() / plain.dataName()));
    EXPECT_EQ(driveText("plain.txt"), "p");
}

TEST_F(WaitingUploads, AFileTheDriveTookBeforeItsRecordWentGoesAgainAsTheSameFile) {
    const auto upload = teams()->queueUpload(source("once.txt", "sent once"), "", DriveInfo::main("Tarnu"), team);
    teams()->checkedTeamCode(team);
    // An earlier pass died after the drive took the file and before the
    // record went, as a kill between the two leaves it.
    const DriveClient client = teams()->context(team).workspace.client(mainDrive(), teams()->device());
    fs::create_directory(waiting() / upload.sendFolderName());
    fs::create_hard_link(waiting() / upload.dataName(), waiting() / upload.sendFolderName() / upload.name);
    const auto taken =
        client.upload(waiting() / upload.sendFolderName() / upload.name, upload.path, waiting() / "state", 4'194'304);

    EXPECT_EQ(names(teams()->sendWaiting(team)), std::vector<std::string>{"once.txt"});
    EXPECT_TRUE(teams()->waitingUploads(team).empty());
    EXPECT_EQ(liveFiles(), 1u);
    EXPECT_EQ(driveText("once.txt"), "sent once");
    const auto item = client.snapshot().resolve("once.txt");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, taken.item.id);
}

TEST_F(WaitingUploads, ALeftoverSendFolderIsReusedAndADriveWithoutAListingIsSkipped) {
    const auto orphan = teams()->queueUpload(
        source("orphan.txt", "o"), "",
        [] {
            DriveInfo other = DriveInfo::main("Tarnu");
            other.id = UUID::random();
            return other;
        }(),
        team);
    ++now;
    const auto left = teams()->queueUpload(source("left.txt", "fresh"), "", DriveInfo::main("Tarnu"), team);
    // An earlier pass died after linking: its link stands under the name.
    fs::create_directory(waiting() / left.sendFolderName());
    std::ofstream(waiting() / left.sendFolderName() / "left.txt") << "stale";

    teams()->checkedTeamCode(team);
    EXPECT_EQ(names(teams()->sendWaiting(team)), std::vector<std::string>{"left.txt"});
    EXPECT_EQ(driveText("left.txt"), "fresh");
    EXPECT_FALSE(fs::exists(waiting() / left.sendFolderName()));
    EXPECT_EQ(teams()->waitingUploads(team), std::vector<WaitingUpload>{orphan});
}

}  // namespace
}  // namespace tarnu::test
