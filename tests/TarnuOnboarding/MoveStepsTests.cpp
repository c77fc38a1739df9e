// The first move of big files: the move page's rows and ticks, the footer's
// Move button over what is shown, the summary's cases and the ready page,
// drawn in both looks.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMouseEvent>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Onboarding/Window/MoveSteps.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "TarnuOnboarding/StepPages.h"

namespace tarnu::test {
namespace {

using Step = OnboardingStep;
using Kind = Mover::Step::Kind;
using Summary = MoveTexts::Summary;

// Six candidates in falling size, so a test can pair steps or rows with them by index. The sums
// expected further down come from these sizes: the first two make 22.2 billion bytes, and the
// first, third and fourth make 15.8 billion. Reordering or resizing an entry changes the expected
// texts in several tests.
std::vector<OnboardingMover::Candidate> sixFiles() {
    return {ScriptedMover::file("Movies/Wedding raw A-cam.mov", 12'400'000'000),
            ScriptedMover::file("Movies/Wedding raw B-cam.mov", 9'800'000'000),
            ScriptedMover::file("Music/Album masters.wav", 2'100'000'000),
            ScriptedMover::file("Documents/Portfolio 2024.key", 1'300'000'000),
            ScriptedMover::file("Downloads/Screen recording.mp4", 480'000'000),
            ScriptedMover::file("Downloads/Old backup.zip", 300'000'000)};
}

// Sends a left press and release to the widget's centre, which needs the widget to have its final
// size already. sendEvent delivers at once and takes no ownership, so both events can live on the
// stack. The release carries NoButton as its held buttons because Qt reports the state after the
// button has gone up.
void click(QWidget* widget) {
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
}

TEST(MoveRowsTest, RowsComeFromItemsWhileMovingElseFromTheFirstFourCandidates) {
    ScriptedMover mover;
    const auto files = sixFiles();
    struct Case {
        const char* name;
        // Both counts take files from the front of the same list, so row i must equal files[i]
        // whichever source the rows come from. What tells the two sources apart is whether a row
        // carries a step.
        std::size_t candidates, items;
        // Ticks are held by path, not by row number, so a path can stay ticked while its file
        // isn't among the rows.
        std::set<std::string> checked;
        std::vector<bool> ticks;  // per row shown
        bool withSteps;
    };
    const Case cases[] = {
        {"nothing found", 0, 0, {}, {}, false},
        {"two found, one ticked", 2, 0, {files[1].path}, {false, true}, false},
        // Six found, four shown; a tick on the fifth shows nowhere.
        {"six show four", 6, 0, {files[0].path, files[4].path}, {true, false, false, false}, false},
        // Moving: the items, unticked whatever was ticked, at most four.
        {"five moving", 6, 5, {files[0].path}, {false, false, false, false}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One mover serves all the cases, so both lists are replaced each time. Items left from an
        // earlier case would make the rows come from the move.
        mover.files.assign(files.begin(), files.begin() + static_cast<long>(c.candidates));
        mover.moving.clear();
        for (std::size_t i = 0; i < c.items; ++i) mover.moving.push_back({files[i], Mover::Step::copying(0.5)});
        const auto rows = MoveTexts::rows(mover, c.checked);
        // The length of ticks is also the expected number of rows. This has to be an ASSERT, since
        // the loop below indexes ticks by row.
        ASSERT_EQ(rows.size(), c.ticks.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].candidate, files[i]);
            EXPECT_EQ(rows[i].checked, c.ticks[i]) << i;
            EXPECT_EQ(rows[i].step.has_value(), c.withSteps);
        }
    }
    // The home path works with or without its trailing slash, and a file directly in it gives
    // "~/". The last case guards against a bare prefix match: /home/adam starts with the text
    // /home/ada but is another folder, so it stays written out in full.
    EXPECT_EQ(MoveTexts::folder("/home/ada/Movies/Wedding 2025/a.mov", "/home/ada/"), "~/Movies/Wedding 2025");
    EXPECT_EQ(MoveTexts::folder("/home/ada/a.mov", "/home/ada"), "~/");
    EXPECT_EQ(MoveTexts::folder("/home/adam/a.mov", "/home/ada"), "/home/adam");
}

TEST(MoveRowsTest, TheMoveButtonCountsAndMovesOnlyTickedFilesThatAreShown) {
    RecordingHost host;
    host.module = true;
    ScriptedMover mover;
    mover.files = sixFiles();
    host.registeredMover = &mover;
    OnboardingFlow flow(host);
    flow.start({"tarnu", "--preview-step", "6"});
    flow.press(OnboardingFlow::Button::Action::continueOn);
    ASSERT_EQ(flow.step(), Step::move);
    // Four pre-ticked; then the person unticks all but the first, and a
    // rescan puts a path ticked earlier out of sight (it is the fifth now).
    auto ticked = flow.moveChecked();
    // The first four of the six are ticked on arrival, the same number as the page shows.
    EXPECT_EQ(ticked.size(), 4u);
    flow.setMoveChecked({mover.files[0].path, mover.files[5].path});
    // Traced by original position, the order goes from 0 1 2 3 4 5 to 0 5 2 3 4 1, then to 0 4 2 3
    // 5 1. Old backup.zip lands fifth, still ticked but just past the four rows shown. No
    // changed() follows, so the title and the move have to read the mover's list as it stands when
    // they are asked.
    std::swap(mover.files[1], mover.files[5]);
    std::swap(mover.files[4], mover.files[1]);
    ASSERT_EQ(mover.files[4].path, "/home/ada/Downloads/Old backup.zip");
    // Two paths are ticked, yet the title counts 12.4 billion bytes alone. Adding the hidden 300
    // million would announce more than the press below really moves.
    EXPECT_EQ(flow.moveTitle(), "Move " + byteCountText(12'400'000'000));
    flow.press(OnboardingFlow::Button::Action::move);
    ASSERT_EQ(mover.moves.size(), 1u);
    EXPECT_EQ(mover.moves[0], std::vector<OnboardingMover::Candidate>{mover.files[0]});
    // Nothing ticked that shows: the button is off and reads "Move to Tarnu".
    flow.setMoveChecked({mover.files[4].path});
    EXPECT_EQ(flow.moveTitle(), "Move to Tarnu");
    const auto buttons = flow.buttons();
    // The size is asserted first because the Move button is read by its place, second of two.
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_FALSE(buttons[1].enabled);
}

// The order fixed here is moving, then moved, then trashed, with nothingMoved when all have
// failed. Mixed steps are what test it: one unfinished item outweighs a finished one, and one
// moved item outweighs a trashed one.
TEST(MoveSummaryTest, TheFirstCaseThatHoldsWins) {
    ScriptedMover mover;
    const auto files = sixFiles();
    struct Case {
        const char* name;
        std::vector<Mover::Step> steps;
        Summary expected;
        std::string text;
    };
    const Case cases[] = {
        {"still copying, after one moved",
         {Mover::Step::moved(), Mover::Step::uploading(0.4)},
         Summary::moving,
         "Moving files · 2 of 2. You can close this."},
        {"moved before trashed",
         {Mover::Step::moved(), Mover::Step::trashed()},
         Summary::moved,
         byteCountText(12'400'000'000) + " is on Tarnu and checked."},
        {"all trashed",
         {Mover::Step::trashed(), Mover::Step::trashed()},
         Summary::trashed,
         "You freed " + byteCountText(22'200'000'000) + " on this computer."},
        {"all failed",
         {Mover::Step::failed("Couldn't copy"), Mover::Step::failed("Couldn't copy")},
         Summary::nothingMoved,
         "Those files didn't move. Try again from Move big files in the launcher."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mover.moving.clear();
        // Steps pair with files by index, so the sizes in the expected texts are those of the
        // first files in the list.
        for (std::size_t i = 0; i < c.steps.size(); ++i) mover.moving.push_back({files[i], c.steps[i]});
        EXPECT_EQ(MoveTexts::summary(mover), c.expected);
        EXPECT_EQ(MoveTexts::summaryText(mover), c.text);
    }
}

using MovePageTest = StepPageTest;

TEST_F(MovePageTest, ChoosingTicksRowsAndMovingShowsProgressThatTakesNoClicks) {
    host.module = true;
    ScriptedMover mover;
    mover.files = sixFiles();
    host.registeredMover = &mover;
    openReal({"tarnu", "--preview-step", "6"});
    window->flow().press(OnboardingFlow::Button::Action::continueOn);
    finishMotion();
    ASSERT_EQ(window->flow().step(), Step::move);
    auto* page = dynamic_cast<MoveStep*>(window->stepScreen());
    ASSERT_TRUE(page);
    EXPECT_NE(names().find("Make room on this computer"), std::string::npos);
    EXPECT_NE(names().find("Each original stays here until its copy is uploaded and checked."), std::string::npos);
    ASSERT_EQ(page->rowViews().size(), 4u);
    // Untick the second row: the footer's title follows.
    click(page->rowViews()[1]);
    // The rows are fetched again from the page after each settle, never kept from before the
    // click, so the checks hold even if the page builds new row widgets.
    settle();
    EXPECT_EQ(window->flow().moveChecked().count(mover.files[1].path), 0u);
    ASSERT_EQ(page->rowViews().size(), 4u);
    EXPECT_FALSE(page->rowViews()[1]->row().checked);
    // The sum is 12.4 + 2.1 + 1.3 = 15.8 billion bytes: the four shown rows without the 9.8
    // billion just unticked. The fifth and sixth files don't count.
    EXPECT_EQ(window->buttons().back()->accessibleName().toStdString(),
              "Move " + byteCountText(12'400'000'000 + 2'100'000'000 + 1'300'000'000));
    for (auto look : {Appearance::light, Appearance::dark}) {
        const QImage image = draw(look, "move-choosing");
        // A ticked box in the accent colour, an unticked one clear.
        const QColor ticked = colourAt(image, page->rowViews()[0], {14, 26});
        const QColor unticked = colourAt(image, page->rowViews()[1], {21, 26});
        EXPECT_GT(ticked.blue(), ticked.red() + 60) << ticked.name().toStdString();
        EXPECT_LT(std::abs(unticked.blue() - unticked.red()), 30) << unticked.name().toStdString();
    }

    // Moving: the rows show each item's step and ignore clicks.
    mover.moving = {{mover.files[0], Mover::Step::copying(0.42)},
                    {mover.files[2], Mover::Step::uploading(0.1)},
                    {mover.files[3], Mover::Step::queued()}};
    // The test writes the mover's list directly, so the page learns of it through this call.
    mover.changed();
    settle();
    EXPECT_NE(names().find("Moving to Tarnu"), std::string::npos);
    ASSERT_EQ(page->rowViews().size(), 3u);
    EXPECT_EQ(page->rowViews()[0]->row().step, Mover::Step::copying(0.42));
    const auto before = window->flow().moveChecked();
    // This row is Portfolio 2024.key, which has been ticked since the page opened. A click that
    // got through would drop it from the ticked set, so an unchanged set shows the click was
    // ignored.
    click(page->rowViews()[2]);
    settle();
    EXPECT_EQ(window->flow().moveChecked(), before);
    // Once a move runs, the Move button is gone and Continue stands alone.
    ASSERT_EQ(window->buttons().size(), 1u);
    EXPECT_EQ(window->buttons()[0]->accessibleName(), "Continue");
    for (auto look : {Appearance::light, Appearance::dark}) {
        const QImage image = draw(look, "move-moving");
        // The copy's bar, 42 % along in the accent colour, the rest faint.
        auto* row = page->rowViews()[0];
        // The sample point has to fall inside the filled 42 % of the bar. A change to the row's
        // padding or the bar's height can shift it off the fill.
        const QColor done = colourAt(image, row, {80, row->height() - 6});
        EXPECT_GT(done.blue(), done.red() + 60) << done.name().toStdString();
    }
}

TEST_F(MovePageTest, ReadyShowsTheTrayHintOrTheSummary) {
    struct Case {
        // The name labels failures and is also passed to draw for each case's picture, so it
        // should stay unique.
        const char* name;
        bool module;
        LauncherKeys keys;
        // A registered mover with no items still gives the tray hint; "ready-hint-off" covers
        // that. The summary needs at least one step.
        bool mover;
        std::vector<Mover::Step> steps;
        std::string subtitle, line;
    };
    const std::string sidebar = "It's in the file manager's sidebar.";
    const Case cases[] = {
        {"ready-hint",
         true,
         LauncherKeys::altSpace,
         false,
         {},
         sidebar,
         "Tarnu lives in the tray. Press Alt+Space to search."},
        {"ready-hint-off",
         false,
         LauncherKeys::off,
         true,
         {},
         "Turn on the drive any time from the tray.",
         "Tarnu lives in the tray."},
        {"ready-moving",
         true,
         LauncherKeys::altSpace,
         true,
         {Mover::Step::copying(0.3), Mover::Step::queued()},
         sidebar,
         "Moving files · 1 of 2. You can close this."},
        {"ready-moved",
         true,
         LauncherKeys::altSpace,
         true,
         {Mover::Step::moved(), Mover::Step::trashed()},
         sidebar,
         byteCountText(12'400'000'000) + " is on Tarnu and checked."},
        {"ready-trashed",
         true,
         LauncherKeys::altSpace,
         true,
         {Mover::Step::trashed(), Mover::Step::trashed()},
         sidebar,
         "You freed " + byteCountText(22'200'000'000) + " on this computer."},
        {"ready-failed",
         true,
         LauncherKeys::altSpace,
         true,
         {Mover::Step::failed("Couldn't copy")},
         sidebar,
         "Those files didn't move. Try again from Move big files in the launcher."},
    };
    const auto files = sixFiles();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMover mover;
        mover.files = files;
        for (std::size_t i = 0; i < c.steps.size(); ++i) mover.moving.push_back({files[i], c.steps[i]});
        host.module = c.module;
        host.keys = c.keys;
        host.registeredMover = c.mover ? &mover : nullptr;
        // The host is set up completely before the window opens, so the page is built from this
        // case's values.
        open({Step::ready});
        const std::string shown = names();
        // Without the module there is no drive to call ready.
        EXPECT_NE(shown.find(c.module ? "Your drive is ready" : "You're set up"), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.subtitle), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.line), std::string::npos) << shown;
        auto* summary = find<MoveSummary>("moveSummary");
        // The page shows the summary or the tray hint, never both and never neither.
        EXPECT_EQ(summary != nullptr, !c.steps.empty());
        EXPECT_EQ(find("trayHint") != nullptr, c.steps.empty());
        for (auto look : {Appearance::light, Appearance::dark}) {
            const QImage image = draw(look, c.name);
            // The tile's green check badge.
            auto* tile = find("readyTile");
            ASSERT_TRUE(tile);
            const QColor badge = colourAt(image, tile, {103, 116});
            EXPECT_GT(badge.green(), badge.red() + 40) << badge.name().toStdString();
        }
        // The window is reopened in this branch alone, where summary is null, so the uses of
        // summary further down can't reach into a replaced window.
        if (c.steps.empty()) {
            // A desktop that shows no tray is not sent to one.
            host.tray = false;
            open({Step::ready});
            const std::string noTray = names();
            EXPECT_EQ(noTray.find("lives in the tray"), std::string::npos) << noTray;
            EXPECT_NE(noTray.find(c.keys == LauncherKeys::off ? "This desktop shows no tray, so Tarnu has no icon here."
                                                              : "No tray on this desktop. Press Alt+Space to search."),
                      std::string::npos)
                << noTray;
            // The whole sentence is drawn, not cut off at the capsule's end.
            auto* line = find("trayHintText");
            ASSERT_TRUE(line);
            draw(Appearance::light, std::string(c.name) + "-no-tray");
            // At least the size hint's width means the text has its full room. The next check maps
            // the capsule's right edge into window coordinates, since a capsule wide enough for
            // the text could still run past the window.
            EXPECT_GE(line->width(), line->sizeHint().width()) << noTray;
            EXPECT_LE(find("trayHint")->mapTo(window.get(), QPoint(find("trayHint")->width(), 0)).x(), window->width());
            // The host is shared by all the cases, so the tray is put back before the next one.
            host.tray = true;
            open({Step::ready});
        }
        if (summary && summary->trashButton()) {
            summary->trashButton()->click();
            // The mover is new for each case, so the count starts from zero and one click must
            // give exactly one request.
            EXPECT_EQ(mover.trashings, 1);
        }
        // The summary follows the mover: once all went to the Trash it says so.
        if (summary && c.steps.size() == 2 && c.steps[0] == Mover::Step::moved()) {
            mover.moving[0].step = Mover::Step::trashed();
            mover.changed();
            settle();
            EXPECT_EQ(summary->shown(), Summary::trashed);
        }
        // The window must go before the mover, which ends with this iteration. The host still
        // holds the mover's address afterwards, so each case sets it again before opening, and the
        // part after the loop sets it to null.
        window.reset();
    }

    // The module is there but the drive is not mounted yet: ready and in the
    // sidebar only once it is.
    host.module = true;
    host.mounted = false;
    host.registeredMover = nullptr;
    open({Step::ready});
    EXPECT_NE(names().find("You're set up"), std::string::npos) << names();
    EXPECT_NE(names().find("Your drive shows in the file manager's sidebar once it's mounted."), std::string::npos)
        << names();
    EXPECT_EQ(names().find("Your drive is ready"), std::string::npos) << names();
    host.mounted = true;
    // The mount is announced to the flow instead of reopening the window, so the title and
    // subtitle have to change on the page already shown.
    window->flow().hostChanged();
    settle();
    EXPECT_NE(names().find("Your drive is ready"), std::string::npos) << names();
    EXPECT_NE(names().find("It's in the file manager's sidebar."), std::string::npos) << names();
}

}  // namespace
}  // namespace tarnu::test
