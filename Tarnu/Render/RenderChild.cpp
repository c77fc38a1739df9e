/*
 * Starts a program as a child whose environment points into a freshly made folder, waits for it
 * and turns the way it ended into an exit status. Signal handlers only record a stop request; the
 * wait loop polls for that, for the deadline and for the child's end. The child leads its own
 * process group, which is killed before the folder is removed, and the folder's removal rests on
 * the Throwaway's destructor at each return.
 */
#include "Tarnu/Render/RenderChild.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tarnu::render {
namespace {

namespace fs = std::filesystem;

// Gives nothing for an unset, empty or relative value or one that is no directory, so make moves
// on to its next choice. With the error code, a failed lookup reads as false instead of throwing.
std::optional<fs::path> usableFolder(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    fs::path path(value);
    std::error_code error;
    if (!path.is_absolute() || !fs::is_directory(path, error)) return std::nullopt;
    return path;
}

// The person asked the render to stop (Ctrl-C, a closed terminal): the
// child is ended and the throwaway removed before this process goes.
std::atomic<int> stopSignal{0};
void noteStop(int signal) { stopSignal = signal; }

// Installs noteStop for three signals and puts the earlier actions back when it goes out of scope.
struct StopHandlers {
    StopHandlers() {
        // Zeroed flags mean no SA_RESTART, so a signal can interrupt waitpid with EINTR; the loops
        // in runRenderChild expect that.
        struct sigaction action {};
        action.sa_handler = noteStop;
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, &saved[signal]);
    }
    ~StopHandlers() {
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &saved[signal], nullptr);
    }
    std::map<int, struct sigaction> saved;
};

}  // namespace

// A marker that is set but empty does not count.
bool isRenderChild() {
    const char* value = std::getenv(childMarker);
    return value && *value;
}

std::optional<Throwaway> Throwaway::make() {
    const fs::path base = usableFolder("XDG_RUNTIME_DIR").value_or(usableFolder("TMPDIR").value_or("/tmp"));
    std::string pattern = (base / "tarnu-render-XXXXXX").string();
    // mkdtemp makes it 0700 and refuses a name that exists.
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    // Owned from here on: if a mkdir below fails, the return destroys this object and removes the
    // partly filled folder.
    Throwaway made{fs::path(pattern)};
    for (const char* part : {"home", "container", "data", "config", "cache", "state", "runtime"})
        if (::mkdir((made.root_ / part).c_str(), 0700) != 0) return std::nullopt;
    return made;
}

// A moved-from path has no guaranteed value, so it is cleared by hand. Otherwise the source's
// destructor could remove the folder its new owner still uses.
Throwaway::Throwaway(Throwaway&& other) noexcept : root_(std::move(other.root_)) { other.root_.clear(); }

Throwaway::~Throwaway() {
    if (root_.empty()) return;
    std::error_code ignored;
    // The error code overload keeps the destructor from throwing; a folder that cannot be removed
    // stays without a word.
    fs::remove_all(root_, ignored);
}

std::vector<std::string> Throwaway::environment() const {
    // A map lets the settings below replace inherited ones, with no name listed twice. Entries
    // split at the first equals sign: "A=b=c" becomes A with "b=c".
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    values["HOME"] = (root_ / "home").string();
    values["TARNU_CONTAINER"] = (root_ / "container").string();
    values["XDG_DATA_HOME"] = (root_ / "data").string();
    values["XDG_CONFIG_HOME"] = (root_ / "config").string();
    values["XDG_CACHE_HOME"] = (root_ / "cache").string();
    values["XDG_STATE_HOME"] = (root_ / "state").string();
    // Programs the screens start (gsettings, for the reduced-motion setting)
    // keep their runtime files here, not in the person's runtime folder.
    values["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
    // No Secret Service, no portal, no desktop: nothing outside the throwaway.
    values["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    // Looking it up creates an empty entry when there is none, so unset and empty both become
    // "offscreen".
    if (values["QT_QPA_PLATFORM"].empty()) values["QT_QPA_PLATFORM"] = "offscreen";
    values[childMarker] = "1";
    std::vector<std::string> list;
    for (const auto& [name, value] : values) list.push_back(name + "=" + value);
    return list;
}

std::string ownProgram(const char* fallback) {
    std::error_code error;
    // The link gives a full path even when the program was started by a bare name, which
    // posix_spawn would not search PATH for.
    auto self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string(fallback) : self.string();
}

int runRenderChild(const std::string& family, const std::vector<std::string>& arguments, std::chrono::seconds limit) {
    auto throwaway = Throwaway::make();
    if (!throwaway || arguments.empty()) {
        std::fprintf(stderr, "%s: couldn't make a private folder to draw in\n", family.c_str());
        return 1;
    }
    auto environment = throwaway->environment();
    std::vector<char*> argv, envp;
    // These arrays point into the strings of arguments and environment, which must not change
    // before the spawn.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    // In place before the spawn, so a stop that arrives just after the start is noted.
    StopHandlers handlers;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so whatever it starts is ended with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child's pid its group id, which is why a kill of -child reaches the group. A
    // terminal's Ctrl-C does not reach that group, so this process has to end it.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = 0;
    // Returns the error number itself and does not report through errno.
    const int spawned = posix_spawn(&child, argv[0], nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        std::fprintf(stderr, "%s: couldn't start: %s\n", family.c_str(), std::strerror(spawned));
        return 1;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false, outOfTime = false;
    while (!ended) {
        // Returns 0 while the child still runs.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            ended = true;
            break;
        }
        // Leaves ended false, so the function returns 1 without reading status.
        if (done < 0 && errno != EINTR) break;
        if (stopSignal || std::chrono::steady_clock::now() > deadline) {
            // A stop wins over a deadline that passed at the same moment.
            outOfTime = !stopSignal;
            ::kill(-child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Anything the child left running in its group goes too.
    ::kill(-child, SIGKILL);

    // Checked first, so a stop is reported even if the child had finished by itself. Ctrl-C,
    // signal 2, gives 130.
    if (stopSignal) {
        std::fprintf(stderr, "%s: stopped\n", family.c_str());
        return 128 + stopSignal;
    }
    if (outOfTime) {
        std::fprintf(stderr, "%s: no result within %lld s\n", family.c_str(), static_cast<long long>(limit.count()));
        return 1;
    }
    if (!ended) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    std::fprintf(stderr, "%s: the render ended by signal %d\n", family.c_str(),
                 WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return 1;
}

}  // namespace tarnu::render
