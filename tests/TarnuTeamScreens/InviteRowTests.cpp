/*
 * Checks which line the invite row shows for a typed address, which send controls it offers, and
 * what reaches the service and the clipboard. The fixture puts people and invites into a test
 * service, and load reads them into the model that the row judges addresses by. Sending is
 * asynchronous, so tests settle the row before they read the outcome. Most tests also look at the
 * service's record of requests, which shows whether an invite was really asked for.
 */
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Teams/Screens/InviteRow.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "TeamScreensTest.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// Sends both events straight to the widget, so it needs no keyboard focus, and they have been
// handled by the time it returns. sendEvent takes no ownership, so the events can live on the
// stack.
void pressReturn(QWidget* widget) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// Gives the team one invite in each state the row tells apart: sent, waiting and expired.
class InviteRowTest : public TeamScreensTest {
  protected:
    void SetUp() override {
        TeamScreensTest::SetUp();
        std::lock_guard guard(service->lock);
        service->people["t1"] = {person("me", Role::owner), person("mia", Role::member)};
        auto invite = [](std::string email, TeamInvite::State state) {
            TeamInvite made;
            made.email = std::move(email);
            made.state = state;
            return made;
        };
        // The sent invite must stay first: a later test rewrites front() to withdraw it.
        service->invited["t1"] = {invite("sent@example.com", TeamInvite::State::sent),
                                  invite("wait@example.com", TeamInvite::State::waiting),
                                  invite("old@example.com", TeamInvite::State::expired)};
    }
    // The caller owns the row, and resetting the pointer closes it. In "r = row()" the new row is
    // made and shown before the old one is destroyed.
    std::unique_ptr<InviteRow> row(InviteRow::Draft draft = {}) {
        auto made = std::make_unique<InviteRow>(*this, ws, std::move(draft));
        showOffscreen(made.get());
        return made;
    }
    // Runs until the row's invite ended.
    void settle(InviteRow& r) {
        ASSERT_TRUE(runUntil([&] { return !r.working(); }));
        drain();
    }
    // Returns a copy taken under the lock, so callers compare it without holding the lock.
    std::vector<std::string> asked() {
        std::lock_guard guard(service->lock);
        return service->asked;
    }

    TeamWorkspace ws = sampleTeam(Role::admin);
};

TEST_F(InviteRowTest, TheVerdictDecidesTheLineAndTheSendControls) {
    load(ws);
    struct Case {
        QString typed;
        QString message;
        bool error;
        bool lit;
        bool other;
    };
    const QString explanation =
        "Link: they join at once; send it privately. Email: they read you a six-digit code to join.";
    const std::vector<Case> cases = {
        {"", "", false, false, false},
        {"  \n", "", false, false, false},
        {"mia.example.com", "", false, false, false},
        {"MIA@Example.com", "MIA@Example.com is already in Northwind.", true, false, false},
        {" sent@example.com ", "sent@example.com already has an invite. Resend it from Invites below.", true, false,
         false},
        {"wait@example.com", "wait@example.com accepted an invite and is waiting for you to add them.", true, false,
         false},
        {"old@example.com", explanation, false, true, true},
        {"New@Example.com", explanation, false, true, true},
    };
    auto r = row();
    for (const auto& c : cases) {
        r->field()->setText(c.typed);
        EXPECT_EQ(r->message(), c.message) << c.typed.toStdString();
        EXPECT_EQ(r->messageIsError(), c.error) << c.typed.toStdString();
        EXPECT_EQ(r->sendButton()->lit(), c.lit) << c.typed.toStdString();
        EXPECT_EQ(r->sendButton()->isEnabled(), c.lit) << c.typed.toStdString();
        EXPECT_EQ(r->otherButton() != nullptr, c.other) << c.typed.toStdString();
    }
    // Return where the address is taken changes only which kind was tried.
    r = row({.failure = "Earlier."});
    // A draft with a failure starts at email, so the change to link below can only come from
    // Return.
    EXPECT_EQ(r->lastTried(), InviteKind::email);
    r->field()->setText("mia@example.com");
    pressReturn(r->field());
    EXPECT_EQ(r->lastTried(), InviteKind::link);
    EXPECT_TRUE(asked().empty());
}

// The team's invites read again (one withdrawn, another made elsewhere)
// change the line of the address already typed.
TEST_F(InviteRowTest, TheLineFollowsTheInvitesAsTheyAreReadAgain) {
    load(ws);
    auto r = row();
    r->field()->setText("sent@example.com");
    ASSERT_EQ(r->message(), "sent@example.com already has an invite. Resend it from Invites below.");
    {
        // The inner scope releases the lock before load reads the service again.
        std::lock_guard guard(service->lock);
        auto& invited = service->invited["t1"];
        invited.front().email = "other@example.com";
    }
    load(ws);
    // The field wasn't touched since the first check, so the new line comes from the model's
    // change alone.
    EXPECT_EQ(r->message(),
              "Link: they join at once; send it privately. Email: they read you a six-digit code to join.");
    EXPECT_TRUE(r->sendButton()->lit());

    // Invited meanwhile from another computer.
    r->field()->setText("new@example.com");
    ASSERT_TRUE(r->sendButton()->lit());
    {
        std::lock_guard guard(service->lock);
        service->invited["t1"].front().email = "new@example.com";
    }
    load(ws);
    EXPECT_EQ(r->message(), "new@example.com already has an invite. Resend it from Invites below.");
    EXPECT_FALSE(r->sendButton()->lit());
}

TEST_F(InviteRowTest, ReturnInAnEmptyOrPartialFieldAndADraftWithAFailure) {
    load(ws);
    auto r = row({.failure = "The service is away."});
    EXPECT_EQ(r->message(), "The service is away.");
    // The failure brings the other button even though the field is empty; without one, an empty
    // field has none.
    ASSERT_TRUE(r->otherButton());
    EXPECT_EQ(r->otherButton()->accessibleName(), "");  // its label is a busy label
    EXPECT_EQ(r->lastTried(), InviteKind::email);

    r = row();
    pressReturn(r->field());
    // Return on an empty field counts as trying a link, but it is no error.
    EXPECT_EQ(r->lastTried(), InviteKind::link);
    EXPECT_FALSE(r->incomplete());
    EXPECT_EQ(r->message(), "");

    r->field()->insert("jo");
    pressReturn(r->field());
    EXPECT_TRUE(r->incomplete());
    EXPECT_EQ(r->message(), "Enter a full email address, like name@example.com.");
    EXPECT_TRUE(r->messageIsError());
    // "jo@" is still no full address, yet the edit alone clears the error; only Return on a
    // partial address brings it up.
    r->field()->insert("@");
    EXPECT_FALSE(r->incomplete());
    EXPECT_EQ(r->message(), "");
    EXPECT_TRUE(asked().empty());
}

TEST_F(InviteRowTest, ALinkInviteCopiesOnlyTheLinkAsASecretAndAnEmailInviteSays) {
    load(ws);
    auto r = row();
    r->picker()->menu()->actions()[2]->trigger();  // Admin
    EXPECT_EQ(r->role(), Role::admin);
    EXPECT_EQ(r->picker()->current(), 2);
    r->field()->setText(" zoe@example.com");
    r->sendButton()->click();
    // Read before any event runs: the kind is set within the click, and the button is disabled
    // against a second send.
    EXPECT_EQ(r->working(), InviteKind::link);
    EXPECT_FALSE(r->sendButton()->isEnabled());
    settle(*r);
    // The clipboard gets the bare link, with no text around it, and the flag marks it as a secret.
    EXPECT_EQ(
        clip->given,
        (std::vector<std::pair<std::string, bool>>{{"https://tarnu.app/i/AAAAAAAAAAAAAAAAAAAAAA#secret-key", true}}));
    // Success empties the field and puts the role back from admin to member for the next person.
    EXPECT_EQ(r->field()->text(), "");
    EXPECT_EQ(r->role(), Role::member);
    EXPECT_EQ(r->message(), "Link copied. Send it to zoe@example.com privately.");
    EXPECT_EQ(r->done(), InviteRow::Done(InviteRow::Copied{"zoe@example.com"}));
    // The next edit ends the "Link copied" state.
    r->field()->insert("z");
    EXPECT_FALSE(r->done());

    r->field()->setText("ann@example.com");
    ASSERT_TRUE(r->otherButton());
    r->otherButton()->click();
    EXPECT_EQ(r->working(), InviteKind::email);
    settle(*r);
    EXPECT_EQ(r->message(), "Invite sent to ann@example.com. When they accept, they'll read you a six-digit code.");
    // Still the one entry from the link; an e-mailed invite copies nothing.
    EXPECT_EQ(clip->given.size(), 1u);
    EXPECT_EQ(asked(), (std::vector<std::string>{"link zoe@example.com", "email ann@example.com"}));
}

TEST_F(InviteRowTest, AFailureMovesIntoTheRowAndOffersTheOtherKind) {
    load(ws);
    service->refuseInvites = true;
    auto r = row();
    r->field()->setText("zoe@example.com");
    r->send(InviteKind::link);
    settle(*r);
    EXPECT_EQ(r->failure(), "There's no team called Northwind.");
    // The row takes the error over from the model, so it isn't left in both places.
    EXPECT_FALSE(model->lastError());
    // The address stays, so the other kind can be tried without typing it again.
    EXPECT_EQ(r->field()->text(), "zoe@example.com");
    ASSERT_TRUE(r->otherButton());
    EXPECT_TRUE(r->otherButton()->toolTip().contains("Tarnu emails them."));
    EXPECT_TRUE(clip->given.empty());

    r->otherButton()->click();
    settle(*r);
    // The offer swaps with the kind that failed: after a link it is email, after email it is the
    // link.
    EXPECT_TRUE(r->otherButton()->toolTip().contains("Copies a link that joins at once."));
}

// Without a team the row is dimmed and disabled and sends nothing; a row
// closed while its invite runs crashes nothing, and the model's steps still run.
TEST_F(InviteRowTest, WithoutATeamNothingAndAClosedRowStillCopies) {
    load(ws);
    InviteRow none(*this, std::nullopt);
    none.field()->setText("zoe@example.com");
    // Calls send directly, past the disabled controls, so the row itself has to refuse.
    none.send(InviteKind::link);
    EXPECT_FALSE(none.isEnabled());
    EXPECT_DOUBLE_EQ(designOpacity(&none), 0.5);
    EXPECT_EQ(none.message(), "");
    EXPECT_FALSE(none.working());

    auto r = row();
    r->field()->setText("zoe@example.com");
    r->send(InviteKind::link);
    // No events run between the send and this reset, so the row is gone before the invite ends.
    // The copy below must therefore come from the model.
    r.reset();
    ASSERT_TRUE(runUntil([&] { return !clip->given.empty(); }));
    drain();
    EXPECT_EQ(asked(), std::vector<std::string>{"link zoe@example.com"});
}

// A request for this team's field, made before the row shows or while it
// shows, moves the focus there and is cleared; a request for another team,
// or reaching a row without a team, is left alone.
TEST_F(InviteRowTest, AFocusRequestForThisTeamTakesTheFieldAndIsCleared) {
    load(ws);
    model->setInvitingTo(ws.id);
    auto early = row();
    // focusWidget() names the child that last took focus inside the row, so the window needn't be
    // active.
    EXPECT_EQ(early->focusWidget(), early->field());
    EXPECT_EQ(model->invitingTo(), std::nullopt);
    early.reset();

    auto r = row();
    // Moves the focus off the field first, so that a later move back to it can be seen.
    r->picker()->setFocus();
    model->setInvitingTo("t2");
    EXPECT_EQ(r->focusWidget(), r->picker());
    EXPECT_EQ(model->invitingTo(), "t2");
    model->setInvitingTo(ws.id);
    EXPECT_EQ(r->focusWidget(), r->field());
    EXPECT_EQ(model->invitingTo(), std::nullopt);
    // This row would answer the next request itself, so it is closed before the request is made.
    r.reset();

    model->setInvitingTo(ws.id);
    InviteRow none(*this, std::nullopt);
    showOffscreen(&none);
    EXPECT_EQ(model->invitingTo(), ws.id);
}

}  // namespace
}  // namespace tarnu::test
