// An approval by six digits as an admin and a joiner do it, each on a computer
// of their own: the joiner is a second copy of this program with its own home,
// container and identity, accepting an e-mailed invite over the team fake and
// the S3 test server; the admin is this process, with the team pane, its
// approval card and the desktop's notices served over a bus of the test's own.

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <chrono>
#include <thread>

#include "JoinTest.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Teams/Screens/ApprovalCard.h"
#include "Tarnu/Teams/Screens/MemberRow.h"
#include "Tarnu/Teams/Screens/TeamPane.h"
#include "Tarnu/Trust/TeamTrust.h"
#include "TarnuCore/Platform/DesktopNotifications.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "support/PrivateBus.h"
#include "tests/TarnuMounter/RecordingNotificationServer.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;
using Kind = EmailCodeStep::Kind;

// The joiner's computer: accepts the e-mailed invite whose link is the step,
// asks for its code until an admin started the exchange and tells the code,
// then waits to be listed in the team. Only the joiner's own service is used,
// as the joiner's application would.
TEST(ApprovalFlowJoiner, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as the joiner's computer of the approval flow";
    MemberComputer& c = *computer;
    auto say = MemberComputer::say;
    try {
        c.teams->identityKey(true);
        const TeamJoin join = c.teams->accept(c.step);
        say("accepted", std::holds_alternative<TeamJoin::Waiting>(join.outcome) ? "waiting" : "joined");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string code;
        while (code.empty() && std::chrono::steady_clock::now() < deadline) {
            const EmailCodeStep step = c.teams->emailCode(c.step);
            if (step.kind == Kind::code)
                code = step.code;
            else
                std::this_thread::sleep_for(50ms);
        }
        say("code", code.empty() ? "none" : code);
        bool in = false;
        while (!in && std::chrono::steady_clock::now() < deadline) {
            for (const auto& row : c.api->teams()) in = in || row.id == c.team;
            if (!in) std::this_thread::sleep_for(50ms);
        }
        say("in", in ? "yes" : "no");
    } catch (const std::exception& error) {
        say("error", error.what());
    }
    MemberComputer::done();
}

// The admin's Tarnu as the screens see it.
struct Admin final : TeamScreensHost {
    const std::optional<Account>& account() const override { return user; }
    SettingsPane settingsPane() const override { return pane; }
    void setSettingsPane(SettingsPane value) override { pane = value; }
    TeamsModel& teamModel() override { return *model; }
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { return *clip; }

    std::optional<Account> user;
    SettingsPane pane = SettingsPane::team;
    std::shared_ptr<RecordingClipboard> clip = std::make_shared<RecordingClipboard>();
    std::unique_ptr<TeamsModel> model;
};

class ApprovalFlowServer : public MemberComputersTest {
  protected:
    ApprovalFlowServer() : mounter(place.path() / "source") {
        std::filesystem::create_directories(place.path() / "source");
        ViewClock::setShared(&clock);
    }
    ~ApprovalFlowServer() override {
        drain();
        ViewClock::setShared(nullptr);
    }

    // The joiner's computer started on `link`, with a home of its own.
    std::unique_ptr<Child> startJoiner(const Computer& joiner, const std::string& link, const std::string& team) {
        std::filesystem::create_directories(joiner.container / "home");
        return std::make_unique<Child>(
            thisProgram(), std::vector<std::string>{"--gtest_filter=ApprovalFlowJoiner.Step"},
            std::map<std::string, std::optional<std::string>>{{memberVars::service, fake.baseURL()},
                                                              {memberVars::session, joiner.account.dump()},
                                                              {memberVars::step, link},
                                                              {memberVars::device, joiner.device},
                                                              {memberVars::team, team},
                                                              {"TARNU_CONTAINER", joiner.container.string()},
                                                              {"HOME", (joiner.container / "home").string()},
                                                              {"XDG_DATA_HOME", std::nullopt},
                                                              {"XDG_CONFIG_HOME", std::nullopt}});
    }
    // The admin's requests that ask where the code exchange stands: each
    // pass of the card's following lists the team's approvals once.
    std::size_t exchangeChecks(const std::string& team) const {
        std::size_t count = 0;
        for (const auto& request : fake.service.requests("GET", "/v1/workspaces/" + team + "/approvals"))
            count += request.header("Authorization") == adminToken ? 1 : 0;
        return count;
    }
    // Runs the main loop a while for anything the clock let start.
    static void settle() {
        for (int i = 0; i < 20; ++i) {
            QApplication::processEvents();
            std::this_thread::sleep_for(5ms);
        }
        drain();
    }
    static void rendered(TeamPane& pane, const char* name) {
        pane.resize(640, pane.sizeHint().height());
        QApplication::processEvents();
        const QImage image = grabAlone(&pane);
        ASSERT_FALSE(image.isNull()) << name;
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            image.save(QString::fromUtf8(out) + "/approval-flow-" + name + ".png");
    }

    TemporaryFolder place;
    RecordingMounter mounter;
    ManualViewClock clock;
    std::string adminToken = "Bearer " + session["accessToken"].get<std::string>();
    PrivateBus bus;
    RecordingNotificationServer server{bus.address()};
};

TEST_F(ApprovalFlowServer, TheJoinersSixDigitsTypedOnTheAdminsCardAddThemAndCloseTheNotice) {
    // ---- The admin's Tarnu, with the desktop's notices over the test's bus ----
    auto api = std::make_shared<TarnuAPI>(
        fake.baseURL(),
        [&] {
            auto sessions = std::make_shared<MemorySessionStore>();
            sessions->put(session.get<TarnuAPI::Session>());
            return sessions;
        }(),
        false);
    auto service = std::make_shared<TarnuTeamService>(
        api, std::make_shared<ServiceObjectStore>(api), testVault(),
        SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", me, std::nullopt}, place.path() / "admin-state",
        std::make_shared<MemoryAnchorKeychain>(), false, nullptr, nullptr, nullptr);
    service->identityKey(true);
    const TeamWorkspace harbor = service->create("Harbor");
    service->checkedHistoryCode(harbor, std::nullopt, service->teamLog(harbor)->log.head()->seq);

    Admin ada;
    ada.user = TeamScreensHost::Account{};
    ada.user->id = me;
    ada.user->email = "ada@example.com";
    for (const char* made : {"shared", "container", "own"}) std::filesystem::create_directories(place.path() / made);
    TeamsModel::Places places;
    places.defaults = place.path() / "shared";
    places.ownDefaults = place.path() / "own";
    places.keychain = SharedKeychain(place.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
    places.arguments = {"/usr/bin/tarnu"};
    places.desktop = makeFreedesktopNotifications(bus.address());
    places.clipboard = ada.clip;
    ada.model = std::make_unique<TeamsModel>(mounter, service, std::move(places));
    ada.model->setMe(TeamsModel::Me{me, "ada@example.com"});

    // ---- The joiner accepts an e-mailed invite on their own computer ----------
    const Computer bo = computer("bo", "7c2f3d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "user-2", "bo@example.com");
    const std::string invite =
        service->invite("bo@example.com", TeamWorkspace::Role::member, harbor, InviteKind::email).invite.id;
    auto joiner = startJoiner(bo, "https://tarnu.app/i/" + invite, harbor.id);
    ASSERT_TRUE(joiner->waitFor("accepted=")) << joiner->output();
    ASSERT_EQ(saidBy(joiner->output())["accepted"], "waiting") << joiner->output();

    // The poll's check announces the person once, on the desktop.
    bool done = false;
    ada.model->refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }, 30s));
    done = false;
    ada.model->checkApprovals(harbor, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }, 30s));
    ASSERT_TRUE(server.waitFor(1));
    const auto notice = server.notifications().at(0);
    EXPECT_NE((notice.summary + notice.body).find("bo@example.com"), std::string::npos) << notice.summary;

    // ---- The admin's pane shows the card -------------------------------------
    ada.model->setSelectedWorkspace(harbor.id);
    TeamPane pane(ada);
    pane.resize(640, 100);
    setAppearance(&pane, Appearance::light);
    showOffscreen(&pane);
    clock.advance(0);
    ASSERT_TRUE(runUntil(
        [&] { return pane.memberRows() && pane.memberRows()->rows().size() == 1 && pane.approvalCards().size() == 1; },
        30s));
    ApprovalCard* card = pane.approvalCards()[0];
    EXPECT_TRUE(card->middleText().startsWith("Joins as a member.")) << card->middleText().toStdString();
    rendered(pane, "waiting");

    // Add asks where the exchange stands, which starts it from the admin's side.
    card->mainButton()->click();
    ASSERT_TRUE(runUntil([&] { return card->step().has_value() && !card->working(); }, 30s))
        << card->problem().value_or("").toStdString();
    ASSERT_EQ(card->step()->kind, Kind::waitingForJoiner);
    EXPECT_EQ(card->middleText(), QString::fromStdString(TeamTrust::codeStepText(*card->step(), "bo@example.com")));
    EXPECT_EQ(card->mainTitle(), "Check again");

    // The joiner's computer now shows its six digits.
    ASSERT_TRUE(joiner->waitFor("code=")) << joiner->output();
    ASSERT_TRUE(joiner->waitFor("\n", patience, joiner->output().find("code="))) << joiner->output();
    const std::string code = saidBy(joiner->output())["code"];
    ASSERT_EQ(code.size(), 6u) << joiner->output();

    // ---- Following on the view clock: one check per 3 seconds at most ----------
    ASSERT_TRUE(card->following());
    const std::size_t before = exchangeChecks(harbor.id);
    clock.advance(ApprovalCard::followSeconds - 0.1);
    settle();
    EXPECT_EQ(exchangeChecks(harbor.id), before);
    clock.advance(0.1);
    // The joiner revealed before its code was shown, so this pass finds it.
    ASSERT_TRUE(runUntil([&] { return card->step() && card->step()->kind == Kind::typeCode; }, 30s))
        << card->middleText().toStdString();
    EXPECT_EQ(exchangeChecks(harbor.id), before + 1);
    EXPECT_FALSE(card->following());
    clock.advance(3 * ApprovalCard::followSeconds);
    settle();
    EXPECT_EQ(exchangeChecks(harbor.id), before + 1);
    EXPECT_EQ(card->focusWidget(), card->codeField());

    // ---- The six digits the joiner's computer shows add them -------------------
    typeInto(card->codeField(), QString::fromStdString(code.substr(0, 5)));
    EXPECT_FALSE(card->mainEnabled());
    card->codeField()->clear();
    typeInto(card->codeField(), QString::fromStdString(code));
    ASSERT_TRUE(card->mainEnabled());
    QPointer<ApprovalCard> watched(card);
    card->mainButton()->click();
    // The card goes with the reload that follows the add, and its notice closes.
    ASSERT_TRUE(runUntil([&] { return pane.approvalCards().empty(); }, 30s))
        << (watched ? watched->problem().value_or("").toStdString() : "");
    EXPECT_TRUE(runUntil([&] { return watched.isNull(); }, 10s));
    ASSERT_TRUE(runUntil([&] { return !server.closed().empty(); }, 10s));
    EXPECT_EQ(ada.model->lastError(), std::nullopt);
    EXPECT_EQ(server.closed(), std::vector<std::uint32_t>{notice.id});

    // The joiner's computer finds itself in the team.
    ASSERT_TRUE(joiner->waitFor("done\n")) << joiner->output();
    EXPECT_EQ(joiner->exitStatus(), 0) << joiner->output();
    EXPECT_EQ(saidBy(joiner->output())["in"], "yes") << joiner->output();
    EXPECT_EQ(saidBy(joiner->output()).count("error"), 0u) << joiner->output();

    // ---- The pane as it ends: both people, nobody waiting -----------------------
    EXPECT_TRUE(pane.approvalsBlock() == nullptr || pane.approvalsBlock()->isHidden());
    ASSERT_NE(pane.memberRows(), nullptr);
    EXPECT_EQ(pane.memberRows()->rows().size(), 2u);
    EXPECT_EQ(pane.errorLine() == nullptr || pane.errorLine()->isHidden(), true);
    rendered(pane, "added");
}

}  // namespace
}  // namespace tarnu::test
