/*
 * Checks what ShareSheetView shows for the states of its model, and how its label and card move,
 * in light and dark. Two kinds of time are at work: animations follow a manual clock that moves
 * when a test calls advance(), while the model's requests run on the real event loop and are
 * awaited with runUntil. A test therefore waits for the model first and then advances the clock to
 * let the view settle. The rendered images are also saved if TARNU_RENDER_OUT names a folder.
 */
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <cstdlib>

#include "SheetTest.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Share/ShareSheetView.h"
#include "TarnuDesign/DesignTest.h"

namespace tarnu::test {
namespace {

// Adds a hand-driven clock and a fixed motion setting to SheetTest. Tests declare the model before
// its view, so the view, which was given a reference to the model, is destroyed first.
class ShareSheetViewTest : public SheetTest {
  protected:
    void SetUp() override {
        clock_ = std::make_unique<ManualViewClock>();
        ViewClock::setShared(clock_.get());
        // Set explicitly, so that the result does not depend on the motion setting of the machine
        // running the tests.
        overrideReduceMotion(false);
    }
    void TearDown() override {
        overrideReduceMotion(std::nullopt);
        // The shared pointer is cleared before the fixture destroys clock_, so it never points to
        // a dead clock.
        ViewClock::setShared(nullptr);
    }

    // The view of a loaded sheet, shown off screen in `appearance`.
    std::unique_ptr<ShareSheetView> viewOf(ShareSheetModel& model, Appearance appearance = Appearance::light) {
        auto view = std::make_unique<ShareSheetView>(model, [] {});
        setAppearance(view.get(), appearance);
        showOffscreen(view.get());
        QCoreApplication::processEvents();
        // A second on the manual clock brings motion started by showing the view to rest, so tests
        // begin with a still picture.
        clock_->advance(1);
        return view;
    }
    void save(const QImage& image, const std::string& name, Appearance appearance) {
        // Without the variable nothing is written. The folder has to exist already, because
        // QImage::save does not create one.
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            image.save(QString::fromStdString(std::string(out) + "/share-sheet-" + name + "-" +
                                              (appearance == Appearance::light ? "light" : "dark") + ".png"));
    }
    // The card's plain panel and the header tile's fill, as the palette gives them.
    void checkPixels(const QImage& image, Appearance appearance) {
        QColor panel = Palette::canvas.resolve(appearance);
        // The panel serves as the opaque backdrop for the blend below, so its own transparency is
        // removed.
        panel.setAlphaF(1);
        // The points are fixed image coordinates: (45, 150) lies on the bare panel and (62, 80) on
        // the header tile. A change to the card's layout or margins can require new ones.
        EXPECT_TRUE(near(image.pixelColor(45, 150), panel));
        EXPECT_TRUE(near(image.pixelColor(62, 80), over(Palette::fill.resolve(appearance), panel)));
        // Outside the card and its shadow nothing is drawn.
        EXPECT_EQ(image.pixelColor(2, 2).alpha(), 0);
    }

    // A loaded sheet whose "copied" stays on while the test looks.
    std::unique_ptr<ShareSheetModel> sheetFor(const std::vector<std::string>& names,
                                              std::function<bool(const DriveScope&)> isTeamDrive = {}) {
        setCatalog(DriveScope::main, built.catalog);
        std::vector<DriveFile> files;
        for (const auto& name : names) files.push_back({DriveScope::main, built.named(name).fileId});
        auto made = services();
        // The model's "copied" timer runs on real time, so a long span keeps slow rendering from
        // outlasting it.
        made.copiedFor = std::chrono::seconds(30);
        auto model = std::make_unique<ShareSheetModel>(files, std::nullopt, std::move(isTeamDrive), made);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and would
        // not compile in a function that returns one.
        EXPECT_TRUE(runUntil([&] { return !model->loading(); }));
        return model;
    }

    std::unique_ptr<ManualViewClock> clock_;
};

TEST_F(ShareSheetViewTest, RendersEachStateInBothAppearances) {
    // The size of 0 replaces the builder's default of 10 and yields the "0 bytes" expected below.
    built.file("a.txt", std::nullopt, DriveEntry::State::uploaded, 0);
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        {
            auto model = sheetFor({"a.txt"});
            auto view = viewOf(*model, appearance);
            EXPECT_EQ(view->symbolName(), QStringLiteral("doc"));
            EXPECT_EQ(view->summaryText(), QStringLiteral("1 file \u00B7 0 bytes"));
            EXPECT_EQ(view->closeText(), QStringLiteral("Cancel"));
            EXPECT_TRUE(view->primaryEnabled());
            const QImage image = grabAlone(view.get());
            checkPixels(image, appearance);
            save(image, "selection", appearance);
        }
        {
            // The predicate calls every drive a team drive, which puts the sheet into its refused
            // state.
            auto model = sheetFor({"a.txt"}, [](const DriveScope&) { return true; });
            auto view = viewOf(*model, appearance);
            EXPECT_EQ(view->titleText(), QStringLiteral("Share link"));
            EXPECT_EQ(view->symbolName(), QStringLiteral("doc"));
            EXPECT_EQ(view->summaryText(), QString());
            EXPECT_EQ(view->closeText(), QStringLiteral("Done"));
            EXPECT_FALSE(view->primaryShown());
            // Refusals and errors are the service's words, never markup.
            for (auto* label : view->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
            save(grabAlone(view.get()), "refusal", appearance);
        }
        {
            // The switch shows the field and focuses it; the button waits for
            // a character.
            auto model = sheetFor({"a.txt"});
            auto view = viewOf(*model, appearance);
            // Qt gives a widget keyboard focus only in the active window, so hasFocus() below
            // would fail without this.
            QApplication::setActiveWindow(view.get());
            auto* field = view->findChild<QLineEdit*>();
            model->setUsePassword(true);
            clock_->advance(1);
            EXPECT_TRUE(field->isVisibleTo(view.get()));
            EXPECT_TRUE(field->hasFocus());
            EXPECT_FALSE(view->primaryEnabled());
            save(grabAlone(view.get()), "password", appearance);
            QKeyEvent typed(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
            // sendEvent delivers the key press before it returns, so the model can be checked at
            // once.
            QCoreApplication::sendEvent(field, &typed);
            EXPECT_EQ(model->password(), "x");
            EXPECT_TRUE(view->primaryEnabled());
            // With the switch off the text no longer decides whether a link can be made, but it is
            // kept for when the switch is turned on again.
            model->setUsePassword(false);
            EXPECT_TRUE(view->primaryEnabled());
            EXPECT_EQ(model->password(), "x");
        }
        {
            auto model = sheetFor({"a.txt"});
            model->setUseLimit(true);
            // Set before the view exists, so the view has to pick up the limit from the model's
            // present state and not from a change notice.
            model->setLimit(1);
            auto view = viewOf(*model, appearance);
            save(grabAlone(view.get()), "limit", appearance);
        }
        {
            // Making: the label breathes and the button waits; then copied.
            auto model = sheetFor({"a.txt"});
            auto view = viewOf(*model, appearance);
            model->make();
            EXPECT_EQ(view->primaryText(), QStringLiteral("Making link\u2026"));
            EXPECT_FALSE(view->primaryEnabled());
            clock_->advance(1.4);
            EXPECT_LT(view->textOpacity(), 0.6);
            // Layouts catch up, but the answer of the service waits.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            // Delivering layout requests alone keeps this state alive; a full processEvents()
            // could bring in the reply and end it before the picture is taken.
            EXPECT_TRUE(model->working());
            save(grabAlone(view.get()), "making", appearance);
            ASSERT_TRUE(runUntil([&] { return !model->working(); }));
            clock_->advance(1);
            EXPECT_EQ(view->primaryText(), QStringLiteral("Link copied"));
            EXPECT_TRUE(view->checkmarkShown());
            // The breathing must stop at full opacity, not wherever the pulse happened to be.
            EXPECT_DOUBLE_EQ(view->textOpacity(), 1);
            save(grabAlone(view.get()), "copied", appearance);
        }
    }
}

TEST_F(ShareSheetViewTest, AFolderShowsTheFolderSymbol) {
    const auto trip = built.folder("Trip");
    built.file("a.jpg", trip);
    auto model = sheetFor({"Trip"});
    auto view = viewOf(*model);
    // The folder itself is the picked entry, so its symbol wins over that of the file inside it.
    EXPECT_EQ(view->symbolName(), QStringLiteral("folder"));
}

TEST_F(ShareSheetViewTest, TheLabelSpringsAndTheCardEasesUnlessMotionIsReduced) {
    built.file("a.txt");
    for (const bool reduced : {false, true}) {
        overrideReduceMotion(reduced);
        auto model = sheetFor({"a.txt"});
        auto view = viewOf(*model);
        const int closed = view->cardHeight();
        model->setUsePassword(true);
        // Early enough to catch the card partway; the further 0.5 seconds take it to its end. With
        // reduced motion the full height must already be there at this first look.
        clock_->advance(0.06);
        const int midway = view->cardHeight();
        clock_->advance(0.5);
        const int open = view->cardHeight();
        EXPECT_GT(open, closed + 30);
        if (reduced)
            EXPECT_EQ(midway, open);
        else
            EXPECT_TRUE(midway > closed && midway < open) << closed << " " << midway << " " << open;
        // An empty password keeps canMake() false, so the switch has to go off before make().
        model->setUsePassword(false);

        model->make();
        clock_->advance(0.7);
        // Reduce motion: no breathing, no fade.
        if (reduced) {
            EXPECT_DOUBLE_EQ(view->labelOpacity(), 1);
            EXPECT_DOUBLE_EQ(view->textOpacity(), 1);
        } else {
            EXPECT_LT(view->textOpacity(), 0.9);
        }
        ASSERT_TRUE(runUntil([&] { return !model->working(); }));
        // The new label begins its fade when the work ends, and the manual clock has not moved
        // since, so it is still almost invisible.
        if (!reduced) EXPECT_LT(view->labelOpacity(), 0.1);
        clock_->advance(1);
        EXPECT_DOUBLE_EQ(view->labelOpacity(), 1);
    }
}

}  // namespace
}  // namespace tarnu::test
