#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Tarnu/Launcher/HotKey.h"

struct xcb_connection_t;

namespace tarnu {

class GlobalShortcutsPortal;
class LauncherController;

// The launcher's one global hot key in the running application: it binds
// the picked combination through what the desktop offers (X grabs on an X
// session, the GlobalShortcuts portal on Wayland, nothing elsewhere) and
// toggles the launcher's panel on each press. The first press that opens
// the panel marks the getting-started step "shortcut" done. Holds the
// controller weakly; main thread only.
class LauncherHotKey : public QObject {
    Q_OBJECT
  public:
    enum class Backend { none, x11, portal };
    // What a session offers: the portal on Wayland, where X grabs would see
    // only X windows; X grabs on Qt's xcb platform; nothing else (the
    // off-screen platform, a headless run).
    static Backend sessionBackend(std::string_view platformName, std::string_view sessionType, bool waylandDisplay);

    // For the running application: the backend its session offers, on Qt's
    // own X connection (whose events this hot key then filters) or on the
    // session bus.
    explicit LauncherHotKey(LauncherController& controller, QObject* parent = nullptr);
    // X grabs on `connection`; its events reach the key through `filter()`.
    LauncherHotKey(LauncherController& controller, xcb_connection_t* connection, std::uint32_t root,
                   QObject* parent = nullptr);
    // The portal on the bus at `busAddress`.
    LauncherHotKey(LauncherController& controller, const std::string& busAddress, QObject* parent = nullptr);
    ~LauncherHotKey() override;

    Backend backend() const { return backend_; }
    // Replaces the bound combination (nothing for off) and answers how it
    // went, as `status()` does after it: taken when another program holds
    // the keys. The X grabs answer at once; the portal answers later, and
    // until then nothing is bound (unavailable), its answer coming as
    // `statusChanged`.
    HotKeyStatus registerShortcut(HotKeyCombination combination);
    // Whether the last registration left what the setting asks for; false
    // until the first one.
    bool shortcutRegistered() const { return status_ == HotKeyStatus::registered; }
    HotKeyStatus status() const { return status_; }
    // The combination the last registration asked for; off before the first.
    HotKeyCombination combination() const { return combination_; }
    // The X events' filter; none without X grabs.
    QAbstractNativeEventFilter* filter() const { return filter_.get(); }

    // What a press does: hides the shown panel, or marks the shortcut used
    // and shows it. Nothing before the controller made its panel.
    void toggle();

  signals:
    void statusChanged();

  private:
    void setStatus(HotKeyStatus status);
    void connectPortal(const std::string& address);

    QPointer<LauncherController> controller_;
    Backend backend_ = Backend::none;
    std::unique_ptr<X11HotKey> x11_;
    std::unique_ptr<X11HotKeyFilter> filter_;
    bool filterInstalled_ = false;
    GlobalShortcutsPortal* portal_ = nullptr;
    HotKeyStatus status_ = HotKeyStatus::unavailable;
    HotKeyCombination combination_ = HotKeyCombination::off;
};

}  // namespace tarnu
