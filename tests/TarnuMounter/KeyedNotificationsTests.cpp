/*
 * Drives the notifications object over a private bus, with a recording server standing at the
 * other end in every test but the last. Posts and withdrawals travel to that server, which records
 * them with the ids it gave; clicks travel back as signals and end in handlers. Since both
 * directions are asynchronous, the tests wait for a count or a condition before they compare
 * anything.
 */
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "TarnuCore/Platform/DesktopNotifications.h"
#include "support/LogCapture.h"
#include "support/MainThread.h"
#include "support/PrivateBus.h"
#include "tests/TarnuMounter/RecordingNotificationServer.h"

namespace tarnu {
namespace {

using test::RecordingNotificationServer;
using UserInfo = KeyedNotification::UserInfo;

// The user information of the keyed notices clicked, from the
// notifications' thread.
struct Clicked {
    // Guards `infos`: the handler appends on one thread while the test polls `get()` on another.
    std::mutex mutex;
    std::vector<UserInfo> infos;

    // The handler keeps `this`, so the object must stay in place while clicks can still arrive.
    void listen(DesktopNotifications& desktop) {
        desktop.setKeyedClickHandler([this](const UserInfo& info) {
            std::lock_guard lock(mutex);
            infos.push_back(info);
        });
    }
    // Returns a copy made under the lock, so the caller can compare it while further clicks come
    // in.
    std::vector<UserInfo> get() {
        std::lock_guard lock(mutex);
        return infos;
    }
};

// Sound is suppressed here and left alone in the toasts, which lets a test tell the two kinds
// apart at the server.
KeyedNotification keyed(std::string identifier, std::string summary, UserInfo info = {}) {
    return {.identifier = std::move(identifier),
            .summary = std::move(summary),
            .body = "body",
            .userInfo = std::move(info),
            .suppressSound = true};
}

TEST(KeyedNotifications, StandBesideEachOtherAndTheToastAndReplaceOnlyTheirOwnIdentifier) {
    test::PrivateBus bus;
    RecordingNotificationServer server(bus.address());
    auto desktop = makeFreedesktopNotifications(bus.address());

    desktop->post({.summary = "toast 1", .body = "b"});
    desktop->postKeyed(keyed("copy.1", "first"));
    desktop->postKeyed(keyed("copy.2", "second"));
    desktop->postKeyed(keyed("copy.1", "first again"));
    desktop->post({.summary = "toast 2", .body = "b"});
    // The loop below indexes five notifications, so fewer must end the test here.
    ASSERT_TRUE(server.waitFor(5));

    struct Expected {
        std::string summary;
        std::uint32_t replaces;
        std::uint32_t id;
        bool suppressSound;
        bool clickable;
    };
    // Ids count up from 1 for new notices. The second "copy.1" names id 2 as the one it replaces
    // and keeps it, and the second toast does the same with id 1, leaving "copy.2" at 3 untouched.
    const Expected expected[] = {
        {"toast 1", 0, 1, false, false},   {"first", 0, 2, true, true},     {"second", 0, 3, true, true},
        {"first again", 2, 2, true, true}, {"toast 2", 1, 1, false, false},
    };
    const auto seen = server.notifications();
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].summary);
        EXPECT_EQ(seen[i].summary, expected[i].summary);
        EXPECT_EQ(seen[i].replaces, expected[i].replaces);
        EXPECT_EQ(seen[i].id, expected[i].id);
        EXPECT_EQ(seen[i].suppressSound, expected[i].suppressSound);
        // Keyed notices carry an action even with empty user information; these toasts have no
        // click handler and carry none.
        EXPECT_EQ(!seen[i].actions.empty(), expected[i].clickable);
    }
}

TEST(KeyedNotifications, AWithdrawnNoticeClosesAndItsIdentifierStartsAfresh) {
    test::PrivateBus bus;
    RecordingNotificationServer server(bus.address());
    auto desktop = makeFreedesktopNotifications(bus.address());

    desktop->postKeyed(keyed("approval.a", "waiting"));
    desktop->postKeyed(keyed("approval.b", "also waiting"));
    // An identifier never posted must close nothing, or the list of closed ids below would hold
    // more than 1.
    desktop->withdraw("approval.unknown");
    desktop->withdraw("approval.a");
    ASSERT_TRUE(server.waitForClosed(1));
    desktop->postKeyed(keyed("approval.a", "waiting again"));
    ASSERT_TRUE(server.waitFor(3));

    EXPECT_EQ(server.closed(), std::vector<std::uint32_t>{1});
    const auto seen = server.notifications();
    // Ids 1 and 2 were used up, so the reposted identifier replaces nothing and gets 3.
    EXPECT_EQ(seen[2].replaces, 0u);
    EXPECT_EQ(seen[2].id, 3u);
}

TEST(KeyedNotifications, AClickHandsOverTheNoticesUserInfoOnlyWhenTheServerSendsIt) {
    test::PrivateBus bus;
    RecordingNotificationServer server(bus.address());
    auto desktop = makeFreedesktopNotifications(bus.address());
    Clicked clicked;
    clicked.listen(*desktop);
    std::atomic<int> toastClicks = 0;

    desktop->post({.summary = "toast", .body = "b", .onClick = [&] { ++toastClicks; }});
    desktop->postKeyed(keyed("joined.t1", "joined", {{"workspace", "t1"}}));
    desktop->postKeyed(keyed("copy.1", "copied"));
    ASSERT_TRUE(server.waitFor(3));

    // Another peer on the bus sends the server's signal: nothing happens.
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_new(&raw), 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_close_unref)> intruder(raw, sd_bus_close_unref);
    ASSERT_GE(sd_bus_set_address(raw, bus.address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
    ASSERT_GE(sd_bus_start(raw), 0);
    // Same path, interface, id and action as a click on "joined"; only the sender differs. Were it
    // accepted, that notice's information would turn up once too often.
    ASSERT_GE(sd_bus_emit_signal(raw, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 "ActionInvoked", "us", 2u, "default"),
              0);
    ASSERT_GE(sd_bus_flush(raw), 0);

    // Ids follow the order of posting: 2 is "joined", 3 is "copied", 1 is the toast.
    server.click(2);
    server.click(3);
    server.click(1);
    ASSERT_TRUE(test::runUntil([&] { return clicked.get().size() == 2 && toastClicks == 1; }));
    EXPECT_EQ(clicked.get(), (std::vector<UserInfo>{{{"workspace", "t1"}}, {}}));

    // A withdrawn notice's late click is not taken.
    desktop->withdraw("joined.t1");
    ASSERT_TRUE(server.waitForClosed(1));
    server.click(2);
    // The toast's click is sent after the late one, so once it has been counted the late one has
    // had its turn too, and an unchanged size means it was dropped.
    server.click(1);
    ASSERT_TRUE(test::runUntil([&] { return toastClicks == 2; }));
    EXPECT_EQ(clicked.get().size(), 2u);
}

TEST(KeyedNotifications, WithoutANotificationServerTheTextGoesToTheLog) {
    test::PrivateBus bus;
    test::LogCapture log;
    auto desktop = makeFreedesktopNotifications(bus.address());
    desktop->postKeyed(keyed("joined.t1", "You're in Studio"));
    // With no server there is no shown notice to close; the text must still reach the log.
    desktop->withdraw("joined.t1");
    const std::string line = "[notifications] You're in Studio: body";
    ASSERT_TRUE(test::runUntil([&] {
        auto lines = log.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }));
}

}  // namespace
}  // namespace tarnu
