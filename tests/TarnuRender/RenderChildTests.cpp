/*
 * Runs small shell scripts through runRenderChild and checks the environment they see, the status
 * that comes back and that neither folders nor processes are left over. The fixture points
 * XDG_RUNTIME_DIR at a folder of its own before each test, so the child's throwaway lands where
 * the destructor can look for it. Scripts report through files beside that folder, which outlast
 * the throwaway.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Tarnu/Render/RenderChild.h"
#include "support/TemporaryFolder.h"

namespace tarnu::render {
namespace {

namespace fs = std::filesystem;

// The child's throwaway goes under a runtime folder of the test's own.
class RenderChild : public ::testing::Test {
  protected:
    RenderChild() {
        fs::create_directories(runtime());
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // Copied before setenv runs, as the pointer from getenv may no longer be valid once the
        // variable changes.
        if (old) saved = old;
        ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    }
    // The optional keeps a variable that was unset apart from one that was empty. Members are
    // destroyed only after this body, so the folder still exists when it is checked.
    ~RenderChild() override {
        if (saved)
            ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        // Whatever the child did, its throwaway is gone.
        EXPECT_TRUE(fs::is_empty(runtime()));
    }
    fs::path runtime() const { return folder.path() / "runtime"; }

    int shell(const std::string& script, std::chrono::seconds limit = childLimit) {
        return runRenderChild("render-test", {"/bin/sh", "-c", script}, limit);
    }

    test::TemporaryFolder folder;
    std::optional<std::string> saved;
};

TEST_F(RenderChild, TheChildLivesInAPrivateThrowawayWithTheSessionBusOff) {
    const auto report = folder.path() / "seen.txt";
    const std::string script =
        "{ echo \"$HOME\"; echo \"$TARNU_CONTAINER\"; echo \"$XDG_DATA_HOME\"; echo \"$XDG_CONFIG_HOME\"; "
        "echo \"$XDG_CACHE_HOME\"; echo \"$XDG_STATE_HOME\"; echo \"$XDG_RUNTIME_DIR\"; "
        "echo \"$DBUS_SESSION_BUS_ADDRESS\"; "
        "echo \"$TARNU_RENDER_CHILD\"; stat -c %a \"$HOME/..\"; } > '" +
        report.string() + "'";
    ASSERT_EQ(shell(script), 0);
    std::ifstream in(report);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Seven folders, the bus address, the child marker and the folder's mode make ten lines; the
    // indexes below depend on that order.
    ASSERT_EQ(lines.size(), 10u);
    const fs::path root = fs::path(lines[0]).parent_path();
    EXPECT_EQ(root.parent_path(), runtime());
    const std::vector<std::string> parts{"home", "container", "data", "config", "cache", "state", "runtime"};
    for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(lines[i], (root / parts[i]).string());
    EXPECT_EQ(lines[7], "disabled:");
    EXPECT_EQ(lines[8], "1");
    EXPECT_EQ(lines[9], "700");
}

TEST_F(RenderChild, TheFirstStatusCrashesAndTimeOuts) {
    struct Case {
        const char* script;
        std::chrono::seconds limit;
        int status;
    };
    // A plain exit status comes through unchanged, so 3 stays 3, while a child ended by a signal
    // or by its limit gives 1. In the script $$ is the shell itself, so the signal hits the child
    // directly.
    const Case cases[] = {
        {"exit 0", childLimit, 0},
        {"exit 3", childLimit, 3},
        {"mkdir \"$HOME/x\"; kill -SEGV $$", childLimit, 1},
        // A child whose completion never comes, with a grandchild of its own.
        {"sleep 60 & sleep 60", std::chrono::seconds(1), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(shell(c.script, c.limit), c.status) << c.script;
}

TEST_F(RenderChild, NothingOfTheChildsGroupOutlivesIt) {
    const auto pidFile = folder.path() / "pid";
    // The grandchild would sleep on after its parent ended.
    ASSERT_EQ(shell("sleep 60 & echo $! > '" + pidFile.string() + "'; exit 0"), 0);
    std::ifstream in(pidFile);
    int pid = 0;
    in >> pid;
    // Has to be checked before the probing below: kill with pid 0 addresses the caller's own
    // process group and would succeed every time.
    ASSERT_GT(pid, 0);
    // Reaped by whoever adopted it at most a moment later.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(status)), {});
        // The state letter follows the bracketed command name, so ") Z " marks a zombie: it has
        // ended but is not yet reaped, and kill(pid, 0) still succeeds for it.
        if (text.find(") Z ") != std::string::npos) break;
        // 200 turns of 10 ms allow about two seconds in all.
        usleep(10000);
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(status)), {});
    // Empty text means that the process entry is gone altogether.
    EXPECT_TRUE(text.empty() || text.find(") Z ") != std::string::npos) << text;
}

}  // namespace
}  // namespace tarnu::render
