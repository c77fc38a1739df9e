#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "Tarnu/Launcher/HotKey.h"
#include "support/ChildProcess.h"
#include "support/MainThread.h"
#include "support/XvfbDisplay.h"

namespace tarnu::test {
namespace {

// One X client: its connection and its screen's root window.
struct Client {
    explicit Client(const std::string& display) : connection(xcb_connect(display.c_str(), nullptr)) {
        if (!xcb_connection_has_error(connection))
            root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    }
    ~Client() { xcb_disconnect(connection); }
    bool ok() const { return !xcb_connection_has_error(connection); }
    xcb_connection_t* connection;
    xcb_window_t root = 0;
};

class HotKeyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = std::make_unique<XvfbDisplay>();
        // The server resets itself whenever its last client leaves, and
        // refuses connections meanwhile: one client stays for the suite.
        if (!server->display().empty()) keeper = std::make_unique<Client>(server->display());
    }
    static void TearDownTestSuite() {
        keeper.reset();
        server.reset();
    }

    void SetUp() override {
        ASSERT_FALSE(server->display().empty()) << server->output();
        us = std::make_unique<Client>(server->display());
        ASSERT_TRUE(us->ok());
        key = std::make_unique<X11HotKey>(us->connection, us->root);
        ASSERT_NE(key->spaceKeycode(), 0);
        key->pressed = [this] { ++presses; };
    }
    void TearDown() override {
        key.reset();
        us.reset();
    }

    // Types `keys` with xdotool and hands our connection's events to the key
    // until the press was counted or `limit` passed.
    int press(const std::string& keys, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        const int before = presses;
        Child typing("/usr/bin/xdotool", {"key", keys}, {{"DISPLAY", server->display()}});
        EXPECT_EQ(typing.exitStatus(patience), 0) << typing.output();
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end && presses == before) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(us->connection)) {
                key->handle(event);
                std::free(event);
            }
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return presses - before;
    }

    static inline std::unique_ptr<XvfbDisplay> server;
    static inline std::unique_ptr<Client> keeper;
    std::unique_ptr<Client> us;
    std::unique_ptr<X11HotKey> key;
    int presses = 0;
};

TEST(HotKeyTitles, ThePickerNamesTheCombinations) {
    EXPECT_EQ(pickerTitle(HotKeyCombination::altSpace), "Alt+Space");
    EXPECT_EQ(pickerTitle(HotKeyCombination::controlAltSpace), "Ctrl+Alt+Space");
    EXPECT_EQ(pickerTitle(HotKeyCombination::shiftAltSpace), "Shift+Alt+Space");
    EXPECT_EQ(pickerTitle(HotKeyCombination::off), "Off");
}

// Alt+Space reaches us; after switching only the new combination does.
TEST_F(HotKeyTest, OnlyTheRegisteredCombinationPresses) {
    ASSERT_EQ(key->registerShortcut(HotKeyCombination::altSpace), HotKeyStatus::registered);
    EXPECT_EQ(press("alt+space"), 1);
    EXPECT_EQ(press("alt+space"), 1);
    ASSERT_EQ(key->registerShortcut(HotKeyCombination::controlAltSpace), HotKeyStatus::registered);
    EXPECT_EQ(press("ctrl+alt+space"), 1);
    EXPECT_EQ(press("alt+space", std::chrono::milliseconds(400)), 0);
}

// A combination another client holds is refused and nothing is taken from
// it; a free one works; off succeeds and grabs nothing.
TEST_F(HotKeyTest, AHeldCombinationIsRefusedAndOffGrabsNothing) {
    Client other(server->display());
    ASSERT_TRUE(other.ok());
    X11HotKey holder(other.connection, other.root);
    ASSERT_EQ(holder.registerShortcut(HotKeyCombination::shiftAltSpace), HotKeyStatus::registered);

    EXPECT_EQ(key->registerShortcut(HotKeyCombination::shiftAltSpace), HotKeyStatus::taken);
    EXPECT_FALSE(key->shortcutRegistered());
    EXPECT_EQ(key->registerShortcut(HotKeyCombination::altSpace), HotKeyStatus::registered);

    EXPECT_EQ(key->registerShortcut(HotKeyCombination::off), HotKeyStatus::registered);
    EXPECT_TRUE(key->shortcutRegistered());
    // Nothing of ours is left: the other client can take Alt+Space now.
    X11HotKey second(other.connection, other.root);
    EXPECT_EQ(second.registerShortcut(HotKeyCombination::altSpace), HotKeyStatus::registered);
    EXPECT_EQ(press("alt+space", std::chrono::milliseconds(400)), 0);
}

TEST(HotKeyWithoutServer, NoConnectionIsUnavailable) {
    X11HotKey key(nullptr, 0);
    EXPECT_EQ(key.registerShortcut(HotKeyCombination::altSpace), HotKeyStatus::unavailable);
    EXPECT_EQ(key.registerShortcut(HotKeyCombination::off), HotKeyStatus::registered);
}

}  // namespace
}  // namespace tarnu::test
