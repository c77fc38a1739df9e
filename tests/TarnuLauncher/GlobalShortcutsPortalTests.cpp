#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "LauncherTest.h"
#include "Tarnu/Launcher/GlobalShortcutsPortal.h"
#include "Tarnu/Launcher/LauncherController.h"
#include "Tarnu/Launcher/LauncherHotKey.h"
#include "Tarnu/Launcher/LauncherPanel.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/FakeGlobalShortcutsPortal.h"
#include "support/PrivateBus.h"

namespace tarnu::test {
namespace {

using Answer = FakeGlobalShortcutsPortal::Answer;
using namespace std::chrono_literals;

// Runs the main thread's work for a while, for what must not happen.
void idle(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        drain();
        std::this_thread::sleep_for(5ms);
    }
}

// The launcher's panel under a hot key bound through a fake portal on a
// private bus.
class GlobalShortcutsPortalTest : public LauncherTest {
  protected:
    PrivateBus bus;
    std::optional<FakeGlobalShortcutsPortal> portal;
    std::unique_ptr<LauncherController> controller;
    std::unique_ptr<LauncherHotKey> key;

    void TearDown() override {
        key.reset();
        controller.reset();
        portal.reset();
        LauncherTest::TearDown();
    }

    LauncherHotKey& made() {
        LauncherModel::Options options;
        options.applications = std::make_shared<Applications>(std::vector<std::filesystem::path>{applicationsFolder});
        options.scanAtStart = false;
        options.platform = desktop.make();
        controller = std::make_unique<LauncherController>(host, options);
        controller->setUp();
        key = std::make_unique<LauncherHotKey>(*controller, bus.address());
        return *key;
    }

    // The outcome of one registration through a portal client of its own.
    std::optional<HotKeyStatus> outcome(GlobalShortcutsPortal& client, HotKeyCombination combination) {
        std::optional<HotKeyStatus> status;
        client.registerShortcut(combination, [&](HotKeyStatus s) { status = s; });
        EXPECT_TRUE(runUntil([&] { return status.has_value(); }));
        return status;
    }

    bool shown() const { return controller->panel()->isVisible(); }
    bool usedShortcut() {
        return SharedDefaults(folder.path() / "container").getBool("checklistUsedShortcut").value_or(false);
    }
};

// A binding the portal confirms is registered; each Activated toggles the
// panel, and only the opening press marks the shortcut used.
TEST_F(GlobalShortcutsPortalTest, ABoundShortcutTogglesThePanel) {
    portal.emplace(bus.address());
    auto& hotKey = made();
    hotKey.registerShortcut(HotKeyCombination::altSpace);
    ASSERT_TRUE(runUntil([&] { return hotKey.shortcutRegistered(); }));
    EXPECT_EQ(portal->triggers(), std::vector<std::string>{"ALT+space"});

    portal->activate();
    ASSERT_TRUE(runUntil([&] { return shown(); }));
    EXPECT_TRUE(usedShortcut());
    SharedDefaults(folder.path() / "container").setBool("checklistUsedShortcut", false);
    portal->activate();
    ASSERT_TRUE(runUntil([&] { return !shown(); }));
    EXPECT_FALSE(usedShortcut());
}

// Anyone on the bus can send a signal named Activated for our session: only
// the portal's count, whether sent to us or to everyone.
TEST_F(GlobalShortcutsPortalTest, ActivatedFromAnotherConnectionDoesNothing) {
    portal.emplace(bus.address());
    auto& hotKey = made();
    hotKey.registerShortcut(HotKeyCombination::altSpace);
    ASSERT_TRUE(runUntil([&] { return hotKey.shortcutRegistered(); }));
    const std::string session = portal->openSessions().at(0);

    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_new(&raw), 0);
    SdBus forger(raw);
    ASSERT_GE(sd_bus_set_address(forger.get(), bus.address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(forger.get(), 1), 0);
    ASSERT_GE(sd_bus_start(forger.get()), 0);
    for (const bool direct : {true, false}) {
        sd_bus_message* signal = nullptr;
        ASSERT_GE(sd_bus_message_new_signal(forger.get(), &signal, "/org/freedesktop/portal/desktop",
                                            "org.freedesktop.portal.GlobalShortcuts", "Activated"),
                  0);
        SdBusMessage held(signal);
        if (direct) {
            ASSERT_GE(sd_bus_message_set_destination(signal, portal->client().c_str()), 0);
        }
        ASSERT_GE(sd_bus_message_append(signal, "osta{sv}", session.c_str(), "launcher", std::uint64_t{1}, 0), 0);
        ASSERT_GE(sd_bus_send(forger.get(), signal, nullptr), 0);
    }
    ASSERT_GE(sd_bus_flush(forger.get()), 0);
    idle(300ms);
    EXPECT_FALSE(shown());
    EXPECT_FALSE(usedShortcut());

    // The portal's own press still works.
    portal->activate();
    EXPECT_TRUE(runUntil([&] { return shown(); }));
}

// What the portal answers decides the status: bound, answered without our
// shortcut (taken), or dismissed by the person (not available).
TEST_F(GlobalShortcutsPortalTest, TheAnswerDecidesTheStatus) {
    portal.emplace(bus.address());
    struct Case {
        Answer answer;
        HotKeyStatus status;
    } cases[] = {
        {Answer::bind, HotKeyStatus::registered},
        {Answer::withhold, HotKeyStatus::taken},
        {Answer::dismiss, HotKeyStatus::unavailable},
    };
    for (const auto& c : cases) {
        portal->setAnswer(c.answer);
        const std::size_t before = portal->openSessions().size();
        GlobalShortcutsPortal client(bus.address());
        EXPECT_EQ(outcome(client, HotKeyCombination::shiftAltSpace), c.status) << static_cast<int>(c.answer);
        // A session that holds nothing is not kept open.
        const std::size_t open = before + (c.status == HotKeyStatus::registered ? 1 : 0);
        EXPECT_TRUE(portal->waitUntil([&](const auto& p) { return p.openSessions().size() == open; }))
            << static_cast<int>(c.answer);
    }
}

// Switching closes the old session before asking for the new trigger; off
// closes it and asks nothing, and the old session's presses are gone.
TEST_F(GlobalShortcutsPortalTest, SwitchingReplacesTheSessionAndOffClosesIt) {
    portal.emplace(bus.address());
    auto& hotKey = made();
    hotKey.registerShortcut(HotKeyCombination::altSpace);
    ASSERT_TRUE(runUntil([&] { return hotKey.shortcutRegistered(); }));
    const std::string first = portal->openSessions().at(0);
    hotKey.registerShortcut(HotKeyCombination::controlAltSpace);
    EXPECT_FALSE(hotKey.shortcutRegistered());
    ASSERT_TRUE(runUntil([&] { return hotKey.shortcutRegistered(); }));
    EXPECT_EQ(portal->triggers(), (std::vector<std::string>{"ALT+space", "CTRL+ALT+space"}));
    EXPECT_EQ(portal->closedSessions(), 1);
    EXPECT_EQ(portal->openSessions().size(), 1u);
    const std::string second = portal->openSessions().at(0);
    portal->activate(first);
    idle(200ms);
    EXPECT_FALSE(shown());

    hotKey.registerShortcut(HotKeyCombination::off);
    EXPECT_TRUE(hotKey.shortcutRegistered());
    EXPECT_TRUE(portal->waitUntil([](const auto& p) { return p.closedSessions() == 2; }));
    portal->activate(second);
    idle(200ms);
    EXPECT_FALSE(shown());
    EXPECT_EQ(portal->triggers().size(), 2u);
}

// No portal on the bus, or no bus at all: not available, never "taken".
TEST_F(GlobalShortcutsPortalTest, NoPortalIsNotAvailable) {
    GlobalShortcutsPortal onPrivateBus(bus.address());
    EXPECT_EQ(outcome(onPrivateBus, HotKeyCombination::altSpace), HotKeyStatus::unavailable);
    // The tests' session bus is switched off.
    GlobalShortcutsPortal onSessionBus;
    EXPECT_EQ(outcome(onSessionBus, HotKeyCombination::altSpace), HotKeyStatus::unavailable);
    EXPECT_EQ(outcome(onSessionBus, HotKeyCombination::off), HotKeyStatus::registered);
}

TEST(GlobalShortcutsPortalTriggers, TheTriggersUseTheFreedesktopNotation) {
    EXPECT_EQ(GlobalShortcutsPortal::preferredTrigger(HotKeyCombination::altSpace), "ALT+space");
    EXPECT_EQ(GlobalShortcutsPortal::preferredTrigger(HotKeyCombination::controlAltSpace), "CTRL+ALT+space");
    EXPECT_EQ(GlobalShortcutsPortal::preferredTrigger(HotKeyCombination::shiftAltSpace), "SHIFT+ALT+space");
    EXPECT_EQ(GlobalShortcutsPortal::preferredTrigger(HotKeyCombination::off), "");
}

}  // namespace
}  // namespace tarnu::test
