/*
 * Checks which folder the environment variables select, and that asking for it creates a directory
 * closed to other users. Each test changes the process environment through a guard object whose
 * destructor puts the old values back, so one case cannot leak into the next. The lookup must read
 * the variables at each call, since the rows change them within one process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>

#include "TarnuCore/Platform/AppGroupContainer.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one test and restores them after.
class Environment {
  public:
    void set(const char* name, const char* value) {
        // Only the first change of a name is recorded; a second one would otherwise save the
        // test's own value as the original.
        if (!saved_.count(name)) {
            const char* old = ::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~Environment() {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(AppGroupContainer, LocationFollowsTheEnvironment) {
    test::TemporaryFolder folder;
    auto base = folder.path().string();
    auto explicitContainer = base + "/explicit", data = base + "/data", home = base + "/home";
    const struct {
        const char* container;
        const char* dataHome;
        const char* home;
        fs::path expected;
    } cases[] = {
        {explicitContainer.c_str(), data.c_str(), home.c_str(), explicitContainer},
        {nullptr, data.c_str(), home.c_str(), data + "/tarnu"},
        {"", "", home.c_str(), home + "/.local/share/tarnu"},
        {nullptr, "relative/data", home.c_str(), home + "/.local/share/tarnu"},
    };
    for (const auto& c : cases) {
        // Built inside the loop, so each row's variables are restored before the next row sets its
        // own.
        Environment environment;
        environment.set("TARNU_CONTAINER", c.container);
        environment.set("XDG_DATA_HOME", c.dataHome);
        environment.set("HOME", c.home);
        // Empty variables count as unset, and a relative data folder is passed over in favour of
        // the home folder.
        EXPECT_EQ(AppGroupContainer::location(), c.expected);
        auto made = sharedContainerURL();
        ASSERT_EQ(made, c.expected);
        struct stat info {};
        ASSERT_EQ(::stat(made->c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0077, 0u) << *made;
    }
}

TEST(AppGroupContainer, NothingWhenItCannotBeMade) {
    test::TemporaryFolder folder;
    auto blocker = folder.path() / "file";
    std::ofstream(blocker) << "x";
    Environment environment;
    // The parent of this path is a regular file, so no directory can be created below it, even by
    // root.
    environment.set("TARNU_CONTAINER", (blocker / "tarnu").c_str());
    EXPECT_FALSE(sharedContainerURL());
}

}  // namespace
}  // namespace tarnu
