// The built program, started as a person would: off screen and on a real X
// server, with and without a tray host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;

// A private home for the program: container, runtime folder, settings.
class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(home.path() / "runtime");
        ::chmod((home.path() / "runtime").c_str(), 0700);
    }

    std::map<std::string, std::optional<std::string>> environment(std::optional<std::string> platform,
                                                                  std::optional<std::string> display) {
        const auto root = home.path().string();
        return {{"HOME", root},
                {"TARNU_CONTAINER", root + "/container"},
                {"XDG_RUNTIME_DIR", root + "/runtime"},
                {"XDG_DATA_HOME", root + "/data"},
                {"XDG_CONFIG_HOME", root + "/config"},
                {"QT_QPA_PLATFORM", std::move(platform)},
                {"DISPLAY", std::move(display)},
                {"WAYLAND_DISPLAY", std::nullopt},
                // The short-lived launches end through exit(); Qt's and the
                // font libraries' process-lifetime caches are not leaks.
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    }

    TemporaryFolder home;
};

constexpr const char* noTrayHost = "no tray host: Tarnu keeps running without its tray icon";

TEST_F(ProgramTest, RunsOffScreenAsTheOneInstance) {
    Child first(TARNU_APP_PROGRAM, {}, environment("offscreen", std::nullopt));
    ASSERT_TRUE(first.waitFor(noTrayHost)) << first.output();
    EXPECT_TRUE(first.running());

    // A later launch with a link hands it over and ends.
    Child second(TARNU_APP_PROGRAM, {"tarnu://join/abc#secret"}, environment("offscreen", std::nullopt));
    EXPECT_EQ(second.exitStatus(), 0) << second.output();
    ASSERT_TRUE(first.waitFor("handed over 1 link(s)")) << first.output();
    EXPECT_EQ(first.output().find("secret"), std::string::npos);

    // A screen this build does not have ends a developer launch with status 2.
    Child render(TARNU_APP_PROGRAM, {"--render-teams", home.path().string()}, environment("offscreen", std::nullopt));
    EXPECT_EQ(render.exitStatus(), 2);
    EXPECT_NE(render.output().find("--render-teams: that screen is not built yet"), std::string::npos);

    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.count(noTrayHost), 1u);
    std::ifstream log(home.path() / "container" / "Drive" / "mount.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("launch: setup not done, connect at login true, FSKit "), std::string::npos);
}

TEST_F(ProgramTest, ShowsItsTrayIconOnceATrayHostRuns) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    // Xvfb picks a free display and writes its number on the descriptor.
    int displayPipe[2];
    ASSERT_EQ(::pipe(displayPipe), 0);
    std::string fd = std::to_string(displayPipe[1]);
    Child xvfb("/usr/bin/Xvfb", {"-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "800x600x24"}, {});
    ::close(displayPipe[1]);
    std::string number;
    char c = 0;
    pollfd ready{displayPipe[0], POLLIN, 0};
    while (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) > 0 &&
           ::read(displayPipe[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(displayPipe[0]);
    ASSERT_FALSE(number.empty()) << xvfb.output();
    const std::string display = ":" + number;

    Child app(TARNU_APP_PROGRAM, {}, environment(std::nullopt, display));
    ASSERT_TRUE(app.waitFor(noTrayHost)) << app.output();
    EXPECT_TRUE(app.running());

    if (::access("/usr/bin/trayer", X_OK) != 0) GTEST_SKIP() << "no tray host (trayer) is installed";
    Child tray("/usr/bin/trayer", {}, {{"DISPLAY", display}});
    EXPECT_TRUE(app.waitFor("tray icon shown")) << app.output() << tray.output();
    EXPECT_TRUE(app.running());
    EXPECT_EQ(app.count(noTrayHost), 1u);
}

}  // namespace
}  // namespace tarnu::test
