// The drop card drawn off screen in both looks, checked by chosen pixels:
// the highlighted row in the accent, the dashed zone, the divider after the
// recent folders, the arrows of a scrolled list, and the short card of the
// adding and failed phases; on the manual clock, the highlight's fade and a
// scroll step's slide, halfway and done.
#include <QImage>
#include <QPainter>
#include <array>
#include <cmath>
#include <memory>

#include "Tarnu/Mover/DropPanel.h"
#include "TarnuDesign/DesignTest.h"

namespace tarnu::test {
namespace {

class DropViewTest : public DesignTest {
  protected:
    // The card at twice the pixels, so a half-point line fills a pixel row.
    QImage draw(Appearance appearance) {
        state.presented = true;
        auto view = std::make_unique<DropView>(state);
        setAppearance(view.get(), appearance);
        view->resize(int(DropState::panelWidth), int(DropState::panelHeight));
        QImage image(view->size() * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(Qt::transparent);
        view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }
    // The pixel at a point of the card.
    static QColor at(const QImage& image, double x, double y) {
        return image.pixelColor(int(std::floor((x + DropState::cardLeft) * 2)),
                                int(std::floor((y + DropState::cardTop) * 2)));
    }
    static bool differs(QColor a, QColor b, int by = 10) {
        return std::abs(a.red() - b.red()) > by || std::abs(a.green() - b.green()) > by ||
               std::abs(a.blue() - b.blue()) > by || std::abs(a.alpha() - b.alpha()) > by;
    }
    // Pixels of the box (card points) that differ from `ground`.
    static int marks(const QImage& image, QRectF box, QColor ground) {
        int count = 0;
        for (double y = box.top(); y < box.bottom(); y += 0.5)
            for (double x = box.left(); x < box.right(); x += 0.5) count += differs(at(image, x, y), ground);
        return count;
    }
    // An existing view at twice the pixels, as it stands on the clock now.
    static QImage drawn(DropView& view) {
        QImage image(view.size() * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(Qt::transparent);
        view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }
    std::unique_ptr<DropView> shownView(Appearance appearance) {
        state.presented = true;
        auto view = std::make_unique<DropView>(state);
        setAppearance(view.get(), appearance);
        view->resize(int(DropState::panelWidth), int(DropState::panelHeight));
        return view;
    }
    // How far `c` lies on the way from `from` to `to`, read premultiplied on
    // the channel where the two differ most.
    static double share(QColor c, QColor from, QColor to) {
        auto channels = [](const QColor& x) {
            const double a = x.alphaF();
            return std::array<double, 4>{x.redF() * a, x.greenF() * a, x.blueF() * a, a};
        };
        const auto cc = channels(c), cf = channels(from), ct = channels(to);
        std::size_t best = 0;
        for (std::size_t i = 1; i < 4; ++i)
            if (std::abs(ct[i] - cf[i]) > std::abs(ct[best] - cf[best])) best = i;
        return (cc[best] - cf[best]) / (ct[best] - cf[best]);
    }
    void rows(std::vector<DropFolder> folders) { state.folders = std::move(folders); }
    static std::vector<DropFolder> numbered(const std::string& stem, int n) {
        std::vector<DropFolder> out;
        for (int i = 0; i < n; ++i) out.push_back(row(stem + " " + std::to_string(i), stem + std::to_string(i)));
        return out;
    }
    static DropFolder row(const std::string& name, const std::string& path, bool recent = false) {
        return DropFolder{UUID::random(), name, path, false, recent, false};
    }

    DropState state;
    const DropDrive work{UUID::random(), "Work", std::nullopt};
};

TEST_F(DropViewTest, WaitingHighlightsTheRowUnderThePointerInTheAccent) {
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        state.drive = work;
        state.drives = 1;
        state.count = 2;
        rows({row("Rome", "Trips/Rome", true), row("Cats", "Cats"), row("Dogs", "Dogs")});
        state.hover = DropTarget::folder(1);
        const QImage image = draw(appearance);
        const QColor surface = at(image, 5, 150);
        const char* look = appearance == Appearance::light ? "light" : "dark";

        EXPECT_TRUE(near(at(image, 200, 166 + 32 + 14), Palette::accent.resolve(appearance))) << look;
        EXPECT_TRUE(differs(at(image, 200, 166 + 64 + 14), Palette::accent.resolve(appearance), 40)) << look;
        // The zone is not lit: its inside is the card's surface, its edge dashed.
        EXPECT_FALSE(differs(at(image, 30, 24), surface, 3)) << look;
        int changes = 0;
        bool inked = false;
        for (double x = 40; x < 260; x += 0.5) {
            const bool now = differs(at(image, x, 10.7), surface, 4);
            changes += now != inked;
            inked = now;
        }
        EXPECT_GE(changes, 20) << look;
        // The divider lies over the first row after the recent one, and only there.
        EXPECT_TRUE(differs(at(image, 150, 198.1), at(image, 150, 199.1), 1)) << look;
        EXPECT_FALSE(differs(at(image, 150, 230.1), at(image, 150, 229.1), 1)) << look;
        EXPECT_FALSE(differs(at(image, 150, 166.1), at(image, 150, 167.1), 1)) << look;
    }
}

TEST_F(DropViewTest, ALitZoneIsFilledWithoutItsDashes) {
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        state.drive = work;
        state.drives = 1;
        rows({row("Cats", "Cats")});
        state.hover = DropTarget::zone();
        const QImage image = draw(appearance);
        EXPECT_TRUE(near(at(image, 30, 24), Palette::accent.resolve(appearance)));
        EXPECT_TRUE(near(at(image, 150, 11.5), Palette::accent.resolve(appearance)));
    }
}

TEST_F(DropViewTest, AScrolledListShowsBothArrows) {
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        state.drive = work;
        state.drives = 1;
        std::vector<DropFolder> many;
        for (int i = 0; i < 10; ++i) many.push_back(row("Folder " + std::to_string(i), "F" + std::to_string(i)));
        rows(many);
        state.firstRow = 2;
        ASSERT_EQ(state.visibleRows().front(), DropSlot::up());
        ASSERT_EQ(state.visibleRows().back(), DropSlot::down());
        const QImage image = draw(appearance);
        const QColor surface = at(image, 5, 150);
        const QRectF middle(142, 8, 16, 16);
        EXPECT_GT(marks(image, middle.translated(0, 166), surface), 6) << "up";
        EXPECT_GT(marks(image, middle.translated(0, 166 + 32 * 5), surface), 6) << "down";
        // The arrows are faint ink, not the accent of a lit row.
        EXPECT_EQ(marks(image, QRectF(20, 166 + 4, 100, 24), surface), 0);
        // Six rows, then the 12-point margin and the card's end.
        EXPECT_EQ(state.cardHeight(), 370);
        EXPECT_FALSE(differs(at(image, 150, 366), surface, 3));
    }
}

TEST_F(DropViewTest, AddingAndFailedShowTheZoneAlone) {
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        for (auto phase : {DropPhase::adding(), DropPhase::failed("Couldn't add pipe")}) {
            state.drive = work;
            state.drives = 1;
            rows({row("Cats", "Cats"), row("Dogs", "Dogs")});
            state.hover.reset();
            state.phase = phase;
            state.addingTo = "Work";
            const QImage image = draw(appearance);
            const QColor surface = at(image, 5, 100);
            const QColor ink = Palette::ink.resolve(appearance);
            // The circled mark, the title and the subtitle in the zone.
            int inked = 0;
            for (double y = 20; y < 124; y += 0.5)
                for (double x = 20; x < 280; x += 0.5) inked += !differs(at(image, x, y), ink, 60);
            EXPECT_GT(inked, 100);
            // No list: the card ends at 144, below it only the shadow.
            EXPECT_FALSE(differs(at(image, 150, 141), surface, 3));
            EXPECT_LT(at(image, 150, 150).alpha(), surface.alpha());
            EXPECT_EQ(marks(image, QRectF(20, 170, 260, 20), at(image, 150, 180)), 0);
        }
    }
}

TEST_F(DropViewTest, TheCardGrowsInAndEasesOut) {
    state.drive = work;
    state.drives = 1;
    DropView view(state);
    view.resize(int(DropState::panelWidth), int(DropState::panelHeight));
    auto alphaAt = [&](double x, double y) {
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image.pixelColor(int(x + DropState::cardLeft), int(y + DropState::cardTop)).alpha();
    };
    EXPECT_EQ(alphaAt(150, 70), 0);
    state.set(&DropState::presented, true);
    clock().advance(0.04);
    const int early = alphaAt(150, 70);
    EXPECT_GT(early, 0);
    clock().advance(1);
    const int full = alphaAt(150, 70);
    EXPECT_GT(full, early);
    // Out in 0.16 s, so the panel can go 0.18 s after the hide.
    state.set(&DropState::presented, false);
    clock().advance(0.08);
    EXPECT_GT(alphaAt(150, 70), 0);
    EXPECT_LT(alphaAt(150, 70), full);
    clock().advance(0.09);
    EXPECT_EQ(alphaAt(150, 70), 0);
}

TEST_F(DropViewTest, TheHighlightFollowsThePointerOnTheQuickEaseOut) {
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        for (bool reduce : {false, true}) {
            const std::string look =
                std::string(appearance == Appearance::light ? "light" : "dark") + (reduce ? ", reduced" : "");
            overrideReduceMotion(reduce);
            state.drive = work;
            state.drives = 1;
            state.hover.reset();
            rows({row("Cats", "Cats"), row("Dogs", "Dogs")});
            auto view = shownView(appearance);
            const QColor accent = Palette::accent.resolve(appearance);
            const QColor surface = at(drawn(*view), 200, 166 + 14);
            auto lit = [&](const QImage& image, int k) {
                return share(at(image, 200, 166 + 32 * k + 14), surface, accent);
            };
            auto zone = [&](const QImage& image) { return share(at(image, 30, 24), surface, accent); };

            state.set(&DropState::hover, std::optional(DropTarget::folder(0)));
            EXPECT_NEAR(lit(drawn(*view), 0), reduce ? 1 : 0, 0.03) << look;
            // The quick ease-out is fast at first: 0.06 s of its 0.24 s is already
            // about 73 % of the way (a spring would be at 45 %, an even pace 25 %).
            clock().advance(0.06);
            EXPECT_NEAR(lit(drawn(*view), 0), reduce ? 1 : 0.73, 0.05) << look;
            clock().advance(0.18);
            EXPECT_TRUE(near(at(drawn(*view), 200, 166 + 14), accent)) << look;

            // Moving on, the row left fades as the zone lights up.
            state.set(&DropState::hover, std::optional(DropTarget::zone()));
            clock().advance(0.06);
            QImage image = drawn(*view);
            EXPECT_NEAR(lit(image, 0), reduce ? 0 : 0.27, 0.05) << look;
            EXPECT_NEAR(zone(image), reduce ? 1 : 0.73, 0.05) << look;
            clock().advance(0.18);
            image = drawn(*view);
            EXPECT_TRUE(near(at(image, 200, 166 + 14), surface)) << look;
            EXPECT_TRUE(near(at(image, 30, 24), accent)) << look;
            EXPECT_TRUE(near(at(image, 200, 166 + 32 + 14), surface)) << look;
        }
    }
}

TEST_F(DropViewTest, AScrollStepMovesTheRowsOverFiftyMillisecondsOrLinearlyWhenReduced) {
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        for (bool reduce : {false, true}) {
            const std::string look =
                std::string(appearance == Appearance::light ? "light" : "dark") + (reduce ? ", reduced" : "");
            overrideReduceMotion(reduce);
            // 0.05 s, or 0.12 s linear under reduced motion.
            const double half = reduce ? 0.06 : 0.025;
            state.drive = work;
            state.drives = 1;
            rows(numbered("Folder", 10));
            // Up, 1–4, down; folder 2 lit, in the list's third row.
            state.firstRow = 1;
            state.hover = DropTarget::folder(2);
            auto view = shownView(appearance);
            const QColor accent = Palette::accent.resolve(appearance);
            auto lit = [&](const QImage& image, double y) { return near(at(image, 200, y), accent); };

            // Scrolled down one row, the lit folder slides from the row at
            // 230–262 to the one at 198–230 (its fill 2 points inside each).
            state.set(&DropState::firstRow, 2);
            QImage image = drawn(*view);
            EXPECT_TRUE(lit(image, 250)) << look;
            EXPECT_FALSE(lit(image, 205)) << look;
            clock().advance(half);
            image = drawn(*view);
            // Halfway, 214–246: only the middle place holds it.
            EXPECT_TRUE(lit(image, 230.2)) << look;
            EXPECT_FALSE(lit(image, 250)) << look;
            EXPECT_FALSE(lit(image, 205)) << look;
            clock().advance(half);
            image = drawn(*view);
            EXPECT_TRUE(lit(image, 205)) << look;
            EXPECT_FALSE(lit(image, 230.2)) << look;
            EXPECT_FALSE(lit(image, 250)) << look;

            // At the end the down row goes and the card shortens with the
            // rows, from 370 to 338 (354 halfway).
            state.set(&DropState::hover, std::optional<DropTarget>());
            clock().advance(1);
            state.set(&DropState::firstRow, 5);
            clock().advance(1);
            const QColor surface = at(drawn(*view), 150, 150);
            ASSERT_EQ(state.visibleRows().size(), 6u);
            state.set(&DropState::firstRow, 6);
            ASSERT_EQ(state.cardHeight(), 338);
            auto inCard = [&](const QImage& image) { return !differs(at(image, 150, 346), surface, 3); };
            EXPECT_TRUE(inCard(drawn(*view))) << look;
            clock().advance(half);
            EXPECT_TRUE(inCard(drawn(*view))) << look;
            clock().advance(half);
            EXPECT_FALSE(inCard(drawn(*view))) << look;
        }
    }
}

TEST_F(DropViewTest, NewRowsShowAtOnceAndAreNotPlayedAsAScroll) {
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        state.drive = work;
        state.drives = 1;
        rows(numbered("Folder", 10));
        state.firstRow = 3;
        auto view = shownView(appearance);
        const QColor surface = at(drawn(*view), 5, 150);
        const QRectF middle(142, 166 + 8, 16, 16);
        // As a folder opens: its rows come, then the list goes back to its top.
        state.set(&DropState::folders, numbered("Inner", 8));
        state.set(&DropState::firstRow, 0);
        QImage image = drawn(*view);
        EXPECT_EQ(marks(image, middle, surface), 0) << "no up row fading out";
        EXPECT_GT(marks(image, middle.translated(0, 32 * 5), surface), 6) << "down";
        // The rows taken in, the next step down is a scroll: the up row fades in.
        state.set(&DropState::firstRow, 1);
        EXPECT_EQ(marks(drawn(*view), middle, surface), 0);
        clock().advance(0.05);
        EXPECT_GT(marks(drawn(*view), middle, surface), 6);
    }
}

}  // namespace
}  // namespace tarnu::test
