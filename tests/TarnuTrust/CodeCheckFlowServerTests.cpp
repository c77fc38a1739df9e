// Two members comparing their codes, each on a computer of their own, over the
// team fake and the S3 test server. Ada made the team on this computer; Bo's
// computer is a second copy of this program with a container of its own. Bo
// was added by Ada's signed entry, as a person who joined by email is, so
// Bo's computer waits for a check and holds the file Bo saved. Both open the
// code check sheet and read the same codes; a change to the history between
// Bo's showing and confirming is refused with the service's sentence and
// records nothing; "They match" on the fresh codes clears Bo's status line and
// sends the held file up.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fstream>

#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Trust/Screens/CheckCodesSheet.h"
#include "Tarnu/Trust/Screens/TrustViews.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "TarnuTeamScreens/TeamScreensTest.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* fileName = "plan.txt";
constexpr const char* fileText = "Quarterly plan";
constexpr const char* goFile = "go";  // written by the test once the history moved on

// One person's screens: the team model over their own team service, with the
// host the sheets ask.
class Screens final : public TeamScreensHost {
  public:
    Screens(std::shared_ptr<TarnuTeamService> service, const fs::path& at, const std::string& id,
            const std::string& email)
        : mounter(at / "source") {
        for (const char* made : {"source", "shared", "keys"}) fs::create_directories(at / made);
        ViewClock::setShared(&clock);
        TeamsModel::Places places;
        places.defaults = at / "shared";
        places.keychain = SharedKeychain(at / "keys", std::string(SharedKeychain::fileKeysService), nullptr);
        places.clipboard = clip;
        model = std::make_unique<TeamsModel>(mounter, std::move(service), std::move(places));
        model->setMe(TeamsModel::Me{id, email});
    }
    ~Screens() override {
        drain();
        model.reset();
        ViewClock::setShared(nullptr);
    }

    // Lists the teams and reads the trust state of `team`.
    TeamWorkspace load(const std::string& team) {
        bool listed = false;
        model->refresh([&] { listed = true; });
        EXPECT_TRUE(runUntil([&] { return listed; }, 30s));
        TeamWorkspace found;
        for (const auto& ws : model->workspaces())
            if (ws.id == team) found = ws;
        EXPECT_EQ(found.id, team);
        bool checked = false;
        model->checkTrust(found, [&] { checked = true; });
        EXPECT_TRUE(runUntil([&] { return checked; }, 30s));
        drain();
        return found;
    }
    std::string status(const TeamWorkspace& ws) const {
        auto line = model->trustStatus(ws);
        return line ? line->title : "";
    }

    const std::optional<Account>& account() const override { return signedIn; }
    SettingsPane settingsPane() const override { return pane; }
    void setSettingsPane(SettingsPane value) override { pane = value; }
    TeamsModel& teamModel() override { return *model; }
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { return *clip; }

    RecordingMounter mounter;
    ManualViewClock clock;
    std::shared_ptr<RecordingClipboard> clip = std::make_shared<RecordingClipboard>();
    std::unique_ptr<TeamsModel> model;
    std::optional<Account> signedIn;
    SettingsPane pane = SettingsPane::team;
};

// The codes a sheet shows, block by block: "<label>: <words>".
std::string codesOf(const CheckCodesSheet& sheet) {
    std::string text;
    for (const auto* block : sheet.blocks())
        text += (text.empty() ? "" : " | ") + (block->label() + ": " + block->lines().join(" ")).toStdString();
    return text;
}

// "They match", answered.
void match(CheckCodesSheet& sheet) {
    sheet.matchButton()->click();
    EXPECT_TRUE(runUntil([&] { return !sheet.working(); }, 30s));
    drain();
}

// The sheet drawn as it stands, kept where TARNU_RENDER_OUT names a folder.
void render(QWidget& sheet, const std::string& name) {
    const QImage image = sheet.grab().toImage();
    EXPECT_FALSE(image.isNull()) << name;
    if (const char* out = std::getenv("TARNU_RENDER_OUT"))
        image.save(QString::fromUtf8(out) + "/" + QString::fromStdString(name) + ".png");
}

// Bo's computer. "hold" saves the file of the step's folder in the team's
// main drive (it waits: Bo never compared the codes); "check" opens the code
// check sheet, tells its codes and "shown", presses "They match" once the
// test's go file appears, tells what that did, then reads the fresh codes and
// presses "They match" again.
TEST(CodeCheckComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as the other member's computer of the code check flow";
    MemberComputer& c = *computer;
    const fs::path files = std::getenv(memberVars::files);
    auto say = MemberComputer::say;
    if (c.step == "hold") {
        auto outcome = c.teams->upload(files / fileName, "", DriveInfo::main("Tarnu"), c.workspace(),
                                       fs::path(std::getenv("TARNU_CONTAINER")) / "upload-state");
        say("held", std::holds_alternative<UploadOutcome::Waiting>(outcome.value) ? "yes" : "no");
    } else if (c.step == "check") {
        Screens bo(c.teams, files / "screens", c.api->session()->user.id, c.api->session()->user.email.value_or(""));
        TeamWorkspace ws = bo.load(c.team);
        say("status", bo.status(ws));
        int closed = 0;
        {
            CheckCodesSheet sheet(bo, ws, TeamTrust::CheckMode::team(), [&] { ++closed; });
            showOffscreen(&sheet);
            say("codes", codesOf(sheet));
            say("shown", "yes");
            runUntil([&] { return fs::exists(files / goFile); }, 30s);
            match(sheet);
            say("refused", sheet.frame()->error() ? sheet.frame()->error()->text().toStdString() : "");
            say("closedAfterRefusal", std::to_string(closed));
        }
        ws = bo.load(c.team);
        say("statusAfterRefusal", bo.status(ws));
        say("waitingAfterRefusal", std::to_string(c.teams->waitingUploads(ws).size()));

        CheckCodesSheet sheet(bo, ws, TeamTrust::CheckMode::team(), [&] { ++closed; });
        showOffscreen(&sheet);
        say("freshCodes", codesOf(sheet));
        match(sheet);
        say("closed", std::to_string(closed));
        runUntil([&] { return bo.status(ws).empty() && c.teams->waitingUploads(ws).empty(); }, 30s);
        say("statusAfterMatch", bo.status(ws));
        say("waitingAfterMatch", std::to_string(c.teams->waitingUploads(ws).size()));
        render(sheet, "code-check-bo");
    } else {
        setUpStep(c);
    }
    MemberComputer::done();
}

class CodeCheckFlow : public MemberComputersTest {
  protected:
    Step boStep(const std::string& step, const std::string& team) {
        return {"CodeCheckComputer.Step", folder.path() / "bo", bo, step, team, &boAccount, folder.path() / "bo-files"};
    }
    // The text of `name` in the team's main drive, as Ada's computer reads it.
    std::optional<std::string> readOnDrive(TarnuTeamService& service, const TeamWorkspace& ws) {
        auto context = service.context(ws);
        DriveClient drive(context.workspace, adaDevice,
                          DriveInfo::manifestKey(DriveInfo::mainId, context.workspace.id));
        auto snapshot = drive.snapshot();
        auto item = DriveSnapshot::child(fileName, std::nullopt, snapshot.live);
        if (!item) return std::nullopt;
        std::string text;
        drive.read(*item, 0, std::nullopt, 1, 1, [&](ByteView chunk) { text.append(chunk.begin(), chunk.end()); });
        return text;
    }

    const std::string bo = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
    const SyncDevice adaDevice{"5e4d3c2b-1a09-4f8e-9d7c-6b5a4f3e2d1c", "Desk", std::nullopt};
    nlohmann::json boAccount = addAccount("user-2", "bo@example.com");
};

TEST_F(CodeCheckFlow, BoWaitsBothReadTheSameCodesAndTheMatchSendsBosHeldFile) {
    auto api = apiOf(me);
    auto ada = std::make_shared<TarnuTeamService>(
        api, std::make_shared<ServiceObjectStore>(api), testVault(), adaDevice, folder.path() / "ada-state",
        std::make_shared<MemoryAnchorKeychain>(), false, nullptr, nullptr, nullptr);
    ada->identityKey(true);
    const std::string team = ada->create("Northwind").id;
    fs::create_directories(folder.path() / "bo-files");
    { std::ofstream(folder.path() / "bo-files" / fileName) << fileText; }
    run(boStep("setup", ""));
    addMember(team, "user-2", "bo@example.com");
    EXPECT_EQ(run(boStep("hold", team))["held"], "yes");

    Screens screens(ada, folder.path() / "ada", idOf(me), emailOf(me, "ada@example.com"));
    TeamWorkspace ws = screens.load(team);
    std::string adaCodes;
    {
        CheckCodesSheet sheet(screens, ws, TeamTrust::CheckMode::team(), [] {});
        showOffscreen(&sheet);
        adaCodes = codesOf(sheet);
    }

    // Bo shows the codes; then Ada's computer signs a new entry before Bo
    // confirms.
    auto boComputer = start(boStep("check", team));
    ASSERT_TRUE(boComputer->waitFor("shown=yes\n", 60s)) << boComputer->output();
    append(team, memberIdentity(),
           TeamOp::Invite{"i3", "cy@example.com", TeamRole::member, LogInviteKind::email, std::nullopt, 4'000'000'000});
    { std::ofstream(folder.path() / "bo-files" / goFile) << "go"; }
    ASSERT_TRUE(boComputer->waitFor("done\n", 60s)) << boComputer->output();
    EXPECT_EQ(boComputer->exitStatus(), 0) << boComputer->output();
    Said said = saidBy(boComputer->output());

    EXPECT_EQ(said["status"], "Waiting for a check");
    ASSERT_FALSE(adaCodes.empty());
    EXPECT_EQ(said["codes"], adaCodes);
    EXPECT_EQ(said["refused"], TeamError::serviceTrouble("Northwind").what());
    EXPECT_EQ(said["closedAfterRefusal"], "0");
    EXPECT_EQ(said["statusAfterRefusal"], "Waiting for a check") << "a refused check records nothing";
    EXPECT_EQ(said["waitingAfterRefusal"], "1");

    // Both read the fresh codes alike; the match closes Bo's sheet, clears the
    // status line and sends the file.
    ws = screens.load(team);
    CheckCodesSheet sheet(screens, ws, TeamTrust::CheckMode::team(), [] {});
    showOffscreen(&sheet);
    EXPECT_EQ(said["freshCodes"], codesOf(sheet));
    EXPECT_NE(said["freshCodes"], adaCodes);
    EXPECT_EQ(said["closed"], "1");
    EXPECT_EQ(said["statusAfterMatch"], "");
    EXPECT_EQ(said["waitingAfterMatch"], "0");
    EXPECT_EQ(readOnDrive(*ada, ws), std::optional<std::string>(fileText));
    render(sheet, "code-check-ada");
}

}  // namespace
}  // namespace tarnu::test
