/*
 * Routes global key presses to one action, toggle(), whichever mechanism delivers them. Each
 * constructor settles the backend and creates the matching object, x11_ or portal_, with its
 * callback bound to toggle(); registerShortcut() then relies on backend_ to know which of the two
 * exists. Answers from both mechanisms end in setStatus(), which signals only real changes.
 */
#include "Tarnu/Launcher/LauncherHotKey.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>

#include "Tarnu/Launcher/GlobalShortcutsPortal.h"
#include "Tarnu/Launcher/LauncherController.h"
#include "Tarnu/Launcher/LauncherPanel.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/SharedDefaults.h"

namespace tarnu {

namespace {

// The getting-started step "shortcut" reads this flag of the shared defaults.
constexpr const char* usedShortcutKey = "checklistUsedShortcut";

// An unset variable and an empty one both give an empty view, so the constructor counts
// WAYLAND_DISPLAY="" as no Wayland display. The view points into the environment itself and is
// meant for use at once, not for keeping.
std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

}  // namespace

LauncherHotKey::Backend LauncherHotKey::sessionBackend(std::string_view platformName, std::string_view sessionType,
                                                       bool waylandDisplay) {
    // Checked first: under XWayland Qt may well run on xcb, yet a grab there
    // sees only the keys typed into X windows.
    if (sessionType == "wayland" || waylandDisplay || platformName.starts_with("wayland")) return Backend::portal;
    if (platformName == "xcb") return Backend::x11;
    return Backend::none;
}

LauncherHotKey::LauncherHotKey(LauncherController& controller, QObject* parent)
    : QObject(parent), controller_(&controller) {
    // Without a QGuiApplication the platform name is not asked for and the backend stays none.
    const bool gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
    const std::string platform = gui ? QGuiApplication::platformName().toStdString() : std::string();
    // A run without screens of its own (the off-screen renderer, a test)
    // grabs nothing, whatever session it was started from.
    const Backend chosen =
        gui && platform != "offscreen" && platform != "minimal"
            ? sessionBackend(platform, environment("XDG_SESSION_TYPE"), !environment("WAYLAND_DISPLAY").empty())
            : Backend::none;
    if (chosen == Backend::portal) {
        connectPortal({});
    } else if (chosen == Backend::x11) {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        // backend_ becomes x11 only once a connection is in hand. Without one it stays none, so
        // registerShortcut() never reaches for an x11_ that was not made.
        if (xcb_connection_t* connection = x11 ? x11->connection() : nullptr) {
            // The iterator starts at the first screen of the connection, so the grabs go on that
            // screen's root window.
            const std::uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
            backend_ = Backend::x11;
            x11_ = std::make_unique<X11HotKey>(connection, root);
            x11_->pressed = [this] { toggle(); };
            // The filter refers to *x11_. Members are destroyed in reverse order of declaration,
            // so filter_, declared after x11_, goes first; keep that order.
            filter_ = std::make_unique<X11HotKeyFilter>(*x11_);
            QCoreApplication::instance()->installNativeEventFilter(filter_.get());
            filterInstalled_ = true;
        }
    }
}

LauncherHotKey::LauncherHotKey(LauncherController& controller, xcb_connection_t* connection, std::uint32_t root,
                               QObject* parent)
    : QObject(parent), controller_(&controller), backend_(Backend::x11) {
    x11_ = std::make_unique<X11HotKey>(connection, root);
    x11_->pressed = [this] { toggle(); };
    // The filter is made but not installed: whoever owns the connection passes events to it.
    // filterInstalled_ stays false, so the destructor leaves the application alone.
    filter_ = std::make_unique<X11HotKeyFilter>(*x11_);
}

LauncherHotKey::LauncherHotKey(LauncherController& controller, const std::string& busAddress, QObject* parent)
    : QObject(parent), controller_(&controller) {
    connectPortal(busAddress);
}

LauncherHotKey::~LauncherHotKey() {
    // The filter is taken off here because the members are freed right after this body. The
    // application may already be gone, hence the second check.
    if (filterInstalled_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(filter_.get());
}

void LauncherHotKey::connectPortal(const std::string& address) {
    backend_ = Backend::portal;
    portal_ = new GlobalShortcutsPortal(address, this);
    portal_->activated = [this] { toggle(); };
}

HotKeyStatus LauncherHotKey::registerShortcut(HotKeyCombination combination) {
    combination_ = combination;
    switch (backend_) {
        case Backend::x11:
            setStatus(x11_->registerShortcut(combination));
            break;
        case Backend::portal:
            // Nothing is bound while the portal thinks it over.
            if (combination != HotKeyCombination::off) setStatus(HotKeyStatus::unavailable);
            // The status was set before this call, so an answer given during the call is not
            // overwritten by unavailable. Going from one bound combination to another can
            // therefore signal twice: unavailable, then the answer.
            portal_->registerShortcut(combination, [this](HotKeyStatus status) { setStatus(status); });
            break;
        case Backend::none:
            // With no backend, off still counts as registered: nothing was asked for and nothing
            // is bound.
            setStatus(combination == HotKeyCombination::off ? HotKeyStatus::registered : HotKeyStatus::unavailable);
            break;
    }
    return status_;
}

void LauncherHotKey::setStatus(HotKeyStatus status) {
    if (status == status_) return;
    status_ = status;
    emit statusChanged();
}

void LauncherHotKey::toggle() {
    if (!controller_) return;
    LauncherPanel* panel = controller_->panel();
    if (!panel) return;
    if (panel->isVisible()) return controller_->hide();
    // Written before show(), so whatever reads the flag while the panel opens finds it set.
    // Without a shared container the flag is skipped and the panel opens all the same.
    if (auto container = sharedContainerURL()) SharedDefaults(*container).setBool(usedShortcutKey, true);
    controller_->show();
    // The panel takes the keyboard as of the press, not of whatever Tarnu
    // saw last (X11HotKey::activate).
    if (x11_ && panel->isVisible() && !panel->testAttribute(Qt::WA_DontShowOnScreen) &&
        QGuiApplication::platformName() == "xcb")
        x11_->activate(static_cast<std::uint32_t>(panel->winId()));
}

}  // namespace tarnu
