/*
 * Tests the onboarding glyph field at two levels. The model tests drive the model directly in the
 * order it needs: a layout with a positive size, ticks that move the art on, then a frame to look
 * at, with a fixed seed so that pictures can be compared pixel by pixel. The widget test puts a
 * manual clock in place of the shared one and checks that frames come while the widget is shown
 * and stop when it is hidden or closed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <map>

#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Onboarding/GlyphField.h"
#include "Tarnu/Onboarding/GlyphFieldModel.h"

namespace tarnu::test {
namespace {

using Kind = GlyphFieldModel::Kind;

// Tallies particles by kind. A kind without particles gets no entry, so comparing whole maps also
// catches a kind that should not be there.
std::map<Kind, std::size_t> counts(const GlyphFieldModel::Particles& particles) {
    std::map<Kind, std::size_t> out;
    for (Kind kind : particles.kind) ++out[kind];
    return out;
}

TEST(GlyphFieldModelTest, EachJellyfishHasItsParticles) {
    const GlyphFieldModel model(1, false);
    // The big jellyfish has 19470 particles in all, the small one below 7476. Each small count is
    // about 0.384 of the big one, for example 1479 of 3850.
    const std::map<Kind, std::size_t> big = {{Kind::bell, 3850}, {Kind::fill, 2860}, {Kind::inner, 880},
                                             {Kind::rim, 990},   {Kind::tent, 6050}, {Kind::arm, 4840}};
    const std::map<Kind, std::size_t> small = {{Kind::bell, 1479}, {Kind::fill, 1099}, {Kind::inner, 338},
                                               {Kind::rim, 380},   {Kind::tent, 2320}, {Kind::arm, 1860}};
    EXPECT_EQ(counts(model.jellies()[0].p), big);
    EXPECT_EQ(counts(model.jellies()[1].p), small);
    const auto& p = model.jellies()[0].p;
    EXPECT_EQ(p.a.size(), p.size());
    EXPECT_EQ(p.br.size(), p.size());
}

TEST(GlyphFieldModelTest, LaysOutTheWindowsGridAndIgnoresAnEmptySize) {
    GlyphFieldModel model(1, false);
    EXPECT_EQ(model.cols(), 0);
    EXPECT_TRUE(model.frame(0).isNull());  // nothing before a positive size

    model.layout(880, 544, 1);
    // The cell is 880 / 96 = 9.17 wide and 9.17 / 0.7 = 13.1 high, and 544 / 13.1 = 41.5 rows are
    // rounded up to 42, so the last row may run past the edge.
    EXPECT_EQ(model.cols(), 96);
    EXPECT_EQ(model.rows(), 42);
    EXPECT_NEAR(model.cellWidth(), 880.0 / 96, 1e-9);
    EXPECT_NEAR(model.cellHeight(), 880.0 / 96 / 0.7, 1e-9);
    EXPECT_EQ(model.brightness().size(), 96u * 42u);
    EXPECT_EQ(model.snow().size(), 60u);
    // 176 is 0.2 of the width. Start positions are fractions of the window, so they scale with the
    // layout.
    EXPECT_DOUBLE_EQ(model.jellies()[0].x, 176);
    EXPECT_DOUBLE_EQ(model.jellies()[1].y, 0.3 * 544);

    const auto snow = model.snow().size();
    // One side at zero or below is enough to have the call ignored: the earlier grid and snow stay
    // as they were.
    for (auto [w, h] : {std::pair{0.0, 544.0}, {880.0, 0.0}, {-3.0, 10.0}}) {
        model.layout(w, h, 1);
        EXPECT_EQ(model.cols(), 96);
        EXPECT_EQ(model.rows(), 42);
        EXPECT_EQ(model.snow().size(), snow);
    }
    // A smaller window: buffers and snow follow the new grid at once.
    model.layout(300, 200, 1);
    EXPECT_EQ(model.brightness().size(), static_cast<std::size_t>(model.cols() * model.rows()));
    // 300 / 96 would give cells 3.1 wide, so the lower limit of 7 applies and the column count
    // gives way instead.
    EXPECT_EQ(model.cellWidth(), 7);  // clamped
    // A deposit after shrinking has to work on the new grid; a buffer still sized for 96 by 42
    // would fail the check below.
    model.deposit(0);
    EXPECT_EQ(model.brightness().size(), static_cast<std::size_t>(model.cols() * model.rows()));
}

TEST(GlyphFieldModelTest, Normalisation) {
    std::vector<float> scratch;
    // Nothing reaches 0.05: everything is drawn from grid and snow alone.
    EXPECT_EQ(GlyphFieldModel::normalisation({0, 0.01f, 0.049f}, scratch), (std::pair{1.0f, 1e9f}));
    std::vector<float> acc;
    // Filled from high to low, so the result can't lean on the input being sorted. Among the
    // values 1 to 100 the two picks are 98 and 93.
    for (int i = 100; i >= 1; --i) acc.push_back(static_cast<float>(i));
    acc.push_back(0.01f);  // below the threshold, not counted
    EXPECT_EQ(GlyphFieldModel::normalisation(acc, scratch), (std::pair{98.0f, 93.0f}));
    // With a single counted value both picks fall on it.
    EXPECT_EQ(GlyphFieldModel::normalisation({0.5f}, scratch), (std::pair{0.5f, 0.5f}));
}

TEST(GlyphFieldModelTest, DrawsLitCellsNeverAtLevelZero) {
    GlyphFieldModel model(3, false);
    model.layout(880, 544, 1);
    // The last tick is at 9 / 30 = 0.3, the very moment the frame is then drawn for.
    for (int i = 0; i < 10; ++i) model.tick(i / 30.0);
    const QImage image = model.frame(0.3);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(880, 544));
    const auto& stats = model.stats();
    EXPECT_GT(stats.cells, 100);
    EXPECT_GE(stats.minLevel, 1);
    EXPECT_GT(stats.snowDrawn, 0);
    EXPECT_LT(stats.hi, 1e9f);
    // The grid's background where nothing is lit: the top-left corner cell.
    EXPECT_EQ(image.pixelColor(3, 3), QColor(5, 9, 17));
}

// Where the window shows text the field draws nothing but its grid: the
// pixels there are those of a field kept clear everywhere; elsewhere the art
// goes on. The areas outlive a new layout.
TEST(GlyphFieldModelTest, AKeptClearAreaShowsOnlyTheGrid) {
    // Seed, size and ticks are the same for each run, so two images can differ by their kept clear
    // areas alone. The areas are set before the layout, which must not drop them.
    auto run = [](std::vector<QRectF> areas, GlyphFieldModel::FrameStats* stats = nullptr) {
        GlyphFieldModel model(3, false);
        model.setKeepClear(areas);
        model.layout(880, 544, 1);
        for (int i = 0; i < 10; ++i) model.tick(i / 30.0);
        QImage image = model.frame(0.3);
        if (stats) *stats = model.stats();
        return image;
    };
    GlyphFieldModel::FrameStats none, some;
    // Keeping the whole window clear gives the reference picture: the grid with no glyph and no
    // snow.
    const QImage blank = run({QRectF(0, 0, 880, 544)}, &none);
    EXPECT_EQ(none.cells, 0);
    EXPECT_EQ(none.snowDrawn, 0);
    const QRectF heading(60, 200, 420, 140);
    const QImage art = run({}), kept = run({heading}, &some);
    EXPECT_GT(some.cells, 50);
    // Each comparison adds 1 for a differing pixel. The first count proves that art would have
    // reached the heading's area, without which the second count's zero would mean nothing.
    int lit = 0, differs = 0;
    for (int y = 200; y < 340; ++y)
        for (int x = 60; x < 480; ++x) {
            lit += art.pixel(x, y) != blank.pixel(x, y);
            differs += kept.pixel(x, y) != blank.pixel(x, y);
        }
    EXPECT_GT(lit, 500) << "the area should hold art without the rule";
    EXPECT_EQ(differs, 0);

    GlyphFieldModel model(3, false);
    model.layout(880, 544, 1);
    model.setKeepClear({heading});
    // keptClear takes a column and a row, so window points are divided by the cell size: (100,
    // 250) is column 10, row 19, inside the heading. After the smaller layout the same point is
    // converted anew with the new cell size.
    EXPECT_TRUE(model.keptClear(static_cast<int>(100 / model.cellWidth()), static_cast<int>(250 / model.cellHeight())));
    EXPECT_FALSE(model.keptClear(static_cast<int>(800 / model.cellWidth()), static_cast<int>(50 / model.cellHeight())));
    model.layout(440, 272, 1);
    EXPECT_TRUE(model.keptClear(static_cast<int>(100 / model.cellWidth()), static_cast<int>(250 / model.cellHeight())));
}

TEST(GlyphFieldModelTest, OneSeedGivesEqualFrames) {
    auto run = [](std::uint64_t seed) {
        GlyphFieldModel model(seed, false);
        model.layout(440, 272, 1);
        for (int i = 1; i <= 20; ++i) model.tick(i / 30.0);
        return model.frame(20 / 30.0);
    };
    EXPECT_EQ(run(42), run(42));
    // A different seed must change the picture, or the equality above could come from a field that
    // ignores its seed.
    EXPECT_NE(run(42), run(43));
}

TEST(GlyphFieldModelTest, ReducedMotionFreezesTheSwimButNotTheWaves) {
    // The two models differ in the reduce motion flag alone and get the same second of ticks.
    GlyphFieldModel still(5, true), moving(5, false);
    for (auto* model : {&still, &moving}) {
        model->layout(880, 544, 1);
        for (int i = 1; i <= 30; ++i) model->tick(i / 30.0);
    }
    EXPECT_DOUBLE_EQ(still.jellies()[0].x, 176);
    EXPECT_DOUBLE_EQ(still.jellies()[0].h, 0.35);
    // Frames are still counted under reduced motion; it is the jellyfish's position that stands
    // still.
    EXPECT_EQ(still.frameNo(), 30u);
    EXPECT_NE(moving.jellies()[0].x, 176);
    // Same positions, another moment: the rim ripples and the tentacles sway.
    still.deposit(1);
    // A copy, since the next deposit changes the brightness held by the model.
    const auto first = still.brightness();
    still.deposit(2.5);
    EXPECT_NE(still.brightness(), first);
}

TEST(GlyphFieldModelTest, TheLightLookTurnsEachColourOnce) {
    const auto& dark = GlyphFieldModel::Colours::dark();
    const auto& light = GlyphFieldModel::Colours::light();
    EXPECT_EQ(light.background, GlyphFieldModel::lightForm(dark.background));
    EXPECT_EQ(light.pink, GlyphFieldModel::lightForm(dark.pink));
    // The navy ground becomes a cool near-white, so multiplying it barely
    // darkens the window; the field's lit cells darken it.
    EXPECT_NEAR(light.background.red(), 242, 2);
    EXPECT_NEAR(light.background.blue(), 254, 2);
    GlyphFieldModel model(9, false);
    model.layout(200, 120, 1);
    model.setColours(light);
    EXPECT_EQ(model.frame(0).pixelColor(2, 2), light.background);
}

struct GlyphFieldWidgetTest : ::testing::Test {
    ManualViewClock clock;
    void SetUp() override { ViewClock::setShared(&clock); }
    // The clock dies with the fixture; nothing after it may reach it.
    void TearDown() override { ViewClock::setShared(nullptr); }
};

TEST_F(GlyphFieldWidgetTest, DrawsThirtyFramesASecondOnlyWhileShown) {
    GlyphField field(false, 1.0, nullptr, 11);
    // Lets show() and hide() take effect on the widget without a window appearing on the screen.
    field.setAttribute(Qt::WA_DontShowOnScreen);
    field.resize(320, 200);
    EXPECT_FALSE(field.running());
    field.show();
    EXPECT_TRUE(field.running());
    clock.advance(1.0);
    EXPECT_NEAR(static_cast<double>(field.model().frameNo()), 30, 1);
    field.hide();
    EXPECT_FALSE(field.running());
    // The count must stand still through a whole second hidden, then go on from there once shown
    // again.
    const auto frames = field.model().frameNo();
    clock.advance(1.0);
    EXPECT_EQ(field.model().frameNo(), frames);
    field.show();
    clock.advance(0.5);
    EXPECT_GT(field.model().frameNo(), frames);
    field.close();
    EXPECT_FALSE(field.running());
    // A delay left on the clock could call into the field after it is destroyed.
    EXPECT_EQ(clock.pendingDelays(), 0u);
}

}  // namespace
}  // namespace tarnu::test
