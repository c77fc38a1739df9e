// A real drag onto the drop panel: a source window of one program drags
// files over the X server, moved by xdotool, onto the panel of another,
// which copies them into its drive. Both run on a private Xvfb display.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"
#include "support/XvfbDisplay.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DropPanelXdnd, FilesDraggedFromAnotherProgramLandInTheDrive) {
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
    XvfbDisplay server;
    if (server.display().empty()) GTEST_SKIP() << "no Xvfb: " << server.output();
    TemporaryFolder folder;
    const fs::path drive = folder.path() / "drive", local = folder.path() / "local";
    fs::create_directories(drive);
    fs::create_directories(local / "Album");
    std::ofstream(local / "a.txt") << "hello";
    std::ofstream(local / "Album" / "p.jpg") << "picture";
    std::ofstream(drive / "a.txt") << "already here";
    const std::map<std::string, std::optional<std::string>> environment = {
        {"DISPLAY", server.display()}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", std::nullopt}};

    Child taker(TARNU_TEST_DROP, {"take", drive.string()}, environment);
    ASSERT_TRUE(taker.waitFor("ready ")) << taker.output();
    Child source(TARNU_TEST_DROP, {"drag", (local / "a.txt").string(), (local / "Album").string()}, environment);
    ASSERT_TRUE(source.waitFor("ready")) << source.output();
    // The panel's place, and the middle of its card's drop zone.
    std::istringstream place(taker.output().substr(taker.output().find("ready ") + 6));
    int x = 0, y = 0;
    place >> x >> y;
    const std::string zoneX = std::to_string(x + 40 + 150), zoneY = std::to_string(y + 12 + 60);

    // Press on the source, move across in steps (each one an XDND position
    // the panel answers), rest on the zone, let go.
    std::vector<std::string> gesture = {"mousemove", "100", "100", "sleep", "0.3", "mousedown", "1", "sleep", "0.3"};
    for (int step = 1; step <= 8; ++step) {
        const int px = 100 + (x + 190 - 100) * step / 8, py = 100 + (y + 72 - 100) * step / 8;
        gesture.insert(gesture.end(), {"mousemove", std::to_string(px), std::to_string(py), "sleep", "0.15"});
    }
    gesture.insert(gesture.end(), {"mousemove", zoneX, zoneY, "sleep", "0.6", "mouseup", "1"});
    Child pointer("/usr/bin/xdotool", gesture, {{"DISPLAY", server.display()}});
    EXPECT_EQ(pointer.exitStatus(), 0) << pointer.output();

    ASSERT_TRUE(taker.waitFor("added")) << taker.output() << source.output();
    EXPECT_TRUE(source.waitFor("dragged copy")) << source.output();
    EXPECT_NE(taker.output().find("menu bar drop: 2 item(s) into the top folder of the main drive"), std::string::npos)
        << taker.output();
    EXPECT_EQ(contents(drive / "a.txt"), "already here");
    EXPECT_EQ(contents(drive / "a 2.txt"), "hello");
    EXPECT_EQ(contents(drive / "Album" / "p.jpg"), "picture");
    // Copied, not moved.
    EXPECT_EQ(contents(local / "a.txt"), "hello");
}

}  // namespace
}  // namespace tarnu::test
