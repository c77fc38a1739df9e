// `tarnu --render-trust DIR` as a person runs it: the built program in a
// home of its own, its pictures, its status and its last line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/TemporaryFolder.h"

// Starts the built program once as a child process and judges it by what it leaves on disk. The
// test lays out a folder tree, points a copy of its own environment at it, spawns the child with
// both output streams sent to files, and polls for its end up to a deadline. Only after the child
// has ended are the streams read, the pictures counted and put in order of writing, and the seeded
// defaults compared with what was read before the run.
extern char** environ;

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Trailing newlines are passed over first, so "a\nb\n\n" gives "b". A text that is empty or all
// newlines gives an empty string.
std::string lastLine(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const auto start = text.rfind('\n', end);
    const auto from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, end - from + 1);
}

TEST(TrustRenderProgram, WritesItsHundredFilesTheLastOneLastAndLeavesTheHomeAlone) {
    TemporaryFolder folder;
    const fs::path root = folder.path();
    for (const char* part : {"home", "container", "data", "config", "cache", "state", "runtime"})
        fs::create_directories(root / part);
    // The XDG rules want this folder open to its owner alone, so the mode is replaced whole,
    // whatever the umask left.
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // The person's own choice of team, which the render must not touch.
    fs::create_directories(root / "container" / "Library" / "Preferences");
    const auto defaults = root / "container" / "Library" / "Preferences" / "defaults.json";
    // The unnamed stream closes at the end of this statement, so the read that follows sees the
    // full text.
    std::ofstream(defaults) << R"({"selectedWorkspace":"team-1"})";
    const auto seeded = readFile(defaults);

    // A map, so that a setting below replaces the inherited one and no name is passed twice.
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    values["HOME"] = (root / "home").string();
    values["TARNU_CONTAINER"] = (root / "container").string();
    values["XDG_DATA_HOME"] = (root / "data").string();
    values["XDG_CONFIG_HOME"] = (root / "config").string();
    values["XDG_CACHE_HOME"] = (root / "cache").string();
    values["XDG_STATE_HOME"] = (root / "state").string();
    values["XDG_RUNTIME_DIR"] = (root / "runtime").string();
    values["QT_QPA_PLATFORM"] = "offscreen";
    std::vector<std::string> environment;
    for (const auto& [name, value] : values) environment.push_back(name + "=" + value);

    const auto out = root / "out" / "trust";
    std::vector<std::string> arguments{TARNU_APP_PROGRAM, "--render-trust", out.string()};
    // These pointers reach into `arguments` and `environment`, which must stay unchanged until the
    // spawn; both arrays end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const auto outFile = root / "stdout.txt", errorFile = root / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files rather than pipes: nothing reads while the child runs, and a full pipe would block it.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(280);
    // WNOHANG answers 0 while the child runs. Past the deadline it is killed and then reaped, and
    // its status fails the WIFEXITED check below.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto said = readFile(outFile), errors = readFile(errorFile);
    std::ifstream load("/proc/loadavg");
    std::string one, five, fifteen;
    load >> one >> five >> fifteen;
    std::cout << lastLine(said) << " (load " << one << " " << five << " " << fifteen << ")\n";

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
    // rfind from position 0 is a test of the beginning only, so the rest of the line may vary.
    EXPECT_EQ(lastLine(said).rfind("render-trust: 100 of 100 files in ", 0), 0u) << said;
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    for (const auto& entry : fs::directory_iterator(out))
        files.emplace_back(entry.last_write_time(), entry.path().filename().string());
    ASSERT_EQ(files.size(), 100u);
    // Pairs compare by time, then by name. Index 49 is then the last light picture and index 99
    // the last dark one.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files.back().second, "team-records-elsewhere-dark.png");
    EXPECT_EQ(files[49].second, "team-records-elsewhere-light.png");
    for (const auto& [name, width] : {std::pair{"team-codes-dark.png", 660}, {"approval-start-light.png", 600}}) {
        const QImage image(QString::fromStdString((out / name).string()));
        ASSERT_FALSE(image.isNull()) << name;
        EXPECT_EQ(qRound(image.width() / image.devicePixelRatio()), width) << name;
    }
    EXPECT_EQ(readFile(defaults), seeded);
    EXPECT_TRUE(fs::is_empty(root / "runtime"));
}

}  // namespace
}  // namespace tarnu::test
