/*
 * Shows notifications through the session bus from one background thread, and writes them to the
 * log when that fails. Public calls only queue a request and wake the thread, which sends the
 * queue in order, lets sd-bus run the click and close handlers, then polls until there is more to
 * do. The connection is opened by the first notification that needs it and again after a loss. All
 * ids belong to the server that answered last, so they are dropped whenever the connection or that
 * server changes.
 */
#include "TarnuCore/Platform/DesktopNotifications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <variant>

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
    // The error's name, as the bus gives it, says more than the result code, which is the fallback
    // when no error was filled in.
    if (sd_bus_error_is_set(&error)) return error.name ? error.name : "an error without a name";
    return sdBusErrorText(result);
}

// Two groups of state: the queue and the keyed click handler are shared and guarded by mutex_,
// while the connection, the ids and onClick_ belong to the thread and take no lock. A new method
// called from outside must go through enqueue() rather than touch the second group.
class FreedesktopNotifications final : public DesktopNotifications {
  public:
    explicit FreedesktopNotifications(std::optional<std::string> address)
        : address_(std::move(address)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Started in the body, when every other member is already built, because run() uses them
        // at once.
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    ~FreedesktopNotifications() override {
        // The stop has to be requested before the wake: the thread may be in a poll without a time
        // limit, and once woken it must find the stop set. Requests still in the queue at that
        // point are not sent.
        thread_.request_stop();
        wake();
        thread_.join();
    }

    void post(DesktopNotification notification) override { enqueue(std::move(notification)); }
    void postKeyed(KeyedNotification notification) override { enqueue(std::move(notification)); }
    void withdraw(std::string identifier) override { enqueue(Withdrawal{std::move(identifier)}); }
    void setKeyedClickHandler(std::function<void(const KeyedNotification::UserInfo&)> handler) override {
        // The thread copies the handler under the same lock before calling it, so a replacement
        // may arrive at any time. A click already being handled still goes to the old one.
        std::lock_guard lock(mutex_);
        keyedClick_ = std::move(handler);
    }

  private:
    struct Withdrawal {
        std::string identifier;
    };
    using Request = std::variant<DesktopNotification, KeyedNotification, Withdrawal>;

    // A keyed notification the server shows.
    struct Shown {
        // Leads back to the entry in keyedIds_ when the server reports this notification closed.
        std::string identifier;
        KeyedNotification::UserInfo userInfo;
    };

    // What a Notify call carries.
    struct Fields {
        // The id of the notification to take the place of, or 0 for a new one.
        std::uint32_t replaces = 0;
        // The three references point into the caller's notification, which must outlive the
        // notify() call.
        const std::string& icon;
        const std::string& summary;
        const std::string& body;
        bool clickable = false;
        bool suppressSound = false;
        // In milliseconds as the protocol has it, where 0 means it does not expire and -1 leaves
        // the time to the server.
        std::int32_t timeout = 0;
    };

    void enqueue(Request request) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(request));
        }
        // Comes after the push, so the woken thread finds the request in the queue.
        wake();
    }

    void wake() {
        std::uint64_t one = 1;
        // The descriptor does not block, and a write can be refused only when the counter is full.
        // It is then readable anyway, so the result does not matter.
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }

    void run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::deque<Request> batch;
            {
                std::lock_guard lock(mutex_);
                // Takes the whole queue at once, so mutex_ is free during the bus calls below,
                // which may last seconds, and post() does not wait for them.
                batch.swap(queue_);
            }
            for (auto& request : batch) {
                if (auto* toast = std::get_if<DesktopNotification>(&request))
                    send(std::move(*toast));
                else if (auto* keyed = std::get_if<KeyedNotification>(&request))
                    send(std::move(*keyed));
                else
                    close(std::get<Withdrawal>(request).identifier);
            }
            if (bus_) {
                int result;
                // Runs until sd-bus has nothing left. A call made above may have read signals off
                // the socket while waiting for its reply; they sit in memory, where poll would not
                // see them, so they must be handled before it.
                while ((result = sd_bus_process(bus_.get(), nullptr)) > 0) {
                }
                if (result < 0) disconnect();
            }
            // Without a connection only the first entry is passed to poll, and the thread sleeps
            // until a request arrives.
            pollfd fds[2] = {{.fd = wake_.get(), .events = POLLIN}, {.fd = -1}};
            int count = 1;
            int timeout = -1;
            if (bus_) {
                // Asked anew each round, since the events sd-bus waits for change with its state.
                fds[1] = {.fd = sd_bus_get_fd(bus_.get()), .events = short(sd_bus_get_events(bus_.get()))};
                count = 2;
                timeout = pollTimeout();
            }
            if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
            std::uint64_t ignored;
            // Resets the counter before the queue is looked at again. A request that arrives
            // before this read is picked up by the next swap, and one that arrives after it makes
            // the next poll return at once.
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
        // sd-bus gives its time limit as an absolute CLOCK_MONOTONIC time in microseconds, so the
        // present must be read from the same clock.
        const std::uint64_t nowMicroseconds = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
        if (until <= nowMicroseconds) return 0;
        // Rounded up: 1,500 microseconds left give 2 ms, and 1 gives 1 ms instead of a 0 that
        // would spin. The cap of 60,000 ms keeps the value within int; waking early only costs
        // another round.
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
        // From here the connection has an owner, so each early return below releases it.
        Bus bus(raw);
        if (address_ &&
            ((result = sd_bus_set_address(bus.get(), address_->c_str())) < 0 ||
             (result = sd_bus_set_bus_client(bus.get(), 1)) < 0 || (result = sd_bus_start(bus.get())) < 0)) {
            failure = "cannot connect to the bus: " + sdBusErrorText(result);
            return false;
        }
        // Covers the calls that name no limit of their own, GetCapabilities and CloseNotification.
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
            // The first match may have succeeded before the second failed. Its slot is still a raw
            // pointer and has to be released by hand.
            sd_bus_slot_unref(action);
            failure = "cannot listen for clicks: " + sdBusErrorText(result);
            return false;
        }
        bus_ = std::move(bus);
        actionSlot_.reset(action);
        closedSlot_.reset(closed);
        // Needs bus_ to be set, so it comes after the moves. Its failure does not fail the
        // connection.
        readCapabilities();
        return true;
    }

    void disconnect() {
        // The slots go before the connection they listen on. What follows resets everything learnt
        // from the server, since its ids and capabilities may not hold for the next connection.
        actionSlot_.reset();
        closedSlot_.reset();
        bus_.reset();
        current_ = 0;
        onClick_ = nullptr;
        server_.clear();
        markup_ = false;
        keyedIds_.clear();
        shown_.clear();
    }

    // Whether the server reads body markup; names from other people must
    // then not be taken for markup.
    void readCapabilities() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* raw = nullptr;
        int result =
            sd_bus_call_method(bus_.get(), serviceName, objectPath, interfaceName, "GetCapabilities", &error, &raw, "");
        sd_bus_error_free(&error);
        // markup_ then stays false and notify() sends bodies as they are.
        if (result < 0) return;
        Message reply(raw);
        if (sd_bus_message_enter_container(reply.get(), 'a', "s") <= 0) return;
        const char* capability = nullptr;
        while (sd_bus_message_read(reply.get(), "s", &capability) > 0)
            if (std::string_view(capability) == "body-markup") markup_ = true;
    }

    // Sends one Notify; the server's id, or nothing with the reason in
    // `failure`.
    std::optional<std::uint32_t> notify(const Fields& fields, std::string& failure) {
        // The only place that connects, so a lost connection is retried with the next notification
        // and not before.
        if (!bus_ && !connect(failure)) return std::nullopt;

        sd_bus_message* rawCall = nullptr;
        int result =
            sd_bus_message_new_method_call(bus_.get(), &rawCall, serviceName, objectPath, interfaceName, "Notify");
        if (result < 0) {
            failure = "cannot build the request: " + sdBusErrorText(result);
            return std::nullopt;
        }
        Message call(rawCall);
        // Only the body is escaped, as the capability speaks of body markup alone.
        const std::string body = markup_ ? escapeNotificationMarkup(fields.body) : fields.body;
        // The appends from here on must keep the order of Notify's arguments: name, replaced id,
        // icon, summary, body, actions, hints, timeout. A failed one skips the rest and is
        // reported once below.
        result = sd_bus_message_append(call.get(), "susss", applicationName, fields.replaces, fields.icon.c_str(),
                                       fields.summary.c_str(), body.c_str());
        if (result >= 0) {
            // Actions are pairs of a key and a label, so the count of 2 is one action. Its key
            // "default" is the one onActionInvoked() looks for.
            result = fields.clickable ? sd_bus_message_append(call.get(), "as", 2, "default", "Open")
                                      : sd_bus_message_append(call.get(), "as", 0);
        }
        if (result >= 0) {
            result = fields.suppressSound ? sd_bus_message_append(call.get(), "a{sv}", 1, "suppress-sound", "b", 1)
                                          : sd_bus_message_append(call.get(), "a{sv}", 0);
        }
        if (result >= 0) result = sd_bus_message_append(call.get(), "i", fields.timeout);
        if (result < 0) {
            failure = "cannot build the request: " + sdBusErrorText(result);
            return std::nullopt;
        }

        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* rawReply = nullptr;
        result = sd_bus_call(bus_.get(), call.get(), callTimeoutMicroseconds, &error, &rawReply);
        Message reply(rawReply);
        if (result < 0) {
            failure = failureText(result, error);
            // Decided before the error is freed. A refusal under another error name keeps the
            // connection and its ids; a missing answer drops both, and the next notification
            // connects afresh.
            const bool lostBus = !sd_bus_error_is_set(&error) || sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY);
            sd_bus_error_free(&error);
            if (lostBus) disconnect();
            return std::nullopt;
        }
        std::uint32_t id = 0;
        if (sd_bus_message_read(reply.get(), "u", &id) < 0) {
            failure = "the notification server's answer is not an id";
            return std::nullopt;
        }
        // The sender is the unique name of the answering connection, not the well-known one, so it
        // differs once another program has taken over the service.
        const char* sender = sd_bus_message_get_sender(reply.get());
        const std::string answered = sender ? sender : "";
        if (answered != server_) {
            // Another server took the name: the ids of the one before mean
            // nothing to it, and its clicks are no longer ours to take.
            current_ = 0;
            onClick_ = nullptr;
            keyedIds_.clear();
            shown_.clear();
            server_ = answered;
        }
        return id;
    }

    void send(DesktopNotification notification) {
        std::string failure;
        // A negative timeout becomes 0, so it cannot turn into the -1 that means the server's own
        // time, and a very long one stops at the largest 32-bit value.
        const auto timeout = std::int32_t(std::clamp<std::int64_t>(notification.timeout.count(), 0, INT32_MAX));
        // At most one notification of this kind is kept track of: passing current_ makes the new
        // one take the place of the last, and 0 opens a new one.
        const auto id = notify({.replaces = current_,
                                .icon = notification.icon,
                                .summary = notification.summary,
                                .body = notification.body,
                                .clickable = bool(notification.onClick),
                                .timeout = timeout},
                               failure);
        if (!id) return logInstead(notification.summary, notification.body, failure);
        // Set only after notify() has returned, because it clears both members when another server
        // answers.
        current_ = *id;
        onClick_ = std::move(notification.onClick);
    }

    void send(KeyedNotification notification) {
        std::string failure;
        const auto known = keyedIds_.find(notification.identifier);
        // Copied out now, as notify() may clear keyedIds_ and leave `known` pointing at nothing.
        const std::uint32_t replaces = known == keyedIds_.end() ? 0 : known->second;
        // -1: the server's own time, as for any other application's notice.
        const auto id = notify({.replaces = replaces,
                                .icon = notification.icon,
                                .summary = notification.summary,
                                .body = notification.body,
                                .clickable = true,
                                .suppressSound = notification.suppressSound,
                                .timeout = -1},
                               failure);
        if (!id) {
            // Private text stays out of the log; only the identifier and the reason are written.
            if (notification.privateText) return logIdentifierInstead(notification.identifier, failure);
            return logInstead(notification.summary, notification.body, failure);
        }
        // The map may have been cleared by a change of server meanwhile.
        if (auto before = keyedIds_.find(notification.identifier); before != keyedIds_.end()) {
            // If an identifier shown as 7 comes back as 9, the entry for 7 goes, so a late click
            // on it finds nothing. If the id is still 7, the entry is put back below with the new
            // userInfo.
            shown_.erase(before->second);
        }
        keyedIds_[notification.identifier] = *id;
        shown_[*id] = Shown{notification.identifier, std::move(notification.userInfo)};
    }

    void close(const std::string& identifier) {
        const auto known = keyedIds_.find(identifier);
        // Nothing is on show under that identifier, and a connection is not opened just to
        // withdraw.
        if (known == keyedIds_.end() || !bus_) return;
        const std::uint32_t id = known->second;
        // Forgotten before the call, so the NotificationClosed signal that follows finds no entry
        // and changes nothing.
        keyedIds_.erase(known);
        shown_.erase(id);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int result = sd_bus_call_method(bus_.get(), serviceName, objectPath, interfaceName, "CloseNotification", &error,
                                        nullptr, "u", id);
        if (result < 0) notificationsLog().debug("cannot close a notification: " + failureText(result, error));
        sd_bus_error_free(&error);
    }

    static void logIdentifierInstead(const std::string& identifier, const std::string& reason) {
        notificationsLog().notice("not shown: " + identifier);
        notificationsLog().debug("not shown as a notification: " + reason);
    }
    static void logInstead(const std::string& summary, const std::string& body, const std::string& reason) {
        notificationsLog().notice(summary + ": " + body);
        notificationsLog().debug("not shown as a notification: " + reason);
    }

    bool fromServer(sd_bus_message* message) const {
        const char* sender = sd_bus_message_get_sender(message);
        // False until a first notification has been answered, as server_ is empty until then.
        return sender && !server_.empty() && server_ == sender;
    }

    static int onActionInvoked(sd_bus_message* message, void* userdata, sd_bus_error*) {
        // The object that connect() passed along with the match. sd-bus calls this from
        // sd_bus_process() on the thread, which is why the ids are read without a lock.
        auto& self = *static_cast<FreedesktopNotifications*>(userdata);
        std::uint32_t id = 0;
        const char* action = nullptr;
        if (!self.fromServer(message) || sd_bus_message_read(message, "us", &id, &action) < 0) return 0;
        if (std::string_view(action) != "default") return 0;
        if (id == self.current_) {
            if (self.onClick_) self.onClick_();
            return 0;
        }
        const auto shown = self.shown_.find(id);
        if (shown == self.shown_.end()) return 0;
        std::function<void(const KeyedNotification::UserInfo&)> handler;
        {
            // Held for the copy only: a handler that posts a notification takes mutex_ again in
            // enqueue(), which would deadlock if it were still held here.
            std::lock_guard lock(self.mutex_);
            handler = self.keyedClick_;
        }
        if (handler) handler(shown->second.userInfo);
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
        if (auto shown = self.shown_.find(id); shown != self.shown_.end()) {
            // The identifier lives inside the entry of shown_, so this erase has to come first.
            self.keyedIds_.erase(shown->second.identifier);
            self.shown_.erase(shown);
        }
        return 0;
    }

    const std::optional<std::string> address_;
    UniqueFd wake_;
    std::mutex mutex_;
    std::deque<Request> queue_;                                           // guarded by mutex_
    std::function<void(const KeyedNotification::UserInfo&)> keyedClick_;  // guarded by mutex_

    // Used by the thread only.
    Bus bus_;
    Slot actionSlot_;
    Slot closedSlot_;
    // The unique bus name of the server that gave out the ids below.
    std::string server_;
    // The last notification from post() that is still shown, or 0 for none.
    std::uint32_t current_ = 0;
    std::function<void()> onClick_;
    bool markup_ = false;
    // keyedIds_ and shown_ mirror each other, identifier to id and id to identifier, and must be
    // changed together.
    std::map<std::string, std::uint32_t> keyedIds_;
    std::map<std::uint32_t, Shown> shown_;

    std::jthread thread_;
};

}  // namespace

// What an implementation that does not override this does with a keyed notification: it goes to
// the log, by identifier alone when its text is private.
void DesktopNotifications::postKeyed(KeyedNotification notification) {
    if (notification.privateText) return notificationsLog().notice("not shown: " + notification.identifier);
    notificationsLog().notice(notification.summary + ": " + notification.body);
}

// Nothing to take back, since the default postKeyed() puts nothing on the screen.
void DesktopNotifications::withdraw(std::string) {}

void DesktopNotifications::setKeyedClickHandler(std::function<void(const KeyedNotification::UserInfo&)>) {}

// Returns without touching the bus, so a missing session bus shows up only in the log, once
// something is posted. Without an address the person's session bus is used.
std::shared_ptr<DesktopNotifications> makeFreedesktopNotifications(std::optional<std::string> address) {
    return std::make_shared<FreedesktopNotifications>(std::move(address));
}

std::string escapeNotificationMarkup(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    // Works on the input one character at a time, so the ampersands it adds are not escaped again:
    // a<b & c becomes a&lt;b &amp; c.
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
