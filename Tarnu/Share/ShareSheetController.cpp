/*
 * Keeps at most one share panel open and decides where it appears. show replaces an open panel
 * with a new one, whose model starts loading on construction. Cancelling and losing activation
 * both lead back to close, which detaches the panel before hiding it.
 */
#include "Tarnu/Share/ShareSheetController.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <cmath>

namespace tarnu {

ShareSheetController& ShareSheetController::shared() {
    // Allocated once and not deleted, so no QObject destructor runs during static teardown, after
    // the application object is gone.
    static auto* controller = new ShareSheetController;
    return *controller;
}

QRect ShareSheetController::placement(const QRect& available) {
    const int x = available.x() + available.width() / 2 - SharePanel::width / 2;
    // For an area 1080 high starting at 0, 0.18 of the height rounds to 194 and the top lands at
    // 154.
    const int y = available.y() + static_cast<int>(std::lround(0.18 * available.height())) - 40;
    return {x, y, SharePanel::width, SharePanel::height};
}

void ShareSheetController::show(const std::vector<DriveFile>& files, const std::optional<std::string>& title) {
    close();
    // The callbacks are kept by the model and the panel, so they check a weak pointer instead of
    // relying on this object still existing.
    QPointer<ShareSheetController> self(this);
    auto isTeamDrive = [self](const DriveScope& drive) { return self && self->teamDrive && self->teamDrive(drive); };
    auto model = std::make_unique<ShareSheetModel>(files, title, std::move(isTeamDrive), services);
    auto* panel = new SharePanel(std::move(model), [self] {
        if (self) self->close();
    });
    panel->onDeactivate = [self] {
        if (self) self->close();
    };
    // A Wayland compositor places windows itself; elsewhere the panel goes
    // on the screen under the pointer.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    // screenAt gives null when the pointer is on no known screen.
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) panel->setGeometry(placement(screen->availableGeometry()));
    panel_ = panel;
    panel->show();
    panel->raise();
    panel->activateWindow();
}

void ShareSheetController::close() {
    if (!panel_) return;
    SharePanel* panel = panel_;
    // Cleared before hide, because hiding can deactivate the panel; a nested close then returns at
    // its first line.
    panel_ = nullptr;
    panel->onDeactivate = nullptr;
    panel->hide();
    // Deferred, since close may be called from the panel's own event handler, which still has to
    // return into a live object.
    panel->deleteLater();
}

}  // namespace tarnu
