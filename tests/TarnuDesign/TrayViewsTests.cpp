/*
 * Checks the tray's icon, badge, usage bar, menu content and checklist header, both by their size
 * and text rules and by drawing them. Drawing tests pass a factory to renderBoth, which makes a
 * new view for each scheme, writes it as PNG and reads it back. The pictures come back light
 * first, then dark, and the pixel checks pick their expected colours by that index.
 */
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>
#include <filesystem>
#include <limits>

#include "DesignTest.h"
#include "Tarnu/App/MenuBarView.h"
#include "Tarnu/App/StatusMenu.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

// One tray image, tinted with the ink of the appearance it is drawn in.
class TrayImage : public QWidget {
  public:
    TrayImage(const char* name, bool badge) : name_(QString::fromLatin1(name)), badge_(badge) { setFixedSize(30, 30); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawImage(QPointF(4, 4), menuBarImage(name_, badge_, 22, 2, Palette::ink.resolve(this)));
    }

  private:
    QString name_;
    bool badge_;
};

class TrayViewsTest : public DesignTest {
  protected:
    // Renders light and dark into the folder (and into $TARNU_KEEP_RENDERS
    // when set, for people to look at), answering the two pictures.
    std::vector<QImage> renderBoth(const std::string& name, const std::function<std::unique_ptr<QWidget>()>& make) {
        std::vector<QImage> images;
        for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            const auto file = folder.path() / (name + (scheme == ColorScheme::dark ? "-dark.png" : "-light.png"));
            // The renderer takes the widget over, so a second picture needs a second call to make.
            renderPNG(make(), scheme, file);
            // Going through the file covers the PNG as written; a missing or unreadable one gives
            // a null image with size 0 by 0.
            images.push_back(QImageReader(QString::fromStdString(file.string())).read());
            if (const char* keep = std::getenv("TARNU_KEEP_RENDERS"))
                std::filesystem::copy_file(file, std::filesystem::path(keep) / file.filename(),
                                           std::filesystem::copy_options::overwrite_existing);
        }
        return images;
    }

    TemporaryFolder folder;
};

TEST_F(TrayViewsTest, UsageBarFillAndValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double fraction;
        double fill;  // on a 200-point bar
        bool amber;
        const char* value;
    } cases[] = {
        {0, 0, false, "0 percent"},      {0.004, 6, false, "0 percent"},  {0.5, 100, false, "50 percent"},
        {0.9, 180, false, "90 percent"}, {0.91, 182, true, "91 percent"}, {0.999, 199.8, true, "99 percent"},
        {1.7, 200, true, "100 percent"}, {-0.2, 0, false, "0 percent"},   {nan, 0, false, "0 percent"},
    };
    for (const auto& c : cases) {
        // 0.004 of 200 is 0.8 but is drawn 6 wide, so slight use still shows, while 0 stays empty.
        // Values outside 0 to 1 are held to the ends, and NaN counts as 0.
        EXPECT_DOUBLE_EQ(UsageBar::fillWidth(200, c.fraction), c.fill) << c.fraction;
        // Amber starts above 0.9, not at it: 0.9 is still ink and 0.91 is amber.
        EXPECT_EQ(UsageBar::fillColor(c.fraction), c.amber ? Palette::warn : Palette::ink) << c.fraction;
        // Percentages are cut, not rounded: 0.999 reads as 99, so 100 is kept for a full bar.
        EXPECT_EQ(UsageBar::accessibleValue(c.fraction), c.value) << c.fraction;
    }
    UsageBar bar(0.25);
    EXPECT_EQ(bar.accessibleName(), "Space used");
    EXPECT_EQ(bar.accessibleDescription(), "25 percent");
}

TEST_F(TrayViewsTest, UsageBarDrawsTrackAndFillInBothSchemes) {
    const auto images = renderBoth("usage-bar", [] {
        auto view = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(view.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* bar = new UsageBar(0.5);
        bar->setFixedWidth(200);
        layout->addWidget(bar);
        return view;
    });
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Appearance appearance = i == 0 ? Appearance::light : Appearance::dark;
        ASSERT_EQ(images[i].size(), QSize(200, 6));
        // Half of 200 ends the fill at x = 100, so 50 is on the fill and 150 on bare track; y = 3
        // is mid-height.
        EXPECT_TRUE(near(images[i].pixelColor(50, 3), onCanvas(Palette::ink, appearance)));
        EXPECT_TRUE(near(images[i].pixelColor(150, 3), onCanvas(Palette::fill, appearance)));
    }
}

TEST_F(TrayViewsTest, BadgeDotSizeAndPlace) {
    // The dot is 0.3 of the icon size, 16 * 0.3 = 4.8, but not under 4: at 10 it would be 3.
    EXPECT_DOUBLE_EQ(menuBarBadgeDot({0, 0, 16, 16}, 16).width(), 4.8);
    EXPECT_DOUBLE_EQ(menuBarBadgeDot({0, 0, 10, 10}, 10).width(), 4);
    EXPECT_EQ(menuBarBadgeDot({0, 0, 16, 16}, 16).topRight(), QPointF(16, 0));

    EXPECT_TRUE(menuBarImage(QStringLiteral("NoSuchIcon"), false, 22, 1, Qt::black).isNull());
    // The badge must not turn a missing icon into a picture of a lone dot.
    EXPECT_TRUE(menuBarImage(QStringLiteral("NoSuchIcon"), true, 22, 1, Qt::black).isNull());

    const QImage plain = menuBarImage(QStringLiteral("MenuBarIcon"), false, 40, 1, Qt::black);
    const QImage badged = menuBarImage(QStringLiteral("MenuBarIcon"), true, 40, 1, Qt::black);
    ASSERT_EQ(badged.size(), plain.size());
    // The dot (12 points at 40) sits in the top-right corner; the rest is the plain icon.
    EXPECT_EQ(badged.pixelColor(34, 6), QColor(Qt::black));
    // The dot spans 28 to 40 across and 0 to 12 down, so its centre is (34, 6) and (20, 20) lies
    // outside.
    EXPECT_EQ(badged.pixelColor(20, 20), plain.pixelColor(20, 20));
}

TEST_F(TrayViewsTest, IconsRenderOnlineOfflineAndBadged) {
    const auto images = renderBoth("tray-icon", [] {
        auto view = std::make_unique<QWidget>();
        auto* row = new QHBoxLayout(view.get());
        row->setContentsMargins(8, 8, 8, 8);
        row->setSpacing(6);
        for (auto [name, badge] :
             {std::pair("MenuBarIcon", false), std::pair("MenuBarIcon-offline", false), std::pair("MenuBarIcon", true)})
            row->addWidget(new TrayImage(name, badge));
        return view;
    });
    // The badge's dot, in the top-right corner of the third icon, takes the ink.
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Appearance appearance = i == 0 ? Appearance::light : Appearance::dark;
        // Row margin 8, two icons with their gaps 72, inner margin 4, then 19 gives x = 103; y is
        // 15. A 22 icon has a dot of 6.6, whose centre is near (18.7, 3.3).
        const QPoint dot(8 + 2 * (30 + 6) + 4 + 19, 8 + 4 + 3);
        EXPECT_TRUE(near(images[i].pixelColor(dot), onCanvas(Palette::ink, appearance))) << i;
    }
}

TEST_F(TrayViewsTest, MenuContentRendersEveryRow) {
    StatusMenu::State state;
    state.version = "0.1.0 (?)";
    state.onboarded = state.hasAccount = state.fskitEnabled = state.mainDriveMounted = true;
    state.vaultState = VaultState::unlocked;
    state.connectedDrives = {{"main", "Tarnu"}, {"d2", "Projects", true}};
    state.notifications = {{"n1", "Ana: Looks good to me", true}};
    state.hasUnread = true;
    state.updateStatusLine = "Update ready: installs when gimp closes its Tarnu files";
    const auto entries = StatusMenu::entries(state);
    // The factory runs once for each scheme, so entries is only borrowed and both contents are
    // built from the same rows.
    const auto images = renderBoth("status-menu", [&] { return std::make_unique<StatusMenuContent>(entries); });
    for (const auto& image : images) {
        EXPECT_EQ(image.size(), StatusMenuContent(entries).sizeHint());
        EXPECT_GT(image.height(), 200);
    }
    EXPECT_NE(images[0], images[1]);
}

TEST_F(TrayViewsTest, ChecklistHeaderProgress) {
    EXPECT_DOUBLE_EQ(ChecklistHeader::progress(2, 5), 0.4);
    // A total of 0 divides as 1, giving 2 / 1 = 2: no division by zero, and no cap at 1 either.
    EXPECT_DOUBLE_EQ(ChecklistHeader::progress(2, 0), 2);
    const auto images = renderBoth("checklist-header", [] {
        auto header = std::make_unique<ChecklistHeader>(2, 5);
        header->setFixedWidth(320);
        return header;
    });
    for (const auto& image : images) EXPECT_EQ(image.width(), 320);
}

}  // namespace
}  // namespace tarnu::test
