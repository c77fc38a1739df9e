#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <fstream>
#include <sstream>

#include "JoinTest.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Teams/Screens/ApprovalCard.h"
#include "Tarnu/Teams/Screens/JoinTeamSheet.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/Screens/WaitingJoins.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "support/LogCapture.h"

namespace tarnu::test {
namespace {

using State = JoinTeamSheet::State;

// One person's Tarnu: the real team service of their account over the team
// fake and the S3 test server, a team model over it in a defaults folder of
// its own, and what the screens ask of the shell.
struct Person final : TeamScreensHost {
    Person(const std::filesystem::path& home, RecordingMounter& mounter, std::shared_ptr<TarnuTeamService> teams,
           Account who)
        : home(home), mounter(mounter), service(std::move(teams)), user(std::move(who)) {
        for (const char* made : {"shared", "container"}) std::filesystem::create_directories(home / made);
        start();
    }
    // A start of the program: a new model over the same defaults.
    void start() {
        TeamsModel::Places places;
        places.defaults = home / "shared";
        places.keychain = SharedKeychain(home / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        places.clipboard = clip;
        model = std::make_unique<TeamsModel>(mounter, service, std::move(places));
        model->setMe(TeamsModel::Me{user->id, *user->email});
    }
    const std::optional<Account>& account() const override { return user; }
    SettingsPane settingsPane() const override { return pane; }
    void setSettingsPane(SettingsPane value) override { pane = value; }
    TeamsModel& teamModel() override { return *model; }
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { return *clip; }

    std::filesystem::path home;
    RecordingMounter& mounter;
    std::shared_ptr<TarnuTeamService> service;
    std::optional<Account> user;
    SettingsPane pane = SettingsPane::general;
    std::shared_ptr<RecordingClipboard> clip = std::make_shared<RecordingClipboard>();
    std::unique_ptr<TeamsModel> model;
};

class JoinFlowServer : public MemberComputersTest {
  protected:
    JoinFlowServer() : mounter(place.path() / "source") {
        std::filesystem::create_directories(place.path() / "source");
        ViewClock::setShared(&clock);
    }
    ~JoinFlowServer() override {
        drain();
        ViewClock::setShared(nullptr);
    }
    std::unique_ptr<Person> person(const nlohmann::json& account, const std::string& id, const std::string& email,
                                   const std::string& device) {
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put(account.get<TarnuAPI::Session>());
        auto api = std::make_shared<TarnuAPI>(fake.baseURL(), sessions, false);
        auto teams = std::make_shared<TarnuTeamService>(
            api, std::make_shared<ServiceObjectStore>(api), testVault(), SyncDevice{device, id, std::nullopt},
            place.path() / (id + "-state"), std::make_shared<MemoryAnchorKeychain>(), false, nullptr, nullptr, nullptr);
        teams->identityKey(true);
        TeamScreensHost::Account user;
        user.id = id;
        user.email = email;
        return std::make_unique<Person>(place.path() / id, mounter, teams, user);
    }
    static void paste(JoinTeamSheet& sheet, const std::string& text) {
        sheet.field()->setText(QString::fromStdString(text));
        emit sheet.field()->textEdited(sheet.field()->text());
        pressReturn(sheet.field());
    }
    static void refreshed(TeamsModel& model) {
        bool done = false;
        model.refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }, std::chrono::seconds(30)));
    }
    void rendered(std::unique_ptr<QWidget> view, const QString& name) {
        view->setFixedWidth(460);
        const QImage image = renderImage(std::move(view), ColorScheme::light);
        ASSERT_FALSE(image.isNull()) << name.toStdString();
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            image.save(QString::fromUtf8(out) + "/flow-" + name + ".png");
    }

    TemporaryFolder place;
    RecordingMounter mounter;
    ManualViewClock clock;
};

// As new people would: Bo joins one team by a link invite at once, then a
// second by an e-mailed invite that waits; Bo's Tarnu quits and starts again
// while waiting; the admin starts the code on her card, types the digits
// Bo's sheet shows, and Bo's sheet turns to "You're in".
TEST_F(JoinFlowServer, ALinkJoinsAtOnceAndAnEmailedInviteWaitsForTheAdminsCode) {
    LogCapture logged;
    auto ada = person(session, me, "ada@example.com", "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
    auto bo = person(fake.addAccount("user-2", "bo@example.com", std::time(nullptr)), "user-2", "bo@example.com",
                     "7c2f3d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f");
    const TeamWorkspace northwind = ada->service->create("Northwind");
    const TeamWorkspace harbor = ada->service->create("Harbor");
    for (const auto& team : {northwind, harbor}) {
        auto view = ada->service->teamLog(team);
        ada->service->checkedHistoryCode(team, std::nullopt, view->log.head()->seq);
    }

    // ---- A link invite joins at once and the window turns to Drives ----------
    // The fake answers on its loopback address; people get the link on the
    // service's web host.
    const std::string served =
        *ada->service->invite("bo@example.com", TeamWorkspace::Role::member, northwind, InviteKind::link).link;
    const std::string link = "https://tarnu.app/" + served.substr(served.rfind("i/"));
    int closed = 0;
    auto sheet = std::make_unique<JoinTeamSheet>(*bo, [&] { ++closed; });
    showOffscreen(sheet.get());
    paste(*sheet, link);
    ASSERT_TRUE(runUntil([&] { return sheet->state() != State::lookUp; }, std::chrono::seconds(30)));
    ASSERT_EQ(sheet->state(), State::invite) << sheet->problem().value_or("").toStdString();
    sheet->actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return closed == 1; }, std::chrono::seconds(30)))
        << sheet->problem().value_or("").toStdString();
    EXPECT_EQ(bo->pane, SettingsPane::drives);
    EXPECT_EQ(bo->model->selectedWorkspace(), northwind.id);
    sheet.reset();

    // ---- An e-mailed invite waits ------------------------------------------------
    const std::string invite =
        ada->service->invite("bo@example.com", TeamWorkspace::Role::member, harbor, InviteKind::email).invite.id;
    const std::string emailed = "https://tarnu.app/i/" + invite;
    sheet = std::make_unique<JoinTeamSheet>(*bo, [&] { ++closed; });
    showOffscreen(sheet.get());
    paste(*sheet, emailed);
    ASSERT_TRUE(runUntil([&] { return sheet->state() == State::invite; }, std::chrono::seconds(30)))
        << sheet->problem().value_or("").toStdString();
    sheet->actionButton()->click();
    ASSERT_TRUE(
        runUntil([&] { return sheet->state() == State::waiting && !sheet->working(); }, std::chrono::seconds(30)));
    EXPECT_EQ(sheet->waitingContent()->frame()->title()->text(), "Waiting for an admin of Harbor to add you");
    rendered(std::make_unique<WaitingJoinsSection>(*bo), "waiting-row");

    // ---- Quit and start again while waiting -------------------------------------
    sheet.reset();
    drain();
    bo->start();
    // The shared defaults keep the join without any link fragment.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bo->home / "shared")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream stored(entry.path());
        std::stringstream text;
        text << stored.rdbuf();
        EXPECT_EQ(text.str().find(invite + "#"), std::string::npos) << entry.path();
        EXPECT_EQ(text.str().find(link.substr(link.find('#'))), std::string::npos) << entry.path();
    }
    ASSERT_EQ(bo->model->waitingJoins().size(), 1u);
    WaitingJoinsSection section(*bo);
    ASSERT_EQ(section.shownRows().size(), 1u);
    EXPECT_EQ(section.shownRows()[0].first, "Waiting for an admin of Harbor to add you");

    // The reopened sheet shows the join that waits; the admin starts her card.
    JoinTeamSheet::Options reopened;
    reopened.waiting = bo->model->waitingJoins()[0];
    sheet = std::make_unique<JoinTeamSheet>(
        *bo, [&] { ++closed; }, reopened);
    showOffscreen(sheet.get());
    refreshed(*ada->model);
    bool loaded = false;
    ada->model->checkApprovals(harbor, [&] { loaded = true; });
    ASSERT_TRUE(runUntil([&] { return loaded; }, std::chrono::seconds(30)));
    ASSERT_EQ(ada->model->approvals().at(harbor.id).size(), 1u);
    ApprovalCard card(*ada, harbor, ada->model->approvals().at(harbor.id)[0]);
    showOffscreen(&card);
    // "Add" before any code asks the service where the exchange stands,
    // which starts it from the admin's side.
    card.mainButton()->click();
    ASSERT_TRUE(runUntil([&] { return card.step().has_value() && !card.working(); }, std::chrono::seconds(30)))
        << card.problem().value_or("").toStdString();

    // Bo's sheet asks every 5 seconds on the view clock and shows the code.
    QLabel* shownCode = nullptr;
    for (int i = 0; i < 6 && !shownCode; ++i) {
        clock.advance(WaitingSheetContent::checkInterval);
        runUntil([&] { return bo->model->emailCodes().count(invite) == 1; }, std::chrono::seconds(5));
        shownCode = sheet->waitingContent() ? sheet->waitingContent()->findChild<QLabel*>("code") : nullptr;
    }
    ASSERT_NE(shownCode, nullptr);
    EXPECT_EQ(sheet->waitingContent()->frame()->title()->text(), "Read this code to Harbor's admin");
    rendered(std::make_unique<WaitingSheetContent>(*bo, bo->model->waitingJoins()[0], [] {}), "waiting-code");

    // The admin's card follows until Bo's code can be typed, then the admin
    // types what Bo's screen shows.
    auto typeable = [&] { return card.step() && card.step()->kind == EmailCodeStep::Kind::typeCode; };
    for (int i = 0; i < 10 && !typeable(); ++i) {
        clock.advance(ApprovalCard::followSeconds);
        runUntil([&] { return typeable(); }, std::chrono::seconds(3));
    }
    ASSERT_TRUE(typeable()) << card.middleText().toStdString();
    ASSERT_TRUE(runUntil([&] { return !card.working(); }, std::chrono::seconds(30)));
    typeInto(card.codeField(), shownCode->text());
    ASSERT_TRUE(card.mainEnabled()) << card.middleText().toStdString();
    card.mainButton()->click();
    ASSERT_TRUE(runUntil([&] { return !card.working(); }, std::chrono::seconds(30)));
    EXPECT_EQ(card.problem(), std::nullopt) << card.problem().value_or("").toStdString();

    // The model's check gets Bo in: the sheet and the section follow.
    bool checked = false;
    bo->model->checkWaitingJoins([&] { checked = true; });
    ASSERT_TRUE(runUntil([&] { return checked; }, std::chrono::seconds(30)));
    ASSERT_TRUE(bo->model->waitingJoins().empty());
    ASSERT_EQ(bo->model->justJoined(), "Harbor");
    ASSERT_EQ(sheet->state(), State::joined);
    EXPECT_EQ(sheet->frame()->title()->text(), "You're in Harbor");
    EXPECT_NE(section.greeting(), nullptr);
    EXPECT_EQ(section.group(), nullptr);
    rendered(std::make_unique<WaitingJoinsSection>(*bo), "joined-greeting");
    rendered(std::make_unique<JoinTeamSheet>(
                 *bo, [] {}, reopened),
             "joined-sheet");
    sheet.reset();

    // The invite key reached no log line.
    const std::string key = link.substr(link.find('#') + 1);
    for (const auto& line : logged.lines()) {
        EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace tarnu::test
