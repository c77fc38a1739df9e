#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

struct xcb_connection_t;

// The launcher's one system-wide key: Space with the modifiers the person
// picked, grabbed on the X server's root window. A grab another client
// already holds is refused honestly; nothing is taken from it.
namespace tarnu {

enum class HotKeyCombination { altSpace, controlAltSpace, shiftAltSpace, off };
// "Alt+Space", "Ctrl+Alt+Space", "Shift+Alt+Space", "Off".
std::string_view pickerTitle(HotKeyCombination combination);

// Why a combination is not active after `registerShortcut`.
enum class HotKeyStatus { registered, taken, unavailable };

// One grab of one combination on one X connection. Main thread only. The
// key is grabbed with Caps Lock and Num Lock in every state, each grab
// checked; when any is refused all are released again.
class X11HotKey {
  public:
    X11HotKey(xcb_connection_t* connection, std::uint32_t root);
    ~X11HotKey();
    X11HotKey(const X11HotKey&) = delete;
    X11HotKey& operator=(const X11HotKey&) = delete;

    // Releases the current grabs, then grabs `combination` (nothing for off).
    HotKeyStatus registerShortcut(HotKeyCombination combination);
    bool shortcutRegistered() const { return status_ == HotKeyStatus::registered; }
    HotKeyStatus status() const { return status_; }
    // The keycode of Space on this server's keyboard; 0 when it has none.
    std::uint8_t spaceKeycode() const { return keycode_; }

    // A press of the grabbed key, from an event of this connection.
    bool isPress(const void* xcbEvent) const;
    // Queues `pressed` on the main thread for a press; true when it was one.
    bool handle(const void* xcbEvent);
    std::function<void()> pressed;
    // The server time of the last press handled; 0 before the first.
    std::uint32_t pressTime() const { return pressTime_; }

    // Gives `window` (shown just now for the last press) the keyboard as of
    // that press. The grab hands the press to this connection alone, so the
    // toolkit's own activation request carries the time of the last event
    // it saw, which can be older than a focus change made since (a panel
    // that closed, the window manager focusing the window behind it); the
    // server and the window manager refuse a change of focus older than the
    // last one. This stamps the window's user time with the press and asks
    // the window manager to activate it for the person (a pager's request,
    // as a hot key is); without a window manager it sets the focus itself.
    // Nothing before the first press.
    void activate(std::uint32_t window);

  private:
    void releaseAll();
    std::uint32_t atom(const char* name);

    xcb_connection_t* connection_;
    std::uint32_t root_;
    std::uint8_t keycode_ = 0;
    std::uint16_t modifiers_ = 0;
    std::vector<std::uint16_t> grabbed_;
    HotKeyStatus status_ = HotKeyStatus::unavailable;
    std::uint32_t pressTime_ = 0;
    QObject context_;
};

// Hands the events of Qt's own X connection to a hot key.
class X11HotKeyFilter : public QAbstractNativeEventFilter {
  public:
    explicit X11HotKeyFilter(X11HotKey& key) : key_(key) {}
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  private:
    X11HotKey& key_;
};

}  // namespace tarnu
