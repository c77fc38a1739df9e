/*
 * Runs the onboarding window offscreen over a recording host and checks its wording, pixels,
 * geometry and step changes. The fixture installs a hand-driven view clock, and its draw() builds
 * a new window, lets it settle and returns a picture. The tests then read that picture or look
 * into the live widget tree. A test changes what is shown by setting fields of the host, then
 * either draws again or calls hostChanged() on the flow so that the open window notices. Pictures
 * are in device pixels while widget positions are logical, so colours are read through at().
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <cstdlib>
#include <filesystem>

#include "Tarnu/Account/SignInView.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Onboarding/GlyphField.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"
#include "Tarnu/Onboarding/Window/OnboardingTexts.h"
#include "Tarnu/Onboarding/Window/OnboardingWindow.h"
#include "Tarnu/Onboarding/Window/SearchStep.h"
#include "TarnuOnboarding/OnboardingTest.h"

namespace tarnu::test {
namespace {

using Step = OnboardingStep;
namespace Texts = OnboardingTexts;

// Has no API and no pending join link, so the tests never sign in through it; they set the host's
// signedIn instead.
class NoSignIn final : public SignInHost {
  public:
    std::shared_ptr<TarnuAPI> api() override { return nullptr; }
    void refresh() override {}
    std::optional<std::string> pendingJoinURL() const override { return std::nullopt; }
};

TEST(OnboardingTextsTest, WelcomeAndAccount) {
    EXPECT_EQ(Texts::welcome(false),
              (Texts::Headline{"Welcome to Tarnu", "Everything in the file manager. Nothing on disk."}));
    EXPECT_EQ(Texts::welcome(true), (Texts::Headline{"You're invited to a team", "Set up Tarnu, then join it."}));
    // No user means nobody is signed in; the flag then picks between the general subtitle and the
    // one for an invited person.
    EXPECT_EQ(Texts::account(std::nullopt, false).subtitle,
              "Your space for files, encrypted before they leave this computer.");
    EXPECT_EQ(Texts::account(std::nullopt, true).subtitle, "Use the email address your invite was sent to.");
    EXPECT_EQ(Texts::account(RecordingHost::user(), false), (Texts::Headline{"You're signed in", "ada@example.com"}));
    // An account without an email address has nothing to show under the headline, so the subtitle
    // falls back to the Apple ID wording.
    EXPECT_EQ(Texts::account(RecordingHost::user(std::nullopt), false).subtitle, "With your Apple ID.");
    // The line break is part of the note. WelcomeInBothLooks expects the footer's accessible name
    // to hold a space in its place.
    EXPECT_EQ(std::string(Texts::welcomeNote), "Encrypted on this computer and in the cloud.\nOnly you hold the key.");
}

TEST(OnboardingTextsTest, WelcomeBackAndOtherAccount) {
    struct Name {
        std::optional<std::string> name;
        std::optional<std::string> first;
    };
    // Leading spaces are skipped and the name ends at the next space, so "  Ana  Lee " gives
    // "Ana". An empty, blank or absent name gives no first name at all, not an empty string.
    for (const auto& c : {Name{"  Ana  Lee ", "Ana"}, Name{"Ana", "Ana"}, Name{"", std::nullopt},
                          Name{"   ", std::nullopt}, Name{std::nullopt, std::nullopt}})
        EXPECT_EQ(Texts::firstName(c.name), c.first) << c.name.value_or("(none)");

    auto ana = RecordingHost::user("ana@example.com", "  Ana  Lee ");
    // Sizes are counted in decimal units: 5'000'000'000 bytes reads "5 GB". A quota of zero is
    // still printed, as "0 bytes".
    ana.usedBytes = 5'000'000'000;
    ana.quotaBytes = 0;
    EXPECT_EQ(Texts::welcomeBack(ana, true),
              (Texts::Headline{"Welcome back, Ana", "Your drive is back in the file manager."}));
    // Without a user there is no name, so the headline loses its comma as well as the name.
    EXPECT_EQ(Texts::welcomeBack(std::nullopt, false), (Texts::Headline{"Welcome back", "You're signed in again."}));
    EXPECT_EQ(Texts::accountLine(ana), "ana@example.com  \u00B7  5 GB of 0 bytes used");
    // Without an email the separator dot goes too, and a negative byte count is shown as 0 bytes,
    // not with a minus sign.
    ana.email.reset();
    ana.usedBytes = -1;
    EXPECT_EQ(Texts::accountLine(ana), "0 bytes of 0 bytes used");

    EXPECT_EQ(Texts::otherAccountExplanation("owner@example.com", RecordingHost::user()),
              "This computer's drive and encryption key belong to owner@example.com, so they stay closed to "
              "ada@example.com.");
    // Each missing address has its own replacement wording: "another account" for the owner and
    // "this one" for the person signed in.
    EXPECT_EQ(Texts::otherAccountExplanation(std::nullopt, RecordingHost::user(std::nullopt)),
              "This computer's drive and encryption key belong to another account, so they stay closed to this one.");
}

// The window is declared last because members are destroyed in reverse order: the host, sign-in
// host and clock it works with must outlive it.
struct WindowTest : ::testing::Test {
    ManualViewClock clock;
    RecordingHost host;
    NoSignIn signIn;
    std::unique_ptr<OnboardingWindow> window;

    // Installed before a test can build a window, so every animation runs on the manual clock and
    // moves only when a test calls advance().
    void SetUp() override { ViewClock::setShared(&clock); }
    void TearDown() override {
        // The window goes while its clock lives; the clock dies with the
        // fixture, so nothing after it may reach it.
        window.reset();
        ViewClock::setShared(nullptr);
        // The override is not part of the fixture, so it would carry over into the next test if it
        // were not lifted here.
        overrideReduceMotion(std::nullopt);
    }

    // The window drawn in one look, kept for its geometry.
    QImage draw(ColorScheme scheme, std::vector<std::string> arguments = {"tarnu"},
                std::optional<OnboardingFlow::Preview> preview = std::nullopt) {
        // Each call replaces the window, so pointers taken from the previous one dangle
        // afterwards. The host is kept, and whatever a test set on it shows in the new window. The
        // old window is destroyed only once the new one has been built.
        window = std::make_unique<OnboardingWindow>(host, signIn, std::move(arguments), preview, 7);
        // Qt then lays the window out and treats it as visible without putting it on a screen.
        window->setAttribute(Qt::WA_DontShowOnScreen);
        setAppearance(window.get(), scheme == ColorScheme::dark ? Appearance::dark : Appearance::light);
        window->show();
        // Events are handled for 50 ms of real time so that layout and queued work finish. The
        // view clock does not move meanwhile, so animations stay where they are.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QImage image = window->grab().toImage();
        // A failed ASSERT in there leaves only that helper; draw() goes on and still returns its
        // picture.
        expectHeadlineInside();
        if (const char* folder = std::getenv("TARNU_ONBOARDING_PNG")) {
            // The name holds only the step's number and the look, so a later picture of the same
            // step and look replaces the earlier one.
            const auto name = std::to_string(static_cast<int>(window->flow().step())) +
                              (scheme == ColorScheme::dark ? "-dark.png" : "-light.png");
            image.save(QString::fromStdString((std::filesystem::path(folder) / name).string()));
        }
        return image;
    }
    // Titles and subtitles wrap inside the step's area instead of running
    // off the page.
    void expectHeadlineInside() const {
        QWidget* screen = window->stepScreen();
        ASSERT_NE(screen, nullptr);
        for (const char* name : {"headlineTitle", "headlineSubtitle"}) {
            auto* line = screen->findChild<QWidget*>(name);
            ASSERT_NE(line, nullptr) << name;
            // The line may sit deeper in the widget tree, so its corner is mapped into the step's
            // coordinates before the two rectangles are compared.
            const QRect placed(line->mapTo(screen, QPoint(0, 0)), line->size());
            EXPECT_TRUE(screen->rect().contains(placed)) << name << " of step " << int(window->flow().step());
            // heightForWidth gives the height the wrapped text needs at its present width; a lower
            // widget would cut lines off.
            EXPECT_GE(line->height(), line->heightForWidth(line->width())) << name;
        }
    }
    QColor at(const QImage& image, QPointF point) const {
        // The point is in the window's logical coordinates. At a ratio of 2, (100, 50) reads the
        // pixel at (200, 100).
        const double ratio = image.devicePixelRatio();
        return image.pixelColor(static_cast<int>(point.x() * ratio), static_cast<int>(point.y() * ratio));
    }
    template <typename T>
    T* find(const char* name) const {
        // Gives null both when no widget has the name and when it has another type, so an
        // EXPECT_EQ with nullptr alone does not tell the two apart.
        return dynamic_cast<T*>(window->findChild<QWidget*>(name));
    }
    // The glyph field's share of a region: cells lighter or darker than the canvas.
    std::pair<int, int> lighterDarker(const QImage& image, QRect region, Appearance look) const {
        QColor ground = Palette::canvas.resolve(look);
        int lighter = 0, darker = 0;
        // Every second pixel in both directions is read, which is enough for a count: a region of
        // 200 by 150 gives 100 by 75, or 7500 samples.
        for (int y = region.top(); y < region.bottom(); y += 2)
            for (int x = region.left(); x < region.right(); x += 2) {
                const int shown = qGray(at(image, QPointF(x, y)).rgb());
                // Differences of up to 8 grey levels count as canvas, so slight rounding in the
                // blending is not taken for a drawn cell.
                if (shown > qGray(ground.rgb()) + 8) ++lighter;
                if (shown < qGray(ground.rgb()) - 8) ++darker;
            }
        return {lighter, darker};
    }
};

TEST_F(WindowTest, WelcomeInBothLooks) {
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QImage image = draw(scheme);
        // Dividing by the ratio gives the logical size, so the check holds at any display scale.
        ASSERT_EQ(image.size() / image.devicePixelRatio(), QSize(880, 544));
        EXPECT_EQ(window->windowTitle(), "Welcome to Tarnu");
        EXPECT_EQ(window->flow().step(), Step::welcome);
        ASSERT_NE(find<QWidget>("welcomeStep"), nullptr);
        ASSERT_NE(window->footerNote(), nullptr);
        EXPECT_EQ(window->footerNote()->accessibleName(),
                  "Encrypted on this computer and in the cloud. Only you hold the key.");
        ASSERT_EQ(window->buttons().size(), 1u);
        EXPECT_EQ(window->buttons()[0]->accessibleName(), "Get Started");
        EXPECT_FALSE(window->glyphField()->calm());
        EXPECT_NEAR(window->glyphField()->opacity(), 0.9, 1e-9);
        // The bigger jellyfish, lower left: the screen blend only lightens
        // the dark canvas, the multiplied light form only darkens the light one.
        const auto [lighter, darker] = lighterDarker(
            image, QRect(80, 250, 200, 150), scheme == ColorScheme::dark ? Appearance::dark : Appearance::light);
        if (scheme == ColorScheme::dark) {
            EXPECT_GT(lighter, 50);
            EXPECT_EQ(darker, 0);
        } else {
            EXPECT_GT(darker, 50);
            EXPECT_EQ(lighter, 0);
        }
    }
}

// The letter art never crosses what a person reads: every cell under a
// step's headline, its texts and buttons, the footer's note, buttons and
// step dots draws nothing.
TEST_F(WindowTest, TheArtKeepsClearOfTextsButtonsAndDots) {
    for (const char* step : {"0", "2", "3", "5", "8"}) {
        SCOPED_TRACE(step);
        const QImage image = draw(ColorScheme::dark, {"tarnu", "--preview-step", step});
        // One frame of the field with the areas taken.
        window->glyphField()->repaint();
        // A reference into the current window's field, valid only until the next draw() replaces
        // that window.
        const GlyphFieldModel& model = window->glyphField()->model();
        std::vector<QWidget*> reads;
        for (auto* widget : window->findChildren<QWidget*>())
            if ((widget->objectName() == "headlineTitle" || widget->objectName() == "headlineSubtitle" ||
                 qobject_cast<QAbstractButton*>(widget) || widget == window->progress() ||
                 widget == window->footerNote()) &&
                widget->isVisibleTo(window.get()))
                reads.push_back(widget);
        // Guards against an empty pass: if the names changed and nothing were collected, the loop
        // below would check nothing.
        ASSERT_GE(reads.size(), 3u);
        for (auto* widget : reads) {
            const QRect at(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
            // Points 4 pixels apart are turned into cells by dividing and cutting off the
            // fraction: were cells 8 wide, x = 100 would fall in column 12.
            for (int y = at.top(); y <= at.bottom(); y += 4)
                for (int x = at.left(); x <= at.right(); x += 4)
                    EXPECT_TRUE(model.keptClear(static_cast<int>(x / model.cellWidth()),
                                                static_cast<int>(y / model.cellHeight())))
                        << widget->objectName().toStdString() << " at " << x << "," << y;
        }
        (void)image;
    }
}

// The step dots and the keycaps are small marks: no lit cell comes within a
// whole cell of them, so the art never seems to run through them.
TEST_F(WindowTest, TheArtStaysACellAwayFromTheDotsAndTheKeys) {
    for (const char* step : {"1", "2", "5", "6", "8"}) {
        SCOPED_TRACE(step);
        draw(ColorScheme::dark, {"tarnu", "--preview-step", step});
        window->glyphField()->repaint();
        const GlyphFieldModel& model = window->glyphField()->model();
        const double cw = model.cellWidth(), ch = model.cellHeight();
        std::vector<QWidget*> marks{window->progress()};
        for (auto* widget : window->findChildren<QWidget*>())
            if (dynamic_cast<Keycap*>(widget)) marks.push_back(widget);
        // Makes sure the keycaps were really found; otherwise only the dots would be checked on
        // this step.
        if (std::string(step) == "5") ASSERT_EQ(marks.size(), 3u) << "the dots, Alt and Space";
        for (auto* mark : marks) {
            ASSERT_TRUE(mark->isVisibleTo(window.get()));
            // The mark's rectangle grows by one cell on each side, and every cell overlapping it
            // must be clear. A cell that merely touches the grown edge does not count as
            // overlapping.
            const QRectF at =
                QRectF(QRect(mark->mapTo(window.get(), QPoint(0, 0)), mark->size())).adjusted(-cw, -ch, cw, ch);
            for (int row = 0; row < model.rows(); ++row)
                for (int col = 0; col < model.cols(); ++col)
                    if (QRectF(col * cw, row * ch, cw, ch).intersects(at))
                        EXPECT_TRUE(model.keptClear(col, row))
                            << mark->objectName().toStdString() << " cell " << col << "," << row;
        }
    }
}

TEST_F(WindowTest, TheProgressRowsCapsules) {
    const QImage image = draw(ColorScheme::dark, {"tarnu", "--preview-step", "5"});
    ASSERT_EQ(window->flow().step(), Step::search);
    ProgressCapsules* row = window->progress();
    EXPECT_EQ(row->count(), 9);
    EXPECT_EQ(row->current(), 5);
    EXPECT_EQ(row->capsule(5).width(), 28);
    EXPECT_EQ(row->capsule(4).width(), 6);
    EXPECT_EQ(row->capsule(6).width(), 6);
    // The capsules are floating-point rectangles, so right() is the true edge and the difference
    // is the gap itself, 6.
    EXPECT_EQ(row->capsule(6).left() - row->capsule(5).right(), 6);
    auto centre = [&](int i) { return QPointF(row->mapTo(window.get(), row->capsule(i).center().toPoint())); };
    // Allows less than 12 levels of difference per channel, since the capsules are blended and
    // smoothed when drawn.
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12 &&
               std::abs(a.blue() - b.blue()) < 12;
    };
    EXPECT_TRUE(near(at(image, centre(5)), Palette::ink.resolve(Appearance::dark)));
    EXPECT_TRUE(near(at(image, centre(2)), Palette::inkSecondary.resolve(Appearance::dark)));
    // Steps to come: faint white over the dark canvas, far from the ink.
    const QColor later = at(image, centre(7));
    EXPECT_LT(qGray(later.rgb()), 110);
    EXPECT_GT(qGray(later.rgb()), qGray(Palette::canvas.resolve(Appearance::dark).rgb()));
    // On search, Back keeps its place but is not usable.
    ASSERT_NE(window->backButton(), nullptr);
    EXPECT_FALSE(window->backButton()->isEnabled());
}

TEST_F(WindowTest, AccountSignedOutAndIn) {
    draw(ColorScheme::light, {"tarnu", "--preview-step", "1"});
    ASSERT_NE(find<AccountStep>("accountStep"), nullptr);
    EXPECT_NE(find<AccountStep>("accountStep")->signInView(), nullptr);
    ASSERT_NE(find<CentredNote>("accountNote"), nullptr);
    EXPECT_EQ(find<CentredNote>("accountNote")->text(), Texts::accountNote);
    EXPECT_TRUE(window->buttons().empty());

    // Signing in elsewhere turns the page into its signed-in form.
    host.signedIn = RecordingHost::user(std::nullopt);
    // Setting the host's field alone changes nothing on screen; this call makes the flow read it
    // again.
    window->flow().hostChanged();
    QCoreApplication::processEvents();
    // Looked up again, because the change of form may have replaced the widgets found earlier.
    auto* step = find<AccountStep>("accountStep");
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->signInView(), nullptr);
    EXPECT_EQ(find<CentredNote>("accountNote"), nullptr);
    ASSERT_EQ(window->buttons().size(), 1u);
    EXPECT_EQ(window->buttons()[0]->accessibleName(), "Continue");
    draw(ColorScheme::dark, {"tarnu", "--preview-step", "1"});
    EXPECT_EQ(find<QWidget>("headline")->accessibleName(), "You're signed in");
    // Continue: not set up, module off, so the drive step.
    window->buttons()[0]->click();
    EXPECT_EQ(window->flow().step(), Step::drive);
}

TEST_F(WindowTest, WelcomeBackAndOtherAccount) {
    host.isOnboarded = true;
    host.signedIn = RecordingHost::user("ana@example.com", "  Ana  Lee ");
    host.signedIn->usedBytes = 1'500'000;
    host.signedIn->quotaBytes = 0;
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        draw(scheme, {"tarnu", "--preview-step", "11"});
        EXPECT_EQ(find<QWidget>("headline")->accessibleName(), "Welcome back, Ana");
        ASSERT_NE(find<QWidget>("accountLine"), nullptr);
        EXPECT_EQ(find<QWidget>("accountLine")->accessibleName(), "ana@example.com  \u00B7  1.5 MB of 0 bytes used");
        // This path has a short row of three capsules, not the nine of the full setup, and no Back
        // button at all, where the search step keeps a disabled one.
        EXPECT_EQ(window->progress()->count(), 3);
        EXPECT_EQ(window->backButton(), nullptr);
        EXPECT_EQ(window->buttons()[0]->accessibleName(), "Done");
    }
    // The drive is back only once it is mounted again.
    host.module = true;
    host.mounted = false;
    draw(ColorScheme::light, {"tarnu", "--preview-step", "11"});
    ASSERT_NE(find<CentredNote>("headlineSubtitle"), nullptr);
    EXPECT_EQ(find<CentredNote>("headlineSubtitle")->text(), "You're signed in again.");
    host.mounted = true;
    // The same window is kept here, which shows that the subtitle follows the mount without a
    // redraw from scratch.
    window->flow().hostChanged();
    QCoreApplication::processEvents();
    EXPECT_EQ(find<CentredNote>("headlineSubtitle")->text(), "Your drive is back in the file manager.");
    host.signedIn.reset();
    draw(ColorScheme::light, {"tarnu", "--preview-step", "11"});
    EXPECT_EQ(find<QWidget>("accountLine"), nullptr);

    host.otherAccount = true;
    host.signedIn = RecordingHost::user(std::nullopt);
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        // No preview step is passed: the host's otherAccount alone leads the flow here, even
        // though isOnboarded is still set.
        draw(scheme);
        ASSERT_EQ(window->flow().step(), Step::otherAccount);
        EXPECT_EQ(find<QWidget>("headline")->accessibleName(), "Set up for another account");
        EXPECT_EQ(find<CentredNote>("otherAccountExplanation")->text(),
                  "This computer's drive and encryption key belong to another account, so they stay closed to this "
                  "one.");
        EXPECT_EQ(window->buttons()[0]->accessibleName(), "Sign Out");
    }
}

TEST_F(WindowTest, AStepChangeFadesAndSlidesAndTheRowSprings) {
    draw(ColorScheme::dark);
    QWidget* welcome = window->stepScreen();
    window->flow().press(OnboardingFlow::Button::Action::getStarted);
    // Taken before the clock moves, so it includes the slide's 8 points; the resting place is
    // therefore 8 higher.
    const QPoint place = window->stepScreen()->pos();
    QWidget* account = window->stepScreen();
    ASSERT_NE(account, welcome);
    ProgressCapsules* row = window->progress();
    // The row's current step changes at once; only the capsule widths lag behind and follow the
    // clock.
    ASSERT_EQ(row->current(), 1);

    // At the start: the old page's picture in full, the new one invisible
    // 8 points below its place, the capsules where they were.
    ASSERT_NE(window->leavingScreen(), nullptr);
    const int leftFrom = window->leavingScreen()->y();
    EXPECT_EQ(window->findChild<QWidget*>("welcomeStep"), nullptr);  // only a picture is left
    EXPECT_NEAR(designOpacity(account), 0, 1e-9);
    EXPECT_NEAR(row->capsule(0).width(), 28, 1e-6);
    EXPECT_NEAR(row->capsule(1).width(), 6, 1e-6);
    const QPoint placed(place.x(), place.y() - 8);

    clock.advance(0.1);
    EXPECT_GT(designOpacity(account), 0.2);
    EXPECT_LT(designOpacity(account), 1);
    EXPECT_GT(account->y(), placed.y());
    ASSERT_NE(window->leavingScreen(), nullptr);
    EXPECT_GT(window->leavingScreen()->y(), leftFrom);
    EXPECT_GT(row->capsule(1).width(), 6);
    EXPECT_LT(row->capsule(1).width(), 28);
    // One capsule grows by what the other loses, 28 + 6 = 34 at every moment, so the dots beside
    // them do not shift.
    EXPECT_NEAR(row->capsule(0).width() + row->capsule(1).width(), 34, 1e-6);  // the row keeps its width

    // Now 0.7 s in, the spring must have stopped and landed on its end values, hence the exact
    // widths below.
    clock.advance(0.6);
    EXPECT_FALSE(window->stepMoving());
    EXPECT_EQ(window->leavingScreen(), nullptr);
    EXPECT_NEAR(designOpacity(account), 1, 1e-9);
    EXPECT_EQ(account->pos(), placed);
    EXPECT_FALSE(row->moving());
    EXPECT_EQ(row->capsule(1).width(), 28);
    EXPECT_EQ(row->capsule(0).width(), 6);

    // With reduce motion the change is immediate.
    overrideReduceMotion(true);
    // The clock is not advanced after this, so anything still animating would show up in the
    // checks below.
    window->flow().back();
    EXPECT_EQ(window->flow().step(), Step::welcome);
    EXPECT_EQ(window->leavingScreen(), nullptr);
    EXPECT_NEAR(designOpacity(window->stepScreen()), 1, 1e-9);
    EXPECT_FALSE(row->moving());
    EXPECT_EQ(row->capsule(0).width(), 28);
}

TEST_F(WindowTest, ClosingTheWindowWipesTheKeyAndStartsOver) {
    draw(ColorScheme::dark, {"tarnu", "--preview-step", "4"});
    EXPECT_FALSE(window->flow().recoveryKey().empty());
    ASSERT_TRUE(window->glyphField()->running());
    // Closing only hides the window, since the fixture still owns it; the same object is shown
    // again below.
    window->close();
    EXPECT_TRUE(window->flow().recoveryKey().empty());
    EXPECT_FALSE(window->glyphField()->running());
    window->show();
    EXPECT_EQ(window->flow().step(), Step::recovery);  // the flag is read again
    EXPECT_TRUE(window->glyphField()->running());
    EXPECT_TRUE(window->glyphField()->calm());
}

}  // namespace
}  // namespace tarnu::test
