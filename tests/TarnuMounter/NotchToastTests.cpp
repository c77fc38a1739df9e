/*
 * Shows toasts on a private message bus and checks what reaches the other end: a recording server,
 * a list of opened folders or the captured log. Each test starts the bus first, then whatever
 * listens on it, then the toast, so that destruction in reverse order ends the toast while the
 * things it uses still exist. Delivery happens on other threads, so the tests wait for a count or
 * a condition before they compare anything.
 */
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "Tarnu/Mounter/NotchToast.h"
#include "support/LogCapture.h"
#include "support/MainThread.h"
#include "support/PrivateBus.h"
#include "tests/TarnuMounter/RecordingNotificationServer.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using Kind = NotchToast::Kind;
using test::RecordingNotificationServer;

// The folders a toast opened when clicked, from the notifications' thread.
struct Opened {
    // Guards folders, which the opener fills on one thread while the test reads it on another.
    std::mutex mutex;
    std::vector<fs::path> folders;

    // The returned function keeps a pointer to this object, so an Opened must outlive the toast
    // that holds its opener; the tests declare it first.
    NotchToast::Opener opener() {
        return [this](const fs::path& folder) {
            std::lock_guard lock(mutex);
            folders.push_back(folder);
        };
    }
    // Returns a copy made under the lock, so the caller can compare it while further clicks come
    // in.
    std::vector<fs::path> get() {
        std::lock_guard lock(mutex);
        return folders;
    }
};

TEST(NotchToast, EachMessageReplacesTheLastOnTheNotificationServer) {
    test::PrivateBus bus;
    RecordingNotificationServer server(bus.address());
    Opened opened;
    NotchToast toast(makeFreedesktopNotifications(bus.address()), opened.opener());

    // One message of each kind used here; only the connected one carries a folder, which is what
    // makes it clickable.
    const NotchToast::Message messages[] = {
        {Kind::reconnecting, "Drive disconnected", "Reconnecting…", std::nullopt},
        {Kind::connected, "Drive connected", "Tarnu is ready in the file manager", fs::path("/media/tarnu/Tarnu")},
        {Kind::disconnected, "Work disconnected", "Your files are safe in the cloud", std::nullopt},
        {Kind::failed, "Couldn't reconnect", "Open Tarnu to try again", std::nullopt},
    };
    struct Expected {
        std::string icon;
        std::int32_t timeout;
        bool clickable;
    };
    // Matched to messages by index, so both arrays must keep the same order and length. Timeouts
    // are in milliseconds: 2'500 keeps the toast for two and a half seconds.
    const Expected expected[] = {{"view-refresh-symbolic", 20'000, false},
                                 {"object-select-symbolic", 2'500, true},
                                 {"media-eject-symbolic", 3'500, false},
                                 {"dialog-warning-symbolic", 6'000, false}};
    for (const auto& message : messages) toast.show(message);
    ASSERT_TRUE(server.waitFor(std::size(messages)));
    auto shown = server.notifications();
    // waitFor also accepts more than it was asked for, so this rules out extra notifications and
    // keeps the indexing below within both arrays.
    ASSERT_EQ(shown.size(), std::size(messages));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(shown[i].summary);
        EXPECT_EQ(shown[i].app, "Tarnu");
        EXPECT_EQ(shown[i].summary, messages[i].title);
        EXPECT_EQ(shown[i].body, messages[i].detail);
        EXPECT_EQ(shown[i].icon, expected[i].icon);
        EXPECT_EQ(shown[i].timeout, expected[i].timeout);
        // Actions travel as pairs of key and label. "default" is the key for a click on the
        // notification itself, and without a folder the list must be empty.
        const std::vector<std::string> actions =
            expected[i].clickable ? std::vector<std::string>{"default", "Open"} : std::vector<std::string>{};
        EXPECT_EQ(shown[i].actions, actions);
        // One toast: every message after the first replaces it.
        EXPECT_EQ(shown[i].replaces, i == 0 ? 0u : shown[0].id);
    }
    EXPECT_EQ(toast.message(), messages[3]);
}

TEST(NotchToast, AClickOpensTheDriveOnlyFromTheServerAndForTheCurrentToast) {
    test::PrivateBus bus;
    RecordingNotificationServer server(bus.address());
    Opened opened;
    NotchToast toast(makeFreedesktopNotifications(bus.address()), opened.opener());
    toast.show({Kind::connected, "Work connected", "Work is ready in the file manager", fs::path("/media/tarnu/Work")});
    ASSERT_TRUE(server.waitFor(1));
    // The server answers a replacement with the id it replaces, so this id also names the later
    // toasts of this test.
    const auto id = server.notifications()[0].id;

    // Another peer on the bus sends the same signal: nothing opens.
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_new(&raw), 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_close_unref)> intruder(raw, sd_bus_close_unref);
    ASSERT_GE(sd_bus_set_address(raw, bus.address().c_str()), 0);
    // Makes the connection introduce itself to the bus daemon and get a unique name of its own,
    // which differs from the server's.
    ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
    ASSERT_GE(sd_bus_start(raw), 0);
    ASSERT_GE(sd_bus_emit_signal(raw, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 "ActionInvoked", "us", id, "default"),
              0);
    // Emitting may only queue the signal; flushing writes it out before the real click is
    // requested.
    ASSERT_GE(sd_bus_flush(raw), 0);

    server.click(id);
    ASSERT_TRUE(test::runUntil([&] { return !opened.get().empty(); }));
    // Comparing the whole list, not just its last entry, shows that the other peer's signal added
    // no folder before this point.
    EXPECT_EQ(opened.get(), std::vector<fs::path>{"/media/tarnu/Work"});

    // A toast without a folder replaces it: its click opens nothing.
    toast.show({Kind::disconnected, "Work disconnected", "Your files are safe in the cloud", std::nullopt});
    ASSERT_TRUE(server.waitFor(2));
    // Same id as before, but it now belongs to the toast without a folder, so the earlier folder
    // must not be opened again.
    server.click(id);
    toast.show({Kind::disconnected, "Work disconnected", "Your files are safe in the cloud", std::nullopt});
    ASSERT_TRUE(server.waitFor(3));
    EXPECT_EQ(opened.get().size(), 1u);
}

TEST(NotchToast, NamesAreNotTakenForMarkupByAServerThatReadsIt) {
    test::PrivateBus bus;
    // These capabilities announce markup in the body and leave out "actions", unlike the server's
    // defaults.
    RecordingNotificationServer server(bus.address(), {"body", "body-markup"});
    NotchToast toast(makeFreedesktopNotifications(bus.address()));
    toast.show({Kind::connected, "<b>R&D</b> connected", "<b>R&D</b> is ready in the file manager", std::nullopt});
    ASSERT_TRUE(server.waitFor(1));
    // Each special character is escaped once: "<b>" becomes "&lt;b&gt;" and "R&D" becomes
    // "R&amp;D", so the server shows the name as it was typed.
    EXPECT_EQ(server.notifications()[0].body, "&lt;b&gt;R&amp;D&lt;/b&gt; is ready in the file manager");
    // The summary is plain text by the protocol.
    EXPECT_EQ(server.notifications()[0].summary, "<b>R&D</b> connected");
}

TEST(NotchToast, WithoutANotificationServerTheTextGoesToTheLog) {
    test::PrivateBus bus;
    test::LogCapture log;
    {
        // The bus runs but nobody owns the notification name on it. The inner scope ends this
        // toast before the next one starts.
        NotchToast toast(makeFreedesktopNotifications(bus.address()));
        toast.show({Kind::connected, "Drive connected", "Tarnu is ready in the file manager", std::nullopt});
        const std::string line = "[notifications] Drive connected: Tarnu is ready in the file manager";
        ASSERT_TRUE(test::runUntil([&] {
            auto lines = log.lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        }));
    }
    // Nor does a bus that cannot be reached at all stop anything.
    NotchToast toast(makeFreedesktopNotifications("unix:path=" + (bus.folder() / "missing").string()));
    // Uses another title and text than the first toast, because the log still holds the earlier
    // line and a repeated one would match at once.
    toast.show({Kind::failed, "Couldn't reconnect", "Open Tarnu to try again", std::nullopt});
    const std::string line = "[notifications] Couldn't reconnect: Open Tarnu to try again";
    ASSERT_TRUE(test::runUntil([&] {
        auto lines = log.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }));
}

}  // namespace
}  // namespace tarnu
