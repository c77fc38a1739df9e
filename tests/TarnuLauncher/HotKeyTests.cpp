#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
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

// Another client's calls on the test server, waited for.
std::uint32_t atomOf(xcb_connection_t* connection, const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : 0;
}

xcb_window_t mappedWindow(const Client& client) {
    const xcb_window_t window = xcb_generate_id(client.connection);
    xcb_create_window(client.connection, XCB_COPY_FROM_PARENT, window, client.root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(client.connection, window);
    std::free(xcb_get_input_focus_reply(client.connection, xcb_get_input_focus(client.connection), nullptr));
    return window;
}

xcb_window_t focusOf(const Client& client) {
    std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply(
        xcb_get_input_focus_reply(client.connection, xcb_get_input_focus(client.connection), nullptr), &std::free);
    return reply ? reply->focus : 0;
}

// The panel a press shows takes the keyboard as of that press, even when
// the focus moved since the last event Tarnu saw (the comments panel
// closing, the window behind it focused): without a window manager the
// focus is set at the press's time; with one, the window's user time is the
// press and the manager is asked, on the person's behalf, to activate it.
TEST_F(HotKeyTest, APressHandsTheShownWindowTheKeyboardAsOfThePress) {
    ASSERT_EQ(key->registerShortcut(HotKeyCombination::controlAltSpace), HotKeyStatus::registered);
    const xcb_window_t panel = mappedWindow(*us), behind = mappedWindow(*us);
    key->activate(panel);  // nothing before a press
    xcb_set_input_focus(us->connection, XCB_INPUT_FOCUS_PARENT, behind, XCB_CURRENT_TIME);
    ASSERT_EQ(focusOf(*us), behind);

    ASSERT_EQ(press("ctrl+alt+space"), 1);
    ASSERT_NE(key->pressTime(), 0u);
    key->activate(panel);
    EXPECT_EQ(focusOf(*us), panel);

    // With a window manager: the request it is sent, and the user time.
    Client manager(server->display());
    ASSERT_TRUE(manager.ok());
    const std::uint32_t check = atomOf(manager.connection, "_NET_SUPPORTING_WM_CHECK");
    const std::uint32_t active = atomOf(manager.connection, "_NET_ACTIVE_WINDOW");
    const std::uint32_t userTime = atomOf(manager.connection, "_NET_WM_USER_TIME");
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(manager.connection, manager.root, XCB_CW_EVENT_MASK, &mask);
    const xcb_window_t named = mappedWindow(manager);
    xcb_change_property(manager.connection, XCB_PROP_MODE_REPLACE, manager.root, check, XCB_ATOM_WINDOW, 32, 1, &named);
    std::free(xcb_get_input_focus_reply(manager.connection, xcb_get_input_focus(manager.connection), nullptr));
    struct Unnamed {
        Client& manager;
        std::uint32_t check;
        ~Unnamed() {
            xcb_delete_property(manager.connection, manager.root, check);
            xcb_flush(manager.connection);
        }
    } unnamed{manager, check};

    ASSERT_EQ(press("ctrl+alt+space"), 1);
    key->activate(behind);
    std::optional<xcb_client_message_event_t> asked;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!asked && std::chrono::steady_clock::now() < end) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(manager.connection)) {
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == active) asked = *message;
            }
            std::free(event);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->window, behind);
    EXPECT_EQ(asked->data.data32[0], 2u);
    EXPECT_EQ(asked->data.data32[1], key->pressTime());
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> stamped(
        xcb_get_property_reply(manager.connection,
                               xcb_get_property(manager.connection, 0, behind, userTime, XCB_ATOM_CARDINAL, 0, 1),
                               nullptr),
        &std::free);
    ASSERT_TRUE(stamped);
    ASSERT_EQ(xcb_get_property_value_length(stamped.get()), 4);
    EXPECT_EQ(*static_cast<std::uint32_t*>(xcb_get_property_value(stamped.get())), key->pressTime());
}

TEST(HotKeyWithoutServer, NoConnectionIsUnavailable) {
    X11HotKey key(nullptr, 0);
    EXPECT_EQ(key.registerShortcut(HotKeyCombination::altSpace), HotKeyStatus::unavailable);
    EXPECT_EQ(key.registerShortcut(HotKeyCombination::off), HotKeyStatus::registered);
}

}  // namespace
}  // namespace tarnu::test
