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

}  // namespace
}  // namespace tarnu::test
