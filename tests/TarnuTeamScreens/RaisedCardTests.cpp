#include <QApplication>
#include <QBoxLayout>

#include "Tarnu/Design/Surfaces.h"
#include "TarnuDesign/DesignTest.h"

namespace tarnu::test {
namespace {

class RaisedCardTest : public DesignTest {
  protected:
    // A card of `radius` around a 100 by 60 content, in a host with room for
    // the shadow.
    struct Scene {
        std::unique_ptr<QWidget> host;
        RaisedCard* card;
    };
    Scene scene(double radius, Appearance appearance) {
        Scene s{std::make_unique<QWidget>(), nullptr};
        auto* content = new QWidget;
        content->setFixedSize(100, 60);
        s.card = new RaisedCard(content, radius);
        auto* layout = new QVBoxLayout(s.host.get());
        layout->setContentsMargins(20, 20, 20, 20);
        layout->addWidget(s.card);
        setAppearance(s.host.get(), appearance);
        showOffscreen(s.host.get());
        QApplication::processEvents();
        return s;
    }
    static QColor at(const Scene& s, QPoint inCard) {
        return grabAlone(s.host.get()).pixelColor(s.card->mapTo(s.host.get(), inCard));
    }
};

// Square corners at radius 0, round ones otherwise; the shadow shows below
// the plate either way.
TEST_F(RaisedCardTest, RadiusShapesPlateAndBorderAndTheShadowStays) {
    for (double radius : {0.0, 16.0}) {
        const Scene s = scene(radius, Appearance::light);
        const QColor corner = at(s, {1, 1}), middle = at(s, {50, 30});
        if (radius == 0)
            EXPECT_GT(corner.alphaF(), 0.6) << "the plate fills its corner";
        else
            EXPECT_LT(corner.alphaF(), middle.alphaF() * 0.6) << "the corner is cut round";
        const QColor below = at(s, {50, s.card->height() + 3});
        EXPECT_GT(below.alpha(), 0) << radius << ": the shadow falls below the plate";
    }
}

// The border is drawn inside the frame: the top row carries most of the
// 0.75-point line (a line centred on the edge would put half outside), and
// the overlay follows the card's size.
TEST_F(RaisedCardTest, TheBorderStaysInsideAndFollowsTheSize) {
    const Scene s = scene(0, Appearance::dark);
    const QColor top = at(s, {50, 0}), middle = at(s, {50, 30});
    const QColor highlight = Palette::highlight.resolve(Appearance::dark);
    // 75 % of the highlight over the plate.
    QColor expected = highlight;
    expected.setAlphaF(highlight.alphaF() * 0.75);
    EXPECT_TRUE(near(top, over(expected, middle), 12)) << top.name(QColor::HexArgb).toStdString();

    // BorderOverlay has no meta-object of its own, so findChildren would
    // take every child widget.
    std::vector<BorderOverlay*> overlays;
    for (QObject* child : s.card->children())
        if (auto* overlay = dynamic_cast<BorderOverlay*>(child)) overlays.push_back(overlay);
    ASSERT_EQ(overlays.size(), 1u);
    for (auto* overlay : overlays) EXPECT_EQ(overlay->geometry(), s.card->rect());
    s.host->resize(260, 200);
    QApplication::processEvents();
    for (auto* overlay : overlays) EXPECT_EQ(overlay->geometry(), s.card->rect());
    EXPECT_GT(s.card->width(), 100);
}

// The other appearance repaints the same widgets in the other column.
TEST_F(RaisedCardTest, SwitchingAppearanceRedrawsWithoutRebuilding) {
    Scene s = scene(12, Appearance::light);
    const RaisedCard* before = s.card;
    const QColor light = at(s, {50, 30});
    setAppearance(s.host.get(), Appearance::dark);
    QApplication::processEvents();
    const QColor dark = at(s, {50, 30});
    EXPECT_EQ(s.card, before);
    EXPECT_GT(light.alphaF(), dark.alphaF() + 0.3) << "72 % plate in light, 10 % in dark";
}

}  // namespace
}  // namespace tarnu::test
