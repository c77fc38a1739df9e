// One person's records carried between computers of one account, over the
// team fake and the S3 test server. The first computer (this program) made a
// team and saves its records file through the screens. The account store has
// lost its copy of the records, so the second computer, a second copy of this
// program with a container of its own, has none: its records card refuses a
// damaged file and restores the saved one. The store loses its copy once more
// and a third computer starts over with new keys from the card's sheet.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>

#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Trust/Screens/RecordsFile.h"
#include "Tarnu/Trust/Screens/RecordsViews.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "TarnuCore/Teams/ForkError.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuTeamScreens/TeamScreensTest.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* savedName = "My Tarnu records.tarnurecords";
constexpr const char* damagedName = "damaged.tarnurecords";

std::string stateText(RecordsState state) {
    switch (state) {
        case RecordsState::ok:
            return "ok";
        case RecordsState::missing:
            return "missing";
        case RecordsState::rolledBack:
            return "rolledBack";
        case RecordsState::notSetUp:
            return "notSetUp";
        case RecordsState::elsewhere:
            return "elsewhere";
    }
    return "?";
}

// The save and open panels, answering what the test put in them.
class ScriptedPanels final : public RecordsPanels {
  public:
    std::optional<fs::path> save(const std::string&, const std::string&) override { return answer; }
    std::optional<fs::path> open(const std::string&, const std::string&) override { return answer; }
    std::optional<fs::path> answer;
};

// One computer's screens: the team model over its own team service, with the
// host the card and the sheets ask.
class Screens final : public TeamScreensHost {
  public:
    Screens(std::shared_ptr<TarnuTeamService> service, const fs::path& at) : mounter(at / "source") {
        for (const char* made : {"source", "shared", "keys"}) fs::create_directories(at / made);
        ViewClock::setShared(&clock);
        RecordsPanels::setShared(&panels);
        TeamsModel::Places places;
        places.defaults = at / "shared";
        places.keychain = SharedKeychain(at / "keys", std::string(SharedKeychain::fileKeysService), nullptr);
        places.clipboard = clip;
        model = std::make_unique<TeamsModel>(mounter, std::move(service), std::move(places));
        model->setMe(TeamsModel::Me{me, "ada@example.com"});
    }
    ~Screens() override {
        drain();
        model.reset();
        RecordsPanels::setShared(nullptr);
        ViewClock::setShared(nullptr);
    }

    std::string records() {
        bool loaded = false;
        model->loadRecords([&] { loaded = true; });
        EXPECT_TRUE(runUntil([&] { return loaded; }, 30s));
        return stateText(model->records());
    }

    const std::optional<Account>& account() const override { return signedIn; }
    SettingsPane settingsPane() const override { return pane; }
    void setSettingsPane(SettingsPane value) override { pane = value; }
    TeamsModel& teamModel() override { return *model; }
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { return *clip; }

    RecordingMounter mounter;
    ManualViewClock clock;
    ScriptedPanels panels;
    std::shared_ptr<RecordingClipboard> clip = std::make_shared<RecordingClipboard>();
    std::unique_ptr<TeamsModel> model;
    std::optional<Account> signedIn;
    SettingsPane pane = SettingsPane::team;
};

std::string anchoredTeams(TarnuTeamService& teams) {
    std::string text;
    for (const auto& [team, anchor] : teams.anchorRecord().anchor.teams) text += (text.empty() ? "" : ",") + team;
    return text;
}

// The second and third computers. "restore" opens a damaged file and then
// the saved one from the records card; "startOver" confirms the card's
// start-over sheet. Each tells the records state before and after.
TEST(RecordsComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as another computer of the records flow";
    MemberComputer& c = *computer;
    const fs::path files = std::getenv(memberVars::files);
    auto say = MemberComputer::say;
    Screens screens(c.teams, fs::path(std::getenv("TARNU_CONTAINER")) / "screens");
    say("before", screens.records());
    RecordsCard card(screens);
    showOffscreen(&card);
    if (c.step == "restore") {
        for (const char* name : {damagedName, savedName}) {
            screens.panels.answer = files / name;
            card.restoreButton()->click();
            EXPECT_TRUE(runUntil([&] { return !card.working(); }, 30s));
            drain();
            const std::string which = name == std::string(savedName) ? "saved" : "damaged";
            say(which + "Error", card.errorLine() ? card.errorLine()->text().toStdString() : "");
            say(which + "State", stateText(screens.model->records()));
        }
        const IdentityRecord record = c.teams->anchorRecord();
        say("signing", base64Encode(record.identity.signingPublicKey()));
        say("device", record.deviceId);
        say("anchored", anchoredTeams(*c.teams));
    } else if (c.step == "startOver") {
        card.startOverButton()->click();
        StartOverSheet* sheet = card.startOverSheet();
        say("sheet", sheet ? "shown" : "none");
        if (sheet) {
            sheet->actionButton()->click();
            EXPECT_TRUE(runUntil([&] { return !card.startOverSheet(); }, 30s));
            drain();
            say("sheetClosed", card.startOverSheet() ? "no" : "yes");
        }
        say("after", stateText(screens.model->records()));
        say("error", screens.model->lastError().value_or(""));
        say("rejoin", c.teams->forkStatus(c.workspace()).rejoin ? "yes" : "no");
    }
    MemberComputer::done();
}

class RecordsFlow : public MemberComputersTest {
  protected:
    Step stepOn(const std::string& step, const std::string& name, const std::string& device, const std::string& team) {
        return {"RecordsComputer.Step", folder.path() / name, device, step, team, nullptr, files};
    }
    // The account store's copy of the records is lost.
    void dropStoreCopy() { bucket->deleteObject(TeamFake::bucketKey(me, TarnuTeamService::identityObjectKey)); }
    std::optional<nlohmann::json> published() {
        std::lock_guard lock(fake.mutex);
        return fake.accounts.at(me).identity;
    }

    const std::string secondDevice = "2b3c4d5e-6f70-4812-9a3b-4c5d6e7f8091";
    const std::string thirdDevice = "8f7e6d5c-4b3a-4291-8e7d-6c5b4a392817";
    const SyncDevice firstDevice{"5e4d3c2b-1a09-4f8e-9d7c-6b5a4f3e2d1c", "Desk", std::nullopt};
    fs::path files = folder.path() / "files";
};

TEST_F(RecordsFlow, SavedRecordsRestoreOnASecondComputerAndAThirdStartsOver) {
    auto sessions = std::make_shared<MemorySessionStore>();
    sessions->put(session.get<TarnuAPI::Session>());
    auto api = std::make_shared<TarnuAPI>(fake.baseURL(), sessions, false);
    auto one = std::make_shared<TarnuTeamService>(
        api, std::make_shared<ServiceObjectStore>(api), testVault(), firstDevice, folder.path() / "one-state",
        std::make_shared<MemoryAnchorKeychain>(), false, nullptr, nullptr, nullptr);
    const IdentityKey key = one->identityKey(true);
    const std::string team = one->create("Northwind").id;

    // Saved through the screens: readable by the person alone, and the
    // record this computer holds.
    fs::create_directories(files);
    {
        Screens screens(one, folder.path() / "one");
        EXPECT_EQ(screens.records(), "ok");
        screens.panels.answer = files / savedName;
        bool saved = false;
        RecordsFile::save(*screens.model, screens.panels, [&] { saved = true; });
        ASSERT_TRUE(runUntil([&] { return saved; }, 30s));
        EXPECT_FALSE(screens.model->lastError());
    }
    struct stat info {};
    ASSERT_EQ(::stat((files / savedName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    std::error_code error;
    auto read = readFile(files / savedName, error);
    ASSERT_TRUE(read) << error.message();
    Bytes file = *read;
    const IdentityRecord saved = IdentityRecord::open(file, *testVault(), labels::recordsTransfer);
    EXPECT_TRUE(saved.sameKeys(key));
    EXPECT_EQ(saved.anchor.teams.count(team), 1u);
    file[file.size() / 2] ^= 0x01;
    ASSERT_FALSE(writeFileAtomically(files / damagedName, file, 0600));

    dropStoreCopy();
    Said two = run(stepOn("restore", "two", secondDevice, team));
    EXPECT_EQ(two["before"], "missing");
    EXPECT_EQ(two["damagedError"], ForkError::badRecords().what());
    EXPECT_EQ(two["damagedState"], "missing") << "a damaged file restores nothing";
    EXPECT_EQ(two["savedError"], "");
    EXPECT_EQ(two["savedState"], "ok");
    EXPECT_EQ(two["signing"], base64Encode(key.signingPublicKey()));
    EXPECT_EQ(two["device"], anchorDeviceId(secondDevice));
    EXPECT_EQ(two["anchored"], team);

    dropStoreCopy();
    Said three = run(stepOn("startOver", "three", thirdDevice, team));
    EXPECT_EQ(three["before"], "missing");
    EXPECT_EQ(three["sheet"], "shown");
    EXPECT_EQ(three["sheetClosed"], "yes");
    EXPECT_EQ(three["after"], "ok");
    EXPECT_EQ(three["error"], "");
    EXPECT_EQ(three["rejoin"], "yes") << "the team's history still lists the old keys";
    auto row = published();
    ASSERT_TRUE(row);
    for (const char* name : {"publicKey", "signingKey"}) EXPECT_EQ(row->at(name).get<std::string>().size(), 44u);
    EXPECT_NE(row->at("signingKey").get<std::string>(), base64Encode(key.signingPublicKey()));
}

}  // namespace
}  // namespace tarnu::test
