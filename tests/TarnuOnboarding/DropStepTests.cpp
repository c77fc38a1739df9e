// The drop step's demonstration on the manual view clock: the cycle's steps
// and times with a tray and without, reduce motion's still frame, leaving
// mid-wait, and the drawn menu, panel and release.

#include <gtest/gtest.h>

#include "Tarnu/Design/Palette.h"
#include "Tarnu/Mover/DropPanel.h"
#include "Tarnu/Onboarding/Window/DropStep.h"
#include "TarnuOnboarding/StepPages.h"

namespace tarnu::test {
namespace {

using Step = OnboardingStep;

using DropPageTest = StepPageTest;

MenuBarDropDemo* demoIn(QWidget* screen) {
    auto* step = dynamic_cast<DropStep*>(screen);
    return step ? step->demo() : nullptr;
}

// With a tray: the icon clicked, "Drop files…" chosen in its menu, the panel
// open, the files dragged onto it and let go over "Movies"; nothing is ever
// dragged onto the icon, which takes no drops here.
TEST_F(DropPageTest, TheCycleChoosesDropFilesInTheTrayMenuThenDragsOntoThePanel) {
    overrideReduceMotion(false);
    open({Step::drop});
    auto* demo = demoIn(window->stepScreen());
    ASSERT_TRUE(demo);
    ASSERT_TRUE(demo->tray());
    // Each step's start, from step 0 at the showing.
    const double starts[] = {0, 1.0, 2.0, 2.6, 3.2, 3.8, 4.4, 5.3, 5.85, 6.65, 8.25, 9.15};
    struct Seen {
        bool presented, holding, onIcon, menu, menuLit, label;
        std::optional<DropTarget> hover;
        DropPhase::Kind phase;
        QPointF target;
    };
    using K = DropPhase::Kind;
    const Seen seen[] = {
        {false, false, false, false, false, true, std::nullopt, K::waiting, {160, 244}},
        {false, false, false, false, false, true, std::nullopt, K::waiting, {250, 12}},
        {false, false, true, true, false, false, std::nullopt, K::waiting, {250, 12}},
        {false, false, true, true, true, false, std::nullopt, K::waiting, {349, 77}},
        {true, true, false, false, false, false, std::nullopt, K::waiting, {24, 262}},
        {true, true, false, false, false, false, std::nullopt, K::waiting, {250, 100}},
        {true, true, false, false, false, false, DropTarget::zone(), K::waiting, {250, 100}},
        {true, true, false, false, false, false, std::nullopt, K::waiting, {190, 274}},
        {true, true, false, false, false, false, DropTarget::folder(2), K::waiting, {190, 274}},
        {true, false, false, false, false, false, std::nullopt, K::adding, {190, 274}},
        {false, false, false, false, false, true, std::nullopt, K::adding, {190, 274}},
    };
    auto check = [&](int i) {
        ASSERT_EQ(demo->step(), i);
        EXPECT_EQ(demo->state().presented, seen[i].presented);
        EXPECT_EQ(demo->holding(), seen[i].holding);
        EXPECT_EQ(demo->onIcon(), seen[i].onIcon);
        EXPECT_EQ(demo->menuOpen(), seen[i].menu);
        EXPECT_EQ(demo->menuRowLit(), seen[i].menuLit);
        EXPECT_EQ(demo->labelShown(), seen[i].label);
        EXPECT_TRUE(demo->state().hover == seen[i].hover);
        EXPECT_EQ(demo->state().phase.kind, seen[i].phase);
        EXPECT_EQ(demo->itemTarget(), seen[i].target);
        // The files are never carried while the menu is open or onto the icon.
        if (demo->holding()) EXPECT_GT(demo->itemTarget().y(), 60);
        if (i == 9) EXPECT_EQ(demo->state().title(), "Adding to Movies");
        if (i == 6) EXPECT_EQ(demo->state().title(), "Release to add");
    };
    check(0);
    EXPECT_EQ(std::string(MenuBarDropDemo::menuRows[1]), "Drop files\u2026");
    // Seconds since the cycle began.
    double at = 0;
    for (int round = 0; round < 2; ++round) {
        for (int i = 1; i <= MenuBarDropDemo::steps; ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(i));
            // Just before the step nothing has happened yet; just after, it has.
            clock.advance(starts[i] - at - 0.01);
            EXPECT_EQ(demo->step(), i - 1);
            clock.advance(0.02);
            at = starts[i] + 0.01;
            check(i % MenuBarDropDemo::steps);
            if (i == 3 && round == 0) {
                // The chosen row lit in the accent colour.
                clock.advance(0.5);
                at += 0.5;
                const double s = MenuBarDropDemo::scale;
                const QPoint row(qRound((250 - 16 + 5 + 86) * s), qRound((28 + 5 + 24 + 12) * s));
                const QImage image = draw(Appearance::light, "drop-menu");
                const QColor lit = colourAt(image, demo, row);
                const QColor accent = Palette::accent.resolve(Appearance::light);
                EXPECT_LT(std::abs(lit.red() - accent.red()) + std::abs(lit.blue() - accent.blue()), 50)
                    << lit.name().toStdString();
            }
        }
        at -= MenuBarDropDemo::cycle;
    }
}

// Without a tray the turn starts at the panel: no strip, no menu, no label.
TEST_F(DropPageTest, WithoutATrayTheCycleStartsAtThePanel) {
    overrideReduceMotion(false);
    host.tray = false;
    open({Step::drop});
    auto* demo = demoIn(window->stepScreen());
    ASSERT_TRUE(demo);
    EXPECT_FALSE(demo->tray());
    EXPECT_TRUE(demo->holding());
    EXPECT_EQ(demo->itemTarget(), QPointF(24, 262));
    EXPECT_FALSE(demo->labelShown());
    // Step 0, then 4 to 10, and round again.
    const std::pair<double, int> seen[] = {{0.61, 4}, {1.21, 5},  {1.81, 6}, {2.71, 7}, {3.26, 8},
                                           {4.06, 9}, {5.66, 10}, {6.56, 0}, {7.16, 4}};
    double at = 0;
    for (const auto& [when, step] : seen) {
        clock.advance(when - at);
        at = when;
        EXPECT_EQ(demo->step(), step) << when;
        EXPECT_FALSE(demo->menuOpen());
        EXPECT_FALSE(demo->onIcon());
        EXPECT_FALSE(demo->labelShown());
    }
    EXPECT_NEAR(MenuBarDropDemo::cycleWithoutTray, 6.55, 1e-9);
    clock.advance(1.0);
    draw(Appearance::light, "drop-no-tray-panel");
}

TEST_F(DropPageTest, LeavingMidWaitChangesNothingMore) {
    overrideReduceMotion(false);
    open({Step::drop});
    auto* demo = demoIn(window->stepScreen());
    ASSERT_TRUE(demo);
    clock.advance(3.0);
    ASSERT_EQ(demo->step(), 3);
    demo->hide();
    EXPECT_FALSE(demo->playing());
    const bool presented = demo->state().presented;
    clock.advance(30);
    EXPECT_EQ(demo->step(), 3);
    EXPECT_EQ(demo->state().presented, presented);
    EXPECT_TRUE(demo->menuOpen());
    // Gone with its page: the clock holds nothing of it.
    window.reset();
    clock.advance(10);
    EXPECT_EQ(clock.pendingDelays(), 0u);
}

TEST_F(DropPageTest, ReduceMotionShowsOneStillFrameAndTheReleaseShowsAdding) {
    overrideReduceMotion(true);
    open({Step::drop});
    auto* demo = demoIn(window->stepScreen());
    ASSERT_TRUE(demo);
    EXPECT_FALSE(demo->playing());
    EXPECT_TRUE(demo->state().presented);
    EXPECT_EQ(demo->state().hover, DropTarget::folder(2));
    EXPECT_EQ(demo->itemTarget(), QPointF(190, 274));
    EXPECT_FALSE(demo->labelShown());
    // The tray icon takes no drops; its menu opens the drop panel.
    EXPECT_NE(names().find("Drop from the tray"), std::string::npos);
    EXPECT_NE(names().find("Choose Drop files\u2026 in Tarnu's tray menu, then drag files onto the panel it opens."),
              std::string::npos)
        << names();
    EXPECT_EQ(names().find("tray icon"), std::string::npos) << names();
    // A desktop without a tray is sent to the desktop entry's action instead.
    host.tray = false;
    open({Step::drop});
    draw(Appearance::light, "drop-no-tray");
    EXPECT_EQ(names().find("tray"), std::string::npos) << names();
    EXPECT_NE(names().find("Drop files\u2026"), std::string::npos) << names();
    host.tray = true;
    open({Step::drop});
    demo = demoIn(window->stepScreen());
    ASSERT_TRUE(demo);
    // The "Movies" row (the third) lit in the accent colour.
    const double s = MenuBarDropDemo::scale;
    const QPoint movies(qRound((60 + DropState::cardLeft + 150) * s),
                        qRound((16 + DropState::cardTop + DropState::headerBottom + 2 * DropState::rowHeight + 6) * s));
    for (auto look : {Appearance::light, Appearance::dark}) {
        const QImage image = draw(look, "drop-still");
        const QColor row = colourAt(image, demo, movies);
        const QColor accent = Palette::accent.resolve(look);
        EXPECT_LT(std::abs(row.red() - accent.red()) + std::abs(row.blue() - accent.blue()), 50)
            << row.name().toStdString();
        clock.advance(5);
        EXPECT_EQ(demo->state().hover, DropTarget::folder(2));
    }
    window.reset();

    overrideReduceMotion(false);
    open({Step::drop});
    demo = demoIn(window->stepScreen());
    clock.advance(6.65 + 0.5);
    ASSERT_EQ(demo->step(), 9);
    for (auto look : {Appearance::light, Appearance::dark}) {
        const QImage image = draw(look, "drop-adding");
        // The list has gone: the card is the zone alone, lit nowhere.
        const QColor below = colourAt(image, demo, movies);
        const QColor accent = Palette::accent.resolve(look);
        EXPECT_GT(std::abs(below.red() - accent.red()) + std::abs(below.blue() - accent.blue()), 50)
            << below.name().toStdString();
    }
    EXPECT_EQ(demo->state().title(), "Adding to Movies");
}

}  // namespace
}  // namespace tarnu::test
