/*
 * Draws a PanelSurface into an image and checks single pixels against colours computed from the
 * palette. draw() puts the surface in a host with a margin around it, renderImage() paints the
 * host over the canvas, and the tests read pixels inside the panel, on its outermost row and in
 * the margin where the shadow falls. Both panel looks and both colour schemes take this path.
 * Expected colours are stacked with over() in painting order, top colour first, so a wrong layer
 * shows up as a wrong pixel.
 */
#include <QVBoxLayout>

#include "DesignTest.h"
#include "Tarnu/Design/PanelSurface.h"

namespace tarnu::test {
namespace {

class PanelSurfaceTest : public DesignTest {};

// With this margin the panel covers columns 40 to 239 and rows 40 to 139 of a 280 by 180 image.
constexpr int margin = 40;
constexpr QSize panel(200, 100);

// A surface with room around it for its shadow, drawn as the renderer does.
QImage draw(PanelLook look, bool shadow, ColorScheme scheme) {
    auto host = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(margin, margin, margin, margin);
    // Built without a parent; adding it to the layout makes it a child of the host, which then
    // owns it.
    auto* surface = new PanelSurface(24, shadow, nullptr, look);
    surface->setFixedSize(panel);
    layout->addWidget(surface);
    return renderImage(std::move(host), scheme);
}

// How far a pixel is from the canvas the renderer draws behind everything.
int fromCanvas(QColor pixel, Appearance appearance) {
    const QColor canvas = Palette::canvas.resolve(appearance);
    // Scales a channel by its alpha, so that two nearly transparent pixels count as close whatever
    // their colour numbers say. A channel of 0.5 at alpha 0.84 gives 0.5 * 0.84 * 255 = 107.1,
    // rounded to 107.
    auto pre = [](const QColor& c, double channel) {
        return static_cast<int>(std::lround(channel * c.alphaF() * 255));
    };
    return std::max({std::abs(pre(pixel, pixel.redF()) - pre(canvas, canvas.redF())),
                     std::abs(pre(pixel, pixel.greenF()) - pre(canvas, canvas.greenF())),
                     std::abs(pre(pixel, pixel.blueF()) - pre(canvas, canvas.blueF())),
                     std::abs(pixel.alpha() - canvas.alpha())});
}

TEST(PanelLook, OnlyAPanelRenderFlagDrawsTheOpaqueSurface) {
    struct Case {
        QStringList arguments;
        PanelLook look;
    };
    // The flag has to match as a whole argument, and not every render flag counts: --render-collab
    // keeps the glass.
    for (const auto& [arguments, look] : {
             Case{{"tarnu"}, PanelLook::glass},
             Case{{"tarnu", "--render-launcher", "/out"}, PanelLook::opaque},
             Case{{"tarnu", "--dark", "--render-proxy-offer", "/out"}, PanelLook::opaque},
             Case{{"tarnu", "--render-collab", "/out"}, PanelLook::glass},
             Case{{"tarnu", "--render-proxy-offer=/out"}, PanelLook::glass},
         })
        EXPECT_EQ(panelLook(arguments), look) << arguments.join(' ').toStdString();
    EXPECT_EQ(panelShadow(PanelLook::glass).offset, 14);
    EXPECT_EQ(panelShadow(PanelLook::opaque).offset, 10);
}

TEST_F(PanelSurfaceTest, GlassIsTheTintOverThePanelColourWithNoEdge) {
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const Appearance look = toAppearance(scheme);
        const QImage image = draw(PanelLook::glass, false, scheme);
        ASSERT_EQ(image.size(), panel + QSize(2 * margin, 2 * margin));
        const QColor canvas = Palette::canvas.resolve(look);
        // The canvas colour is translucent and counts twice, once as the renderer's backdrop and
        // once as the panel's own fill, with the tint on top.
        const QColor inside = over(Palette::glassTint.resolve(look), over(canvas, canvas));
        EXPECT_TRUE(near(image.pixelColor(margin + 100, margin + 50), inside));
        // The top row of the panel is the panel itself, not an edge.
        EXPECT_TRUE(near(image.pixelColor(margin + 100, margin), inside));
    }
}

TEST_F(PanelSurfaceTest, TheRenderLookIsOpaqueWithAHalfPointEdge) {
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const Appearance look = toAppearance(scheme);
        const QImage image = draw(PanelLook::opaque, false, scheme);
        QColor solid = Palette::canvas.resolve(look);
        solid.setAlphaF(1);
        EXPECT_TRUE(near(image.pixelColor(margin + 100, margin + 50), solid));
        // The 0.5 edge covers half of the outermost row and column.
        QColor edge = Palette::panelEdge.resolve(look);
        // A pixel half covered by the edge looks like one fully covered at half the alpha.
        edge.setAlphaF(edge.alphaF() / 2);
        for (QPoint at : {QPoint(margin + 100, margin), QPoint(margin, margin + 50),
                          QPoint(margin + panel.width() - 1, margin + 50)})
            EXPECT_TRUE(near(image.pixelColor(at), over(edge, solid), 4)) << at.x() << "," << at.y();
        EXPECT_TRUE(near(image.pixelColor(margin + 100, margin + 1), solid));
    }
}

TEST_F(PanelSurfaceTest, TheShadowFallsDownwardsByTheLooksOffsetAndOnlyWhenAsked) {
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const Appearance appearance = toAppearance(scheme);
        for (PanelLook look : {PanelLook::glass, PanelLook::opaque}) {
            // Half the offset is 7 for glass and 5 for opaque. For glass the probes are rows 147
            // and 32, both the eighth row away from the panel, so they differ in direction and not
            // in distance.
            const int offset = static_cast<int>(panelShadow(look).offset);
            const QImage lit = draw(look, true, scheme);
            const QImage flat = draw(look, false, scheme);
            const int x = margin + 100, bottom = margin + panel.height();
            // Just below the panel the shadow is deep; as far above it, faint.
            const int below = fromCanvas(lit.pixelColor(x, bottom + offset / 2), appearance);
            const int above = fromCanvas(lit.pixelColor(x, margin - 1 - offset / 2), appearance);
            EXPECT_GT(below, above + 4) << int(look) << int(scheme);
            // Without the flag nothing is drawn outside the panel.
            for (QPoint at : {QPoint(x, bottom + offset / 2), QPoint(x, margin - 1 - offset / 2),
                              QPoint(margin - 6, 90), QPoint(margin + panel.width() + 5, 90)})
                EXPECT_LE(fromCanvas(flat.pixelColor(at), appearance), 1) << at.x() << "," << at.y();
        }
        // The screen's shadow is the deeper one: it still shows where the
        // render's has faded out.
        const int y = margin + panel.height() + 26;
        // y is 40 + 100 + 26 = 166, still inside the image's 180 rows.
        EXPECT_GT(fromCanvas(draw(PanelLook::glass, true, scheme).pixelColor(margin + 100, y), appearance),
                  fromCanvas(draw(PanelLook::opaque, true, scheme).pixelColor(margin + 100, y), appearance));
    }
}

}  // namespace
}  // namespace tarnu::test
