// The launcher as a person types into it: a real window on a private X
// server (the launcher program of this suite), over the main drive that the
// built tarnu-fs serves, with keys sent by xdotool.
#include <QObject>
#include <algorithm>
#include <chrono>
#include <functional>

#include "LauncherTest.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "support/ChildProcess.h"
#include "support/RecordingDesktop.h"
#include "support/TestMounts.h"
#include "support/XvfbDisplay.h"
#include "tests/TarnuMounter/RealMounterSettings.h"

#ifndef TARNU_TEST_LAUNCHER
#define TARNU_TEST_LAUNCHER ""
#endif

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A real mount, an X server and a sanitized Qt program on a loaded machine.
constexpr std::chrono::seconds slow{120};

class LauncherTypingTest : public LauncherTest {};

bool listed(const std::string& name) {
    auto catalog = DriveCatalog::load(DriveScope::main);
    if (!catalog) return false;
    for (const auto& entry : catalog->entries)
        if (entry.name == name) return true;
    return false;
}

// The last full "state" line the launcher program said.
std::string lastState(const Child& program) {
    const std::string& all = program.output();
    const auto end = all.rfind('\n');
    if (end == std::string::npos) return {};
    const auto at = all.rfind("state ", end);
    return at == std::string::npos ? std::string() : all.substr(at, end - at);
}

// Waits until the launcher program's latest state satisfies `wanted`.
bool waitForState(Child& program, const std::function<bool(const std::string&)>& wanted,
                  std::chrono::seconds limit = slow) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!wanted(lastState(program))) {
        if (std::chrono::steady_clock::now() > deadline || !program.running()) return false;
        program.waitFor("\n", 1s, program.output().size());
    }
    return true;
}

bool has(const std::string& state, const std::string& part) { return state.find(part) != std::string::npos; }

// The titles of the rows a state line lists, top to bottom.
std::vector<std::string> rowsOf(const std::string& state) {
    std::vector<std::string> rows;
    auto at = state.find(" rows=");
    if (at == std::string::npos) return rows;
    const auto end = state.find(" selected=", at);
    for (at += 6; at < end && state[at] == '[';) {
        const auto close = state.find(']', at);
        if (close == std::string::npos || close > end) break;
        rows.push_back(state.substr(at + 1, close - at - 1));
        at = close + 1;
    }
    return rows;
}

// Opens the launcher with its hot key, types "kyoto" and finds the drive's
// files as rows; Down and Return open the second through the desktop's
// opener with its mounted path, and close the panel; the next opening holds
// the keyboard in the field again, Escape closes, and the one after that
// too. A name with markup in it, and markup typed into the field, show as
// written.
TEST_F(LauncherTypingTest, TypingKyotoFindsTheMountedFilesAndReturnOpensTheSecond) {
    if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
    XvfbDisplay server;
    ASSERT_FALSE(server.display().empty()) << server.output();

    const auto home = folder.path() / "home";
    QObject owner;
    auto mounter = std::make_unique<SystemMounter>(&owner, realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home));
    const auto point = home / "Tarnu";
    struct Cleanup {
        fs::path point;
        ~Cleanup() { unmountAndWait({point}); }
    } cleanup{point};
    bool connected = false;
    mounter->connect([&] { connected = true; });
    ASSERT_TRUE(runUntil([&] { return connected; }, slow));
    ASSERT_EQ(mounter->state().mountedAt(), point) << mounter->state().lastOutput();

    // A file name cannot hold "/", so the markup in this one has no closing tag.
    const std::vector<std::string> kyoto = {"kyoto temple.jpg", "kyoto station.txt", "<b>kyoto.txt"};
    for (const auto& name : kyoto) std::ofstream(point / name) << name;
    std::ofstream(point / "osaka.txt") << "not this one";
    for (const auto& name : kyoto) ASSERT_TRUE(runUntil([&] { return listed(name); }, slow)) << name;

    StandInOpener opener(folder.path());
    Child launcher(TARNU_TEST_LAUNCHER, {point.string(), applicationsFolder.string()},
                   {{"QT_QPA_PLATFORM", "xcb"},
                    {"DISPLAY", server.display()},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"XDG_SESSION_TYPE", std::nullopt},
                    {"XDG_RUNTIME_DIR", std::nullopt},
                    {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_TRUE(launcher.waitFor("ready\n", slow)) << launcher.output();
    auto xdotool = [&](std::vector<std::string> arguments) {
        Child run("/usr/bin/xdotool", arguments, {{"DISPLAY", server.display()}});
        return run.exitStatus(patience).value_or(-1);
    };
    const auto shownAndFocused = [](const std::string& s) { return has(s, "shown=1 focused=1 field= rows="); };
    // One press toggles the panel; a press the server had not delivered
    // before the grab is made again.
    auto open = [&] {
        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_EQ(xdotool({"key", "alt+space"}), 0);
            if (waitForState(launcher, shownAndFocused, 20s)) return true;
        }
        return false;
    };

    ASSERT_TRUE(open()) << launcher.output();
    ASSERT_EQ(xdotool({"type", "--delay", "40", "kyoto"}), 0);
    ASSERT_TRUE(waitForState(launcher, [&](const std::string& s) {
        auto rows = rowsOf(s);
        return has(s, "field=kyoto ") && rows.size() == kyoto.size();
    })) << launcher.output();
    auto rows = rowsOf(lastState(launcher));
    std::vector<std::string> sorted = rows, expected = kyoto;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected) << "the brackets show as typed";
    EXPECT_TRUE(has(lastState(launcher), "selected=" + rows[0] + " ")) << lastState(launcher);

    ASSERT_EQ(xdotool({"key", "Down"}), 0);
    ASSERT_TRUE(waitForState(launcher, [&](const std::string& s) { return has(s, "selected=" + rows[1] + " "); }))
        << launcher.output();
    ASSERT_EQ(xdotool({"key", "Return"}), 0);
    ASSERT_TRUE(runUntil([&] { return !opener.lines().empty(); }, slow)) << launcher.output();
    EXPECT_EQ(opener.lines(), std::vector<std::string>{(point / rows[1]).string()});
    EXPECT_TRUE(waitForState(launcher, [](const std::string& s) { return has(s, "shown=0"); })) << launcher.output();

    // The next opening starts afresh with the keyboard in the field; Escape closes.
    ASSERT_TRUE(open()) << launcher.output();
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    ASSERT_TRUE(waitForState(launcher, [](const std::string& s) { return has(s, "shown=0"); })) << launcher.output();
    ASSERT_TRUE(open()) << launcher.output();

    // Markup typed into the field is the query, quoted as typed in the empty line.
    ASSERT_EQ(xdotool({"type", "--delay", "40", "<b>x</b>"}), 0);
    EXPECT_TRUE(waitForState(launcher, [](const std::string& s) {
        return has(s, "field=<b>x</b> rows= selected=- empty=Nothing on your drive matches “<b>x</b>”.") &&
               !has(s, "(rich)");
    })) << launcher.output();

    launcher.stop();
    mounter.reset();
    drain();
}

// A panel of Tarnu's own opened from the launcher and closed with Escape
// (the comments panel, over the settings window): the next press of the hot
// key, the first, opens the launcher with the keyboard in its field, and
// what is typed goes there, not into the settings window's search.
TEST_F(LauncherTypingTest, AfterAPanelClosesTheFirstPressTakesTheKeyboard) {
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
    XvfbDisplay server;
    ASSERT_FALSE(server.display().empty()) << server.output();
    const auto point = folder.path() / "home" / "Tarnu";
    fs::create_directories(point);
    Child launcher(TARNU_TEST_LAUNCHER, {point.string(), applicationsFolder.string(), "--behind"},
                   {{"QT_QPA_PLATFORM", "xcb"},
                    {"DISPLAY", server.display()},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"XDG_SESSION_TYPE", std::nullopt},
                    {"XDG_RUNTIME_DIR", std::nullopt},
                    {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_TRUE(launcher.waitFor("ready\n", slow)) << launcher.output();
    auto xdotool = [&](std::vector<std::string> arguments) {
        Child run("/usr/bin/xdotool", arguments, {{"DISPLAY", server.display()}});
        return run.exitStatus(patience).value_or(-1);
    };
    const auto shownAndFocused = [](const std::string& s) { return has(s, "shown=1 focused=1 field= rows="); };
    // A press the server had not delivered before the grab is made again.
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        ASSERT_EQ(xdotool({"key", "ctrl+alt+space"}), 0);
        opened = waitForState(launcher, shownAndFocused, 20s);
    }
    ASSERT_TRUE(opened) << launcher.output();
    // "Open Tarnu drive" opens the panel here, and the launcher closes.
    ASSERT_EQ(xdotool({"key", "Return"}), 0);
    ASSERT_TRUE(waitForState(launcher, [](const std::string& s) { return has(s, "shown=0") && has(s, " panel=1"); }))
        << launcher.output();
    ASSERT_EQ(xdotool({"type", "--delay", "40", "ab"}), 0);
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    ASSERT_TRUE(waitForState(launcher, [](const std::string& s) { return has(s, " panel=0"); })) << launcher.output();

    ASSERT_EQ(xdotool({"key", "ctrl+alt+space"}), 0);
    ASSERT_TRUE(waitForState(launcher, shownAndFocused, 20s)) << launcher.output();
    ASSERT_EQ(xdotool({"type", "--delay", "40", "xyz"}), 0);
    EXPECT_TRUE(waitForState(launcher, [](const std::string& s) {
        return has(s, "field=xyz ") && has(s, " behind= ");
    })) << launcher.output();
    launcher.stop();
}

}  // namespace
}  // namespace tarnu::test
