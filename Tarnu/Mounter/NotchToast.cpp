#include "Tarnu/Mounter/NotchToast.h"

#include <QString>

#include "TarnuCore/Platform/DesktopOpen.h"

namespace tarnu {

namespace {

void showInFileManager(const std::filesystem::path& folder) { openWithDesktop(folder.string()); }

}  // namespace

NotchToast::NotchToast(std::shared_ptr<DesktopNotifications> notifications, Opener open)
    : notifications_(std::move(notifications)), open_(open ? std::move(open) : Opener(showInFileManager)) {}

std::chrono::milliseconds NotchToast::staysFor(Kind kind) {
    switch (kind) {
        case Kind::connected:
            return std::chrono::milliseconds(2500);
        case Kind::disconnected:
            return std::chrono::milliseconds(3500);
        case Kind::reconnecting:
            return std::chrono::seconds(20);
        case Kind::failed:
            return std::chrono::seconds(6);
    }
    return std::chrono::seconds(3);
}

std::string_view NotchToast::iconName(Kind kind) {
    switch (kind) {
        case Kind::connected:
            return "object-select-symbolic";
        case Kind::disconnected:
            return "media-eject-symbolic";
        case Kind::reconnecting:
            return "view-refresh-symbolic";
        case Kind::failed:
            return "dialog-warning-symbolic";
    }
    return "";
}

void NotchToast::show(const Message& message) {
    message_ = message;
    DesktopNotification notification{.summary = message.title,
                                     .body = message.detail,
                                     .icon = std::string(iconName(message.kind)),
                                     .timeout = staysFor(message.kind)};
    if (message.open) notification.onClick = [open = open_, folder = *message.open] { open(folder); };
    notifications_->post(std::move(notification));
}

std::shared_ptr<NotchToast> NotchToast::shared() {
    static const std::shared_ptr<NotchToast> toast = std::make_shared<NotchToast>(makeFreedesktopNotifications());
    return toast;
}

}  // namespace tarnu
