#include "Tarnu/Launcher/LauncherController.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "Tarnu/Launcher/LauncherPanel.h"

namespace tarnu {

LauncherController::LauncherController(LauncherHost& host, LauncherModel::Options options, QObject* parent)
    : QObject(parent), host_(host), options_(std::move(options)) {
    openOnboarding = [this] { host_.openOnboarding(); };
}

LauncherController::~LauncherController() {
    // The panel reads the model: it goes first.
    panel_.reset();
    model_.reset();
}

void LauncherController::setUp() {
    if (model_) return;
    model_ = std::make_unique<LauncherModel>(host_, options_);
    QPointer<LauncherController> self(this);
    panel_ = std::make_unique<LauncherPanel>(*model_, [self] {
        if (self) self->hide();
    });
}

QRectF LauncherController::panelFrame(const QRectF& visible) {
    const double width = LauncherPanel::width, height = LauncherPanel::height;
    return {visible.center().x() - width / 2, visible.top() + 0.18 * visible.height() - 48, width, height};
}

QScreen* LauncherController::screenUnderPointer() {
    if (auto* screen = QGuiApplication::screenAt(QCursor::pos())) return screen;
    return QGuiApplication::primaryScreen();
}

void LauncherController::show() {
    if (!model_) return;
    if (host_.needsSignIn()) {
        if (openOnboarding) openOnboarding();
        return;
    }
    model_->prepareForShow();
    // A Wayland compositor places windows itself; elsewhere the panel keeps
    // its last frame when there is no screen.
    if (QGuiApplication::platformName() != "wayland")
        if (auto* screen = screenUnderPointer())
            panel_->setGeometry(panelFrame(QRectF(screen->availableGeometry())).toRect());
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    emit didShow();
    // The view plays its entrance from this flag once the panel is on screen.
    QTimer::singleShot(0, model_.get(), [model = QPointer<LauncherModel>(model_.get())] {
        if (model) model->setPresented(true);
    });
}

void LauncherController::hide() {
    if (!panel_ || !panel_->isVisible()) return;
    panel_->hide();
    model_->setPresented(false);
}

void LauncherController::showActivity() {
    show();
    if (model_ && panel_ && panel_->isVisible()) model_->showActivity();
}

}  // namespace tarnu
