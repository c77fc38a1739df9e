#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCore/Platform/DesktopNotifications.h"

namespace tarnu {

// The one connection toast of the application: drives connected,
// disconnected, reconnecting or failing to reconnect. It is a desktop
// notification; a new message replaces the one on screen, and the
// notification server shows it, holds it under the pointer and hides it
// after the message kind's time.
class NotchToast {
  public:
    enum class Kind { connected, disconnected, reconnecting, failed };

    struct Message {
        Kind kind = Kind::connected;
        std::string title;
        std::string detail;
        // Opened when the person clicks the toast (a mounted drive's folder).
        std::optional<std::filesystem::path> open;

        bool operator==(const Message&) const = default;
    };

    using Opener = std::function<void(const std::filesystem::path&)>;

    // `open` defaults to showing the folder in the file manager.
    explicit NotchToast(std::shared_ptr<DesktopNotifications> notifications, Opener open = {});

    // Main thread only.
    void show(const Message& message);
    // The message shown last; nothing before the first.
    const std::optional<Message>& message() const { return message_; }

    static std::chrono::milliseconds staysFor(Kind kind);
    static std::string_view iconName(Kind kind);

    // The application's toast, on the session bus; made on first use.
    static std::shared_ptr<NotchToast> shared();

  private:
    std::shared_ptr<DesktopNotifications> notifications_;
    Opener open_;
    std::optional<Message> message_;
};

}  // namespace tarnu
