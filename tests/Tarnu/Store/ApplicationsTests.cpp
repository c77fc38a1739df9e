/*
 * Checks that installed programs are read from desktop entry files in the XDG data folders and
 * made searchable. The fixture points the XDG variables into a temporary root before a test
 * creates its Applications object, so the machine's own programs stay out of the results. One test
 * covers precedence and exclusions in a scan, the other the sequence of refresh, wait and search.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "StoreFixture.h"
#include "Tarnu/Store/Applications.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// Each entry carries decoys: a comment, a German name and a second Name in an action group. The
// extra text goes in before the action header, so its keys still belong to the main group.
void desktop(const fs::path& file, const std::string& name, const std::string& extra = "") {
    writeText(file, "# a comment\n[Desktop Entry]\nType=Application\nName=" + name + "\nName[de]=Anders\nExec=x\n" +
                        extra + "[Desktop Action new]\nName=Not this\n");
}

class ApplicationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto home = root_.path() / "home", system = root_.path() / "system", local = root_.path() / "local";
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (local.string() + ":" + system.string()).c_str(), 1);
        homeApps_ = home / "applications";
        localApps_ = local / "applications";
        systemApps_ = system / "applications";
    }
    // The environment belongs to the whole process, so the variables must not go on naming a
    // folder that is deleted with the fixture.
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_DATA_DIRS");
    }

    TemporaryFolder root_;
    fs::path homeApps_, localApps_, systemApps_;
};

TEST_F(ApplicationsTest, ScansTheXDGDataFoldersInOrderOfPrecedence) {
    desktop(systemApps_ / "org.gnome.Calculator.desktop", "Calculator");
    desktop(systemApps_ / "firefox.desktop", "Firefox");
    // The same file name as in the system folder: the home entry replaces that one instead of
    // adding a second Firefox.
    desktop(homeApps_ / "firefox.desktop", "Firefox (mine)");
    desktop(systemApps_ / "settings.desktop", "Settings", "NoDisplay=true\n");
    // A hidden entry still claims its file name, so it also masks gone.desktop in the system
    // folder, which comes later in the order.
    desktop(localApps_ / "gone.desktop", "Gone", "Hidden=true\n");
    desktop(systemApps_ / "gone.desktop", "Gone from below");
    desktop(systemApps_ / ".hidden.desktop", "Hidden file");
    desktop(systemApps_ / "upper.DESKTOP", "Upper");
    desktop(systemApps_ / "kde" / "kate.desktop", "Kate");
    // Folders are searched one level down, which finds Kate, but not two levels down.
    desktop(systemApps_ / "kde" / "deeper" / "deep.desktop", "Deep");
    writeText(systemApps_ / "link.desktop", "[Desktop Entry]\nType=Link\nName=A link\n");

    Applications applications;
    EXPECT_EQ(applications.folders(), (std::vector<fs::path>{homeApps_, localApps_, systemApps_}));
    std::vector<std::string> names;
    for (auto& app : Applications::scan(applications.folders())) names.push_back(app.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Calculator", "Firefox (mine)", "Kate"}));
}

TEST_F(ApplicationsTest, RefreshBuildsTheIndexAndRescansOnlyOnChange) {
    desktop(systemApps_ / "org.gnome.Calculator.desktop", "Calculator");
    Applications applications;
    // Atomic because the callback may run on another thread than the test's.
    std::atomic<int> completions = 0;
    applications.refresh([&] { ++completions; });
    applications.wait();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(applications.loading());
    auto matches = applications.index()->search("calc", 5);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].score, 994 + Applications::boost);
    auto id = "app:" + (systemApps_ / "org.gnome.Calculator.desktop").string();
    EXPECT_EQ(matches[0].document.id, id);
    EXPECT_EQ(applications.lookup().at(id).name, "Calculator");

    applications.refresh([&] { ++completions; });
    applications.wait();
    EXPECT_EQ(completions, 1);  // nothing changed

    // Nothing in this test has made the home applications folder until now, so refresh has to
    // notice a new folder as well as a changed one.
    desktop(homeApps_ / "new.desktop", "New");
    applications.refresh([&] { ++completions; });
    applications.wait();
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(applications.lookup().size(), 2u);
}

}  // namespace
}  // namespace tarnu::test
