// The render flags of the program itself: what each command line draws, its
// status and messages, and that the person's own state is left as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCrypto/UUID.h"
#include "support/TemporaryFolder.h"

// POSIX leaves it to the program to declare environ. run() copies it as the base of the child's
// environment.
extern char** environ;

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// The status stays -1 when the program could not be started, and is also -1 when it ended by a
// signal.
struct Outcome {
    int status = -1;
    std::string out;
    std::string errors;
};

// A file that can't be opened gives an empty string, which livingProcesses() relies on for
// processes that end during its scan.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Skips newlines at the end first, so "a\nb\n" gives "b". Text that is empty or only newlines
// gives an empty string.
std::string lastLine(const std::string& text) {
    auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Goes into the log beside the drawing times, as a loaded machine draws more slowly; no check
// depends on it.
std::string uptime() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return "load " + one + " " + five + " " + fifteen;
}

// A home of a person who uses Tarnu: container, vault, settings and key
// files; the program runs with it as its home, and must leave it as it was.
class RenderProgram : public ::testing::Test {
  protected:
    // The tag is unique to each test, so the process count at the end can't pick up another test's
    // runs.
    RenderProgram() : tag(UUID::random().lowercased()) {
        for (const char* part : {"home", "container", "data", "config", "cache", "state", "runtime"})
            fs::create_directories(root() / part);
        // The XDG base directory rules want the runtime folder open to its owner only.
        fs::permissions(root() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        const auto container = root() / "container";
        fs::create_directories(container / "Library" / "Preferences");
        // What matters about the seeded files is that they are there: the snapshot compares their
        // bytes before and after the runs.
        std::ofstream(container / "vault.json") << R"({"sealed":"AAAA","salt":"BBBB","iterations":1})";
        std::ofstream(container / "Library" / "Preferences" / "defaults.json")
            << R"({"selectedWorkspace":"team-1","waitingJoins":[{"team":"t","joiner":"j"}],"onboarded":true})";
        fs::create_directories(container / "keys" / "com.mekorva.Tarnu.file-keys");
        std::ofstream(container / "keys" / "com.mekorva.Tarnu.file-keys" / "vault-master-key.sync") << "secret";
        std::ofstream(root() / "config" / "tarnu.conf") << "appearance=dark\n";
        std::ofstream(root() / "home" / ".profile") << "# the person's\n";
        // Has to come after the last seeded file, or that file would look like a change at the
        // end.
        seeded = snapshot();
    }

    ~RenderProgram() override {
        // The person's state as it was, no throwaway left behind, and no
        // process of this test's runs still alive.
        EXPECT_EQ(snapshot(), seeded);
        EXPECT_TRUE(fs::is_empty(root() / "runtime"));
        EXPECT_EQ(livingProcesses(), 0);
    }

    const fs::path& root() const { return folder.path(); }

    // Maps each relative path to its mode and content, so an added, removed or rewritten file
    // shows up, and so does one whose permissions alone changed. Folders are entered too, with
    // empty content.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root())) {
            const auto relative = fs::relative(entry.path(), root()).string();
            // A test by prefix, so it also passes over the "runtime-out.txt" and
            // "runtime-errors.txt" that run() creates. A seeded file whose path starts with
            // "runtime" or "out" would go unchecked.
            if (relative.rfind("runtime", 0) == 0 || relative.rfind("out", 0) == 0) continue;
            // symlink_status describes a link itself, not what it points to.
            const auto mode = std::to_string(static_cast<int>(entry.symlink_status().permissions()));
            files[relative] = mode + ":" + (entry.is_regular_file() ? readFile(entry.path()) : "");
        }
        return files;
    }

    // Processes whose environment carries this test's tag.
    int livingProcesses() const {
        int count = 0;
        const std::string marker = "TARNU_TEST_RENDER_TAG=" + tag;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            // Only entries made of digits are processes, and std::stoi below needs that.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (std::stoi(name) == ::getpid()) continue;
            // A process may end between the listing and this read. Its text is then empty and it
            // isn't counted, nor is one whose environment can't be read.
            const auto text = readFile(entry.path() / "environ");
            if (text.find(marker) != std::string::npos) ++count;
        }
        return count;
    }

    // Starts the program with the seeded home as its environment, waits for it with a time limit
    // and returns its status and both streams. The working folder is the test's own unless one is
    // given.
    Outcome run(std::vector<std::string> arguments, const std::optional<fs::path>& workingFolder = {}) {
        arguments.insert(arguments.begin(), TARNU_APP_PROGRAM);
        // A map, so that a value set below replaces the inherited one instead of adding a second
        // entry of the same name.
        std::map<std::string, std::string> values;
        for (char** entry = environ; *entry; ++entry) {
            std::string text(*entry);
            // Split at the first equals sign, as a value may contain more of them.
            const auto equals = text.find('=');
            values[text.substr(0, equals)] = text.substr(equals + 1);
        }
        values["HOME"] = (root() / "home").string();
        values["TARNU_CONTAINER"] = (root() / "container").string();
        values["XDG_DATA_HOME"] = (root() / "data").string();
        values["XDG_CONFIG_HOME"] = (root() / "config").string();
        values["XDG_CACHE_HOME"] = (root() / "cache").string();
        values["XDG_STATE_HOME"] = (root() / "state").string();
        values["XDG_RUNTIME_DIR"] = (root() / "runtime").string();
        // Qt's offscreen platform draws without a display, so the runs work on a machine that has
        // none.
        values["QT_QPA_PLATFORM"] = "offscreen";
        values["TARNU_TEST_RENDER_TAG"] = tag;
        std::vector<std::string> environment;
        for (const auto& [name, value] : values) environment.push_back(name + "=" + value);
        // These are pointers into the strings of arguments and environment, so neither vector may
        // change from here until the program is started. Both lists end with a null pointer, as
        // posix_spawn requires.
        std::vector<char*> argv, envp;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        // Placed beside the runtime folder, not in it, so that folder can still be checked for
        // being empty.
        const auto outFile = root() / "runtime-out.txt", errorFile = root() / "runtime-errors.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The streams go to files and not pipes: nothing reads while the program runs, and a full
        // pipe would block it until the deadline.
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Changes the folder in the child only; the test process stays where it is.
        if (workingFolder) posix_spawn_file_actions_addchdir_np(&actions, workingFolder->c_str());
        pid_t pid = 0;
        Outcome outcome;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
            // WNOHANG makes waitpid return 0 while the program still runs, which leaves room to
            // look at the deadline between polls.
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    // The program has been killed and reaped by now, so no zombie is left, and the
                    // status below becomes -1 because it ended by a signal.
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // WEXITSTATUS has a meaning only after a normal exit, hence the test before it.
            outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        outcome.out = readFile(outFile);
        outcome.errors = readFile(errorFile);
        // Removed once read, so each run leaves the root without files of its own.
        fs::remove(outFile);
        fs::remove(errorFile);
        // The families' last lines, with the machine's load, for the log.
        if (!outcome.out.empty()) std::cout << lastLine(outcome.out) << " (" << uptime() << ")\n";
        return outcome;
    }

    static std::vector<std::string> pictures(const fs::path& where) {
        std::vector<std::string> names;
        // A folder that was not created gives an empty list, so a failed run shows up as a
        // difference in the comparison and not as an exception.
        if (!fs::is_directory(where)) return names;
        for (const auto& entry : fs::directory_iterator(where)) names.push_back(entry.path().filename().string());
        // Directory iteration has no set order, so the names are sorted before tests compare them
        // with a list.
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryFolder folder;
    std::string tag;
    std::map<std::string, std::string> seeded;
};

// Seven stems in two schemes make the 14 names. They are sorted as pictures() sorts its own, since
// the loops put "agents-light.png" before "agents-dark.png".
const std::vector<std::string> agentsFiles = [] {
    std::vector<std::string> names;
    for (const char* stem :
         {"agents", "agents-none", "give", "give-token", "give-confirm", "give-joined", "settings-agents-window"})
        for (const char* scheme : {"light", "dark"}) names.push_back(std::string(stem) + "-" + scheme + ".png");
    std::sort(names.begin(), names.end());
    return names;
}();

TEST_F(RenderProgram, RenderAgentsWritesItsFourteenFilesAndLeavesTheHomeAlone) {
    // Neither this folder nor the two above it exist yet, so the program has to create the whole
    // path.
    const auto out = root() / "out" / "three" / "deep";
    const auto outcome = run({"--render-agents", out.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(pictures(out), agentsFiles);
    EXPECT_EQ(lastLine(outcome.out).rfind("render-agents: 14 of 14 files in ", 0), 0u) << outcome.out;
    for (const auto& name : agentsFiles)
        EXPECT_FALSE(QImage(QString::fromStdString((out / name).string())).isNull()) << name;
}

TEST_F(RenderProgram, CommandLinesThatDrawNothing) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string said;
    };
    const auto out = (root() / "out").string();
    // A command line that is wrong gives status 2, unlike the 1 for pictures that could not be
    // written. The folder has to be an argument of its own, as the form with an equals sign is
    // refused.
    const Case cases[] = {
        {{"--render-agents"}, 2, "--render-agents needs an output folder"},
        {{"--render-agents=" + out}, 2, "unknown option --render-agents="},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << c.arguments.front();
        EXPECT_NE(outcome.errors.find(c.said), std::string::npos) << outcome.errors;
        // A refused command line must not even create the folder.
        EXPECT_FALSE(fs::exists(out)) << c.arguments.front();
    }
}

TEST_F(RenderProgram, ARelativeFolderIsTakenFromTheWorkingFolder) {
    const auto working = root() / "out" / "here";
    // The folder has to exist before the run, because the child changes into it as it starts.
    fs::create_directories(working);
    const auto outcome = run({"--render-agents", "pictures"}, working);
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(pictures(working / "pictures"), agentsFiles);
}

TEST_F(RenderProgram, ARepeatedFlagDrawsIntoItsFirstFolderOnly) {
    const auto first = root() / "out" / "first", second = root() / "out" / "second";
    const auto outcome = run({"--render-agents", first.string(), "--render-agents", second.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(pictures(first), agentsFiles);
    // The second folder is not created at all, rather than left empty.
    EXPECT_FALSE(fs::exists(second));
}

TEST_F(RenderProgram, AFileWhereTheFolderShouldBeFailsNamingTheFiles) {
    fs::create_directories(root() / "out");
    const auto taken = root() / "out" / "taken";
    std::ofstream(taken) << "a file";
    const auto outcome = run({"--render-agents", taken.string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.errors.find("could not write " + (taken / "agents-light.png").string()), std::string::npos)
        << outcome.errors;
    // The closing line still appears on standard output after a failure, counting 0 of the 14.
    EXPECT_EQ(lastLine(outcome.out).rfind("render-agents: 0 of 14 files", 0), 0u) << outcome.out;
    EXPECT_EQ(readFile(taken), "a file");
}

TEST_F(RenderProgram, TwoFlagsBothDrawEachInItsOwnChild) {
    const auto agents = root() / "out" / "agents", launcher = root() / "out" / "launcher";
    const auto outcome = run({"--render-launcher", launcher.string(), "--render-agents", agents.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(pictures(agents), agentsFiles);
    // Only asks that something was drawn, so this test needn't change when the launcher gains or
    // loses a scene.
    EXPECT_FALSE(pictures(launcher).empty());
}

TEST_F(RenderProgram, TheCollaborationAndDriveAccessFamiliesDrawAllTheirFiles) {
    const auto collab = root() / "out" / "collab", access = root() / "out" / "access";
    const auto outcome = run({"--render-collab", collab.string(), "--render-drive-access", access.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(pictures(collab).size(), 26u);
    EXPECT_EQ(pictures(access).size(), 32u);
    // Both families' last lines, the first one too, for the log.
    for (const char* line : {"render-drive-access: 32 of 32 files in ", "render-collab: 26 of 26 files in "}) {
        // Searched for anywhere in the output, so the order in which the two families finish
        // doesn't matter. Only the last line is logged by run(), which is why both are printed
        // here.
        const auto at = outcome.out.find(line);
        ASSERT_NE(at, std::string::npos) << outcome.out;
        std::cout << outcome.out.substr(at, outcome.out.find('\n', at) - at) << " (" << uptime() << ")\n";
    }
}

TEST_F(RenderProgram, RenderTeamsWritesItsSeventyFilesLightBeforeDark) {
    const auto out = root() / "out" / "teams";
    const auto outcome = run({"--render-teams", out.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    const auto names = pictures(out);
    // Stops here on a wrong count, with the error stream as the message, before the times of an
    // incomplete set are compared.
    ASSERT_EQ(names.size(), 70u) << outcome.errors;
    EXPECT_EQ(lastLine(outcome.out).rfind("render-teams: 70 of 70 files in ", 0), 0u) << outcome.out;
    // Every light file was written before the first dark one.
    auto latestLight = fs::file_time_type::min(), earliestDark = fs::file_time_type::max();
    // The two bounds start at the opposite ends of the time range, so the first file of each
    // scheme replaces its bound.
    for (const auto& name : names) {
        const auto written = fs::last_write_time(out / name);
        if (name.find("-light.png") != std::string::npos) latestLight = std::max(latestLight, written);
        if (name.find("-dark.png") != std::string::npos) earliestDark = std::min(earliestDark, written);
    }
    // Strictly less: with the bounds taken over all the files, a single dark file written too
    // early is enough to fail.
    EXPECT_LT(latestLight, earliestDark);
    // Panes in the pane frame, the approval card in the card frame.
    const struct {
        const char* file;
        int width;
    } widths[] = {{"team-owner-light.png", 660},
                  {"drives-waiting-dark.png", 660},
                  {"account-profile-light.png", 660},
                  {"approval-light.png", 600},
                  {"approval-dark.png", 600}};
    for (const auto& each : widths)
        EXPECT_EQ(QImage(QString::fromStdString((out / each.file).string())).width(), each.width) << each.file;
    // The invitation links' secrets reach no output.
    EXPECT_EQ((outcome.out + outcome.errors).find('#'), std::string::npos) << outcome.out << outcome.errors;
}

TEST_F(RenderProgram, RenderOnboardingWritesItsTwentyTwoWindowsAtTheirFixedSize) {
    const auto out = root() / "out" / "onboarding";
    const auto outcome = run({"--render-onboarding", out.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    // Nine onboarding stems and two of the team set-up, each in light and dark, make the 22 names.
    // Comparing whole lists catches an extra file as well as an absent one.
    std::vector<std::string> expected;
    for (const char* stem :
         {"onboarding-join-welcome", "onboarding-join-account", "onboarding-join-link", "onboarding-join-emailed",
          "onboarding-join-waiting", "onboarding-join-code", "onboarding-join-ready", "onboarding-welcome-back",
          "onboarding-other-account", "team-setup-invite", "team-setup-ready"})
        for (const char* scheme : {"light", "dark"}) expected.push_back(std::string(stem) + "-" + scheme + ".png");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pictures(out), expected);
    EXPECT_EQ(lastLine(outcome.out).rfind("render-onboarding: 22 of 22 files in ", 0), 0u) << outcome.out;
    // A file that is no valid picture loads as a null image of size 0 x 0 and fails the same
    // check.
    for (const auto& name : expected)
        EXPECT_EQ(QImage(QString::fromStdString((out / name).string())).size(), QSize(880, 544)) << name;
}

}  // namespace
}  // namespace tarnu::test
