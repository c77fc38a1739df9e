/*
 * Checks what the team pane shows for each role, and that its buttons reach the team service. Data
 * takes one path throughout: a test fills a service, the model reads it by refresh, loadPeople or
 * tick, and the pane follows the model; a change in the service alone doesn't show until the model
 * reads again. Presses go the other way and end as entries in PaneService's log or as changes to
 * its lists. One fixture uses that scripted service for behaviour, the other the preview service
 * for drawn pixels. Loads start on a manual view clock and finish on the event loop, so tests
 * advance the clock and settle before they look.
 */
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <cstdlib>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/ApprovalCard.h"
#include "Tarnu/Teams/Screens/HandoverCard.h"
#include "Tarnu/Teams/Screens/MemberRow.h"
#include "Tarnu/Teams/Screens/TeamPane.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Trust/Screens/TeamTrustSection.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TeamScreensTest.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// A team service that answers from the test's lists and records what the
// pane and its cards asked for.
class PaneService final : public UnaskedTeamService {
  public:
    // The listings are copied out under the lock, so a test may rewrite its lists while the model
    // still works on an earlier answer.
    std::vector<TeamWorkspace> workspaces() override {
        std::lock_guard guard(lock);
        return teams;
    }
    std::vector<TeamMember> members(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        // Counted per team, so a test can tell that a newly selected team was really read.
        ++loads[of.id];
        // A team the test said nothing about gets an empty list, as operator[] makes the entry.
        return people[of.id];
    }
    std::vector<TeamInvite> invites(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        return invited[of.id];
    }
    std::vector<TeamApproval> approvals(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        return waiting[of.id];
    }
    void revoke(const TeamInvite& invite, const TeamWorkspace& in) override {
        std::lock_guard guard(lock);
        asked.push_back("revoke " + invite.email);
        auto& list = invited[in.id];
        // Removed by id, while the log names the address. The pane loses the line when the lists
        // are next loaded.
        std::erase_if(list, [&](const TeamInvite& each) { return each.id == invite.id; });
    }
    // Hands the invite back unchanged and alters no list, so the same line can be pressed again
    // and each press adds an entry.
    TeamInvite resend(const TeamInvite& invite, const TeamWorkspace&) override {
        std::lock_guard guard(lock);
        asked.push_back("resend " + invite.email);
        return invite;
    }
    // Marks the offer accepted and leaves every role as it was: the pane moves on to the accepted
    // text, but the ownership doesn't change here. Without an offer just the log entry is made.
    void acceptOwnership(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        asked.push_back("accept");
        for (auto& team : teams)
            if (team.id == of.id && team.handover) team.handover->accepted = true;
    }
    void cancelOwnership(const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        asked.push_back("cancel");
        // Drops the offer whatever its state, accepted or still open.
        for (auto& team : teams)
            if (team.id == of.id) team.handover.reset();
    }
    void offerOwnership(const TeamMember& member, const TeamWorkspace& of) override {
        std::lock_guard guard(lock);
        asked.push_back("offer " + member.id);
        // A new offer replaces an earlier one and starts unaccepted. The giver is fixed as "u-me",
        // the person this service's tests begin as.
        for (auto& team : teams)
            if (team.id == of.id) team.handover = TeamHandover{"u-me", member.id, Date(), false};
    }

    // Guards all the fields below, and the tests take it too when they touch them. It isn't
    // recursive, and the service calls need it, so it must be released before a test waits for the
    // model.
    std::mutex lock;
    std::vector<TeamWorkspace> teams;
    std::map<std::string, std::vector<TeamMember>> people;
    std::map<std::string, std::vector<TeamInvite>> invited;
    std::map<std::string, std::vector<TeamApproval>> waiting;
    std::map<std::string, int> loads;
    // One entry for each changing call, in call order, such as "offer u-ad"; listings are not
    // logged. Comparing the whole vector therefore also proves that nothing else was asked.
    std::vector<std::string> asked;
};

// What a person sees: the drawing laid on the window's canvas.
QImage onCanvas(const QImage& image, ColorScheme scheme) {
    QImage shown(image.size(), QImage::Format_ARGB32_Premultiplied);
    QColor canvas = Palette::canvas.resolve(toAppearance(scheme));
    // Made opaque, so no see-through pixel is left in the result. This is for the saved pictures;
    // the pixel checks read the drawing before it is laid on the canvas.
    canvas.setAlpha(255);
    shown.fill(canvas);
    QPainter painter(&shown);
    painter.drawImage(0, 0, image);
    return shown;
}

TeamInvite invite(std::string id, std::string email, InviteKind kind, TeamInvite::State state) {
    TeamInvite made;
    made.id = std::move(id);
    made.email = std::move(email);
    made.role = Role::member;
    made.kind = kind;
    made.state = state;
    // The end lies five days ahead for every state, so an invite made as expired is so by its
    // state and not by its date.
    made.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(24 * 5);
    return made;
}

TeamApproval waitingPerson(std::string id) {
    TeamApproval made;
    made.id = id;
    made.email = id + "@example.com";
    made.role = Role::member;
    made.inviteId = "inv-" + id;
    made.publicKey = Bytes(32, 1);
    return made;
}

// The usual order is to fill the service's lists, then list(), makePane() and settle(), and to
// check after that. Lists filled after list() need another read by the model before they show.
class TeamPaneTest : public TeamScreensTest {
  protected:
    void SetUp() override {
        TeamScreensTest::SetUp();
        // The model has to be made before setMe, which speaks to that model; a model made later
        // needs its own setMe.
        makeModel(paneService);
        model->setMe(TeamsModel::Me{"u-me", "me@example.com"});
    }
    TeamWorkspace team(Role role, std::string id = "t1", std::string name = "Northwind") {
        TeamWorkspace ws = sampleTeam(role, std::move(name));
        ws.id = std::move(id);
        // Fixed here because the notes and the hand-over card quote the owner's address.
        ws.ownerEmail = "owner@example.com";
        return ws;
    }
    // Lists the teams, selects the first and loads its people.
    void list(std::vector<TeamWorkspace> teams) {
        {
            std::lock_guard guard(paneService->lock);
            paneService->teams = teams;
        }
        bool done = false;
        model->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        // Needs at least one team, as front() is taken unchecked. Further teams are listed, but
        // their people are not loaded here.
        model->setSelectedWorkspace(teams.front().id);
        done = false;
        model->loadPeople(teams.front(), [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    // The tests of this fixture leave the trust views empty; the drawn ones pass
    // teamPaneTrustViews.
    std::unique_ptr<TeamPane> makePane(TeamPaneTrustViews trust = {}) {
        auto pane = std::make_unique<TeamPane>(*this, std::move(trust));
        pane->resize(620, 900);
        showOffscreen(pane.get());
        // Releases what is due at this very moment without moving the time: the pane's first load
        // starts here and not at construction.
        clock().advance(0);
        return pane;
    }
    // The events handled in the middle can start more work, so a second drain follows. The result
    // is a pane that has caught up with the model.
    void settle() {
        drain();
        QApplication::processEvents();
        drain();
    }
    // A block that was not built and one that is hidden both count as not shown. isVisibleTo asks
    // about the widgets up to `top`, so it doesn't matter whether the window itself is on a
    // screen.
    static bool shows(QWidget* widget, QWidget* top) { return widget && widget->isVisibleTo(top); }

    std::shared_ptr<PaneService> paneService = std::make_shared<PaneService>();
};

// The blocks each person sees, as one table.
TEST_F(TeamPaneTest, TheBlocksFollowTheRulesAsOneTable) {
    // `someoneWaits` is what the service answers; the fields after it are what the pane should
    // make of that answer and the role.
    struct Case {
        Role role;
        bool someoneWaits;
        bool inviteRow, approvals, invites, leave;
        const char* note;
    };
    // The member and viewer rows have someone waiting and still expect no approvals block, so it
    // is the role that hides it. The second admin row shows the other reason: the role would allow
    // the block, but nobody waits.
    const std::vector<Case> cases = {
        {Role::owner, true, true, true, true, false, "Only the owner and admins can invite or remove people."},
        {Role::admin, true, true, true, true, true, "Only the owner and admins can invite or remove people."},
        {Role::admin, false, true, false, true, true, "Only the owner and admins can invite or remove people."},
        {Role::member, true, false, false, false, true,
         "Only the owner and admins can invite people. Ask owner@example.com."},
        {Role::viewer, true, false, false, false, true,
         "Only the owner and admins can invite people. Ask owner@example.com."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(TeamRules::roleName(c.role) + (c.someoneWaits ? " with someone waiting" : ""));
        const TeamWorkspace ws = team(c.role);
        {
            std::lock_guard guard(paneService->lock);
            paneService->people[ws.id] = {person("u-me", c.role), person("u-ann", Role::owner)};
            paneService->invited[ws.id] = {invite("i1", "new@example.com", InviteKind::email, TeamInvite::State::sent)};
            paneService->waiting[ws.id] =
                c.someoneWaits ? std::vector{waitingPerson("jo")} : std::vector<TeamApproval>{};
        }
        // The model and the team id "t1" stay the same through all rows, so this has to bring in
        // the new role and lists before the next pane is made.
        list({ws});
        auto pane = makePane();
        settle();
        // The invite row and the leave button are tested for existence, the approvals and invites
        // blocks for visibility, since those may exist while hidden.
        EXPECT_EQ(pane->inviteRow() != nullptr, c.inviteRow);
        EXPECT_EQ(shows(pane->approvalsBlock(), pane.get()), c.approvals);
        EXPECT_EQ(pane->approvalCards().size(), c.approvals ? 1u : 0u);
        // The model holds invites only for those who manage; whatever it holds shows.
        EXPECT_EQ(shows(pane->invitesGroup(), pane.get()), c.invites);
        EXPECT_EQ(pane->leaveButton() != nullptr, c.leave);
        // The note is a Footnote in some cases and a plain label in others; the unchecked cast
        // holds because the Footnote has been ruled out before it.
        const QString note = [&] {
            if (auto* footnote = dynamic_cast<Footnote*>(pane->whoMayInviteNote())) return footnote->label()->text();
            return static_cast<QLabel*>(pane->whoMayInviteNote())->text();
        }();
        EXPECT_TRUE(note.contains(QString::fromUtf8(c.note))) << note.toStdString();
        if (c.role == Role::owner)
            EXPECT_TRUE(static_cast<Footnote*>(pane->ownerNoteView())->label()->text().contains("You own Northwind."));
        // Me first, then by role.
        ASSERT_EQ(pane->memberRows()->rows().size(), 2u);
        EXPECT_EQ(pane->memberRows()->rows()[0]->member().id, "u-me");
    }

    // The records card of the personal content: only records that need
    // attention, and only once a team is listed or a team action was tried.
    struct Records {
        RecordsState state;
        bool listed, tried, shown;
    };
    // The two `missing` rows without a tried action differ in `listed` alone: true shows the card,
    // false doesn't. `ok` and `notSetUp` stay hidden even with both conditions true.
    for (const auto& r : std::vector<Records>{{RecordsState::missing, true, false, true},
                                              {RecordsState::rolledBack, false, true, true},
                                              {RecordsState::elsewhere, true, true, true},
                                              {RecordsState::missing, false, false, false},
                                              {RecordsState::ok, true, true, false},
                                              {RecordsState::notSetUp, true, true, false}})
        EXPECT_EQ(TeamPane::showsRecordsCard(r.state, r.listed, r.tried), r.shown) << int(r.state);
}

// The workspace listing is read every few minutes, the member rows at every
// poll: a role changed meanwhile shows its own controls, not the old ones.
TEST_F(TeamPaneTest, TheControlsFollowTheRoleTheMemberRowsShow) {
    // `listed` is the role in the workspace listing, `signed_` the one in my own member row; the
    // test makes the two disagree. The underscore is there because `signed` is a keyword.
    struct Case {
        Role listed, signed_;
        bool inviteRow;
    };
    // Both directions: a member made admin gains the invite row, an admin made member loses it.
    for (const auto& c : std::vector<Case>{{Role::member, Role::admin, true}, {Role::admin, Role::member, false}}) {
        SCOPED_TRACE(TeamRules::roleName(c.listed) + " listed, " + TeamRules::roleName(c.signed_) + " signed");
        const TeamWorkspace ws = team(c.listed);
        {
            std::lock_guard guard(paneService->lock);
            paneService->people[ws.id] = {person("u-me", c.signed_), person("u-ann", Role::owner)};
            paneService->invited[ws.id] = {};
            paneService->waiting[ws.id] = {};
        }
        list({ws});
        auto pane = makePane();
        settle();
        EXPECT_EQ(pane->inviteRow() != nullptr, c.inviteRow);
        ASSERT_FALSE(pane->memberRows()->rows().empty());
        EXPECT_EQ(pane->memberRows()->rows()[0]->member().role, c.signed_);
    }
}

// Someone joins by the owner's link while the pane is open: the poll that
// brings the join shows them among the members and takes the used invite
// off, without the person leaving the pane.
TEST_F(TeamPaneTest, AJoinByLinkShowsAtThePollThatBringsIt) {
    TeamWorkspace ws = team(Role::owner);
    ws.memberCount = 2;
    {
        std::lock_guard guard(paneService->lock);
        paneService->people[ws.id] = {person("u-me", Role::owner), person("u-ann", Role::admin)};
        paneService->invited[ws.id] = {invite("i1", "bo@example.com", InviteKind::link, TeamInvite::State::sent)};
        paneService->waiting[ws.id] = {};
    }
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
    // Captured by reference, so adding to `now` below is what the model sees at its next tick.
    // This time is separate from the view clock that starts the pane's loads.
    model->setClock([&now] { return now; });
    list({ws});
    auto pane = makePane();
    // The first pass runs every check once; the next only the poll.
    model->tick();
    // Waits for the poll and the load alike, so no answer from the old lists is still under way
    // when they change.
    ASSERT_TRUE(runUntil([&] { return !model->polling() && !model->loading(); }));
    settle();
    ASSERT_EQ(pane->memberRows()->rows().size(), 2u);
    ASSERT_EQ(pane->inviteLines().size(), 1u);

    ws.memberCount = 3;
    {
        std::lock_guard guard(paneService->lock);
        // The count, the new member and the used invite change under one lock, so no single
        // listing is read while the change is half written.
        paneService->teams = {ws};
        paneService->people[ws.id].push_back(person("u-bo", Role::member));
        paneService->invited[ws.id].clear();
    }
    // Enough for the poll to come due again; the pane itself is not touched.
    now += std::chrono::seconds(31);
    model->tick();
    // The third row is part of the condition, because the end of the poll alone doesn't say that
    // the rows have been updated.
    ASSERT_TRUE(runUntil([&] {
        QApplication::processEvents();
        return !model->polling() && pane->memberRows()->rows().size() == 3;
    }));
    settle();
    EXPECT_TRUE(pane->inviteLines().empty());
    EXPECT_FALSE(shows(pane->invitesGroup(), pane.get()));
    std::vector<std::string> shown;
    for (const auto* row : pane->memberRows()->rows()) shown.push_back(row->member().id);
    EXPECT_EQ(shown, (std::vector<std::string>{"u-me", "u-ann", "u-bo"}));
    // Pictures are written when TARNU_RENDER_OUT names a folder, here and in the tests below; no
    // check depends on them.
    if (const char* out = std::getenv("TARNU_RENDER_OUT")) {
        QApplication::processEvents();
        onCanvas(pane->grab().toImage(), ColorScheme::light).save(QString::fromUtf8(out) + "/pane-after-join.png");
    }
}

// Four invites cover the cases: by email, sent or expired, offers both Resend and Revoke; a link
// offers Revoke alone; one whose person waits for approval offers neither and has a dot on its
// chip.
TEST_F(TeamPaneTest, InviteLinesOfferWhatTheirStateAllows) {
    const TeamWorkspace ws = team(Role::admin);
    {
        std::lock_guard guard(paneService->lock);
        paneService->invited[ws.id] = {
            invite("i1", "sent@example.com", InviteKind::email, TeamInvite::State::sent),
            invite("i2", "old@example.com", InviteKind::email, TeamInvite::State::expired),
            invite("i3", "link@example.com", InviteKind::link, TeamInvite::State::sent),
            invite("i4", "waits@example.com", InviteKind::email, TeamInvite::State::waiting),
        };
    }
    list({ws});
    auto pane = makePane();
    settle();
    struct Case {
        const char* id;
        bool resend, revoke;
    };
    for (const auto& c :
         std::vector<Case>{{"i1", true, true}, {"i2", true, true}, {"i3", false, true}, {"i4", false, false}}) {
        // at() throws for an id without a line, so a line that is missing altogether fails the
        // test too.
        const auto& line = pane->inviteLines().at(c.id);
        EXPECT_EQ(line.resend != nullptr, c.resend) << c.id;
        EXPECT_EQ(line.revoke != nullptr, c.revoke) << c.id;
    }
    EXPECT_TRUE(static_cast<Chip*>(pane->inviteLines().at("i4").chip)->dot());

    // Resend has no working flag; each press sends.
    pane->inviteLines().at("i1").resend->click();
    pane->inviteLines().at("i1").resend->click();
    settle();
    // Revoke, then Cancel: nothing changes.
    pane->inviteLines().at("i2").revoke->click();
    // The click returns with the alert still open, which is what lets the test read it and press
    // its buttons.
    QMessageBox* alert = pane->revokeAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Revoke the invite to old@example.com?");
    // With plain text, an address that looks like markup is shown as it was typed.
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->informativeText().toStdString(), TeamPane::revokeMessage);
    // The button is found by its caption. If none matched, nothing would be pressed and the check
    // that no revoke is pending would fail.
    for (auto* button : alert->buttons())
        if (button->text() == "Cancel") button->click();
    settle();
    EXPECT_FALSE(pane->revoking());
    EXPECT_EQ(pane->inviteLines().size(), 4u);
    // Revoke in the alert: the lists reload without the invite.
    pane->inviteLines().at("i2").revoke->click();
    // The second press has an alert of its own, so it is fetched again and `alert` is not reused.
    for (auto* button : pane->revokeAlert()->buttons())
        if (button->text() == "Revoke") button->click();
    ASSERT_TRUE(runUntil([&] { return pane->inviteLines().count("i2") == 0; }));
    EXPECT_FALSE(pane->revoking());
    std::lock_guard guard(paneService->lock);
    // Three entries: the two resends and one revoke. The cancelled alert has left none.
    EXPECT_EQ(paneService->asked, (std::vector<std::string>{"resend sent@example.com", "resend sent@example.com",
                                                            "revoke old@example.com"}));
}

TEST_F(TeamPaneTest, ARefreshOfTheSameListsBuildsNothingAndAnotherTeamLoadsAnew) {
    const TeamWorkspace north = team(Role::admin), south = team(Role::admin, "t2", "Southwind");
    {
        std::lock_guard guard(paneService->lock);
        // Both teams get the same people, invite and waiting person, so an id can't tell their
        // blocks apart; the load counts below do.
        for (const auto& ws : {north, south}) {
            paneService->people[ws.id] = {person("u-me", Role::admin), person("u-bo", Role::member)};
            paneService->invited[ws.id] = {invite("i1", "a@example.com", InviteKind::email, TeamInvite::State::sent)};
            paneService->waiting[ws.id] = {waitingPerson("jo")};
        }
    }
    list({north, south});
    auto pane = makePane();
    settle();
    ApprovalCard* card = pane->approvalCards().at(0);
    // refresh() gives 0 for unchanged lists, and the same card pointer afterwards shows that the
    // card was kept and not made again.
    EXPECT_EQ(pane->refresh(), 0);
    EXPECT_EQ(pane->approvalCards().at(0), card);
    EXPECT_EQ(pane->loadsStarted(), 1);

    // Another team: its own load on the view clock, every block anew.
    model->setSelectedWorkspace(south.id);
    // Selecting a team only schedules its load. The count stays at 1 until the view clock runs,
    // and advancing by 0 is enough to take it to 2.
    EXPECT_EQ(pane->loadsStarted(), 1);
    clock().advance(0);
    EXPECT_EQ(pane->loadsStarted(), 2);
    settle();
    std::lock_guard guard(paneService->lock);
    // At least one, since the model may read the members more than once for a single change of
    // team.
    EXPECT_GE(paneService->loads[south.id], 1);
}

// While the code exchange runs, each reload lists the nonces published so
// far: the card keeps its step and what was typed. A new acceptance, with
// other keys, is a new card.
TEST_F(TeamPaneTest, AnApprovalCardOutlivesTheExchangesProgressButNotNewKeys) {
    const TeamWorkspace ws = team(Role::admin);
    TeamApproval waiting = waitingPerson("jo");
    // Starts with two empty optionals at the end; the reloads below set nonceA and then nonceJ and
    // leave the rest of the code as it is.
    waiting.code = TeamApproval::Code{Bytes(32, 2), Bytes(32, 3), Bytes(32, 4), std::nullopt, std::nullopt};
    // Replaces the one waiting person and reloads the people through the model. The pane is not
    // told, so any change in its cards comes from following the model.
    auto listWaiting = [&](const TeamApproval& approval) {
        {
            std::lock_guard guard(paneService->lock);
            paneService->people[ws.id] = {person("u-me", Role::admin)};
            paneService->waiting[ws.id] = {approval};
        }
        bool done = false;
        model->loadPeople(ws, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    };
    list({ws});
    listWaiting(waiting);
    auto pane = makePane();
    settle();
    // A QPointer turns null when its card is destroyed, so a new card that happened to get the
    // same address could not pass for the old one in the comparisons below.
    QPointer<ApprovalCard> card = pane->approvalCards().at(0);
    card->codeField()->setText("123");

    waiting.code->nonceA = Bytes(32, 5);
    listWaiting(waiting);
    waiting.code->nonceJ = Bytes(32, 6);
    listWaiting(waiting);
    ASSERT_EQ(pane->approvalCards().size(), 1u);
    EXPECT_EQ(pane->approvalCards().at(0), card.data());
    EXPECT_EQ(card->codeField()->text(), "123");

    // The same person with the same address, but three other values and no nonces. The id alone
    // must not keep the old card, or its typed text would stay beside the new keys.
    waiting.code = TeamApproval::Code{Bytes(32, 7), Bytes(32, 8), Bytes(32, 9), std::nullopt, std::nullopt};
    listWaiting(waiting);
    ASSERT_EQ(pane->approvalCards().size(), 1u);
    EXPECT_NE(pane->approvalCards().at(0), card.data());
}

// The pane's error line and an open sheet take turns: the line shows before the sheet opens, hides
// while it is up, even for a message that arrives meanwhile, and returns after it has closed.
TEST_F(TeamPaneTest, SheetsHideTheErrorLineAndLeaveOpensTheLeaveSheet) {
    const TeamWorkspace ws = team(Role::member);
    {
        std::lock_guard guard(paneService->lock);
        paneService->people[ws.id] = {person("u-me", Role::member)};
    }
    list({ws});
    auto pane = makePane();
    settle();
    model->setLastError(std::string("The service didn't answer."));
    EXPECT_TRUE(shows(pane->errorLine(), pane.get()));
    EXPECT_EQ(pane->errorLine()->text(), "The service didn't answer.");
    pane->leaveButton()->click();
    ASSERT_TRUE(pane->leavingSheet());
    // The leaving sheet is a window around the LeaveTeamSheet, so the content is looked up among
    // its children.
    EXPECT_TRUE(pane->leavingSheet()->findChild<LeaveTeamSheet*>());
    model->setLastError(std::string("Still no answer."));
    EXPECT_FALSE(shows(pane->errorLine(), pane.get()));
    pane->leavingSheet()->close();
    // The pane lets go of the sheet some time after close(), so the line can't be expected back at
    // once.
    ASSERT_TRUE(runUntil([&] { return pane->leavingSheet() == nullptr; }));
    QApplication::processEvents();
    EXPECT_TRUE(shows(pane->errorLine(), pane.get()));
}

// The hand-over: the owner sends the offer from the row's menu; the offered
// admin's pane shows the card, accepts, and then sees the accepted text; a
// decline takes the card away.
TEST_F(TeamPaneTest, TheHandOverFromTheOwnersSheetToTheAdminsCard) {
    TeamWorkspace ws = team(Role::owner);
    {
        std::lock_guard guard(paneService->lock);
        paneService->people[ws.id] = {person("u-me", Role::owner), person("u-ad", Role::admin, "Ada")};
    }
    list({ws});
    auto pane = makePane();
    settle();
    // My own row comes first, so the admin is at 1.
    MemberRow* admin = pane->memberRows()->rows().at(1);
    ASSERT_EQ(admin->member().id, "u-ad");
    // An error from before has to be gone once the sheet opens, or it would read as the sheet's
    // own; the model and the sheet's frame are both checked for it.
    model->setLastError(std::string("Left over."));
    for (QAction* action : admin->moreMenu()->actions())
        if (action->text() == "Make owner\u2026") action->trigger();
    ASSERT_TRUE(pane->handingToSheet());
    auto* sheet = pane->handingToSheet()->findChild<MakeOwnerSheet*>();
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(model->lastError());
    EXPECT_EQ(sheet->frame()->title()->text(), "Make Ada the owner?");
    EXPECT_FALSE(sheet->frame()->error());
    if (const char* out = std::getenv("TARNU_RENDER_OUT")) {
        QApplication::processEvents();
        onCanvas(grabAlone(sheet), ColorScheme::light).save(QString::fromUtf8(out) + "/make-owner-light.png");
    }
    sheet->actionButton()->click();
    // While the offer is being sent the action can't be pressed again, but Cancel stays usable.
    EXPECT_FALSE(sheet->actionButton()->isEnabled());
    EXPECT_TRUE(sheet->frame()->cancelButton()->isEnabled());
    ASSERT_TRUE(runUntil([&] { return pane->handingToSheet() == nullptr; }));
    {
        std::lock_guard guard(paneService->lock);
        EXPECT_EQ(paneService->asked, std::vector<std::string>{"offer u-ad"});
        ASSERT_TRUE(paneService->teams[0].handover);
        // The admin's side: the same offer, seen from u-ad's computer.
        paneService->teams[0].role = Role::admin;
    }
    // Still no card: the model belongs to u-me, who made the offer, and hasn't read the changed
    // role yet.
    EXPECT_FALSE(pane->handoverCard());
    // The same model and pane now act for the other person; the refresh after it brings in the
    // admin role and the offer to u-ad.
    model->setMe(TeamsModel::Me{"u-ad", "u-ad@example.com"});
    bool done = false;
    model->refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    settle();
    HandoverCard* card = pane->handoverCard();
    ASSERT_TRUE(card);
    // The offer names its giver by id; the title shows the team's owner address instead.
    EXPECT_EQ(card->title()->text(), "owner@example.com wants to make you the owner of Northwind.");
    card->acceptButton()->click();
    // Both buttons go dead within the click, so a decline can't follow an accept that is still
    // running.
    EXPECT_FALSE(card->acceptButton()->isEnabled());
    EXPECT_FALSE(card->declineButton()->isEnabled());
    // The accepted state arrives as another card object. `card` serves here as an address to
    // compare with and is fetched again before it is used.
    ASSERT_TRUE(runUntil([&] { return pane->handoverCard() != card && pane->handoverCard(); }));
    card = pane->handoverCard();
    EXPECT_FALSE(card->acceptButton());
    EXPECT_EQ(card->detailLine()->text(),
              "Accepted. owner@example.com's Tarnu hands the team over the next time it opens.");

    // A fresh offer declined from the card: the card goes.
    {
        std::lock_guard guard(paneService->lock);
        // Puts an open offer in place of the accepted one, which brings the buttons back.
        paneService->teams[0].handover = TeamHandover{"u-me", "u-ad", Date(), false};
    }
    done = false;
    model->refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    ASSERT_TRUE(pane->handoverCard() && pane->handoverCard()->declineButton());
    pane->handoverCard()->declineButton()->click();
    ASSERT_TRUE(runUntil([&] { return pane->handoverCard() == nullptr; }));
    // Offered to someone else: no card in my pane.
    {
        std::lock_guard guard(paneService->lock);
        // There is an offer again, but not to u-ad: the card depends on who is offered the team,
        // not on an offer being there.
        paneService->teams[0].handover = TeamHandover{"u-me", "u-other", Date(), false};
    }
    done = false;
    model->refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_FALSE(pane->handoverCard());
}

// Drawn light and dark from the demo's sample: the team as owner, admin and
// member, the hand-over card offered, the personal content signed in and
// out, with the pixels of the tinted notice, the washed cards and the crown.
class TeamPaneDemoTest : public TeamScreensTest {
  protected:
    void SetUp() override {
        TeamScreensTest::SetUp();
        makeModel(demo);
        model->setMe(TeamsModel::Me{"u-me", "me@example.com"});
    }
    // The join date and the key fingerprint are fixed, so these parts of the rows stay the same
    // from run to run. Without a name the member has just the address.
    static TeamMember member(std::string id, std::string email, Role role, std::optional<std::string> name = {}) {
        TeamMember made;
        made.id = std::move(id);
        made.email = std::move(email);
        made.role = role;
        made.name = std::move(name);
        made.joinedAt = Date(std::chrono::seconds(1741089600));
        made.keyFingerprint = "5D1E 07A3 C94B 2F68";
        return made;
    }
    TeamWorkspace seed(Role role) {
        TeamWorkspace ws = demo->seed(
            "Northwind", role, "ann@example.com",
            {member("u-me", "me@example.com", role, "Ada Lovelace"), member("u-ann", "ann@example.com", Role::owner),
             member("u-bo", "bo@example.com", Role::member)});
        // Those who manage get two invites, a link and an email one, and the email one is then
        // accepted. That gives the one approval card and the two invite lines the test counts: an
        // accepted invite keeps its line while the person waits.
        if (canManage(role)) {
            demo->invite("eve@example.com", Role::member, ws, InviteKind::link);
            auto sent = demo->invite("joiner@example.com", Role::member, ws, InviteKind::email);
            demo->markAccepted(sent.invite, ws, Bytes(32, 7), Bytes(32, 9), true, false);
        }
        bool done = false;
        model->refresh([&] { done = true; });
        EXPECT_TRUE(runUntil([&] { return done; }));
        // Selected after the refresh, when the model has the team listed, and before its people
        // are loaded.
        model->setSelectedWorkspace(ws.id);
        done = false;
        model->loadPeople(ws, [&] { done = true; });
        EXPECT_TRUE(runUntil([&] { return done; }));
        return ws;
    }
    // Draws in two passes. The pane first gets its final width of 640 and its content, and is then
    // made as high as its size hint says, so the picture has the whole pane in it. The image
    // returned is the bare drawing; the canvas is added to the saved copy.
    QImage draw(TeamPane& pane, ColorScheme scheme, const char* name) {
        pane.resize(640, 100);
        setAppearance(&pane, toAppearance(scheme));
        showOffscreen(&pane);
        clock().advance(0);
        drain();
        QApplication::processEvents();
        pane.resize(640, pane.sizeHint().height());
        QApplication::processEvents();
        QImage image = grabAlone(&pane);
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            onCanvas(image, scheme)
                .save(QString::fromUtf8(out) + "/pane-" + name +
                      (scheme == ColorScheme::dark ? "-dark.png" : "-light.png"));
        return image;
    }
    // Turns a point in a widget into one in the picture of `top`. The default lies a little in
    // from the corner.
    QPoint inside(QWidget* w, QWidget* top, QPoint at = {6, 6}) { return w->mapTo(top, at); }

    std::shared_ptr<PreviewTeamService> demo =
        std::make_shared<PreviewTeamService>(PreviewTeamService::Me{"u-me", "me@example.com"});
};

// Six passes, three roles by two colour schemes, each on a service and a model of its own so that
// no team from an earlier pass is listed.
TEST_F(TeamPaneDemoTest, TheTeamAsOwnerAdminAndMemberLightAndDark) {
    for (Role role : {Role::owner, Role::admin, Role::member}) {
        for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            SCOPED_TRACE(TeamRules::roleName(role));
            // Work left from the last pass is run out before its service and model are replaced.
            drain();
            demo = std::make_shared<PreviewTeamService>(PreviewTeamService::Me{"u-me", "me@example.com"});
            makeModel(demo);
            model->setMe(TeamsModel::Me{"u-me", "me@example.com"});
            seed(role);
            TeamPane pane(*this, teamPaneTrustViews(*this));
            const QImage image = draw(pane, scheme, TeamRules::roleName(role).c_str());
            const Appearance look = toAppearance(scheme);
            if (canManage(role)) {
                ASSERT_EQ(pane.approvalCards().size(), 1u);
                ApprovalCard* card = pane.approvalCards()[0];
                // Sampled near the left edge at half height, away from the corners, to hit the
                // card's wash.
                EXPECT_TRUE(near(image.pixelColor(inside(card, &pane, {6, card->height() / 2})),
                                 Palette::accentSoft.resolve(look)));
                EXPECT_TRUE(card->middleText().startsWith("Joins as a member."));
                ASSERT_EQ(pane.inviteLines().size(), 2u);
            } else {
                EXPECT_TRUE(pane.approvalCards().empty());
            }
            EXPECT_EQ(pane.memberRows()->rows().size(), 3u);
            EXPECT_EQ(pane.leaveButton() != nullptr, role != Role::owner);
        }
    }
}

// The card is built directly from a team and an offer, without a pane. The team is not known to
// the preview service; what is drawn comes from the values handed over.
TEST_F(TeamPaneDemoTest, TheHandOverCardOfferedAndTheCrown) {
    TeamWorkspace ws;
    ws.id = "t9";
    ws.name = "Northwind";
    ws.ownerEmail = "ann@example.com";
    ws.role = Role::admin;
    for (bool accepted : {false, true}) {
        for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            HandoverCard card(*this, ws, TeamHandover{"u-ann", "u-me", Date(), accepted});
            card.resize(560, 100);
            setAppearance(&card, toAppearance(scheme));
            showOffscreen(&card);
            QApplication::processEvents();
            // The height is taken from the size hint after a first layout at the final width, as
            // in draw().
            card.resize(560, card.sizeHint().height());
            QApplication::processEvents();
            const QImage image = grabAlone(&card);
            const Appearance look = toAppearance(scheme);
            EXPECT_TRUE(near(image.pixelColor(6, card.height() / 2), Palette::accentSoft.resolve(look)));
            // The crown's band, filled in the accent colour over the wash.
            const QPoint crown = card.crown()->mapTo(&card, card.crown()->rect().center()) + QPoint(0, 2);
            // The crown is painted on the washed card, so the expected colour is the accent laid
            // over the wash, compared with a wider tolerance than the wash itself.
            EXPECT_TRUE(near(image.pixelColor(crown),
                             over(Palette::accent.resolve(look), Palette::accentSoft.resolve(look)), 12));
            // Once accepted there is nothing left to press, so the button is absent and not just
            // disabled.
            EXPECT_EQ(card.acceptButton() == nullptr, accepted);
            if (const char* out = std::getenv("TARNU_RENDER_OUT"))
                onCanvas(image, scheme)
                    .save(QString::fromUtf8(out) + "/handover-" + (accepted ? "accepted" : "offered") +
                          (scheme == ColorScheme::dark ? "-dark.png" : "-light.png"));
        }
    }
}

// No team is seeded, so the pane shows its personal content. The model's own person stays u-me in
// all four passes; what changes is the host's account.
TEST_F(TeamPaneDemoTest, ThePersonalWorkspaceSignedInAndOut) {
    for (bool signedInNow : {true, false}) {
        for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            // Set before the pane is made, which reads the account through the host.
            if (signedInNow)
                signedIn = Account{"u-me", std::string("me@example.com"), std::string("Ada Lovelace"), {}, 0, 0, {}};
            else
                signedIn.reset();
            TeamPane pane(*this, teamPaneTrustViews(*this));
            ASSERT_FALSE(pane.showingTeam());
            const QImage image = draw(pane, scheme, signedInNow ? "personal" : "personal-out");
            const Appearance look = toAppearance(scheme);
            EXPECT_TRUE(near(image.pixelColor(inside(pane.personalNoticeCard(), &pane,
                                                     {6, pane.personalNoticeCard()->height() / 2})),
                             Palette::warnSoft.resolve(look)));
            auto* line = static_cast<PersonLine*>(pane.myLine());
            EXPECT_EQ(line->title()->text(), signedInNow ? "Ada Lovelace" : "You");
            // With no team listed and no team action tried there is no records card, signed in or
            // out.
            EXPECT_FALSE(pane.recordsCard());
        }
    }
}

}  // namespace
}  // namespace tarnu::test
