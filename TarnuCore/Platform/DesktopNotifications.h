#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

// One notification as the desktop shows it.
struct DesktopNotification {
    std::string summary;
    std::string body;
    // A freedesktop icon name.
    std::string icon;
    // How long the notification stays before it closes by itself.
    std::chrono::milliseconds timeout{0};
    // Runs when the person clicks the notification; nothing makes it
    // unclickable. Called on the notifications' own thread.
    std::function<void()> onClick;
};

// A notification that stands beside the others, known by its identifier: a
// later one with the same identifier replaces it, and it can be withdrawn. A
// click on it hands its user information to the click handler.
struct KeyedNotification {
    using UserInfo = std::map<std::string, std::string>;

    std::string identifier;
    std::string summary;
    std::string body;
    // A freedesktop icon name.
    std::string icon;
    UserInfo userInfo;
    // Asks the server to play no sound with it.
    bool suppressSound = false;
    // The text carries what others wrote (end-to-end encrypted comments):
    // where it cannot be shown, the log gets the identifier only.
    bool privateText = false;
};

// The desktop's notifications. There is one toast of ours at a time: each
// `post` replaces the toast still on screen. Keyed notifications stand apart
// from the toast and from each other. Posting never blocks and never fails;
// where nothing can show a notification, its text goes to the log.
class DesktopNotifications {
  public:
    virtual ~DesktopNotifications() = default;
    virtual void post(DesktopNotification notification) = 0;

    // Shows a keyed notification, replacing the one of the same identifier
    // still on screen. The default only logs it, for doubles that show toasts.
    virtual void postKeyed(KeyedNotification notification);
    // Closes the keyed notification of this identifier when one is on screen.
    virtual void withdraw(std::string identifier);
    // Called with the user information of a keyed notification the person
    // clicks, on the notifications' own thread; replaces the handler before.
    virtual void setKeyedClickHandler(std::function<void(const KeyedNotification::UserInfo&)> handler);
};

// The freedesktop Notifications service (org.freedesktop.Notifications) on
// the session bus, or on the bus at `address` when given. The bus is reached
// from a thread of its own, connected on the first post and again after it
// was lost; the notification server's clicks come back on that thread, taken
// only from the peer that answered our notifications.
std::shared_ptr<DesktopNotifications> makeFreedesktopNotifications(std::optional<std::string> address = std::nullopt);

// Escapes the characters a notification server that reads body markup would
// take for markup.
std::string escapeNotificationMarkup(std::string_view text);

}  // namespace tarnu
