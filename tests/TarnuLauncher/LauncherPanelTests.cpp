/*
 * Drives a LauncherController together with its panel, model and view, and checks where the panel
 * opens, when it hides and which keys it consumes. A test calls made() first, because the helpers
 * reach the model and the panel through the controller built there. The press helper hands a key
 * straight to the panel's handleKey, whose result tells whether the key was consumed, while one
 * test sends events to the search field to cover the path of typed text. Outcomes are read from
 * the model's state and from the calls recorded by the fixture's host and desktop.
 */
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>

#include "LauncherTest.h"
#include "Tarnu/Launcher/LauncherController.h"
#include "Tarnu/Launcher/LauncherPanel.h"
#include "Tarnu/Launcher/LauncherView.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;

class LauncherPanelTest : public LauncherTest {
  protected:
    // Null until made() runs; launcher(), showResults() and press() dereference it without a
    // check.
    std::unique_ptr<LauncherController> controller;

    // The controller was built on the base fixture's host and desktop, so it goes before the base
    // class tears down.
    void TearDown() override {
        controller.reset();
        LauncherTest::TearDown();
    }

    LauncherController& made() {
        LauncherModel::Options options;
        options.applications = std::make_shared<Applications>(std::vector<std::filesystem::path>{applicationsFolder});
        // Without a scan at the start, the rows and candidates are just those a test puts in.
        options.scanAtStart = false;
        options.platform = desktop.make();
        controller = std::make_unique<LauncherController>(host, options);
        controller->setUp();
        return *controller;
    }
    LauncherModel& launcher() { return *controller->model(); }

    // Shows three search results (two files and a folder) in a shown panel.
    void showResults() {
        controller->show();
        std::vector<LauncherModel::PreviewFile> files;
        for (int i = 1; i <= 3; ++i) {
            // The loop digit completes the last group of the UUID, so the three ids differ and
            // stay the same from run to run.
            auto id = "88888888-0000-4000-8000-00000000000" + std::to_string(i);
            auto item = entry(id.c_str(), "n" + std::to_string(i), i == 3 ? State::folder : State::uploaded);
            files.push_back({{item, item.name, DriveScope::main, "Tarnu"}, std::nullopt});
        }
        launcher().showPreview(LauncherScreen::search(), "n", files, {});
    }

    bool press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        // Calls the handler directly, so a false result means the key was left for the search
        // field; nothing is typed here.
        return controller->panel()->handleKey(event);
    }
};

// Placement: centred, the top 0.18 of the visible height less 48 below the
// visible top, on whichever screen the area belongs to.
TEST_F(LauncherPanelTest, ThePanelSitsHighOnTheScreenUnderThePointer) {
    // First case: x is (1440 - 808) / 2 = 316 and y is 0.18 * 875 - 48 = 109.5. The second starts
    // at 1440, 25, so the screen's own origin has to be added to both: 0.18 * 1055 = 189.9.
    struct Case {
        QRectF visible;
        QRectF frame;
    } cases[] = {
        {{0, 0, 1440, 875}, {316, 109.5, 808, 658}},
        {{1440, 25, 1920, 1055}, {1440 + 556, 25 + 189.9 - 48, 808, 658}},
    };
    for (const auto& c : cases) {
        auto frame = LauncherController::panelFrame(c.visible);
        EXPECT_NEAR(frame.x(), c.frame.x(), 1e-9);
        EXPECT_NEAR(frame.y(), c.frame.y(), 1e-9);
        EXPECT_EQ(frame.size(), c.frame.size());
    }
}

// Shown, the panel sits on the screen under the pointer (the run has two
// screens side by side); another window taking the focus dismisses it.
TEST_F(LauncherPanelTest, ThePanelOpensOnTheScreenUnderThePointerAndGoesWhenLeft) {
    // The second pointer position, x 2400, needs a screen to the right of the first, so the test
    // stops here without one.
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    auto& control = made();
    // Window geometry is in whole pixels: the 109.5 of the case above becomes 110. On the second
    // screen 146 fits a visible height of 1080 from y 0, as 0.18 * 1080 - 48 = 146.4.
    const std::pair<QPoint, QPoint> cases[] = {
        {{700, 400}, {316, 110}},
        {{2400, 500}, {1440 + 556, 146}},
    };
    for (const auto& [pointer, topLeft] : cases) {
        QCursor::setPos(pointer);
        control.show();
        EXPECT_EQ(control.panel()->geometry(), QRect(topLeft, QSize(808, 658))) << pointer.x();
        control.hide();
    }
    control.show();
    // The event is sent by hand, so no second window has to take the focus for real.
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(control.panel(), &deactivate);
    EXPECT_FALSE(control.panel()->isVisible());
}

// Sign-in needed: the onboarding opens instead and the panel stays hidden;
// otherwise each showing says so once.
TEST_F(LauncherPanelTest, ShowingOpensTheOnboardingWhileSignInIsNeeded) {
    auto& control = made();
    int shown = 0;
    QObject::connect(&control, &LauncherController::didShow, [&] { ++shown; });
    host.signInNeeded = true;
    control.show();
    EXPECT_EQ(host.calls, std::vector<std::string>{"onboarding"});
    EXPECT_FALSE(control.panel()->isVisible());
    EXPECT_EQ(shown, 0);
    host.signInNeeded = false;
    control.show();
    EXPECT_TRUE(control.panel()->isVisible());
    EXPECT_EQ(shown, 1);
    // Being presented may follow the showing only after some events have run, so this waits for
    // it; after hide() it must be false at once.
    ASSERT_TRUE(runUntil([&] { return launcher().presented(); }));
    control.hide();
    EXPECT_FALSE(control.panel()->isVisible());
    EXPECT_FALSE(launcher().presented());
}

// A confirmation takes every key: letters, arrows and Ctrl+K change nothing,
// Escape only drops it, Return runs it.
TEST_F(LauncherPanelTest, AConfirmationSwallowsKeys) {
    made();
    showResults();
    int runs = 0;
    launcher().setConfirming(LauncherModel::Confirm{"Sure?", "", "Go", [&] { ++runs; }});
    // Shift+Return is among the swallowed keys: it neither runs the confirmation nor drops it.
    for (auto [key, modifiers] :
         std::vector<std::pair<int, Qt::KeyboardModifiers>>{{Qt::Key_A, Qt::NoModifier},
                                                            {Qt::Key_Down, Qt::NoModifier},
                                                            {Qt::Key_K, Qt::ControlModifier},
                                                            {Qt::Key_Return, Qt::ShiftModifier}}) {
        EXPECT_TRUE(press(key, modifiers));
        EXPECT_TRUE(launcher().confirming());
    }
    EXPECT_EQ(launcher().selection(), 0);
    EXPECT_FALSE(launcher().showingActions());
    EXPECT_TRUE(press(Qt::Key_Escape));
    EXPECT_FALSE(launcher().confirming());
    EXPECT_TRUE(controller->panel()->isVisible());
    // Escape dropped the first confirmation, so a second one is set up. A final count of 1 also
    // proves that neither Shift+Return nor Escape ran the first.
    launcher().setConfirming(LauncherModel::Confirm{"Sure?", "", "Go", [&] { ++runs; }});
    EXPECT_TRUE(press(Qt::Key_Enter, Qt::KeypadModifier));
    EXPECT_EQ(runs, 1);
}

// The Escape steps: the actions list, then the pick, then the launcher.
TEST_F(LauncherPanelTest, EscapeStepsBackOneThingAtATime) {
    made();
    showResults();
    // The selection starts at row 0, so a Shift click on row 1 picks rows 0 and 1.
    launcher().click(1, LauncherModel::Modifier::shift);
    launcher().toggleActions();
    ASSERT_EQ(launcher().pickedRows().size(), 2u);
    press(Qt::Key_Escape);
    EXPECT_FALSE(launcher().showingActions());
    EXPECT_EQ(launcher().pickedRows().size(), 2u);
    press(Qt::Key_Escape);
    EXPECT_TRUE(launcher().pickedRows().empty());
    EXPECT_TRUE(controller->panel()->isVisible());
    press(Qt::Key_Escape);
    EXPECT_FALSE(controller->panel()->isVisible());
}

// The search screen's keys, as key events against what they did.
TEST_F(LauncherPanelTest, SearchScreenKeysReachTheirOperations) {
    made();
    // With the drive mounted at mnt, the row named n1 stands for the path mnt/n1, which the open,
    // reveal and copy checks expect.
    host.mainMounted = true;
    host.mainPoint = folder.path() / "mnt";
    const auto first = (folder.path() / "mnt" / "n1").string();
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool consumed;
        std::vector<std::string> desktop;
        bool stillShown;
    } cases[] = {
        {"Return opens and closes", Qt::Key_Return, Qt::NoModifier, true, {"open " + first}, false},
        {"keypad Enter is Return", Qt::Key_Enter, Qt::KeypadModifier, true, {"open " + first}, false},
        {"Ctrl+Return shows", Qt::Key_Return, Qt::ControlModifier, true, {"reveal " + first}, false},
        {"Ctrl with the keypad's Enter is not Ctrl+Return",
         Qt::Key_Enter,
         Qt::ControlModifier | Qt::KeypadModifier,
         false,
         {},
         true},
        {"Ctrl+Backspace asks and stays", Qt::Key_Backspace, Qt::ControlModifier, true, {}, true},
        {"plain Backspace edits the field", Qt::Key_Backspace, Qt::NoModifier, false, {}, true},
        {"a letter types", Qt::Key_P, Qt::NoModifier, false, {}, true},
        {"Shift+Return offers no move here", Qt::Key_Return, Qt::ShiftModifier, true, {}, true},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh start: some close the panel, and Ctrl+Backspace leaves a
        // confirmation that would swallow the plain Backspace of the next case.
        showResults();
        desktop.calls.clear();
        EXPECT_EQ(press(c.key, c.modifiers), c.consumed) << c.name;
        EXPECT_EQ(desktop.calls, c.desktop) << c.name;
        EXPECT_EQ(controller->panel()->isVisible(), c.stillShown) << c.name;
    }
    showResults();
    press(Qt::Key_Backspace, Qt::ControlModifier);
    ASSERT_TRUE(launcher().confirming());
    EXPECT_EQ(launcher().confirming()->title, "Remove “n1” from the cloud?");
    // A confirmation left standing would swallow the keys pressed from here on.
    launcher().setConfirming(std::nullopt);

    // Copy path, the arrows and Ctrl+N / Ctrl+P, Shift+arrows, Ctrl+K.
    press(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(desktop.clipboard, first);
    showResults();
    // Down and Ctrl+N each move one row, from 0 to 2.
    press(Qt::Key_Down);
    press(Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(launcher().selection(), 2);
    // Ctrl+P goes back from row 2 to row 1, then Shift+Up extends from there to row 0, which makes
    // a pick of two.
    press(Qt::Key_P, Qt::ControlModifier);
    press(Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(launcher().pickedRows().size(), 2u);
    press(Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(launcher().showingActions());
    // Ctrl+S on results with files names a collection.
    press(Qt::Key_Escape);
    // The Escape before this closed only the actions list, so the two picked files are still there
    // to be named as a collection.
    press(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(launcher().screen().which, LauncherScreen::Case::naming);
}

// Keys of the other screens: the move screen, the activity screen, pages.
TEST_F(LauncherPanelTest, OtherScreensHaveTheirOwnKeys) {
    made();
    controller->show();
    launcher().mover().setCandidates({{folder.path() / "home" / "a.mov", 300'000'000, {}}});
    launcher().showMove();
    EXPECT_TRUE(press(Qt::Key_Space));
    EXPECT_EQ(launcher().checkedMoves().size(), 1u);
    // The only row is already checked by Space, so Ctrl+A unchecks it instead of checking
    // everything.
    EXPECT_TRUE(press(Qt::Key_A, Qt::ControlModifier));
    EXPECT_TRUE(launcher().checkedMoves().empty());
    // X means nothing on the move screen and is passed on, whereas the activity screen below
    // consumes it.
    EXPECT_FALSE(press(Qt::Key_X));
    EXPECT_TRUE(press(Qt::Key_Escape));
    EXPECT_EQ(launcher().screen().which, LauncherScreen::Case::search);

    launcher().showActivity();
    EXPECT_TRUE(press(Qt::Key_X));
    EXPECT_TRUE(press(Qt::Key_Return));
    EXPECT_EQ(host.calls.back(), "upload anyway");
    EXPECT_TRUE(press(Qt::Key_Escape));
    EXPECT_EQ(launcher().screen().which, LauncherScreen::Case::search);

    launcher().openPage(LauncherPage::drives());
    // Nothing has been typed, so Backspace has no text to delete and leaves the page, as Escape
    // does further down.
    EXPECT_TRUE(press(Qt::Key_Backspace));
    EXPECT_EQ(launcher().screen().which, LauncherScreen::Case::search);
    launcher().openPage(LauncherPage::drives());
    EXPECT_TRUE(press(Qt::Key_Escape));
    EXPECT_EQ(launcher().screen().which, LauncherScreen::Case::search);
    EXPECT_TRUE(controller->panel()->isVisible());
}

// The field never sees the launcher's keys; it gets the rest.
TEST_F(LauncherPanelTest, TheFieldTypesWhatThePanelLeaves) {
    made();
    controller->show();
    auto* field = controller->panel()->view()->field();
    auto send = [&](int key, Qt::KeyboardModifiers modifiers, const QString& text) {
        // Delivered through Qt to the field itself, so the panel has to step in ahead of the field
        // for its own keys.
        QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
        QCoreApplication::sendEvent(field, &event);
    };
    send(Qt::Key_T, Qt::NoModifier, "t");
    send(Qt::Key_R, Qt::NoModifier, "r");
    EXPECT_EQ(launcher().query(), "tr");
    // The text is the control character that comes with Ctrl+K; the field must still hold just the
    // two letters.
    send(Qt::Key_K, Qt::ControlModifier, "\x0b");
    EXPECT_EQ(field->text(), "tr");
}

// The panel is see-through around the card its view draws, so the desktop
// shows at its corners.
TEST_F(LauncherPanelTest, ThePanelIsClearAroundItsCard) {
    made();
    showResults();
    launcher().confirmRemoveFromCloud({launcher().rows()[0]});
    QImage image(LauncherPanel::width, LauncherPanel::height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so it is cleared first; otherwise the alpha read at the
    // corner would mean nothing.
    image.fill(Qt::transparent);
    controller->panel()->render(&image);
    if (const char* keep = std::getenv("TARNU_KEEP_RENDER")) image.save(QString(keep) + "/launcher-panel.png");
    EXPECT_EQ(qAlpha(image.pixel(2, 2)), 0);
    // Inside the header card, which stands at the top of the panel.
    const QColor card = image.pixelColor(LauncherPanel::width / 2, 48 + 6);
    // The sample is taken 6 below the 48 of clear space over the card. Both values run to 255, so
    // above 200 means a nearly opaque, light card.
    EXPECT_GT(card.alpha(), 200);
    EXPECT_GT(card.lightness(), 200);
}

}  // namespace
}  // namespace tarnu::test
