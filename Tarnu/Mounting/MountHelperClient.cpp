/*
 * Sends one request to the mount helper over a Unix socket, turning failures into sentences, and
 * mounts the main drive with a second try through a link. The socket is non-blocking: connecting,
 * sending and receiving share one deadline and do their waiting in waitFor. mountMain doesn't use
 * the socket. It runs the volume program on the source folder and, when the output says "Resource
 * busy", points the alias at that folder and runs the program again from there.
 */
#include "Tarnu/Mounting/MountHelperClient.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Tarnu/Mounting/MounterState.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view unavailable = "the helper isn't available";
constexpr std::string_view aliasName = "Tarnu-src";

std::string unavailableBecause(int error) {
    return fmt::format("{} ({})", unavailable, std::system_category().message(error));
}

std::string timedOut(std::chrono::milliseconds timeout) {
    // Rounded up to whole seconds and at least one: 1500 ms gives (1500 + 999) / 1000 = 2, and 0
    // ms gives 1.
    auto seconds = std::max<long long>(1, (timeout.count() + 999) / 1000);
    return fmt::format("{} (it didn't answer within {} second{})", unavailable, seconds, seconds == 1 ? "" : "s");
}

// Waits for `events` on `fd` until `deadline`: 1 ready, 0 timed out, -1 error.
int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out again on each round, so signals that interrupt poll don't push the deadline
        // back. Less than a millisecond left is cut to 0 and counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready;
        // Errors and hang-ups make poll ready too; the socket call that follows reports them.
        return 1;
    }
}

}  // namespace

std::optional<std::string> MountHelperClient::call(const MountHelperRequest& request) const {
    const auto deadline = Clock::now() + settings_.timeout;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = settings_.socket.native();
    // The path must leave room for its terminating zero, which the zeroed address supplies: of
    // Linux's 108 bytes, 107 can be used. A longer path is refused before the copy, which would
    // overrun the array.
    if (path.size() >= sizeof address.sun_path) return unavailableBecause(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.data(), path.size());

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return unavailableBecause(errno);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return unavailableBecause(errno);
        int ready = waitFor(socket.get(), POLLOUT, deadline);
        if (ready == 0) return timedOut(settings_.timeout);
        // Writable means that the connection attempt has ended, not that it succeeded; SO_ERROR
        // holds its outcome.
        int error = 0;
        socklen_t length = sizeof error;
        if (ready < 0 || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return unavailableBecause(errno);
        if (error != 0) return unavailableBecause(error);
    }

    std::string line = request.encode();
    std::string_view rest = line;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a closed connection into EPIPE; the SIGPIPE sent otherwise would by
        // default end the whole application. send may take only part of the line, and the rest
        // then goes round again.
        ssize_t sent = ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            rest.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) {
            int ready = waitFor(socket.get(), POLLOUT, deadline);
            if (ready == 0) return timedOut(settings_.timeout);
            if (ready > 0) continue;
        }
        // A peer that refuses us says why before it closes; read that below.
        if (sent < 0 && errno == EPIPE) break;
        return unavailableBecause(errno);
    }

    std::string reply;
    char buffer[4096];
    while (reply.find('\n') == std::string::npos) {
        // Bounds what is held for a peer that sends no line feed. The check comes before each
        // read, so the reply may pass the limit by up to one buffer of 4096 bytes.
        if (reply.size() > maxHelperLine) return std::string(unavailable);
        ssize_t received = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (received > 0) {
            reply.append(buffer, static_cast<std::size_t>(received));
            continue;
        }
        // The connection was closed before a whole line arrived; a partial reply isn't decoded.
        if (received == 0) return std::string(unavailable);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return unavailableBecause(errno);
        int ready = waitFor(socket.get(), POLLIN, deadline);
        if (ready == 0) return timedOut(settings_.timeout);
        if (ready < 0) return unavailableBecause(errno);
    }
    auto decoded = MountHelperReply::decode(std::string_view(reply).substr(0, reply.find('\n')));
    if (!decoded) return std::string(unavailable);
    return decoded->error;
}

std::filesystem::path sourceAliasFolder(const MounterState& mounter) {
    return mounter.sourceDir().parent_path() / aliasName;
}

namespace {

// Points the alias at the source folder. What stands there is replaced only
// when it is a symbolic link or an empty folder: anything else is somebody's
// data, and the second mount attempt then reports the failure.
void prepareAlias(const std::filesystem::path& alias, const std::filesystem::path& source) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(alias, error);
    // A link that already names the source is left alone. read_symlink returns the link's own
    // text, so the source has to be spelt the same way to match.
    if (!error && target == source) return;
    struct stat info {};
    // lstat looks at the link itself, so a link whose target is gone is found and replaced as
    // well.
    if (::lstat(alias.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            if (::unlink(alias.c_str()) != 0) return;
        } else if (S_ISDIR(info.st_mode)) {
            // rmdir removes only an empty folder.
            if (::rmdir(alias.c_str()) != 0) return;
        } else {
            return;
        }
    }
    std::filesystem::create_directory_symlink(source, alias, error);
}

}  // namespace

ToolResult mountMain(const MounterState& mounter, const std::filesystem::path& mountPoint,
                     const MountToolSettings& settings) {
    ToolResult first = MountTool::runMount(mounter.sourceDir(), mountPoint, settings);
    if (first.output.find("Resource busy") == std::string::npos) return first;
    auto alias = sourceAliasFolder(mounter);
    prepareAlias(alias, mounter.sourceDir());
    // runMount resolves links when it looks for volumes left running, so once the alias links to
    // the source, a volume started from either path is found.
    ToolResult second = MountTool::runMount(alias, mountPoint, settings);
    return {second.status, first.output + "source busy; retried via " + std::string(aliasName) + ": " + second.output};
}

}  // namespace tarnu
