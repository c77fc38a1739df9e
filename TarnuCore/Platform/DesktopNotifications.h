#pragma once

#include <chrono>
#include <functional>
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

// The desktop's notifications. There is one notification of ours at a time:
// each post replaces the one still on screen. Posting never blocks and never
// fails; where nothing can show the notification, its text goes to the log.
class DesktopNotifications {
  public:
    virtual ~DesktopNotifications() = default;
    virtual void post(DesktopNotification notification) = 0;
};

// The freedesktop Notifications service (org.freedesktop.Notifications) on
// the session bus, or on the bus at `address` when given. The bus is reached
// from a thread of its own, connected on the first post and again after it
// was lost; the notification server's clicks come back on that thread.
std::shared_ptr<DesktopNotifications> makeFreedesktopNotifications(std::optional<std::string> address = std::nullopt);

// Escapes the characters a notification server that reads body markup would
// take for markup.
std::string escapeNotificationMarkup(std::string_view text);

}  // namespace tarnu
