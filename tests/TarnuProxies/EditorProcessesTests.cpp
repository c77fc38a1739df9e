/*
 * Matches desktop entries to running processes, to learn which named application runs and which
 * files it holds open. Most of it rests on a fixture that builds a temporary tree with a program,
 * a link to it, a clip and a folder for entries. A test writes its entries first, scans them into
 * a map from executable to name, then starts a child process and asks about that child through the
 * map. The child's id is kept in the fixture, so that teardown can end the process even when a
 * check has failed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "Tarnu/Proxies/Offer/EditorProcesses.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntryExec, TheProgramIsTheFirstWordUnquoted) {
    // A quoted program keeps its spaces and loses its quotes, and a backslash inside the quotes
    // escapes the next quote: the fourth entry reads "/opt/a\"b/run" and gives /opt/a"b/run. A
    // quote that never closes gives an empty name, not the part read so far.
    struct Case {
        const char* exec;
        const char* program;
    };
    for (auto [exec, program] : {
             Case{"/opt/resolve/bin/resolve %u", "/opt/resolve/bin/resolve"},
             Case{"  resolve", "resolve"},
             Case{"\"/opt/My Editor/bin/edit\" --new %F", "/opt/My Editor/bin/edit"},
             Case{"\"/opt/a\\\"b/run\"", "/opt/a\"b/run"},
             Case{"\"/opt/unclosed", ""},
             Case{"", ""},
         })
        EXPECT_EQ(Applications::execProgram(exec), program) << exec;
}

// A program of the test's own, started by a desktop entry named "DaVinci
// Resolve", holding a file open under a folder.
class EditorProcessesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(folder.path() / "bin");
        fs::create_directories(folder.path() / "share" / "applications");
        fs::create_directories(folder.path() / "drive" / "Day 1");
        program = folder.path() / "bin" / "resolve";
        // A copy and not a link: /proc names the executable with links resolved, so a link to
        // sleep would show up as the system's own program.
        fs::copy_file("/bin/sleep", program);
        link = folder.path() / "bin" / "resolve-link";
        fs::create_symlink(program, link);
        std::ofstream(folder.path() / "drive" / "Day 1" / "A001.mov") << "clip";
    }
    void TearDown() override {
        // The guard matters: child is -1 before start() and after a failed fork, and kill with -1
        // signals every process the user may signal. The wait then reaps the child, so that no
        // zombie is left.
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    void entry(const std::string& name, const std::string& exec) {
        std::ofstream(folder.path() / "share" / "applications" / (name + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n";
    }

    // Runs the program with the clip open on descriptor 3.
    void start() {
        const fs::path clip = folder.path() / "drive" / "Day 1" / "A001.mov";
        child = ::fork();
        if (child == 0) {
            // Opened without O_CLOEXEC, so the descriptor is still open in the program after the
            // exec.
            const int fd = ::open(clip.c_str(), O_RDONLY);
            if (fd != 3) ::dup2(fd, 3);
            ::execl(program.c_str(), "resolve", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until the exec and the open are visible in /proc.
        for (int i = 0; i < 200; ++i) {
            // The error code keeps a /proc entry that can't be read yet from throwing. Until the
            // exec, exe still points at the test's own binary, so a match proves that the program
            // has taken over. The wait ends after 200 rounds of 10 ms, about two seconds.
            std::error_code error;
            if (fs::read_symlink(fs::path("/proc") / std::to_string(child) / "exe", error) == program &&
                fs::exists(fs::path("/proc") / std::to_string(child) / "fd" / "3", error))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // This returns from start() only; the test that called it goes on.
        FAIL() << "the helper did not start";
    }

    TemporaryFolder folder;
    fs::path program;
    fs::path link;
    pid_t child = -1;
};

TEST_F(EditorProcessesTest, AProcessIsNamedByTheEntryThatStartsItsExecutable) {
    // The entry names the link while the process runs its target, so the two meet only if the
    // entry's path is resolved.
    entry("DaVinci Resolve", "\"" + link.string() + "\" %u");
    entry("Other", "/usr/bin/true");
    const auto apps = Applications::scan({folder.path() / "share" / "applications"});
    const auto programs = EditorProcesses::programs(apps, "/usr/bin");
    // The map is keyed by the resolved path, the same form that /proc gives for a process.
    ASSERT_EQ(programs.count(fs::canonical(program)), 1u);
    start();
    EXPECT_EQ(EditorProcesses::nameOf(child, programs), "DaVinci Resolve");
    const auto running = EditorProcesses::runningApps(programs);
    EXPECT_EQ(std::count(running.begin(), running.end(), "DaVinci Resolve"), 1);

    const std::string clip = (folder.path() / "drive" / "Day 1" / "A001.mov").string();
    const auto open = EditorProcesses::openFiles(programs, {(folder.path() / "drive").string()});
    EXPECT_EQ(std::count(open.begin(), open.end(), std::pair<std::string, std::string>("DaVinci Resolve", clip)), 1);
    // Only under the folders asked about; a folder whose name merely begins
    // with the asked one is another folder.
    EXPECT_TRUE(EditorProcesses::openFiles(programs, {(folder.path() / "dri").string()}).empty());
    // An empty list of folders means no files, not files anywhere.
    EXPECT_TRUE(EditorProcesses::openFiles(programs, {}).empty());
}

TEST_F(EditorProcessesTest, AProcessNoEntryStartsHasNoName) {
    // A bare name found on PATH is that program; the process runs another.
    entry("DaVinci Resolve", "sleep");
    // The bare name resolves to the system's sleep. The child runs a copy with the same bytes at
    // another path, so this shows that programs are told apart by path and not by content.
    const auto programs =
        EditorProcesses::programs(Applications::scan({folder.path() / "share" / "applications"}), "/bin:/usr/bin");
    start();
    EXPECT_FALSE(EditorProcesses::nameOf(child, programs));
    EXPECT_FALSE(EditorProcesses::nameOf(::getpid(), programs));
    EXPECT_TRUE(EditorProcesses::openFiles(programs, {(folder.path() / "drive").string()}).empty());
}

}  // namespace
}  // namespace tarnu::test
