/*
 * Drives the join sheet and the waiting-joins section through their public controls, over a real
 * model whose service is scripted. A link goes into the model's pending join, by paste or
 * directly, and the sheet follows the model: signed out, look-up, invite, then waiting or joined,
 * with failure on the side. Tests set the service's switches first, then build the sheet, then run
 * the event loop until the state they wait for is reached. Answers arrive later than the call that
 * asked for them, so expectations on them come after runUntil or drain. Two plain tests check the
 * wording rules without a sheet.
 */
#include <QApplication>
#include <QLabel>
#include <QLineEdit>

#include "JoinTest.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Teams/Screens/JoinTeamSheet.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/Screens/WaitingJoins.h"
#include "support/LogCapture.h"

namespace tarnu::test {
namespace {

using State = JoinTeamSheet::State;

// Builds sheets over the fixture itself, so a sheet must not outlive its test. The close callback
// only counts, which lets a test tell "closed once" from "closed twice" and from "still open".
class JoinSheetTest : public JoinTest {
  protected:
    std::unique_ptr<JoinTeamSheet> sheet(JoinTeamSheet::Options options = {}) {
        // Unless a test brings its own clock, the sheet's time is fixed at three days and one
        // minute before the date in JoinService::info: 1741089600 - 259200 - 60 = 1740830340. Text
        // that depends on the time left then can't change with the day the tests run.
        if (!options.now) options.now = [] { return Date(std::chrono::seconds(1741089600 - 3 * 86400 - 60)); };
        return std::make_unique<JoinTeamSheet>(
            *this, [this] { ++closed; }, std::move(options));
    }
    // QLineEdit emits textEdited only for edits by the user, not for setText, so the signal is
    // sent by hand. Without it the sheet would not hear of the new text as it does when a person
    // pastes.
    void paste(JoinTeamSheet& shown, const std::string& text) {
        shown.field()->setText(QString::fromStdString(text));
        emit shown.field()->textEdited(shown.field()->text());
    }
    int closed = 0;
};

// Links wrapped in white space, angle brackets or quotes are read; plain
// http, another host and ids of the wrong length give the sentence, ask the
// service nothing and leave the text in the field.
TEST_F(JoinSheetTest, PastedLinksAreReadOrRefusedWithTheSentence) {
    signIn();
    const std::string key = InviteKey::generate().fragment();
    const std::string good = "https://tarnu.app/i/" + inviteID + "#" + key;
    // The id is 22 characters long: dropping its first makes 21 and adding an x makes 23, and both
    // are refused. A link without a # part is accepted as an e-mailed one, but a # part that isn't
    // a key is refused rather than ignored.
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {good, true},
        {"  <" + good + ">\n", true},
        {"\"" + good + "\"", true},
        {"'" + good + "'\r\n", true},
        {emailedLink(), true},
        {"http://tarnu.app/i/" + inviteID + "#" + key, false},
        {"https://elsewhere.example/i/" + inviteID + "#" + key, false},
        {"https://tarnu.app/i/" + inviteID.substr(1) + "#" + key, false},
        {"https://tarnu.app/i/" + inviteID + "x#" + key, false},
        {"https://tarnu.app/i/" + inviteID + "#not-a-key", false},
        {"\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The model outlives the round, and an accepted link stays pending in it. Cleared here, or
        // the next sheet would open on that link instead of in the paste state.
        model->setPendingJoin(std::nullopt);
        auto shown = sheet();
        ASSERT_EQ(shown->state(), State::paste);
        paste(*shown, c.text);
        pressReturn(shown->field());
        if (c.accepted) {
            ASSERT_TRUE(model->pendingJoin()) << c.text;
            EXPECT_EQ(model->pendingJoin()->id, inviteID);
            // Only the link without a key counts as e-mailed; the four wrapped or bare links with
            // a key must not.
            EXPECT_EQ(model->pendingJoin()->emailed, c.text == emailedLink());
            ASSERT_TRUE(runUntil([&] { return shown->state() == State::invite; })) << c.text;
        } else {
            EXPECT_EQ(model->pendingJoin(), std::nullopt) << c.text;
            EXPECT_EQ(shown->state(), State::paste);
            EXPECT_EQ(shown->problem(),
                      "That isn't an Tarnu invite link. It looks like https://tarnu.app/i/\u2026 with a # part.");
            EXPECT_EQ(shown->frame()->error()->text(), *shown->problem());
            // Compared with the raw case text, so even the lone line break has to come back
            // unchanged and not trimmed.
            EXPECT_EQ(shown->field()->text().toStdString(), c.text);
        }
    }
    // Lets look-ups still on their way be recorded before the list is read.
    drain();
    // rfind with position 0 matches only at the start, so this is a prefix test. It also shows
    // that nothing but look-ups was asked: an "accept " or "code " entry would fail it.
    for (const auto& asked : join->askedNow()) EXPECT_EQ(asked.rfind("info https://tarnu.app/i/" + inviteID, 0), 0u);
}

// The field's example and the refusal show the service's own scheme, host
// and port, as its links have them.
TEST(JoinRules, TheLinkFormIsTheServicesOwn) {
    const auto local = TeamRules::serviceHostsOf("http://127.0.0.1:8123");
    EXPECT_EQ(JoinRules::linkForm(local), "http://127.0.0.1:8123/i/\u2026");
    EXPECT_EQ(JoinRules::notALinkText(local),
              "That isn't an Tarnu invite link. It looks like http://127.0.0.1:8123/i/\u2026 with a # part.");
    EXPECT_EQ(JoinRules::linkForm({}), "https://tarnu.app/i/\u2026");
}

TEST_F(JoinSheetTest, ContinueNeedsTextAndAServiceAndTheFieldHoldsOnlyALineBreak) {
    auto shown = sheet();
    EXPECT_FALSE(shown->actionButton()->isEnabled());
    paste(*shown, "\n");
    // A lone line break is enough to enable the button, though submitting it is refused with the
    // sentence, as the table of pasted links shows. Blanks and tabs alone don't enable it.
    EXPECT_TRUE(shown->actionButton()->isEnabled());
    paste(*shown, " \t ");
    EXPECT_FALSE(shown->actionButton()->isEnabled());
    // Replaces the model by one without a service. The sheet built on it tells so at once, and
    // even a well-formed link leaves its button disabled.
    makeModel(nullptr);
    auto none = sheet();
    EXPECT_EQ(none->frame()->error()->text(), TeamsModel::noServiceText);
    paste(*none, keyedLink());
    EXPECT_FALSE(none->actionButton()->isEnabled());
}

// Signed out the sheet asks to sign in and keeps the link; once the model
// knows who signed in, the look-up starts by itself.
TEST_F(JoinSheetTest, SigningInStartsTheLookUp) {
    // The link is pending before the sheet exists, so the sheet opens on asking to sign in and not
    // on the paste field.
    model->setPendingJoin(TeamRules::inviteLinkIn(emailedLink()));
    auto shown = sheet();
    EXPECT_EQ(shown->state(), State::signedOut);
    EXPECT_EQ(shown->frame()->title()->text(), "Sign in to join");
    EXPECT_TRUE(join->askedNow().empty());
    // Signs in without an e-mail address, which the model gets as an empty string. The look-up has
    // to start all the same.
    signIn(std::nullopt);
    // Read without running the event loop: setMe itself moves the sheet to the look-up, and only
    // the answer needs the loop.
    EXPECT_EQ(shown->state(), State::lookUp);
    ASSERT_TRUE(runUntil([&] { return shown->state() == State::invite; }));
    // The flag of a run says whether it is bold. The team's name stands in a run of its own, apart
    // from the sheet's words.
    EXPECT_EQ(shown->frame()->title()->runs(), (TextRuns{{"Join ", false}, {"Northwind", true}}));
    EXPECT_EQ(shown->frame()->title()->text(), "Join Northwind");
    // The second row is the one for a link without a key: an admin has to add the person. A link
    // with a key has a different line there.
    const std::vector<QString> rows = {
        "Its drives appear in the file manager as \u201cTarnu (Northwind)\u201d.",
        "An admin adds you: you read them a six-digit code from here.",
        "To be sure it's the right team, check its team code with someone in it.",
        "Everyone in Northwind sees your email.",
    };
    EXPECT_EQ(shown->cardRows(), rows);
}

// A link is a bearer secret: the card says whom it was made for, and warns
// someone else that the team will see they used it.
TEST_F(JoinSheetTest, TheCardSaysWhomTheLinkWasMadeFor) {
    struct Row {
        std::optional<std::string> madeFor;
        std::optional<QString> line;  // the card's second row; nothing when the card has no such row
    };
    const std::vector<Row> rows{
        {"dee@example.com",
         "This invite was made for dee@example.com. If you join with it, the team's member list shows that."},
        {"BO@example.com", "This invite was made for BO@example.com."},
        {std::nullopt, std::nullopt},
    };
    signIn();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.madeFor.value_or("-"));
        // Set before the sheet is built, since the look-up starts with it and takes the service's
        // info as it then is.
        join->info.madeFor = row.madeFor;
        model->setPendingJoin(TeamRules::inviteLinkIn(keyedLink()));
        auto shown = sheet();
        ASSERT_TRUE(runUntil([&] { return shown->state() == State::invite; }));
        const auto& card = shown->cardRows();
        // Index 1 holds the line about the key, so the made-for line is looked for at index 2. The
        // size is asserted first because without a made-for line another row moves up to that
        // index.
        ASSERT_GE(card.size(), 3u);
        if (row.line)
            EXPECT_EQ(card[2], *row.line);
        else
            EXPECT_FALSE(card[2].startsWith("This invite was made for"));
        model->setPendingJoin(std::nullopt);
    }
}

TEST_F(JoinSheetTest, ANewKeySupersedesARunningLookUpAndAClosedSheetGetsNothing) {
    signIn();
    // Shuts the service's gate, so the look-up blocks inside inviteInfo and stays running while
    // the test changes the model under it.
    join->open = false;
    model->setPendingJoin(TeamRules::inviteLinkIn(keyedLink()));
    auto shown = sheet();
    EXPECT_TRUE(shown->loading());
    // Signing out changes the key: the running look-up's answer is dropped.
    model->setMe(std::nullopt);
    EXPECT_FALSE(shown->loading());
    EXPECT_EQ(shown->state(), State::signedOut);
    // The blocked call now returns a good answer. It must change nothing, because the sheet has
    // moved on to the signed-out state; info stays unset and the state stays as it was.
    join->release();
    drain();
    EXPECT_EQ(shown->info(), std::nullopt);
    EXPECT_EQ(shown->state(), State::signedOut);
    // A look-up whose sheet closed writes into nothing.
    join->open = false;
    // The link is still pending, so signing in again starts a new look-up, held by the gate that
    // was shut again just before.
    model->setMe(TeamsModel::Me{"bo", "bo@example.com"});
    EXPECT_TRUE(shown->loading());
    // Destroys the sheet while its look-up is held. Releasing and draining then delivers the late
    // answer with no sheet left; no expectation follows, as getting through the drain is the
    // check.
    shown.reset();
    join->release();
    drain();
}

// Opened on a look-up's failure (a used link), the sheet tells it and asks
// the service nothing until a link is given again.
TEST_F(JoinSheetTest, ASheetOpenedOnAFailureKeepsItUntilTheLinkChanges) {
    signIn();
    model->setPendingJoin(TeamRules::inviteLinkIn(keyedLink()));
    const QString used = "This invite was used, revoked or has expired. Ask for a new one.";
    // Signed in with a link pending, a sheet would normally start a look-up. The problem handed
    // over at opening holds that back, which the empty list of questions shows after the drain.
    auto shown = sheet({.problem = used});
    drain();
    EXPECT_EQ(shown->state(), State::failure);
    EXPECT_EQ(shown->frame()->error()->text(), used);
    EXPECT_TRUE(join->askedNow().empty());
    // Clears the link and then sets a different one, so the change is seen as a new link: the
    // failure goes away and the look-up runs.
    model->setPendingJoin(std::nullopt);
    model->setPendingJoin(TeamRules::inviteLinkIn(emailedLink()));
    ASSERT_TRUE(runUntil([&] { return shown->state() == State::invite; }));
}

TEST_F(JoinSheetTest, CancelForgetsThePendingLinkAndAFailedLookUpOffersAnotherPaste) {
    signIn();
    join->refuseInfo = true;
    model->setPendingJoin(TeamRules::inviteLinkIn(keyedLink()));
    auto shown = sheet();
    ASSERT_TRUE(runUntil([&] { return shown->state() == State::failure; }));
    EXPECT_TRUE(shown->problem().has_value());
    // In the failure state the action button leads back to an empty paste field and drops the
    // pending link, so the refused link isn't looked up again.
    shown->actionButton()->click();  // Paste another link
    EXPECT_EQ(shown->state(), State::paste);
    EXPECT_EQ(shown->field()->text(), "");
    EXPECT_EQ(model->pendingJoin(), std::nullopt);
    model->setPendingJoin(TeamRules::inviteLinkIn(keyedLink()));
    // Cancelled without waiting for the look-up that the new link calls for. The count of one
    // closing also shows that going back to the paste state didn't close the sheet.
    shown->frame()->cancelButton()->click();
    EXPECT_EQ(model->pendingJoin(), std::nullopt);
    EXPECT_EQ(closed, 1);
}

TEST_F(JoinSheetTest, AJoinAtOnceShowsDrivesAndClosesAndFailureKeepsTheInvite) {
    signIn();
    // Makes the first acceptance fail, so that the same sheet can be used for a second try.
    join->refuseAccept = true;
    model->setPendingJoin(TeamRules::inviteLinkIn(keyedLink()));
    auto shown = sheet();
    ASSERT_TRUE(runUntil([&] { return shown->state() == State::invite; }));
    EXPECT_EQ(shown->cardRows()[1], "The key comes with this link. Tarnu can't open the files.");
    shown->join();
    shown->join();  // a second press while the first runs starts nothing
    ASSERT_TRUE(runUntil([&] { return !shown->working(); }));
    // A refused join goes back to the invite and not to the failure state, so the person can press
    // again. The problem is told in the sheet alone; the model's lastError stays empty.
    EXPECT_EQ(shown->state(), State::invite);
    EXPECT_EQ(shown->problem()->toStdString(), TeamError::badLink().what());
    EXPECT_EQ(model->lastError(), std::nullopt);
    // Changed without the service's lock, which holds because the first acceptance has finished
    // and nothing else is running. The next one then answers with the joined team.
    join->refuseAccept = false;
    join->joinAtOnce = true;
    join->joined = sampleTeam(TeamWorkspace::Role::member);
    shown->actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return closed == 1; }));
    EXPECT_EQ(pane, SettingsPane::drives);
    // The id of the sample team: a join at once also selects the new workspace, so the drives pane
    // opens on it.
    EXPECT_EQ(model->selectedWorkspace(), "t1");
    int accepts = 0;
    for (const auto& asked : join->askedNow()) accepts += asked.rfind("accept ", 0) == 0;
    // Three presses make two acceptances: one for the pair of quick calls, of which the second was
    // dropped, and one for the retry.
    EXPECT_EQ(accepts, 2);
}

// An e-mailed invite waits: the sheet turns into the waiting state, checks
// every 5 seconds on the view clock, shows the code once the admin started,
// and turns to "You're in" when the model's check gets the person in.
TEST_F(JoinSheetTest, AWaitingJoinShowsItsCodeAndTurnsToYoureIn) {
    signIn();
    model->setPendingJoin(TeamRules::inviteLinkIn(emailedLink()));
    auto shown = sheet();
    showOffscreen(shown.get());
    ASSERT_TRUE(runUntil([&] { return shown->state() == State::invite; }));
    shown->join();
    // Waits for both, since the test goes on only when the acceptance has finished as well as the
    // state having changed.
    ASSERT_TRUE(runUntil([&] { return shown->state() == State::waiting && !shown->working(); }));
    ASSERT_NE(shown->waitingContent(), nullptr);
    EXPECT_EQ(shown->waitingContent()->frame()->title()->text(), "Waiting for an admin of Northwind to add you");
    // Counts how often the service was asked for the code, which tells when a check ran.
    auto codes = [&] {
        int n = 0;
        for (const auto& asked : join->askedNow()) n += asked.rfind("code ", 0) == 0;
        return n;
    };
    ASSERT_TRUE(runUntil([&] { return codes() == 1; }));
    // The first check found no code. Its answer is let through before the code is set, so that the
    // code can only come from a second check.
    drain();
    {
        // The service answers on another thread, so the script is changed under its lock.
        std::lock_guard guard(join->lock);
        join->code = "123456";
    }
    // 4.9 seconds is short of the interval and must ask nothing; the further 0.2 brings the clock
    // to 5.1 and past it. The view clock is moved by hand, so the test doesn't really wait.
    clock().advance(4.9);
    drain();
    EXPECT_EQ(codes(), 1);
    clock().advance(0.2);
    ASSERT_TRUE(runUntil([&] { return model->emailCodes().count(inviteID) == 1; }));
    EXPECT_EQ(shown->waitingContent()->frame()->title()->runs(),
              (TextRuns{{"Read this code to ", false}, {"Northwind", true}, {"'s admin", false}}));
    // Found by its object name. The label shows the six digits in two groups of three, easier to
    // read aloud.
    auto* code = shown->waitingContent()->findChild<QLabel*>("code");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->text(), "123 456");
    // The model's check gets the person in.
    {
        // From here on accept answers with the joined team instead of "waiting", which is how the
        // model's check finds out that the person is in.
        std::lock_guard guard(join->lock);
        join->joinAtOnce = true;
        join->joined = sampleTeam(TeamWorkspace::Role::member);
    }
    bool checked = false;
    model->checkWaitingJoins([&] { checked = true; });
    ASSERT_TRUE(runUntil([&] { return checked; }));
    EXPECT_EQ(shown->state(), State::joined);
    EXPECT_EQ(shown->frame()->title()->text(), "You're in Northwind");
    // The button opens the drives and closes the sheet. It also clears justJoined, so the greeting
    // in the drives pane doesn't tell the same news again.
    shown->actionButton()->click();  // Show drives
    EXPECT_EQ(pane, SettingsPane::drives);
    EXPECT_EQ(model->justJoined(), std::nullopt);
    EXPECT_EQ(closed, 1);
}

TEST_F(JoinSheetTest, ThePastedKeyReachesNoLog) {
    signIn();
    // Started before the sheet is built, so pasting, look-up and acceptance all fall within the
    // capture.
    LogCapture log;
    const std::string link = keyedLink();
    // Only the part after the # is searched for, so a line holding the key without the rest of the
    // link is found too.
    const std::string key = link.substr(link.find('#') + 1);
    auto shown = sheet();
    paste(*shown, link);
    shown->submit();
    ASSERT_TRUE(runUntil([&] { return shown->state() == State::invite; }));
    shown->join();
    ASSERT_TRUE(runUntil([&] { return !shown->working(); }));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST_F(JoinSheetTest, WaitingJoinsSectionRowsHideAndTheGreeting) {
    const auto first = TeamRules::inviteLinkIn(emailedLink());
    auto second = TeamRules::inviteLinkIn("https://tarnu.app/i/ZZCdEfGhIjKlMnOpQrStUv");
    ASSERT_TRUE(first && second);
    model->setWaitingJoins(
        {{*first, "Northwind", "ada@example.com", std::nullopt}, {*second, "Harbor", "cy@example.com", std::nullopt}});
    WaitingJoinsSection section(*this);
    ASSERT_EQ(section.shownRows().size(), 2u);
    EXPECT_EQ(section.shownRows()[0].first, "Waiting for an admin of Northwind to add you");
    EXPECT_EQ(section.shownRows()[1].second, "Invited by cy@example.com. Its drives appear here once you're added.");
    // Hiding takes the row out of the model's list as well, and without asking the service. The
    // Harbor row then moves up to index 0, which is why the same index is clicked again below.
    section.hideButtons()[0]->click();
    ASSERT_EQ(section.shownRows().size(), 1u);
    EXPECT_EQ(model->waitingJoins().size(), 1u);
    EXPECT_TRUE(join->askedNow().empty());
    EXPECT_EQ(section.greeting(), nullptr);
    model->setJustJoined("Harbor");
    ASSERT_NE(section.greeting(), nullptr);
    // With the last row hidden the whole group goes, but the greeting doesn't depend on it.
    section.hideButtons()[0]->click();
    EXPECT_EQ(section.group(), nullptr);
    EXPECT_NE(section.greeting(), nullptr);  // stays until OK
    section.okButton()->click();
    EXPECT_EQ(model->justJoined(), std::nullopt);
    EXPECT_EQ(section.greeting(), nullptr);
}

TEST(WaitingRules, RowLinesWithAndWithoutTheCode) {
    TeamsModel::WaitingJoin join{{inviteID, emailedLink(), true}, "Northwind", "ada@example.com", std::nullopt};
    EXPECT_EQ(WaitingRules::rowLines(join, "123456").first, "Read 123 456 to ada@example.com");
    // Only a code of six digits is split, 123456 into 123 456. One of another length is shown as
    // it came.
    EXPECT_EQ(WaitingRules::rowLines(join, "1234").first, "Read 1234 to ada@example.com");
    EXPECT_EQ(WaitingRules::rowLines(join, "123456").second,
              "They type it to add you to Northwind. Its drives appear here once you're in.");
}

// The code is drawn in the ink of the appearance the sheet is shown in, which
// its window sets only after the sheet was built: light digits on the dark
// scheme, dark ones on the light.
TEST_F(JoinSheetTest, TheWaitingCodeIsDrawnInTheInkOfTheShownAppearance) {
    signIn();
    const TeamsModel::WaitingJoin waiting{
        {inviteID, emailedLink(), true}, "Northwind", "ada@example.com", std::nullopt};
    model->setWaitingJoins({waiting});
    // The code is already in the model, so the sheet opened on the waiting join shows it without a
    // check.
    model->setEmailCodes({{inviteID, "593061"}});
    for (const auto appearance : {Appearance::dark, Appearance::light}) {
        SCOPED_TRACE(appearance == Appearance::dark ? "dark" : "light");
        auto shown = sheet({.waiting = waiting});
        // Set after the sheet was built on purpose: a colour picked once in the constructor would
        // be the wrong one here.
        setAppearance(shown.get(), appearance);
        showOffscreen(shown.get());
        QApplication::processEvents();
        auto* code = shown->findChild<QLabel*>("code");
        ASSERT_NE(code, nullptr);
        ASSERT_EQ(code->text(), "593 061");
        const QImage drawn = grabAlone(code);
        // The glyphs' solid pixels, against the other appearance's ink.
        double lightest = 0, darkest = 1;
        // Only nearly opaque pixels count, with alpha above 230; the blended edges of the glyphs
        // would blur the two limits.
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                if (const QColor pixel = drawn.pixelColor(x, y); pixel.alpha() > 230) {
                    lightest = std::max<double>(lightest, pixel.lightnessF());
                    darkest = std::min<double>(darkest, pixel.lightnessF());
                }
        // The limits start crossed, darkest at 1 and lightest at 0. If no solid pixel was found
        // they stay so, and this fails instead of letting the checks below pass on an empty
        // picture.
        ASSERT_LE(darkest, lightest) << "the digits were drawn";
        if (appearance == Appearance::dark)
            EXPECT_GT(darkest, 0.6) << "no dark digit on the dark scheme";
        else
            EXPECT_LT(lightest, 0.4) << "no light digit on the light scheme";
    }
    model->setWaitingJoins({});
}

TEST_F(JoinSheetTest, RendersEveryState) {
    // Names a folder for the pictures. When unset nothing is written, and the test still checks
    // that each state renders to an image.
    const char* out = std::getenv("TARNU_RENDER_OUT");
    const TeamsModel::WaitingJoin waiting{
        {inviteID, emailedLink(), true}, "Northwind", "ada@example.com", std::nullopt};
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QString suffix = scheme == ColorScheme::dark ? "-dark.png" : "-light.png";
        // Takes the view over, as renderImage does. The assertion leaves only this lambda, so
        // after an empty image the test goes on with the next state.
        auto save = [&](const QString& name, std::unique_ptr<QWidget> view) {
            view->setFixedWidth(460);
            const QImage image = renderImage(std::move(view), scheme);
            ASSERT_FALSE(image.isNull()) << name.toStdString();
            if (out) image.save(QString::fromUtf8(out) + "/join-" + name + suffix);
        };
        // The dark round starts with what the light one left behind, signed in and with a link
        // pending, so both are undone before the first picture.
        signedIn.reset();
        model->setMe(std::nullopt);
        model->setPendingJoin(std::nullopt);
        save("paste", sheet({.pasted = "https://tarnu.app/i/nope"}));
        model->setPendingJoin(TeamRules::inviteLinkIn(emailedLink()));
        save("signed-out", sheet());
        signIn();
        // The emailed link is still pending; the given problem is what puts the sheet into the
        // failure state.
        save("failure", sheet({.info = std::nullopt, .problem = QString("That invite was withdrawn.")}));
        save("invite", sheet({.info = join->info}));
        model->setWaitingJoins({waiting});
        save("waiting", sheet({.waiting = waiting}));
        // The sheet below is opened on a waiting join that is no longer in the list while
        // justJoined is set, which makes it show the joined state.
        model->setWaitingJoins({});
        model->setJustJoined("Northwind");
        save("joined", sheet({.waiting = waiting}));
        TeamsModel::WaitingJoin other = waiting;
        // A second id keeps the two waiting joins apart; the name alone doesn't make it another
        // invite.
        other.link.id = "ZZCdEfGhIjKlMnOpQrStUv";
        other.workspace = "Harbor";
        model->setWaitingJoins({waiting, other});
        save("drives-section", std::make_unique<WaitingJoinsSection>(*this));
        model->setWaitingJoins({});
        model->setJustJoined(std::nullopt);
    }
}

}  // namespace
}  // namespace tarnu::test
