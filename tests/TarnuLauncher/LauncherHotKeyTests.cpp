#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "LauncherTest.h"
#include "Tarnu/Launcher/LauncherController.h"
#include "Tarnu/Launcher/LauncherHotKey.h"
#include "Tarnu/Launcher/LauncherPanel.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/ChildProcess.h"
#include "support/XClient.h"
#include "support/XvfbDisplay.h"

namespace tarnu::test {
namespace {

using Backend = LauncherHotKey::Backend;
using namespace std::chrono_literals;

// The launcher's panel (drawn off screen) under a hot key that grabs on a
// private X server; the test hands the key the events of its connection as
// Qt's own connection would.
class LauncherHotKeyTest : public LauncherTest {
  protected:
    static void SetUpTestSuite() {
        server = std::make_unique<XvfbDisplay>();
        // The server resets itself whenever its last client leaves, and
        // refuses connections meanwhile: one client stays for the suite.
        if (!server->display().empty()) keeper = std::make_unique<XClient>(server->display());
    }
    static void TearDownTestSuite() {
        keeper.reset();
        server.reset();
    }

    void SetUp() override {
        LauncherTest::SetUp();
        ASSERT_FALSE(server->display().empty()) << server->output();
        us = std::make_unique<XClient>(server->display());
        ASSERT_TRUE(us->ok());
        LauncherModel::Options options;
        options.applications = std::make_shared<Applications>(std::vector<std::filesystem::path>{applicationsFolder});
        options.scanAtStart = false;
        options.platform = desktop.make();
        controller = std::make_unique<LauncherController>(host, options);
        key = std::make_unique<LauncherHotKey>(*controller, us->connection, us->root);
    }
    void TearDown() override {
        key.reset();
        controller.reset();
        us.reset();
        LauncherTest::TearDown();
    }

    bool shown() const { return controller->panel() && controller->panel()->isVisible(); }
    bool usedShortcut() {
        return SharedDefaults(folder.path() / "container").getBool("checklistUsedShortcut").value_or(false);
    }

    // Types `keys` with xdotool, then hands our connection's events to the
    // key until the panel's visibility changed or `limit` passed; true when
    // it changed.
    bool press(const std::string& keys, std::chrono::milliseconds limit = 3000ms) {
        const bool before = shown();
        Child typing("/usr/bin/xdotool", {"key", keys}, {{"DISPLAY", server->display()}});
        EXPECT_EQ(typing.exitStatus(patience), 0) << typing.output();
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end && shown() == before) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(us->connection)) {
                key->filter()->nativeEventFilter("xcb_generic_event_t", event, nullptr);
                std::free(event);
            }
            drain();
            std::this_thread::sleep_for(10ms);
        }
        return shown() != before;
    }

    static inline std::unique_ptr<XvfbDisplay> server;
    static inline std::unique_ptr<XClient> keeper;
    std::unique_ptr<XClient> us;
    std::unique_ptr<LauncherController> controller;
    std::unique_ptr<LauncherHotKey> key;
};

TEST(LauncherHotKeyBackend, TheSessionDecidesBetweenGrabsAndThePortal) {
    struct Case {
        const char* platform;
        const char* session;
        bool waylandDisplay;
        Backend backend;
    } cases[] = {
        {"xcb", "x11", false, Backend::x11},
        {"xcb", "", false, Backend::x11},
        // XWayland: Qt on xcb, yet a grab would see only X windows' keys.
        {"xcb", "wayland", false, Backend::portal},
        {"xcb", "", true, Backend::portal},
        {"wayland", "wayland", true, Backend::portal},
        {"offscreen", "", false, Backend::none},
        {"minimal", "tty", false, Backend::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LauncherHotKey::sessionBackend(c.platform, c.session, c.waylandDisplay), c.backend)
            << c.platform << " " << c.session << " " << c.waylandDisplay;
}

// Alt+Space shows the panel and marks the getting-started step done; the
// next press hides it without marking anything.
TEST_F(LauncherHotKeyTest, AltSpaceTogglesThePanelAndMarksTheShortcutUsed) {
    controller->setUp();
    key->registerShortcut(HotKeyCombination::altSpace);
    ASSERT_TRUE(key->shortcutRegistered());
    ASSERT_FALSE(usedShortcut());

    ASSERT_TRUE(press("alt+space"));
    EXPECT_TRUE(shown());
    EXPECT_TRUE(usedShortcut());

    SharedDefaults(folder.path() / "container").setBool("checklistUsedShortcut", false);
    ASSERT_TRUE(press("alt+space"));
    EXPECT_FALSE(shown());
    EXPECT_FALSE(usedShortcut());
}

// After switching, the old combination is released and only the new one opens.
TEST_F(LauncherHotKeyTest, AfterSwitchingOnlyTheNewCombinationOpens) {
    controller->setUp();
    key->registerShortcut(HotKeyCombination::altSpace);
    key->registerShortcut(HotKeyCombination::controlAltSpace);
    ASSERT_TRUE(key->shortcutRegistered());
    EXPECT_FALSE(press("alt+space", 400ms));
    EXPECT_FALSE(shown());
    EXPECT_TRUE(press("ctrl+alt+space"));
    EXPECT_TRUE(shown());
}

// A combination another X client holds gives false and says so; a free one
// true; off true with nothing of ours left grabbed.
TEST_F(LauncherHotKeyTest, AHeldCombinationIsRefusedAndOffGrabsNothing) {
    controller->setUp();
    XClient other(server->display());
    ASSERT_TRUE(other.ok());
    X11HotKey holder(other.connection, other.root);
    ASSERT_EQ(holder.registerShortcut(HotKeyCombination::shiftAltSpace), HotKeyStatus::registered);

    key->registerShortcut(HotKeyCombination::altSpace);
    int changes = 0;
    QObject::connect(key.get(), &LauncherHotKey::statusChanged, [&] { ++changes; });
    key->registerShortcut(HotKeyCombination::shiftAltSpace);
    EXPECT_FALSE(key->shortcutRegistered());
    EXPECT_EQ(key->status(), HotKeyStatus::taken);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(press("shift+alt+space", 400ms));

    key->registerShortcut(HotKeyCombination::controlAltSpace);
    EXPECT_TRUE(key->shortcutRegistered());
    EXPECT_EQ(changes, 2);

    key->registerShortcut(HotKeyCombination::off);
    EXPECT_TRUE(key->shortcutRegistered());
    X11HotKey after(other.connection, other.root);
    EXPECT_EQ(after.registerShortcut(HotKeyCombination::controlAltSpace), HotKeyStatus::registered);
    EXPECT_FALSE(press("ctrl+alt+space", 400ms));
    EXPECT_FALSE(usedShortcut());
}

// Before the controller made its panel a press does nothing at all.
TEST_F(LauncherHotKeyTest, APressBeforeSetUpDoesNothing) {
    key->registerShortcut(HotKeyCombination::altSpace);
    ASSERT_TRUE(key->shortcutRegistered());
    EXPECT_FALSE(press("alt+space", 400ms));
    key->toggle();
    EXPECT_EQ(controller->panel(), nullptr);
    EXPECT_FALSE(usedShortcut());
}

// A run without screens of its own (this one draws off screen) grabs
// nothing: off succeeds, a combination is not available.
TEST_F(LauncherHotKeyTest, TheOffScreenApplicationHasNoHotKey) {
    LauncherHotKey application(*controller);
    EXPECT_EQ(application.backend(), Backend::none);
    EXPECT_EQ(application.filter(), nullptr);
    application.registerShortcut(HotKeyCombination::altSpace);
    EXPECT_EQ(application.status(), HotKeyStatus::unavailable);
    application.registerShortcut(HotKeyCombination::off);
    EXPECT_TRUE(application.shortcutRegistered());
}

// The application itself, launched normally on an X display in a home of its
// own: once it has set the launcher up, Alt+Space reaches the hot key through
// Qt's own connection, and a press that finds the panel hidden marks the
// shortcut used.
TEST_F(LauncherHotKeyTest, TheApplicationBindsAltSpaceOnQtsConnection) {
    const auto root = folder.path() / "app";
    std::filesystem::create_directories(root / "container");
    std::filesystem::create_directories(root / "runtime");
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    Child app(TARNU_APP_PROGRAM, {},
              {{"HOME", root.string()},
               {"TARNU_CONTAINER", (root / "container").string()},
               {"XDG_RUNTIME_DIR", (root / "runtime").string()},
               {"XDG_DATA_HOME", (root / "data").string()},
               {"XDG_CONFIG_HOME", (root / "config").string()},
               {"QT_QPA_PLATFORM", "xcb"},
               {"DISPLAY", server->display()},
               {"WAYLAND_DISPLAY", std::nullopt},
               {"XDG_SESSION_TYPE", std::nullopt},
               {"ASAN_OPTIONS", "detect_leaks=0"}});
    auto used = [&] { return SharedDefaults(root / "container").getBool("checklistUsedShortcut").value_or(false); };
    // Presses before the application bound the key go nowhere; each one
    // after toggles, and one of the first two finds the panel hidden.
    const auto deadline = std::chrono::steady_clock::now() + 4 * patience;
    while (!used() && app.running() && std::chrono::steady_clock::now() < deadline) {
        Child typing("/usr/bin/xdotool", {"key", "alt+space"}, {{"DISPLAY", server->display()}});
        EXPECT_EQ(typing.exitStatus(patience), 0) << typing.output();
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(used()) << app.output();
    // It holds the combination: another client is refused it.
    X11HotKey other(us->connection, us->root);
    EXPECT_EQ(other.registerShortcut(HotKeyCombination::altSpace), HotKeyStatus::taken);
    app.stop();
}

}  // namespace
}  // namespace tarnu::test
