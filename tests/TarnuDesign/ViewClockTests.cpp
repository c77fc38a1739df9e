#include <QWidget>

#include "DesignTest.h"
#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu::test {
namespace {

class ViewClockTest : public DesignTest {};

// A fade sets another widget's opacity on each frame: it must ask for the
// frames itself, or on a real clock it stands still (and its widget stays
// invisible) unless something else happens to be animating.
TEST_F(ViewClockTest, AFadeKeepsFramesComingUntilItEnds) {
    QWidget widget;
    ASSERT_FALSE(clock().wantsFrames());
    fadeIn(&widget, Animation::quick);
    EXPECT_TRUE(clock().wantsFrames());
    EXPECT_LT(designOpacity(&widget), 0.5);
    clock().advance(1);
    EXPECT_EQ(designOpacity(&widget), 1);
    EXPECT_FALSE(clock().wantsFrames());
}

TEST_F(ViewClockTest, AFadeEndingLeavesAWidgetsOwnFrames) {
    QWidget faded;
    QWidget animating;
    clock().startFrames(&animating);
    fadeIn(&faded, Animation::quick);
    clock().advance(1);
    EXPECT_TRUE(clock().wantsFrames());
    clock().stopFrames(&animating);
    EXPECT_FALSE(clock().wantsFrames());
}

TEST_F(ViewClockTest, AFadeWhoseWidgetGoesLetsTheFramesGo) {
    auto widget = std::make_unique<QWidget>();
    fadeIn(widget.get(), Animation::quick);
    ASSERT_TRUE(clock().wantsFrames());
    widget.reset();
    EXPECT_FALSE(clock().wantsFrames());
}

}  // namespace
}  // namespace tarnu::test
