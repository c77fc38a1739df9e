/*
 * Plays the notification server for tests by answering method calls on a bus connection and
 * keeping what it received for the test to read. One thread does all the bus work after
 * construction; test threads reach it through queues and flags under a mutex and an eventfd that
 * wakes it. Incoming calls go from the serving loop through the vtable to static handlers, which
 * record the call and then notify the waiting test. Clicks go the other way: they are queued, the
 * thread is woken, and it emits the signal.
 */
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu::test {

// A freedesktop notification server as far as the application uses one:
// it owns org.freedesktop.Notifications on a test's bus, records every
// Notify and CloseNotification, answers with increasing ids and sends a
// click on request. Served on a thread of its own.
class RecordingNotificationServer {
  public:
    // One Notify call as it was received, together with the id given in reply.
    struct Notification {
        std::string app;
        // The id the caller wants replaced; 0 asks for a new notification.
        std::uint32_t replaces = 0;
        std::string icon;
        std::string summary;
        std::string body;
        // Keys and labels in turn, such as "default", "Open".
        std::vector<std::string> actions;
        std::int32_t timeout = 0;
        std::uint32_t id = 0;
        // The "suppress-sound" hint.
        bool suppressSound = false;
    };

    // The order matters: the object is registered before the name is requested, so whoever sees
    // the name finds the methods behind it. The thread starts last, because from then on the
    // connection is left to it. Any failing step throws.
    explicit RecordingNotificationServer(const std::string& address,
                                         std::vector<std::string> capabilities = {"body", "actions"})
        : capabilities_(std::move(capabilities)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        check(sd_bus_new(&bus_), "sd_bus_new");
        check(sd_bus_set_address(bus_, address.c_str()), "sd_bus_set_address");
        check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
        check(sd_bus_start(bus_), "sd_bus_start");
        check(sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                       vtable, this),
              "sd_bus_add_object_vtable");
        // Without flags the request fails if another connection already owns the name, so two of
        // these servers cannot share a bus.
        check(sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0), "sd_bus_request_name");
        server_ = std::thread([this] { serve(); });
    }
    ~RecordingNotificationServer() {
        {
            // The flag is set before the wake, so the thread finds it when it returns to the top
            // of its loop. Only after the join may the slot and the bus be released, since the
            // thread uses both until then.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        server_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_close_unref(bus_);
    }
    RecordingNotificationServer(const RecordingNotificationServer&) = delete;
    RecordingNotificationServer& operator=(const RecordingNotificationServer&) = delete;

    std::vector<Notification> notifications() const {
        std::lock_guard lock(mutex_);
        return notifications_;
    }
    // The ids closed by CloseNotification, in order.
    std::vector<std::uint32_t> closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Waits (a bounded time) until `count` notifications were closed.
    bool waitForClosed(std::size_t count) {
        // Counts run from construction, not from the last wait: after one notification, waiting
        // for the next means asking for 2. A count already reached returns at once, and false
        // means that ten seconds went by.
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_.size() >= count; });
    }
    // Waits (a bounded time) until `count` notifications arrived.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return notifications_.size() >= count; });
    }
    // The person clicks notification `id`.
    void click(std::uint32_t id) {
        {
            // Only queues the id; the serving thread emits the signal, because a bus connection
            // must not be used from two threads at once. The id is not checked against the
            // recorded ones.
            std::lock_guard lock(mutex_);
            clicks_.push_back(id);
        }
        wake();
    }

  private:
    // sd-bus reports failure as a negative errno value, hence the sign change for strerror.
    static void check(int result, const char* what) {
        if (result < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-result));
    }
    void wake() {
        // Adds to the eventfd's counter, which stays readable until it is read. A wake sent before
        // the thread reaches poll is therefore not lost, and several wakes may merge into one.
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }

    // Runs on the serving thread, inside sd_bus_process. The arguments must be read in the order
    // of the signature in the vtable, and a negative return makes sd-bus answer the caller with an
    // error.
    static int notify(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<RecordingNotificationServer*>(userdata);
        Notification notification;
        // These pointers lead into the message and are valid only as long as it is, so the text is
        // copied into the notification below.
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        int result = sd_bus_message_read(message, "susss", &app, &notification.replaces, &icon, &summary, &body);
        if (result < 0) return result;
        char** actions = nullptr;
        if ((result = sd_bus_message_read_strv(message, &actions)) < 0) return result;
        // The caller owns both the array and each string in it. An empty list may come back as
        // null, which the condition allows for.
        for (char** action = actions; action && *action; ++action) {
            notification.actions.push_back(*action);
            std::free(*action);
        }
        std::free(actions);
        if ((result = sd_bus_message_enter_container(message, 'a', "{sv}")) < 0) return result;
        // Entering gives 1 for each further hint and 0 at the end of the array, which ends the
        // loop; a negative result is caught after it.
        while ((result = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
            const char* hint = nullptr;
            if ((result = sd_bus_message_read(message, "s", &hint)) < 0) return result;
            if (std::string_view(hint) == "suppress-sound") {
                // sd-bus stores a D-Bus boolean in an int, so a bool here would be overwritten
                // past its end.
                int value = 0;
                if ((result = sd_bus_message_read(message, "v", "b", &value)) < 0) return result;
                notification.suppressSound = value;
            } else if ((result = sd_bus_message_skip(message, "v")) < 0) {
                // The value of an unused hint still has to be passed over, or leaving the
                // dictionary entry would fail.
                return result;
            }
            if ((result = sd_bus_message_exit_container(message)) < 0) return result;
        }
        if (result < 0 || (result = sd_bus_message_exit_container(message)) < 0) return result;
        if ((result = sd_bus_message_read(message, "i", &notification.timeout)) < 0) return result;
        notification.app = app;
        notification.icon = icon;
        notification.summary = summary;
        notification.body = body;
        {
            std::lock_guard lock(self.mutex_);
            // A replacement keeps its id and a new notification gets the next one. Replaces 0
            // gives 1, replaces 1 gives 1 again, and another 0 gives 2. Replacements are appended
            // too, so the list is a history of calls and not what is on screen.
            notification.id = notification.replaces ? notification.replaces : ++self.lastId_;
            self.notifications_.push_back(notification);
        }
        self.arrived_.notify_all();
        // The reply comes after the recording, so a caller that has its id can rely on the entry
        // being there.
        return sd_bus_reply_method_return(message, "u", notification.id);
    }

    static int close(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<RecordingNotificationServer*>(userdata);
        std::uint32_t id = 0;
        int result = sd_bus_message_read(message, "u", &id);
        if (result < 0) return result;
        {
            // Records the id whether or not such a notification was ever shown.
            std::lock_guard lock(self.mutex_);
            self.closed_.push_back(id);
        }
        self.arrived_.notify_all();
        // 3: closed by a call to CloseNotification.
        sd_bus_emit_signal(self.bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           "NotificationClosed", "uu", id, 3u);
        return sd_bus_reply_method_return(message, "");
    }

    static int capabilities(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<RecordingNotificationServer*>(userdata);
        sd_bus_message* reply = nullptr;
        int result = sd_bus_message_new_method_return(message, &reply);
        if (result < 0) return result;
        // Borrows the strings of capabilities_, which never change, and ends with the null that
        // sd-bus expects of a string list.
        std::vector<const char*> names;
        for (const auto& name : self.capabilities_) names.push_back(name.c_str());
        names.push_back(nullptr);
        result = sd_bus_message_append_strv(reply, const_cast<char**>(names.data()));
        // With a null bus the reply goes out on the connection the message belongs to.
        if (result >= 0) result = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return result;
    }

    // Maps each method to its handler with its argument and result types. sd-bus keeps a pointer
    // to this table, so it has to outlive the slot; being static, it does.
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetCapabilities", "", "as", capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("CloseNotification", "u", "", close, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};

    // Each round sends the queued clicks, handles everything that has arrived and then sleeps
    // until the bus or a wake needs attention.
    void serve() {
        for (;;) {
            std::deque<std::uint32_t> clicks;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                // Takes the whole queue at once, so the signals are sent without holding the lock
                // that the test threads need.
                clicks.swap(clicks_);
            }
            for (auto id : clicks)
                sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                   "ActionInvoked", "us", id, "default");
            int result;
            // Runs until nothing is left, since sd-bus may hold messages it has already read from
            // the socket, and poll would not report those.
            while ((result = sd_bus_process(bus_, nullptr)) > 0) {
            }
            if (result < 0) return;
            // The events are asked for anew each round, because sd-bus wants to know about
            // writability only while it has output waiting.
            pollfd fds[2] = {{.fd = sd_bus_get_fd(bus_), .events = short(sd_bus_get_events(bus_))},
                             {.fd = wake_.get(), .events = POLLIN}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            std::uint64_t ignored;
            // Resets the counter so that the next poll can sleep. The descriptor is non-blocking,
            // so this returns at once when it was the bus that ended the poll.
            [[maybe_unused]] auto read = ::read(wake_.get(), &ignored, sizeof ignored);
        }
    }

    // Constant after construction, so the serving thread reads it without the mutex.
    const std::vector<std::string> capabilities_;
    UniqueFd wake_;
    // Used by the constructor before the thread starts, by the serving thread while it runs, and
    // by the destructor after the join.
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    mutable std::mutex mutex_;
    // Shared by both waits; each checks its own count when it is notified.
    std::condition_variable arrived_;
    std::vector<Notification> notifications_;  // guarded by mutex_
    std::vector<std::uint32_t> closed_;        // guarded by mutex_
    std::deque<std::uint32_t> clicks_;         // guarded by mutex_
    std::uint32_t lastId_ = 0;                 // guarded by mutex_
    bool stopping_ = false;                    // guarded by mutex_
    std::thread server_;
};

}  // namespace tarnu::test
