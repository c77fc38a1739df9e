#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <fstream>
#include <map>
#include <sstream>

#include "LauncherTest.h"
#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Launcher/LauncherScenes.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// Every file of a folder tree with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files[fs::relative(entry.path(), root).string()] = bytes.str();
    }
    return files;
}

class LauncherScenesProgram : public ::testing::Test {
  protected:
    TemporaryFolder home;
    fs::path container = home.path() / "container";

    void SetUp() override {
        fs::create_directories(container);
        fs::create_directories(home.path() / "runtime");
        fs::permissions(home.path() / "runtime", fs::perms::owner_all);
        std::ofstream(container / "marker.json") << "{}";
    }

    Child run(const fs::path& out) {
        const auto root = home.path().string();
        return Child(TARNU_APP_PROGRAM, {"--render-launcher", out.string()},
                     {{"HOME", root},
                      {"TARNU_CONTAINER", container.string()},
                      {"XDG_RUNTIME_DIR", root + "/runtime"},
                      {"XDG_DATA_HOME", root + "/data"},
                      {"XDG_CONFIG_HOME", root + "/config"},
                      {"QT_QPA_PLATFORM", "offscreen"},
                      {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      {"ASAN_OPTIONS", "detect_leaks=0"}});
    }
};

// The twelve pictures on their backdrops, overwritten by a second run, and
// the person's container as it was.
TEST_F(LauncherScenesProgram, WritesTheTwelveScenesAndLeavesTheContainerAlone) {
    const auto before = snapshot(container);
    const fs::path out = home.path() / "out" / "launcher";
    {
        Child app = run(out);
        ASSERT_EQ(app.exitStatus(4 * patience), 0) << app.output();
    }
    const auto names = launcherSceneFiles();
    ASSERT_EQ(names.size(), 12u);
    std::map<std::string, ino_t> inodes;
    for (const auto& name : names) {
        QImage image(QString::fromStdString((out / name).string()));
        ASSERT_FALSE(image.isNull()) << name;
        EXPECT_EQ(image.width(), 808) << name;
        const bool dark = name.find("-dark") != std::string::npos;
        EXPECT_EQ(image.pixelColor(2, image.height() - 2).rgb() & 0xFFFFFF, dark ? 0x070B14u : 0xE8ECF3u) << name;
        struct stat info {};
        ASSERT_EQ(::stat((out / name).c_str(), &info), 0);
        inodes[name] = info.st_ino;
    }
    {
        Child again = run(out);
        ASSERT_EQ(again.exitStatus(4 * patience), 0) << again.output();
    }
    for (const auto& name : names) {
        struct stat info {};
        ASSERT_EQ(::stat((out / name).c_str(), &info), 0);
        // Written whole again: a new file took the name.
        EXPECT_NE(info.st_ino, inodes[name]) << name;
    }
    // The demo's uploads, checks and cache use never reach the container,
    // nor does the launch: it draws in a throwaway home of its own.
    EXPECT_EQ(snapshot(container), before);
}

// A folder that cannot be made gives a failing status naming the missing files.
TEST_F(LauncherScenesProgram, AnUnwritableFolderFails) {
    std::ofstream(home.path() / "plain") << "not a folder";
    Child app = run(home.path() / "plain" / "out");
    EXPECT_NE(app.exitStatus(4 * patience), 0);
    EXPECT_NE(app.output().find("launcher-activity-dark.png"), std::string::npos) << app.output();
}

}  // namespace
}  // namespace tarnu::test

namespace tarnu::test {
namespace {

// The scenes over a fake host: twelve pictures on their backdrops, and every
// name reported when the folder cannot be made.
TEST_F(LauncherTest, TheScenesWriteTwelvePicturesOrNameTheMissing) {
    make();
    const fs::path out = folder.path() / "scenes";
    const auto missing = renderLauncherScenes(*model, out, 10'000'000'000);
    EXPECT_TRUE(missing.empty());
    for (const auto& name : launcherSceneFiles()) {
        QImage image(QString::fromStdString((out / name).string()));
        ASSERT_FALSE(image.isNull()) << name;
        const bool dark = name.find("-dark") != std::string::npos;
        EXPECT_EQ(image.pixelColor(2, image.height() - 2).rgb() & 0xFFFFFF, dark ? 0x070B14u : 0xE8ECF3u) << name;
        if (const char* keep = std::getenv("TARNU_KEEP_RENDER"))
            fs::copy_file(out / name, fs::path(keep) / name, fs::copy_options::overwrite_existing);
    }
    std::ofstream(folder.path() / "plain") << "x";
    EXPECT_EQ(renderLauncherScenes(*model, folder.path() / "plain" / "out", 1).size(), 12u);
}

}  // namespace
}  // namespace tarnu::test
