// The drop step's demonstration on the manual view clock: the cycle's steps
// and times, reduce motion's still frame, leaving mid-wait, and the drawn
// panel at the still frame and at the release.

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

TEST_F(DropPageTest, TheCyclePlaysItsTenStepsIn895Seconds) {
    overrideReduceMotion(false);
    open({Step::drop});
    auto* demo = demoIn(window->stepScreen());
    ASSERT_TRUE(demo);
    // Each step's start, from step 0 at the showing.
    const double starts[] = {0, 1.4, 2.4, 3.1, 3.7, 4.2, 5.1, 5.65, 6.45, 8.05, 8.95};
    struct Seen {
        bool presented, holding, onIcon, label;
        std::optional<DropTarget> hover;
        DropPhase::Kind phase;
    };
    const Seen seen[] = {
        {false, true, false, true, std::nullopt, DropPhase::Kind::waiting},
        {false, true, false, true, std::nullopt, DropPhase::Kind::waiting},
        {false, true, true, false, std::nullopt, DropPhase::Kind::waiting},
        {true, true, false, false, std::nullopt, DropPhase::Kind::waiting},
        {true, true, false, false, std::nullopt, DropPhase::Kind::waiting},
        {true, true, false, false, DropTarget::zone(), DropPhase::Kind::waiting},
        {true, true, false, false, std::nullopt, DropPhase::Kind::waiting},
        {true, true, false, false, DropTarget::folder(2), DropPhase::Kind::waiting},
        {true, false, false, false, std::nullopt, DropPhase::Kind::adding},
        {false, false, false, true, std::nullopt, DropPhase::Kind::adding},
    };
    const QPointF targets[] = {{160, 244}, {250, 12},  {250, 12},  {250, 12},  {250, 100},
                               {250, 100}, {190, 274}, {190, 274}, {190, 274}, {190, 274}};
    auto check = [&](int i) {
        ASSERT_EQ(demo->step(), i);
        EXPECT_EQ(demo->state().presented, seen[i].presented);
        EXPECT_EQ(demo->holding(), seen[i].holding);
        EXPECT_EQ(demo->onIcon(), seen[i].onIcon);
        EXPECT_EQ(demo->labelShown(), seen[i].label);
        EXPECT_TRUE(demo->state().hover == seen[i].hover);
        EXPECT_EQ(demo->state().phase.kind, seen[i].phase);
        EXPECT_EQ(demo->itemTarget(), targets[i]);
        if (i == 8) EXPECT_EQ(demo->state().title(), "Adding to Movies");
        if (i == 5) EXPECT_EQ(demo->state().title(), "Release to add");
    };
    check(0);
    // Seconds since the cycle began.
    double at = 0;
    for (int round = 0; round < 2; ++round) {
        for (int i = 1; i <= 10; ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(i));
            // Just before the step nothing has happened yet; just after, it has.
            clock.advance(starts[i] - at - 0.01);
            EXPECT_EQ(demo->step(), i - 1);
            clock.advance(0.02);
            at = starts[i] + 0.01;
            check(i % 10);
        }
        at -= MenuBarDropDemo::cycle;
    }
}

TEST_F(DropPageTest, LeavingMidWaitChangesNothingMore) {
    overrideReduceMotion(false);
    open({Step::drop});
    auto* demo = demoIn(window->stepScreen());
    ASSERT_TRUE(demo);
    clock.advance(3.5);
    ASSERT_EQ(demo->step(), 3);
    demo->hide();
    EXPECT_FALSE(demo->playing());
    const bool presented = demo->state().presented;
    clock.advance(30);
    EXPECT_EQ(demo->step(), 3);
    EXPECT_EQ(demo->state().presented, presented);
    // Gone with its page: the clock holds nothing of it.
    window.reset();
    clock.advance(10);
    EXPECT_EQ(clock.pendingDelays(), 0u);
}

TEST_F(DropPageTest, ReduceMotionShowsOneStillFrameAndStep8ShowsAdding) {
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
    clock.advance(6.45 + 0.5);
    ASSERT_EQ(demo->step(), 8);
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
