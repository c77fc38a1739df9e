#include <QApplication>
#include <QLineEdit>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Teams/Screens/ApprovalCard.h"
#include "Tarnu/Teams/Screens/TeamPane.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Platform/DesktopNotifications.h"
#include "TeamScreensTest.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;
using Kind = EmailCodeStep::Kind;

class RecordingDesktop final : public DesktopNotifications {
  public:
    void post(DesktopNotification) override {}
    void withdraw(std::string identifier) override {
        std::lock_guard guard(lock);
        withdrawn.push_back(std::move(identifier));
    }
    std::mutex lock;
    std::vector<std::string> withdrawn;
};

// The demo team service counts the admin's code-step requests, so the
// following's rhythm can be read off it.
class CountingDemo final : public PreviewTeamService {
  public:
    using PreviewTeamService::PreviewTeamService;
    EmailCodeStep codeStep(const TeamApproval& approval, const TeamWorkspace& team) override {
        ++steps;
        auto step = PreviewTeamService::codeStep(approval, team);
        ++answered;
        return step;
    }
    TeamMember approveWithCode(const TeamApproval& approval, const std::string& code,
                               const TeamWorkspace& team) override {
        {
            std::lock_guard guard(lock);
            codes.push_back(code);
        }
        return PreviewTeamService::approveWithCode(approval, code, team);
    }
    std::atomic<int> steps{0};
    std::atomic<int> answered{0};
    std::mutex lock;
    std::vector<std::string> codes;
};

// An admin's card over the demo team service: a joiner accepted an e-mailed
// invite to Northwind and waits; the demo plays the joiner's side.
class ApprovalCardTest : public TeamScreensTest {
  protected:
    ApprovalCardTest() { desktop = notices; }
    void SetUp() override {
        TeamScreensTest::SetUp();
        makeModel(demo);
        model->setMe(TeamsModel::Me{"u-me", "me@example.com"});
        TeamMember me;
        me.id = "u-me";
        me.email = "me@example.com";
        me.role = Role::owner;
        me.joinedAt = Date(std::chrono::seconds(1741089600));
        ws = demo->seed("Northwind", Role::admin, "owner@example.com", {me});
    }
    // The joiner accepts; `committed` false plays an older application.
    void accept(bool committed = true, Role role = Role::member) {
        auto sent = demo->invite("joiner@example.com", role, ws, InviteKind::email);
        approval = demo->markAccepted(sent.invite, ws, Bytes(32, 7), Bytes(32, 9), committed, false);
        bool done = false;
        model->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        done = false;
        model->loadPeople(ws, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    std::unique_ptr<ApprovalCard> makeCard() {
        auto card = std::make_unique<ApprovalCard>(*this, ws, approval);
        card->resize(560, card->sizeHint().height());
        showOffscreen(card.get());
        return card;
    }
    void settle(ApprovalCard& card) {
        ASSERT_TRUE(runUntil([&] { return !card.working(); }));
        QApplication::processEvents();
    }
    // Moves the view clock on and, where a pass is due, waits for its answer
    // to reach the card.
    void wait(ApprovalCard& card, double seconds, bool pass = false) {
        const int before = demo->answered;
        clock().advance(seconds);
        // Answered: the next pass is due, or the step moved on.
        if (pass)
            ASSERT_TRUE(runUntil([&] {
                return demo->answered > before &&
                       (card.following() || (card.step() && card.step()->kind != Kind::waitingForJoiner));
            }));
        settle(card);
        drain();
    }
    static bool visibleIn(QWidget* widget, QWidget* top) { return widget && widget->isVisibleTo(top); }

    std::shared_ptr<RecordingDesktop> notices = std::make_shared<RecordingDesktop>();
    std::shared_ptr<CountingDemo> demo =
        std::make_shared<CountingDemo>(PreviewTeamService::Me{"u-me", "me@example.com"});
    TeamWorkspace ws;
    TeamApproval approval;
};

TEST_F(ApprovalCardTest, TheCodePathFromNotStartedToAdded) {
    accept(true, Role::admin);
    auto card = makeCard();
    // The title's address is bold from the template; nothing else is.
    EXPECT_EQ(card->title()->runs(),
              (TextRuns{{"joiner@example.com", true}, {" accepted your invite to Northwind. Add them?", false}}));
    EXPECT_EQ(card->middleText(), "Joins as an admin. When you add them, they read you a six-digit code to type here.");
    EXPECT_FALSE(visibleIn(card->compareButton(), card.get()));
    EXPECT_EQ(card->mainTitle(), "Add");
    ASSERT_TRUE(card->mainEnabled());

    // "Add" on a card not started checks; the joiner has not shown digits yet.
    card->mainButton()->click();
    EXPECT_TRUE(card->working());
    EXPECT_FALSE(card->mainButton()->isEnabled());
    EXPECT_FALSE(card->declineButton()->isEnabled());
    settle(*card);
    ASSERT_TRUE(card->step());
    EXPECT_EQ(card->step()->kind, Kind::waitingForJoiner);
    EXPECT_EQ(card->mainTitle(), "Check again");
    EXPECT_TRUE(visibleIn(card->compareButton(), card.get()));
    EXPECT_EQ(card->middleText().toStdString(),
              "Waiting for joiner@example.com's Tarnu. Ask them to open their invite again, then to read you the six "
              "digits it shows.");

    // The following asks once per 3 seconds on the view clock, never sooner.
    const int before = demo->steps;
    wait(*card, 2.5);
    EXPECT_EQ(demo->steps, before);
    wait(*card, 0.5, true);
    EXPECT_EQ(demo->steps, before + 1);
    EXPECT_EQ(card->step()->kind, Kind::waitingForJoiner);
    // The joiner's computer shows its digits; the next pass finds them and
    // the field takes the keyboard focus.
    demo->revealCode(approval, ws);
    wait(*card, 3, true);
    EXPECT_EQ(demo->steps, before + 2);
    ASSERT_EQ(card->step()->kind, Kind::typeCode);
    EXPECT_TRUE(visibleIn(card->codeField(), card.get()));
    EXPECT_EQ(card->focusWidget(), card->codeField());
    EXPECT_FALSE(card->following());
    wait(*card, 9);
    EXPECT_EQ(demo->steps, before + 2);

    // Inputs that keep "Add" off, and Return then does nothing.
    for (const QString& typed : {QStringLiteral("59306"), QStringLiteral("5930611"), QStringLiteral("59306a"),
                                 QStringLiteral("\uFF15\uFF19\uFF13\uFF10\uFF16\uFF11")}) {
        card->codeField()->setText(typed);
        EXPECT_FALSE(card->mainButton()->isEnabled()) << typed.toStdString();
        emit card->codeField()->returnPressed();
        EXPECT_FALSE(card->working());
    }
    // A wrong code: the service's sentence, the field cleared, still typing.
    card->codeField()->setText("000 000");
    ASSERT_TRUE(card->mainButton()->isEnabled());
    emit card->codeField()->returnPressed();
    settle(*card);
    EXPECT_EQ(card->problem(), QString::fromStdString(TeamError::wrongCode("joiner@example.com").what()));
    EXPECT_TRUE(visibleIn(card->problemLine(), card.get()));
    EXPECT_TRUE(card->codeField()->text().isEmpty());
    EXPECT_EQ(card->step()->kind, Kind::typeCode);
    EXPECT_FALSE(model->lastError());

    // The right six digits, typed with a hyphen, go to the service as typed.
    card->codeField()->insert("593-061");
    card->mainButton()->click();
    settle(*card);
    drain();
    {
        std::lock_guard guard(demo->lock);
        EXPECT_EQ(demo->codes.back(), "593-061");
    }
    EXPECT_TRUE(model->approvals().at(ws.id).empty());
    std::lock_guard guard(notices->lock);
    EXPECT_EQ(notices->withdrawn, std::vector<std::string>{"approval." + TeamRules::notifiedKey(approval)});
}

TEST_F(ApprovalCardTest, TheKeyPathStopsTheFollowingAndKeepsWhatWasTyped) {
    accept();
    auto card = makeCard();
    card->mainButton()->click();
    settle(*card);
    ASSERT_EQ(card->step()->kind, Kind::waitingForJoiner);
    card->compareButton()->click();
    EXPECT_TRUE(card->comparingKey());
    EXPECT_FALSE(card->following());
    EXPECT_FALSE(visibleIn(card->compareButton(), card.get()));
    EXPECT_EQ(card->mainTitle(), "Add");
    const int before = demo->steps;
    wait(*card, 10);
    EXPECT_EQ(demo->steps, before);

    const std::string key = approval.keyFingerprint();  // "XXXX XXXX XXXX XXXX"
    std::string lowerHyphens;
    for (char c : key) lowerHyphens += c == ' ' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string typed;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {lowerHyphens.substr(0, lowerHyphens.size() - 1), false},
        {lowerHyphens + "0", false},
        {std::string(15, 'A') + "G", false},
        {lowerHyphens, true},
    };
    for (const auto& c : cases) {
        card->keyField()->setText(QString::fromStdString(c.typed));
        EXPECT_EQ(card->mainButton()->isEnabled(), c.enabled) << c.typed;
    }
    // A wrong key keeps the field as typed and shows the service's sentence.
    std::string wrong = lowerHyphens;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    card->keyField()->setText(QString::fromStdString(wrong));
    card->mainButton()->click();
    settle(*card);
    EXPECT_EQ(card->problem(), QString::fromStdString(TeamError::keyChanged("joiner@example.com").what()));
    EXPECT_EQ(card->keyField()->text().toStdString(), wrong);

    card->keyField()->setText(QString::fromStdString(lowerHyphens));
    emit card->keyField()->returnPressed();
    settle(*card);
    drain();
    EXPECT_TRUE(model->approvals().at(ws.id).empty());
}

TEST_F(ApprovalCardTest, AnOlderApplicationOffersOnlyDecline) {
    accept(false);
    auto card = makeCard();
    card->mainButton()->click();
    settle(*card);
    ASSERT_EQ(card->step()->kind, Kind::noCommit);
    EXPECT_EQ(card->middleText(), QString::fromStdString(TeamError::olderTarnu("joiner@example.com").what()));
    EXPECT_FALSE(visibleIn(card->mainButton(), card.get()));
    EXPECT_FALSE(visibleIn(card->compareButton(), card.get()));
    EXPECT_TRUE(card->declineButton()->isEnabled());
    card->declineButton()->click();
    settle(*card);
    drain();
    EXPECT_TRUE(model->approvals().at(ws.id).empty());
    std::lock_guard guard(notices->lock);
    EXPECT_EQ(notices->withdrawn.size(), 1u);
}

// Another admin's computer started the exchange: Add stays off, also while
// comparing keys. A check that then fails drops back to the not-started text
// with the failure, and the following stops.
class ScriptedSteps final : public UnaskedTeamService {
  public:
    EmailCodeStep codeStep(const TeamApproval&, const TeamWorkspace&) override {
        std::lock_guard guard(lock);
        ++asked;
        if (steps.empty()) throw TeamError::notFound("Northwind");
        auto next = steps.front();
        if (steps.size() > 1) steps.erase(steps.begin());
        return next;
    }
    void decline(const TeamApproval&, const TeamWorkspace& in) override { throw TeamError::notFound(in.name); }
    std::mutex lock;
    std::vector<EmailCodeStep> steps;
    int asked = 0;
};

TEST_F(ApprovalCardTest, StartedElsewhereAFailedCheckAndAFailedDecline) {
    auto scripted = std::make_shared<ScriptedSteps>();
    makeModel(scripted);
    approval.id = "u-jo";
    approval.email = "jo@example.com";
    approval.inviteId = "i1";
    scripted->steps = {EmailCodeStep::startedElsewhere()};
    auto card = makeCard();
    card->mainButton()->click();
    settle(*card);
    ASSERT_EQ(card->step()->kind, Kind::startedElsewhere);
    EXPECT_FALSE(card->mainButton()->isEnabled());
    card->compareButton()->click();
    card->keyField()->setText("A1B2 C3D4 E5F6 0718");
    EXPECT_FALSE(card->mainButton()->isEnabled());

    // A fresh card waits for the joiner, then its check fails.
    card = makeCard();
    scripted->steps = {EmailCodeStep::waitingForJoiner()};
    card->mainButton()->click();
    settle(*card);
    ASSERT_TRUE(card->following());
    scripted->steps.clear();
    card->mainButton()->click();
    settle(*card);
    EXPECT_FALSE(card->step());
    EXPECT_FALSE(card->following());
    EXPECT_EQ(card->problem(), QString::fromStdString(TeamError::notFound("Northwind").what()));
    EXPECT_FALSE(model->lastError());

    // A failed decline leaves the message for the pane and none on the card,
    // and still withdraws the delivered notice.
    card->declineButton()->click();
    settle(*card);
    EXPECT_TRUE(model->lastError());
    std::lock_guard guard(notices->lock);
    EXPECT_EQ(notices->withdrawn.size(), 1u);
}

// An action's answer that arrives after its card closed writes nothing.
TEST_F(ApprovalCardTest, AnAnswerAfterTheCardClosedIsDropped) {
    accept();
    auto card = makeCard();
    card->mainButton()->click();
    card.reset();
    drain();
    QApplication::processEvents();
    EXPECT_FALSE(model->lastError());
}

}  // namespace
}  // namespace tarnu::test
