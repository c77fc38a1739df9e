/*
 * Decides whether floating windows may be translucent and applies the answer to a widget.
 * translucentWindows() tries the override first, then the platform, and only under xcb asks the X
 * server. That question opens and closes a connection of its own each time, apart from Qt's, and
 * nothing is cached.
 */
#include "Tarnu/Design/Compositing.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <string>

namespace tarnu {

namespace {

// 0: asked of the display; 1: translucent; 2: opaque.
std::atomic<int> overridden{0};

}  // namespace

bool compositingManagerRuns(const char* display) {
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display, &screen);
    if (!connection || xcb_connection_has_error(connection)) {
        // xcb_connect() returns an object even when it fails, and that still has to be released.
        if (connection) xcb_disconnect(connection);
        return false;
    }
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    bool runs = false;
    auto atomCookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    // Replies are allocated by xcb and freed by the caller; a null reply leaves the answer at
    // false.
    if (auto* atom = xcb_intern_atom_reply(connection, atomCookie, nullptr)) {
        auto ownerCookie = xcb_get_selection_owner(connection, atom->atom);
        if (auto* owner = xcb_get_selection_owner_reply(connection, ownerCookie, nullptr)) {
            runs = owner->owner != XCB_NONE;
            std::free(owner);
        }
        std::free(atom);
    }
    xcb_disconnect(connection);
    return runs;
}

bool translucentWindows() {
    // Zero falls through to the real checks; 1 and 2 both end here.
    if (const int answer = overridden.load()) return answer == 1;
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return true;
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
    return compositingManagerRuns();
}

void setWindowSurface(QWidget& window) {
    const bool translucent = translucentWindows();
    window.setAttribute(Qt::WA_TranslucentBackground, translucent);
    window.setAutoFillBackground(!translucent);
}

void overrideTranslucentWindows(std::optional<bool> translucent) {
    overridden.store(!translucent ? 0 : *translucent ? 1 : 2);
}

}  // namespace tarnu
