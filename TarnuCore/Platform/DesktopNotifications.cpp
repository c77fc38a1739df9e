#include "TarnuCore/Platform/DesktopNotifications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "TarnuCore/Platform/SdBus.h"
#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

namespace {

constexpr const char* serviceName = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* interfaceName = "org.freedesktop.Notifications";
constexpr const char* applicationName = "Tarnu";
// A notification server answers at once; one that does not is treated as
// missing for that notification rather than holding up the ones after it.
constexpr std::uint64_t callTimeoutMicroseconds = 5'000'000;

const UnifiedLog& notificationsLog() {
    static const UnifiedLog log("notifications");
    return log;
}

using Bus = SdBus;
using Message = SdBusMessage;
using Slot = SdBusSlot;

// The reason a bus call failed, for the log.
std::string failureText(int result, const sd_bus_error& error) {
    if (sd_bus_error_is_set(&error)) return error.name ? error.name : "an error without a name";
    return sdBusErrorText(result);
}

class FreedesktopNotifications final : public DesktopNotifications {
  public:
    explicit FreedesktopNotifications(std::optional<std::string> address)
        : address_(std::move(address)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    ~FreedesktopNotifications() override {
        thread_.request_stop();
        wake();
        thread_.join();
    }

    void post(DesktopNotification notification) override {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(notification));
        }
        wake();
    }

  private:
    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }

    void run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::deque<DesktopNotification> batch;
            {
                std::lock_guard lock(mutex_);
                batch.swap(queue_);
            }
            for (auto& notification : batch) send(std::move(notification));
            if (bus_) {
                int result;
                while ((result = sd_bus_process(bus_.get(), nullptr)) > 0) {
                }
                if (result < 0) disconnect();
            }
            pollfd fds[2] = {{.fd = wake_.get(), .events = POLLIN}, {.fd = -1}};
            int count = 1;
            int timeout = -1;
            if (bus_) {
                fds[1] = {.fd = sd_bus_get_fd(bus_.get()), .events = short(sd_bus_get_events(bus_.get()))};
                count = 2;
                timeout = pollTimeout();
            }
            if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
            std::uint64_t ignored;
            [[maybe_unused]] auto read = ::read(wake_.get(), &ignored, sizeof ignored);
        }
        disconnect();
    }

    // Milliseconds until sd-bus wants to run again (a call's time limit), or
    // -1 when it waits for nothing.
    int pollTimeout() {
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(bus_.get(), &until) < 0 || until == UINT64_MAX) return -1;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowMicroseconds = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
        if (until <= nowMicroseconds) return 0;
        return int(std::min<std::uint64_t>((until - nowMicroseconds + 999) / 1000, 60'000));
    }

    bool connect(std::string& failure) {
        sd_bus* raw = nullptr;
        int result = 0;
        if (!address_) {
            result = sd_bus_open_user(&raw);
            if (result < 0) {
                failure = "no session bus: " + sdBusErrorText(result);
                return false;
            }
        } else {
            if ((result = sd_bus_new(&raw)) < 0) {
                failure = "cannot create a bus connection: " + sdBusErrorText(result);
                return false;
            }
        }
        Bus bus(raw);
        if (address_ &&
            ((result = sd_bus_set_address(bus.get(), address_->c_str())) < 0 ||
             (result = sd_bus_set_bus_client(bus.get(), 1)) < 0 || (result = sd_bus_start(bus.get())) < 0)) {
            failure = "cannot connect to the bus: " + sdBusErrorText(result);
            return false;
        }
        sd_bus_set_method_call_timeout(bus.get(), callTimeoutMicroseconds);
        // The sender is checked in the handlers against the server that
        // answered our notification: any peer on the bus may send a signal
        // of that name.
        sd_bus_slot* action = nullptr;
        sd_bus_slot* closed = nullptr;
        if ((result = sd_bus_match_signal(bus.get(), &action, nullptr, objectPath, interfaceName, "ActionInvoked",
                                          onActionInvoked, this)) < 0 ||
            (result = sd_bus_match_signal(bus.get(), &closed, nullptr, objectPath, interfaceName, "NotificationClosed",
                                          onClosed, this)) < 0) {
            sd_bus_slot_unref(action);
            failure = "cannot listen for clicks: " + sdBusErrorText(result);
            return false;
        }
        bus_ = std::move(bus);
        actionSlot_.reset(action);
        closedSlot_.reset(closed);
        readCapabilities();
        return true;
    }

    void disconnect() {
        actionSlot_.reset();
        closedSlot_.reset();
        bus_.reset();
        current_ = 0;
        onClick_ = nullptr;
        server_.clear();
        markup_ = false;
    }

    // Whether the server reads body markup; names from other people must
    // then not be taken for markup.
    void readCapabilities() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* raw = nullptr;
        int result =
            sd_bus_call_method(bus_.get(), serviceName, objectPath, interfaceName, "GetCapabilities", &error, &raw, "");
        sd_bus_error_free(&error);
        if (result < 0) return;
        Message reply(raw);
        if (sd_bus_message_enter_container(reply.get(), 'a', "s") <= 0) return;
        const char* capability = nullptr;
        while (sd_bus_message_read(reply.get(), "s", &capability) > 0)
            if (std::string_view(capability) == "body-markup") markup_ = true;
    }

    void send(DesktopNotification notification) {
        std::string failure;
        if (!bus_ && !connect(failure)) return logInstead(notification, failure);

        sd_bus_message* rawCall = nullptr;
        int result =
            sd_bus_message_new_method_call(bus_.get(), &rawCall, serviceName, objectPath, interfaceName, "Notify");
        if (result < 0) return logInstead(notification, "cannot build the request: " + sdBusErrorText(result));
        Message call(rawCall);
        const std::string body = markup_ ? escapeNotificationMarkup(notification.body) : notification.body;
        const auto timeout = std::int32_t(std::clamp<std::int64_t>(notification.timeout.count(), 0, INT32_MAX));
        result = sd_bus_message_append(call.get(), "susss", applicationName, current_, notification.icon.c_str(),
                                       notification.summary.c_str(), body.c_str());
        if (result >= 0) {
            result = notification.onClick ? sd_bus_message_append(call.get(), "as", 2, "default", "Open")
                                          : sd_bus_message_append(call.get(), "as", 0);
        }
        if (result >= 0) result = sd_bus_message_append(call.get(), "a{sv}i", 0, timeout);
        if (result < 0) return logInstead(notification, "cannot build the request: " + sdBusErrorText(result));

        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* rawReply = nullptr;
        result = sd_bus_call(bus_.get(), call.get(), callTimeoutMicroseconds, &error, &rawReply);
        Message reply(rawReply);
        if (result < 0) {
            failure = failureText(result, error);
            const bool lostBus = !sd_bus_error_is_set(&error) || sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY);
            sd_bus_error_free(&error);
            if (lostBus) disconnect();
            return logInstead(notification, failure);
        }
        std::uint32_t id = 0;
        if (sd_bus_message_read(reply.get(), "u", &id) < 0)
            return logInstead(notification, "the notification server's answer is not an id");
        const char* sender = sd_bus_message_get_sender(reply.get());
        server_ = sender ? sender : "";
        current_ = id;
        onClick_ = std::move(notification.onClick);
    }

    static void logInstead(const DesktopNotification& notification, const std::string& reason) {
        notificationsLog().notice(notification.summary + ": " + notification.body);
        notificationsLog().debug("not shown as a notification: " + reason);
    }

    bool fromServer(sd_bus_message* message) const {
        const char* sender = sd_bus_message_get_sender(message);
        return sender && !server_.empty() && server_ == sender;
    }

    static int onActionInvoked(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<FreedesktopNotifications*>(userdata);
        std::uint32_t id = 0;
        const char* action = nullptr;
        if (!self.fromServer(message) || sd_bus_message_read(message, "us", &id, &action) < 0) return 0;
        if (id == self.current_ && std::string_view(action) == "default" && self.onClick_) self.onClick_();
        return 0;
    }

    static int onClosed(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<FreedesktopNotifications*>(userdata);
        std::uint32_t id = 0, reason = 0;
        if (!self.fromServer(message) || sd_bus_message_read(message, "uu", &id, &reason) < 0) return 0;
        // A closed notification cannot be replaced; the next one is new.
        if (id == self.current_) {
            self.current_ = 0;
            self.onClick_ = nullptr;
        }
        return 0;
    }

    const std::optional<std::string> address_;
    UniqueFd wake_;
    std::mutex mutex_;
    std::deque<DesktopNotification> queue_;  // guarded by mutex_

    // Used by the thread only.
    Bus bus_;
    Slot actionSlot_;
    Slot closedSlot_;
    std::string server_;
    std::uint32_t current_ = 0;
    std::function<void()> onClick_;
    bool markup_ = false;

    std::jthread thread_;
};

}  // namespace

std::shared_ptr<DesktopNotifications> makeFreedesktopNotifications(std::optional<std::string> address) {
    return std::make_shared<FreedesktopNotifications>(std::move(address));
}

std::string escapeNotificationMarkup(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace tarnu
