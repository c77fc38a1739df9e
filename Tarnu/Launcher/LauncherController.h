#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <functional>
#include <memory>

#include "Tarnu/Launcher/LauncherModel.h"

class QScreen;

namespace tarnu {

class LauncherPanel;

// The launcher as the application shell holds it: shown by the tray, the
// onboarding and the developer switches, hidden by the root model's refresh
// when sign-in is needed.
class LauncherControl {
  public:
    virtual ~LauncherControl() = default;
    virtual void show() {}
    virtual void hide() = 0;
    // Shows the launcher on the upload-activity screen.
    virtual void showActivity() {}
};

// Owns the launcher's model and its panel, made once by `setUp()` and kept
// for the life of the process; shows and hides the panel and places it on
// the screen under the pointer (on Wayland the compositor places it). Each
// showing emits `didShow`. Main thread only.
class LauncherController : public QObject, public LauncherControl {
    Q_OBJECT
  public:
    explicit LauncherController(LauncherHost& host, LauncherModel::Options options = {}, QObject* parent = nullptr);
    ~LauncherController() override;

    // Builds the model and the panel; later calls do nothing.
    void setUp();
    LauncherModel* model() const { return model_.get(); }
    LauncherPanel* panel() const { return panel_.get(); }
    // The mover the model is made with (the application hands the same one
    // to the onboarding); none when the model makes its own.
    const std::shared_ptr<Mover>& mover() const { return options_.mover; }

    // The launcher, or the onboarding when sign-in is needed. Nothing before set-up.
    void show() override;
    void hide() override;
    void showActivity() override;

    // Opens the welcome window; the host's by default.
    std::function<void()> openOnboarding;

    // Where the panel goes on a screen's visible area: centred, its top
    // 0.18 of the height less 48 below the area's top.
    static QRectF panelFrame(const QRectF& visible);
    // The screen under the pointer, else the primary one; none without screens.
    static QScreen* screenUnderPointer();

  signals:
    void didShow();

  private:
    LauncherHost& host_;
    LauncherModel::Options options_;
    std::unique_ptr<LauncherModel> model_;
    std::unique_ptr<LauncherPanel> panel_;
};

}  // namespace tarnu
