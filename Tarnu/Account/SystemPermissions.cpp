#include "Tarnu/Account/SystemPermissions.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Tarnu/Settings/Kit/SettingsFormat.h"

extern char** environ;

namespace tarnu {

const std::vector<std::string>& SystemPermissions::helperCommand() {
    static const std::vector<std::string> command{"/usr/bin/systemctl", "enable", "--now", "tarnu-mount-helper.socket"};
    return command;
}

std::optional<std::filesystem::path> SystemPermissions::onSearchPath(const std::string& program,
                                                                     std::optional<std::string> fallback) const {
    std::string path;
    if (places_.searchPath)
        path = *places_.searchPath;
    else if (fallback)
        path = std::move(*fallback);
    else if (const char* value = std::getenv("PATH"))
        path = value;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string folder = path.substr(start, end - start);
        start = end + 1;
        // An empty entry means the working folder, which is not where a
        // system program is looked for.
        if (folder.empty()) continue;
        const auto candidate = std::filesystem::path(folder) / program;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

bool SystemPermissions::fileManagerBadges() const {
    return finderExtensionEnabled(places_.extensionFolders) && onSearchPath("nautilus").has_value();
}

// pkexec runs with the admin's password, so it is looked for only where the
// system installs it: a folder of the person's own on PATH could hold another.
std::optional<std::filesystem::path> SystemPermissions::pkexec() const {
    return onSearchPath("pkexec", std::string("/usr/bin:/bin"));
}

void SystemPermissions::enableHelper(Done done) const {
    auto program = pkexec();
    if (!program) {
        // Gone since the pane looked: the row must not wait for an answer.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [done = std::move(done)] { done(std::string("Couldn't turn on the mount helper: pkexec was not found.")); },
            Qt::QueuedConnection);
        return;
    }
    std::thread([program = *program, done = std::move(done)]() mutable {
        std::vector<std::string> arguments{program.string()};
        for (const auto& argument : helperCommand()) arguments.push_back(argument);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::optional<std::string> failure;
        pid_t pid = 0;
        if (int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); error != 0) {
            failure = std::string("Couldn't turn on the mount helper: ") + std::strerror(error) + ".";
        } else {
            int status = 0;
            pid_t waited = 0;
            while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
            // pkexec answers 126 when the person declined to authenticate.
            if (waited < 0)
                failure = std::string("Couldn't turn on the mount helper: ") + std::strerror(errno) + ".";
            else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                failure = WIFEXITED(status) && WEXITSTATUS(status) == 126
                              ? std::string("The mount helper wasn't turned on: permission was not given.")
                              : std::string("Couldn't turn on the mount helper (systemctl failed).");
        }
        // The application outlives every worker it starts; the caller's own
        // objects are checked by the callback.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [done = std::move(done), failure] { done(failure); }, Qt::QueuedConnection);
    }).detach();
}

}  // namespace tarnu
