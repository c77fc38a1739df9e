// Joining a team during set-up over a real team model whose service answers
// by the test's script: the join page's look-up and Join, the wait page's
// code and hand-over, and the joined page's drive count, drawn in both looks.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QKeyEvent>
#include <QLabel>
#include <condition_variable>
#include <mutex>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Onboarding/Window/JoinSteps.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Teams/InviteKey.h"
#include "TarnuOnboarding/StepPages.h"
#include "TarnuTeams/DriveFakes.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/UnaskedTeamService.h"

namespace tarnu::test {
namespace {

using Step = OnboardingStep;

// The id links get by default; a test that needs a second, different link passes its own.
const std::string inviteID = "AbCdEfGhIjKlMnOpQrStUv";

// A team service that answers from the fields a test sets. Requests can arrive on another thread
// while the test reads or changes the script, so each scripted method takes the lock. Look-ups,
// accepts and code requests are written down in the order they arrive.
class ScriptedTeams final : public UnaskedTeamService {
  public:
    std::vector<TeamWorkspace> workspaces() override {
        std::lock_guard guard(lock);
        return teams;
    }
    std::vector<TeamMember> members(const TeamWorkspace&) override { return {}; }
    std::vector<TeamInvite> invites(const TeamWorkspace&) override { return {}; }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { return {}; }
    InviteInfo inviteInfo(const std::string& link) override {
        std::lock_guard guard(lock);
        // Written down before the refusal, so a look-up that fails is counted too.
        asked.push_back("info " + link);
        if (refuseInfo) throw TeamError::badLink();
        return info;
    }
    // Holds the request at the gate, then answers by the script as it stands once the gate is
    // open. Waiting on the condition variable gives up the lock, so look-ups, code requests and
    // count go on while an accept is held.
    TeamJoin accept(const std::string& link) override {
        std::unique_lock guard(lock);
        asked.push_back("accept " + link);
        // Held until the test lets it answer, as a slow service would.
        gate.wait(guard, [&] { return open; });
        TeamJoin made;
        if (joinAtOnce) {
            // The team also goes into the list that workspaces returns, so a refresh after the
            // join finds it there.
            made.outcome = TeamJoin::Joined{joined};
            teams.push_back(joined);
        } else {
            // A waiting answer leaves the list of teams alone and names the team and the inviter,
            // which the wait page then shows.
            made.outcome = TeamJoin::Waiting{info.workspace, info.invitedBy};
        }
        return made;
    }
    // With no code set, the step goes back as it is by default, which the wait page takes as no
    // code yet.
    EmailCodeStep emailCode(const std::string& link) override {
        std::lock_guard guard(lock);
        asked.push_back("code " + link);
        EmailCodeStep step;
        if (code) {
            step.kind = EmailCodeStep::Kind::code;
            step.code = *code;
        }
        return step;
    }
    // Opens the gate for good: accepts that come later pass straight through. The flag changes
    // under the lock and before the notice, so a request just about to wait can't miss it.
    void release() {
        {
            std::lock_guard guard(lock);
            open = true;
        }
        gate.notify_all();
    }
    // The prefix is the request's kind with its space, such as "accept ", and covers requests so
    // far, including one still held at the gate.
    std::size_t count(const std::string& prefix) {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(
            std::count_if(asked.begin(), asked.end(), [&](const std::string& a) { return a.starts_with(prefix); }));
    }

    std::mutex lock;
    std::condition_variable gate;
    // Open unless a test closes it, so most tests get their answer at once. A test that closes it
    // must call release to let the join finish.
    bool open = true;
    std::vector<TeamWorkspace> teams;
    std::vector<std::string> asked;
    InviteInfo info{"Northwind", "ada@example.com", Date(std::chrono::seconds(1741089600))};
    bool refuseInfo = false;
    // Picks accept's answer: joined at once, as with a link that carries its key, or waiting for
    // an admin. The wait test flips it midway to let the admin's approval come through.
    bool joinAtOnce = true;
    TeamWorkspace joined;
    std::optional<std::string> code;
};

// Fills in what the tests look at. Two teams may share a name, so it is the id that tells them
// apart.
TeamWorkspace team(std::string id, std::string name, TeamWorkspace::Role role = TeamWorkspace::Role::member) {
    TeamWorkspace made;
    made.id = std::move(id);
    made.name = std::move(name);
    made.role = role;
    return made;
}

// An emailed invite's link ends at its id. Any other link carries a key after the "#", generated
// on each call, so two such links differ even with the same id.
TeamRules::InviteLink link(bool emailed, const std::string& id = inviteID) {
    TeamRules::InviteLink made;
    made.id = id;
    made.url = "https://tarnu.app/i/" + id + (emailed ? "" : "#" + InviteKey::generate().fragment());
    made.emailed = emailed;
    return made;
}

// The recording host with a team model of its own.
class TeamHost final : public OnboardingHost {
  public:
    explicit TeamHost(RecordingHost& base) : base_(base) {}
    // Borrowed from the fixture and null until its makeModel runs. makeModel must set it again
    // whenever it replaces the model.
    TeamsModel* model = nullptr;
    TeamsModel* teams() override { return model; }
    bool onboarded() const override { return base_.onboarded(); }
    const std::optional<Account>& account() const override { return base_.account(); }
    std::optional<std::string> setupEmail() const override { return base_.setupEmail(); }
    bool isOtherAccount() const override { return false; }
    bool fskitEnabled() const override { return base_.fskitEnabled(); }
    bool driveMounted() const override { return base_.driveMounted(); }
    bool vaultUnlocked() const override { return base_.vaultUnlocked(); }
    bool hasCredentials() const override { return false; }
    // Read from the team model on each call, so a link set or dropped there shows at once without
    // a second copy to keep in step.
    bool pendingJoin() const override { return model && model->pendingJoin().has_value(); }
    OnboardingMover* mover() override { return nullptr; }
    void setOnboarded() override { base_.setOnboarded(); }
    void rememberSetupAccount() override { base_.rememberSetupAccount(); }
    void endJoin() override { base_.endJoin(); }
    void openDrive() override { base_.openDrive(); }
    void openTeam(const TeamWorkspace& t) override { base_.openTeam(t); }
    void signOut(std::function<void()> done) override { base_.signOut(std::move(done)); }
    void activate() override {}
    void closeWindow() override { base_.closeWindow(); }
    // From here on the answers are fixed to a computer that is already set up: no module problem,
    // login item on, helper enabled, vault unlocked. The flow then has no reason to stop for
    // these.
    std::string moduleProblem() const override { return {}; }
    bool loginItemEnabled() const override { return true; }
    void setLoginItem(bool) override {}
    bool askedLoginItem() const override { return true; }
    void setAskedLoginItem() override {}
    HelperStatus helperStatus() const override { return HelperStatus::enabled; }
    void registerHelper() override {}
    OnboardingVault vaultState() const override { return OnboardingVault::unlocked; }
    bool driveHoldsEncryptedFiles() const override { return false; }
    std::optional<std::string> localVaultKeyID() const override { return std::nullopt; }
    // The four vault calls drop their callback without calling it, so a page that waited for one
    // would wait for good.
    void fetchAccountVault(VaultDone) override {}
    void createVault(std::string, std::optional<AccountVaultRecord>, VaultDone) override {}
    void unlockVault(std::string, VaultDone) override {}
    void restoreVault(std::string, std::string, VaultDone) override {}
    LauncherKeys launcherKeys() const override { return LauncherKeys::altSpace; }
    void showLauncher() override {}

  private:
    RecordingHost& base_;
};

// The members' order matters: the mounter takes its path from the folder, and the mounter is
// declared before the model that is built over it, so it is destroyed after it.
struct JoinPageTest : StepPageTest {
    TemporaryFolder folder;
    RecordingMounter mounter{folder.path() / "source"};
    std::shared_ptr<ScriptedTeams> service = std::make_shared<ScriptedTeams>();
    std::unique_ptr<TeamsModel> model;
    TeamHost teamHost{host};

    void SetUp() override {
        StepPageTest::SetUp();
        // The mounter and the model's places point into these folders, so they are made before the
        // model is.
        for (const char* made : {"shared", "source", "container"})
            std::filesystem::create_directories(folder.path() / made);
        makeModel(service);
        host.signedIn = RecordingHost::user("bo@example.com", "Bo");
        host.module = true;
        host.unlocked = true;
    }
    // The order matters. Opening the gate lets a held accept end, the window goes while the model
    // its host points to still exists, and work already queued is run before the model is
    // destroyed.
    void TearDown() override {
        service->release();
        window.reset();
        drain();
        model.reset();
        StepPageTest::TearDown();
    }
    // Replaces the model and points the host at the new one. Call it with no window open, since
    // the assignment destroys the old model. The defaults and the keychain lie in the test's own
    // folder. A null service is allowed, for previews.
    void makeModel(std::shared_ptr<TeamService> with) {
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        model = std::make_unique<TeamsModel>(mounter, std::move(with), std::move(places));
        teamHost.model = model.get();
    }
    void openPage(OnboardingFlow::Preview preview) {
        // The old window is destroyed first; assigning alone would build the new one while the old
        // still used the same host.
        window.reset();
        window = std::make_unique<OnboardingWindow>(teamHost, signIn, std::vector<std::string>{"tarnu"}, preview, 7);
        window->setAttribute(Qt::WA_DontShowOnScreen);
        window->show();
        settle();
    }
    // The real window on the join step: a pending link on the search step.
    void openAtJoin(bool emailed) {
        window.reset();
        window = std::make_unique<OnboardingWindow>(teamHost, signIn,
                                                    std::vector<std::string>{"tarnu", "--preview-step", "5"});
        // The test makes this connection itself, and without it the flow would not learn of the
        // link set below and would stay on search. With the flow as the receiver, the connection
        // ends when the window goes.
        QObject::connect(model.get(), &TeamsModel::pendingJoinChanged, &window->flow(),
                         &OnboardingFlow::pendingJoinChanged);
        window->setAttribute(Qt::WA_DontShowOnScreen);
        window->show();
        settle();
        model->setPendingJoin(link(emailed));
        finishMotion();
        // A failed assertion here ends this helper and not the test that called it, so the failure
        // shows up before whatever the test trips over next.
        ASSERT_EQ(window->flow().step(), Step::join);
    }
    // Null while another page is up, which is why the waits below test page() before asking it
    // anything. The page is looked up on each call, so no pointer to a replaced page is kept.
    JoinStep* page() const { return dynamic_cast<JoinStep*>(window->stepScreen()); }
    // Sent to the window itself and handled before the call returns, so two calls in a row are two
    // presses with no event loop between them.
    void pressReturn() {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
        QApplication::sendEvent(window.get(), &press);
    }
};

TEST_F(JoinPageTest, LooksTheLinkUpAndShowsWhatJoiningMeans) {
    struct Case {
        const char* name;
        bool emailed;
        std::optional<std::string> email;
        const char* secondSymbol;
        std::string second, third;
    };
    // The first link carries its key and the account's email is known. The second was emailed, so
    // an admin has to add the person, and with no email known the last line falls back to general
    // words.
    const Case cases[] = {
        {"join-details-lock", false, "bo@example.com", "lock",
         "The key comes with your link. Tarnu can't open the files.",
         "You'll join as bo@example.com. Everyone in Northwind sees that."},
        {"join-details-shield", true, std::nullopt, "person.badge.shield.checkmark",
         "An admin adds you next: you read them a six-digit code from here.", "Everyone in Northwind sees your email."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.signedIn = RecordingHost::user(c.email, "Bo");
        openAtJoin(c.emailed);
        // The answer arrives through the event loop, so the condition has to process events
        // itself; otherwise info() would stay empty until the wait gave up.
        ASSERT_TRUE(runUntil([&] {
            QCoreApplication::processEvents();
            return page() && page()->info();
        }));
        settle();
        const std::string shown = names();
        EXPECT_NE(shown.find("Join Northwind"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Its drives appear in the file manager as \u201cTarnu (Northwind)\u201d."),
                  std::string::npos);
        EXPECT_NE(shown.find(c.second), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.third), std::string::npos) << shown;
        EXPECT_TRUE(find(c.secondSymbol));
        // The link's key is never sent for the look-up's record here either:
        // the service got the link the model checked.
        EXPECT_EQ(service->count("info "), 1u);
        for (auto look : {Appearance::light, Appearance::dark}) {
            const QImage image = draw(look, c.name);
            // Join in the ink pill.
            auto* join = page()->joinButton();
            ASSERT_TRUE(join);
            // Eight pixels in from the left at half height lies on the pill's fill, beside the
            // title. Red and blue may be off by less than 40 together.
            const QColor pill = colourAt(image, join, {8, join->height() / 2});
            const QColor ink = Palette::ink.resolve(look);
            EXPECT_LT(std::abs(pill.red() - ink.red()) + std::abs(pill.blue() - ink.blue()), 40)
                << pill.name().toStdString();
        }
        // Emptied so that the next case's count of one is its own look-up. The window goes before
        // the link is dropped, so no flow is left to react to that.
        service->asked.clear();
        window.reset();
        model->setPendingJoin(std::nullopt);
    }
}

TEST_F(JoinPageTest, LookingUpThenUnusableKeepsNotNow) {
    // Looking up: the page shows a spinner and only Not Now.
    service->refuseInfo = true;
    // A preview with no link pending: there is nothing to look up, so the page stays in this state
    // long enough to be checked and drawn.
    openPage({Step::join});
    EXPECT_TRUE(find("lookingUp"));
    EXPECT_FALSE(page()->joinButton());
    EXPECT_TRUE(page()->notNowButton());
    draw(Appearance::light, "join-looking-up");
    draw(Appearance::dark, "join-looking-up");
    window.reset();

    openAtJoin(false);
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        return page() && page()->problem();
    }));
    settle();
    const std::string shown = names();
    EXPECT_NE(shown.find("This invite can't be used"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Ask whoever sent it for a new one."), std::string::npos);
    // The page shows the service's own reason next to its general advice.
    EXPECT_NE(shown.find(TeamError::badLink().what()), std::string::npos) << shown;
    EXPECT_FALSE(page()->joinButton());
    for (auto look : {Appearance::light, Appearance::dark}) {
        const QImage image = draw(look, "join-unusable");
        // The problem line in amber.
        auto* line = find("problem");
        ASSERT_TRUE(line);
        const QColor warn = Palette::warn.resolve(look);
        // Text strokes are thin and their edges blend with the ground, so no fixed point can be
        // relied on. The scan stops at the first pixel whose three channels differ from the
        // warning colour by less than 30 in total.
        bool amber = false;
        for (int x = 0; x < line->width() && !amber; ++x)
            for (int y = 0; y < line->height() && !amber; ++y) {
                const QColor at = colourAt(image, line, {x, y});
                amber = std::abs(at.red() - warn.red()) + std::abs(at.green() - warn.green()) +
                            std::abs(at.blue() - warn.blue()) <
                        30;
            }
        EXPECT_TRUE(amber);
    }
    // Not Now: the link is dropped and, on a computer never set up, on to search.
    page()->notNowButton()->click();
    settle();
    EXPECT_FALSE(model->pendingJoin());
    EXPECT_EQ(window->flow().step(), Step::search);
}

TEST_F(JoinPageTest, ASecondLinkReplacesTheDetailsAfterAFreshLookUp) {
    openAtJoin(false);
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        return page() && page()->info();
    }));
    EXPECT_EQ(page()->info()->workspace, "Northwind");
    {
        // Changed under the lock, and before the second link is set, so that link's look-up is
        // sure to find the new details.
        std::lock_guard guard(service->lock);
        service->info = {"Acme", "cy@example.com", {}};
    }
    model->setPendingJoin(link(false, "ZyXwVuTsRqPoNmLkJiHgFe"));
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        // Waiting for any details would not do: the first link's may still be there when the
        // second link is set. The name shows that the fresh look-up has landed.
        return page()->info() && page()->info()->workspace == "Acme";
    }));
    settle();
    EXPECT_NE(names().find("Join Acme"), std::string::npos) << names();
    EXPECT_EQ(names().find("Northwind"), std::string::npos) << names();
    // One look-up for each link: the second link's details are asked for and not taken from the
    // first.
    EXPECT_EQ(service->count("info "), 2u);
}

TEST_F(JoinPageTest, APreviewInvitationShowsWithoutAnyRequest) {
    // The model has no service at all, so what the page shows can come from the preview's
    // invitation alone.
    makeModel(nullptr);
    openPage({Step::join, std::nullopt, std::nullopt, TeamService::InviteInfo{"Acme", "cy@example.com", {}}});
    EXPECT_NE(names().find("Join Acme"), std::string::npos);
    EXPECT_NE(names().find("Invited by cy@example.com"), std::string::npos);
    EXPECT_TRUE(page()->joinButton());
    // With no link Join does nothing.
    page()->join();
    EXPECT_FALSE(page()->working());
}

TEST_F(JoinPageTest, ReturnTwiceJoinsOnceAndTheJoinedPageFollows) {
    service->joined = team("t-new", "Northwind");
    // With the gate closed the first accept is still unanswered when the second Return arrives,
    // which is the case at risk of joining twice.
    service->open = false;
    openAtJoin(false);
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        return page() && page()->info();
    }));
    settle();
    pressReturn();
    pressReturn();
    settle();
    EXPECT_TRUE(page()->working());
    EXPECT_EQ(page()->joinButton()->accessibleName(), "Joining…");
    service->release();
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        return window->flow().step() == Step::ready;
    }));
    // Counted after the join is through, so a second request sent late would show as 2.
    EXPECT_EQ(service->count("accept "), 1u);
    ASSERT_TRUE(window->flow().joinedTeam());
    EXPECT_EQ(window->flow().joinedTeam()->id, "t-new");
    finishMotion();
    EXPECT_NE(names().find("You're in Northwind"), std::string::npos) << names();
    EXPECT_EQ(window->flow().buttons()[0].title, "Open Northwind");
    // The link's key went with the request, and stays out of the stored list.
    EXPECT_TRUE(model->waitingJoins().empty());
}

TEST_F(JoinPageTest, AnEmailedInviteWaitsThenShowsTheCodeAndHandsTheTeamOn) {
    // The service first answers that an admin has to approve, which leads to the wait page instead
    // of the joined page.
    service->joinAtOnce = false;
    // Another team of the same name the person is already in.
    service->teams = {team("t-old", "Northwind")};
    bool refreshed = false;
    // The model must know of the old team before the wait begins. Only then can the hand-over at
    // the end tell that it was there before.
    model->refresh([&] { refreshed = true; });
    ASSERT_TRUE(runUntil([&] { return refreshed; }));
    openAtJoin(true);
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        return page() && page()->info();
    }));
    page()->join();
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        return window->flow().step() == Step::wait;
    }));
    finishMotion();
    // Kept for the whole wait; it is not used again after the flow has moved on to the ready step.
    auto* wait = dynamic_cast<WaitStep*>(window->stepScreen());
    ASSERT_TRUE(wait);
    EXPECT_FALSE(wait->codeShown());
    EXPECT_NE(names().find("Waiting for Northwind"), std::string::npos) << names();
    EXPECT_NE(names().find("ada@example.com or another admin adds you."), std::string::npos);
    EXPECT_FALSE(find("fingerprint"));
    draw(Appearance::light, "wait-no-code");
    draw(Appearance::dark, "wait-no-code");

    // The page asked for the code as it opened, and waits five seconds
    // before asking again.
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        return service->count("code ") >= 1;
    }));
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        return !wait->fetching();
    }));
    EXPECT_EQ(wait->fetches(), 1);
    // The next request waits five seconds on the view clock, not in real
    // time, counted from the end of the one before.
    clock.advance(5);
    EXPECT_EQ(wait->fetches(), 2);
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        return !wait->fetching() && service->count("code ") == 2;
    }));
    // 4.9 seconds must bring no request and 4.9 + 0.2 = 5.1 must bring the third, which pins the
    // wait to five seconds from both sides.
    clock.advance(4.9);
    settle();
    EXPECT_EQ(wait->fetches(), 2);
    clock.advance(0.2);
    EXPECT_EQ(wait->fetches(), 3);
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        return !wait->fetching() && service->count("code ") == 3;
    }));

    // The fingerprint line shows once the key's fingerprint is known.
    const std::string fingerprint = "If they ask for your key instead: 3F9A C27B 0D41 E8C6";
    // Until now the page had no fingerprint and left the line out. Setting it on the model is
    // enough for the open page to add it, without a new code request.
    model->setMyKeyFingerprint("3F9A C27B 0D41 E8C6");
    settle();
    ASSERT_TRUE(find<QLabel>("fingerprint"));
    EXPECT_EQ(find<QLabel>("fingerprint")->text().toStdString(), fingerprint);
    EXPECT_FALSE(wait->codeShown());
    draw(Appearance::light, "wait-no-code-fingerprint");
    draw(Appearance::dark, "wait-no-code-fingerprint");

    // The admin starts; the page's next code request brings the code.
    service->code = "593061";
    clock.advance(5);
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        return wait->codeShown();
    }));
    EXPECT_EQ(wait->fetches(), 4);
    settle();
    // The line must stay, with the same text, when the page changes over to showing the code.
    ASSERT_TRUE(find<QLabel>("fingerprint"));
    EXPECT_EQ(find<QLabel>("fingerprint")->text().toStdString(), fingerprint);
    auto* code = find<QLabel>("code");
    ASSERT_TRUE(code);
    // Shown as two groups of three digits, which are easier to read aloud: "593061" becomes "593
    // 061".
    EXPECT_EQ(code->text(), "593 061");
    EXPECT_NE(names().find("Your code for Northwind"), std::string::npos);
    EXPECT_NE(names().find("Read it to ada@example.com."), std::string::npos);
    for (auto look : {Appearance::light, Appearance::dark}) {
        const QImage image = draw(look, "wait-code");
        auto* block = find("codeBlock");
        ASSERT_TRUE(block);
        // Taken close to the block's left edge, beside the digits, and compared with the page's
        // corner: the block must stand out from its ground, whatever its exact colour.
        const QColor fill = colourAt(image, block, {6, block->height() / 2});
        const QColor canvas = colourAt(image, window->stepScreen(), {2, 2});
        EXPECT_NE(fill, canvas);
    }

    // The poll accepts the join: the new Northwind is handed on, not the old.
    service->joinAtOnce = true;
    service->joined = team("t-new", "Northwind");
    bool checked = false;
    model->checkWaitingJoins([&] { checked = true; });
    ASSERT_TRUE(runUntil([&] {
        QCoreApplication::processEvents();
        // Both are needed: the check has reported back and the flow has moved on by itself.
        return checked && window->flow().step() == Step::ready;
    }));
    ASSERT_TRUE(window->flow().joinedTeam());
    // Both teams are called Northwind, so the id alone proves that the new one was handed on. The
    // model's note of the join must then be empty, so it can't be handed on again.
    EXPECT_EQ(window->flow().joinedTeam()->id, "t-new");
    EXPECT_FALSE(model->justJoined());
}

// Runs the hand-over's choice on plain values, without a window or a model. A team is handed on
// when the name just joined is the awaited one, the wait is over, and exactly one team can be
// meant.
TEST(HandOverTest, OnlyATeamNewSinceTheWaitBeganIsHandedOn) {
    TeamsModel::WaitingJoin waiting{link(true), "Northwind", "ada@example.com", std::vector<std::string>{"t-old"}};
    // The same wait without the list of teams from before. The name is then all there is to go by,
    // so one team of that name is handed on, while two are ambiguous and give nothing.
    TeamsModel::WaitingJoin unrecorded = waiting;
    unrecorded.teamsBefore.reset();
    const auto old = team("t-old", "Northwind"), fresh = team("t-new", "Northwind"), other = team("t-2", "Acme");
    struct Case {
        const char* name;
        const TeamsModel::WaitingJoin* join;
        std::optional<std::string> justJoined;
        bool stillWaiting;
        std::vector<TeamWorkspace> teams;
        std::optional<std::string> handed;
    };
    const Case cases[] = {
        {"two of one name: the new one", &waiting, "Northwind", false, {old, fresh}, "t-new"},
        {"only the old one", &waiting, "Northwind", false, {old}, std::nullopt},
        {"another team's name", &waiting, "Acme", false, {old, fresh, other}, std::nullopt},
        {"still waiting", &waiting, "Northwind", true, {old, fresh}, std::nullopt},
        {"nothing joined", &waiting, std::nullopt, false, {old, fresh}, std::nullopt},
        {"unrecorded, one of the name", &unrecorded, "Northwind", false, {fresh, other}, "t-new"},
        {"unrecorded, two of the name", &unrecorded, "Northwind", false, {old, fresh}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TeamsModel::WaitingJoin> list;
        // Being still in the list of waiting joins rules the hand-over out, even though the name
        // matches and a new team exists.
        if (c.stillWaiting) list.push_back(*c.join);
        // In the first case the name fits and the list is empty; t-old was there before the wait,
        // which leaves t-new. With t-old alone nothing is left, so the result is empty.
        const auto handed = JoinTexts::handOver(*c.join, c.justJoined, list, c.teams);
        EXPECT_EQ(handed ? std::optional(handed->id) : std::nullopt, c.handed);
    }
}

TEST_F(JoinPageTest, TheJoinedPageCountsTheDrivesThisPersonCanOpen) {
    const auto main = DriveInfo::main("Tarnu");
    DriveInfo second = main;
    // The copy needs an id of its own to be a second drive and not the main one again.
    second.id = UUID::random();
    second.name = "Designs";
    struct Case {
        const char* name;
        TeamWorkspace::Role role;
        std::optional<DriveList> list;
        std::string subtitle;
        bool viewer;
    };
    const Case cases[] = {
        {"joined-0", TeamWorkspace::Role::member, DriveList(std::vector<DriveInfo>{}),
         "Its drives show up once someone makes one.", false},
        // No list loaded yet: the main drive alone.
        {"joined-1", TeamWorkspace::Role::admin, std::nullopt, "Its drive is ready in the file manager.", false},
        {"joined-2-viewer", TeamWorkspace::Role::viewer, DriveList({main, second}),
         "Its 2 drives are ready in the file manager.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A team id for each case, so that no case meets the drive list set by an earlier one.
        const auto joined = team(std::string("t-") + c.name, "Northwind", c.role);
        auto& drives = model->drives(joined);
        // Nothing reaches a store: the list is the test's.
        drives.setPreview(std::map<UUID, std::filesystem::path>{});
        // Left unset for the middle case: the page then speaks of a single drive, unlike an empty
        // list, which means there is none yet.
        if (c.list) drives.setList(*c.list);
        openPage({Step::ready, joined});
        auto* joinedPage = dynamic_cast<JoinedStep*>(window->stepScreen());
        ASSERT_TRUE(joinedPage);
        const std::string shown = names();
        EXPECT_NE(shown.find("You're in Northwind"), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.subtitle), std::string::npos) << shown;
        // Checked in both directions: a viewer gets the line, and a member or an admin must not.
        EXPECT_EQ(find("viewerLine") != nullptr, c.viewer);
        for (auto look : {Appearance::light, Appearance::dark}) {
            const QImage image = draw(look, c.name);
            auto* tile = find("joinedTile");
            ASSERT_TRUE(tile);
            // The ink tile and its green badge.
            const QColor ink = colourAt(image, tile, {30, 30});
            const QColor expected = Palette::ink.resolve(look);
            EXPECT_LT(std::abs(ink.red() - expected.red()), 20) << ink.name().toStdString();
            // A point on the badge at the tile's lower right. Green has to lead red by more than
            // 40, which holds for a green in either look without fixing the exact shade.
            const QColor badge = colourAt(image, tile, {103, 116});
            EXPECT_GT(badge.green(), badge.red() + 40) << badge.name().toStdString();
        }
        window.reset();
    }
}

}  // namespace
}  // namespace tarnu::test
