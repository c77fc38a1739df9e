#include <QDialog>
#include <QLineEdit>
#include <QPalette>

#include "DesignTest.h"
#include "Tarnu/App/TarnuApp.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/MotionGallery/MotionGallery.h"

namespace tarnu::test {
namespace {

class AppearanceTest : public DesignTest {
  protected:
    void SetUp() override {
        DesignTest::SetUp();
        saved_ = QApplication::palette();
        QPalette light = saved_;
        light.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
        QApplication::setPalette(light);
    }
    void TearDown() override {
        TarnuApp::applyAppearance(AppModel::Appearance::system);
        QApplication::setPalette(saved_);
        DesignTest::TearDown();
    }

  private:
    QPalette saved_;
};

QColor drawnAt(QWidget& window, QPoint at) { return window.grab().toImage().pixelColor(at); }

TEST_F(AppearanceTest, ThePersonsSettingRedrawsOpenWindowsExceptOnesWithALookOfTheirOwn) {
    FilledShape open(Palette::solid, FilledShape::Shape::rectangle);
    FilledShape forced(Palette::solid, FilledShape::Shape::rectangle);
    setAppearance(&forced, Appearance::light);  // as the renderer and "--light" do
    for (auto* window : {&open, &forced}) {
        window->resize(24, 24);
        showOffscreen(window);
    }
    struct Case {
        AppModel::Appearance setting;
        Appearance drawn;
    };
    // The platform is light here, so "system" draws light after dark.
    const Case cases[] = {{AppModel::Appearance::dark, Appearance::dark},
                          {AppModel::Appearance::light, Appearance::light},
                          {AppModel::Appearance::dark, Appearance::dark},
                          {AppModel::Appearance::system, Appearance::light}};
    for (const auto& c : cases) {
        TarnuApp::applyAppearance(c.setting);
        EXPECT_TRUE(near(drawnAt(open, {12, 12}), Palette::solid.resolve(c.drawn))) << static_cast<int>(c.setting);
        EXPECT_TRUE(near(drawnAt(forced, {12, 12}), Palette::solid.resolve(Appearance::light)));
    }
}

TEST_F(AppearanceTest, AWindowOpenedAfterTheSettingWasAppliedDrawsInIt) {
    // At launch the setting is applied before any window exists.
    TarnuApp::applyAppearance(AppModel::Appearance::dark);
    std::unique_ptr<QWidget> window(openMotionGallery({"tarnu", "--motion-gallery"}));
    // The margin above the title, as the window shows it: the gallery's
    // canvas over the window's own dark ground, not over the light desktop's.
    EXPECT_TRUE(near(drawnAt(*window, {10, 10}), over(Palette::canvas.resolve(Appearance::dark), Qt::black)));
}

// Sheets are Qt dialogs, whose ground, fields and lists draw from the
// application palette: a look chosen against the desktop's must reach them,
// or a dark look's sheets are the desktop's light grey under light ink.
TEST_F(AppearanceTest, QtsOwnWidgetsTakeALookChosenAgainstTheDesktops) {
    QPalette darkDesktop = QApplication::palette();
    darkDesktop.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    darkDesktop.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
    for (auto role : {QPalette::WindowText, QPalette::Text}) darkDesktop.setColor(role, QColor(0xF0, 0xF0, 0xF0));
    struct Case {
        bool desktopDark;
        AppModel::Appearance setting;
        Appearance drawn;
    };
    const Case cases[] = {{false, AppModel::Appearance::dark, Appearance::dark},
                          {false, AppModel::Appearance::light, Appearance::light},
                          {false, AppModel::Appearance::system, Appearance::light},
                          {true, AppModel::Appearance::light, Appearance::light},
                          {true, AppModel::Appearance::dark, Appearance::dark},
                          {true, AppModel::Appearance::system, Appearance::dark}};
    QDialog open;  // open before the setting changes, as a sheet can be
    open.resize(40, 40);
    showOffscreen(&open);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.desktopDark) + " " + std::to_string(static_cast<int>(c.setting)));
        if (c.desktopDark) QApplication::setPalette(darkDesktop);
        const QPalette desktop = QApplication::palette();
        TarnuApp::applyAppearance(c.setting);
        QCoreApplication::processEvents();  // open widgets hear of the palette as an event
        // The desktop's own look is still known under a chosen one.
        EXPECT_EQ(platformAppearance(), c.desktopDark ? Appearance::dark : Appearance::light);
        QDialog made;
        auto* field = new QLineEdit(QStringLiteral("website"), &made);
        made.resize(40, 40);
        showOffscreen(&made);
        for (QDialog* dialog : {&open, &made}) {
            const double ground = drawnAt(*dialog, {36, 36}).lightnessF();
            EXPECT_EQ(ground < 0.5, c.drawn == Appearance::dark) << ground;
        }
        EXPECT_EQ(field->palette().color(QPalette::Text).lightnessF() > 0.5, c.drawn == Appearance::dark);
        // A look that is the desktop's leaves the desktop's palette as it was.
        if ((c.drawn == Appearance::dark) == c.desktopDark) {
            EXPECT_EQ(QApplication::palette().color(QPalette::Window), desktop.color(QPalette::Window));
        }
        TarnuApp::applyAppearance(AppModel::Appearance::system);
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), desktop.color(QPalette::Window));
    }
}

}  // namespace
}  // namespace tarnu::test
