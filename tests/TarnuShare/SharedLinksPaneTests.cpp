/*
 * Drives a SharedLinksPane over its model the way a person would: widgets are found by object
 * name, buttons are clicked, and texts or rendered pixels are compared. A test sets the listing or
 * the service's status first, waits with runUntil until the model stops loading, then calls settle
 * so that the pane has caught up before anything is read from it. The model is declared before the
 * window in each test, so the pane, which was given a reference to it, is destroyed first.
 */
#include <QAbstractButton>
#include <QDateTime>
#include <QLabel>

#include "LinksTest.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Share/SharedLinksPane.h"

namespace tarnu::test {
namespace {

class SharedLinksPaneTest : public LinksTest {
  protected:
    // The pane 560 wide on a window of the appearance, shown and settled.
    std::unique_ptr<QWidget> host(SharedLinksModel& model, Appearance appearance = Appearance::light) {
        auto window = std::make_unique<QWidget>();
        setAppearance(window.get(), appearance);
        pane = new SharedLinksPane(model, window.get());
        pane->setGeometry(0, 0, 560, 460);
        window->resize(560, 460);
        showOffscreen(window.get());
        settle();
        return window;
    }
    // Runs what is queued, moves the view clock by 1 so that timed changes progress, then runs
    // what that step queued in turn.
    void settle() {
        drain();
        clock().advance(1);
        drain();
    }
    // DrawChildren without DrawWindowBackground leaves the window's own background out, and a new
    // QImage holds undefined pixels, so the canvas colour is filled in first.
    QImage grab(QWidget* window) {
        QImage image(window->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Palette::canvas.resolve(appearanceOf(window)));
        window->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }
    // Finds the row first, since names such as "copy" repeat from row to row. Null when the row is
    // absent, or when it holds no such child of type T, which lets a test check that a button is
    // not there.
    template <class T = QWidget>
    T* in(const QString& row, const QString& name) {
        auto* found = pane->findChild<QWidget*>("row:" + row);
        return found ? found->findChild<T*>(name) : nullptr;
    }
    // A missing row or label gives an empty string, so a comparison fails instead of dereferencing
    // null.
    QString textOf(const QString& row, const QString& name) {
        auto* text = in<Text>(row, name);
        return text ? text->text() : QString();
    }
    void save(const QImage& image, const std::string& name) {
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            image.save(QString::fromStdString(std::string(out) + "/" + name + ".png"));
    }

    // Owned by the window that host returns, and valid only while that window lives. The next call
    // of host replaces it.
    SharedLinksPane* pane = nullptr;
};

TEST_F(SharedLinksPaneTest, ShowsEachStateWithItsMessage) {
    SharedLinksModel model(services());
    auto window = host(model);
    EXPECT_EQ(pane->findChild<QLabel*>("message")->text(), QStringLiteral("Sign in to see your shared links."));
    EXPECT_EQ(listings(), 0u);

    with([](State& s) { s.listStatus = 503; });
    model.setAccount("u1");
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    settle();
    ASSERT_TRUE(pane->findChild<QLabel*>("error"));
    EXPECT_EQ(pane->findChild<QLabel*>("error")->textFormat(), Qt::PlainText);  // the service's words, never markup
    // The service must recover before the click, because the click itself starts the second
    // listing.
    with([](State& s) { s.listStatus = 200; });
    pane->findChild<QAbstractButton*>("tryAgain")->click();
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    settle();
    EXPECT_FALSE(pane->findChild<QLabel*>("error"));
    EXPECT_EQ(pane->findChild<QLabel*>("message")->text(),
              QStringLiteral("No shared links. Right-click a file in Tarnu and choose Copy share link."));
}

TEST_F(SharedLinksPaneTest, RowsCopyAndTurnOffThroughTheConfirmation) {
    auto counted = link("a", "live", 3 * 86400);
    // These three numbers become "3 views · 12 downloads of 20" below; the limit appears only as
    // the "of 20" part.
    counted["views"] = 3;
    counted["downloads"] = 12;
    counted["downloadLimit"] = 20;
    auto outside = link("b");
    // With this address in place of the one link() gives, the row is still listed but its copy
    // button is disabled.
    outside["url"] = "http://example.com/s/b";
    setListing({counted, outside, link("c", "revoked", 86400)});
    SharedLinksModel model(services());
    signInAndList(model);
    auto window = host(model);
    ASSERT_TRUE(runUntil([&] { return !model.loading(); }));
    // Counted once loading has ended. The same count at the end shows that copying, cancelling and
    // turning off asked for no new listing.
    const auto listed = listings();

    EXPECT_TRUE(textOf("a", "status").endsWith(QStringLiteral(" \u00B7 Expires in 3 days")));
    EXPECT_TRUE(textOf("a", "status").startsWith(QStringLiteral("Created ")));
    EXPECT_EQ(textOf("a", "counts"), QStringLiteral("3 views \u00B7 12 downloads of 20"));
    EXPECT_TRUE(in<QAbstractButton>("a", "copy")->isEnabled());
    EXPECT_FALSE(in<QAbstractButton>("b", "copy")->isEnabled());
    // Ended rows have no buttons and sit in the faded section.
    EXPECT_FALSE(in<QAbstractButton>("c", "copy"));
    EXPECT_TRUE(pane->findChild<QWidget*>("ended")->findChild<QWidget*>("row:c"));

    in<QAbstractButton>("a", "copy")->click();
    settle();
    EXPECT_EQ(textOf("a", "copyLabel"), QStringLiteral("Link copied"));
    // The settle after the click already moved the clock by 1 and the label still read "Link
    // copied". Another 1.5 makes 2.5, by which time it must have changed back.
    clock().advance(1.5);
    drain();
    EXPECT_EQ(textOf("a", "copyLabel"), QStringLiteral("Copy link"));

    in<QAbstractButton>("a", "turnOff")->click();
    settle();
    ASSERT_TRUE(pane->findChild<QWidget*>("turnOffConfirmation"));
    pane->findChild<QAbstractButton*>("cancelTurnOff")->click();
    settle();
    EXPECT_FALSE(pane->findChild<QWidget*>("turnOffConfirmation"));
    EXPECT_FALSE(model.turningOff());

    in<QAbstractButton>("a", "turnOff")->click();
    settle();
    pane->findChild<QAbstractButton*>("confirmTurnOff")->click();
    // The request finishes later, so the test waits for the model's state. Link a was listed first
    // and is expected to stay at the front after it ends.
    ASSERT_TRUE(runUntil([&] { return model.shares()->front().state == "revoked"; }));
    settle();
    EXPECT_TRUE(pane->findChild<QWidget*>("ended")->findChild<QWidget*>("row:a"));
    EXPECT_TRUE(textOf("a", "status").endsWith(QStringLiteral("Turned off")));
    EXPECT_EQ(listings(), listed);
}

TEST_F(SharedLinksPaneTest, TheCreationDateIsTheLocalesAbbreviatedDate) {
    // QLocale() copies the default locale, so setting it fixes the month names whatever the
    // machine's language is.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const auto date = QDateTime::fromSecsSinceEpoch(linksNow).date();
    EXPECT_EQ(SharedLinksPane::createdDate(linksNow), QLocale().toString(date, QStringLiteral("MMM d, yyyy")));
}

TEST_F(SharedLinksPaneTest, RendersInBothAppearances) {
    auto locked = link("a", "live", 86400, "Quarterly report with a very long name that does not fit the row.pdf");
    locked["password"] = true;
    setListing({locked, link("b", "live"), link("c", "revoked", 86400), link("d", "limit_reached")});
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        SharedLinksModel model(services());
        signInAndList(model);
        auto window = host(model, appearance);
        const QImage image = grab(window.get());
        save(image, std::string("shared-links-") + (appearance == Appearance::light ? "light" : "dark"));

        // The link tile's fill and the ended section's ink at 55 %.
        auto* tile = pane->findChild<QWidget*>("row:a")->findChildren<QWidget*>().front();
        // One point lies 3 pixels inside the tile's left edge, the other 6 pixels outside it at
        // the same height, giving the colour the fill is blended over. Both count on the tile
        // being the first widget among the row's children.
        const QPoint corner = tile->mapTo(window.get(), QPoint(3, 16));
        const QColor beneath = image.pixelColor(tile->mapTo(window.get(), QPoint(-6, 16)));
        QColor fill = Palette::fill.resolve(appearance);
        EXPECT_TRUE(near(image.pixelColor(corner), over(fill, beneath)));
        // A very faint fill could pass the tolerant comparison without being drawn at all, so the
        // two colours must also differ.
        EXPECT_NE(image.pixelColor(corner), beneath);
    }
}

}  // namespace
}  // namespace tarnu::test
