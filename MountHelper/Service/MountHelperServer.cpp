/*
 * Accepts connections on a Unix socket, admits peers running a listed program and answers their
 * requests line by line. The accept loop gives each connection a thread, which takes the peer's
 * identity from the kernel, builds a helper for that user and serves requests until the peer
 * closes, a line can't be read or the deadline passes. An eventfd lets stop wake the loop from
 * outside. The threads use the server's settings, so serve joins them all before it returns.
 */
#include "MountHelper/Service/MountHelperServer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "TarnuCore/Platform/UnifiedLog.h"

#ifndef SO_PEERPIDFD
// This lets the code build with system headers that lack the name. A kernel without the option
// fails the getsockopt call, which isTrustedPeer allows for.
#define SO_PEERPIDFD 77
#endif

namespace tarnu {

namespace {

const UnifiedLog& serverLog() {
    static const UnifiedLog log("helper");
    return log;
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `socket` is ready for `events` or the deadline passes; false
// once it has passed or the wait failed.
bool waitUntil(int socket, short events, Deadline deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{socket, events, 0};
        // The cap keeps the wait within an int. When it runs out before the deadline, poll returns
        // 0 and the loop works out the remaining time afresh.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        // An error or hang-up also counts as ready; the send or recv that follows reports it.
        if (ready > 0) return true;
    }
}

// Sends all of `data` on the non-blocking `socket` before the deadline.
bool sendAll(int socket, std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, whose default action
        // ends the whole process.
        ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Sending is tried before the clock is looked at, so a deadline of now still sends
            // whatever the socket's buffer takes at once.
            if (!waitUntil(socket, POLLOUT, deadline)) return false;
            continue;
        }
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Receives what the non-blocking `socket` has, waiting for it until the
// deadline: the byte count, 0 at the peer's end, -1 on failure or when the
// deadline passed.
ssize_t receive(int socket, char* buffer, std::size_t size, Deadline deadline) {
    for (;;) {
        ssize_t received = ::recv(socket, buffer, size, 0);
        if (received >= 0) return received;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!waitUntil(socket, POLLIN, deadline)) return -1;
    }
}

std::optional<std::filesystem::path> readLink(const std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target short without saying so and adds no NUL, so a completely filled
    // buffer is treated as too long.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(length));
    return std::filesystem::path(buffer);
}

}  // namespace

bool isTrustedProgram(const std::filesystem::path& executable,
                      const std::vector<std::filesystem::path>& trustedPrograms,
                      std::optional<std::pair<dev_t, ino_t>> executableIdentity) {
    bool listed = std::any_of(trustedPrograms.begin(), trustedPrograms.end(), [&](const auto& trusted) {
        std::error_code error;
        // The executable's path comes from /proc with links resolved, so the listed path is
        // resolved as well before the two are compared. An entry that can't be resolved, such as a
        // program that isn't installed, matches nothing.
        auto resolved = std::filesystem::canonical(trusted, error);
        return !error && resolved == executable;
    });
    if (!listed) return false;
    struct stat info {};
    if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // The file must be root's and not writable by group or others: mode 0755 passes, 0775 doesn't.
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    // A path may by now name a different file from the one running, so device and inode are
    // compared when the caller supplies them. Without them the path and file checks decide alone.
    return !executableIdentity ||
           (executableIdentity->first == info.st_dev && executableIdentity->second == info.st_ino);
}

// The kernel records these values when the connection is made, so they describe the peer at that
// moment, not whatever it has become since.
std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return PeerCredentials{.pid = credentials.pid, .uid = credentials.uid, .gid = credentials.gid};
}

bool isTrustedPeer(int socket, const PeerCredentials& peer, const std::vector<std::filesystem::path>& trustedPrograms) {
    // The kernel reports pid 0 for a peer outside this process's pid namespace, and there is no
    // /proc entry to look up for it.
    if (peer.pid <= 0) return false;
    // A descriptor of the peer process itself, where the kernel offers one: it
    // proves afterwards that the id read below still named that process.
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) pidfd = -1;
    UniqueFd peerProcess(pidfd);

    std::string exe = fmt::format("/proc/{}/exe", peer.pid);
    auto executable = readLink(exe);
    struct stat running {};
    // stat goes through the exe link to the file that is actually running, even if its path has
    // since been given to another file. That is the identity isTrustedProgram compares.
    if (!executable || ::stat(exe.c_str(), &running) != 0) return false;
    // Signal 0 delivers nothing and just tests that the process exists. It has to come after both
    // reads from /proc: a peer alive now held its pid throughout, so neither read can have hit a
    // successor with the same number.
    if (peerProcess && ::syscall(SYS_pidfd_send_signal, peerProcess.get(), 0, nullptr, 0) != 0) return false;
    return isTrustedProgram(*executable, trustedPrograms, std::pair{running.st_dev, running.st_ino});
}

MountHelperServer::MountHelperServer(HelperSettings settings, UniqueFd listening)
    : settings_(std::move(settings)), listening_(std::move(listening)), wake_(::eventfd(0, EFD_CLOEXEC)) {}

MountHelperServer::~MountHelperServer() = default;

UniqueFd MountHelperServer::listen(const std::filesystem::path& path, std::error_code& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, because the path needs a terminating NUL, which the zeroed
    // address supplies. With Linux's 108 bytes, a path may have 107.
    if (path.native().size() >= sizeof address.sun_path) {
        error = std::make_error_code(std::errc::filename_too_long);
        return {};
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        error = std::error_code(errno, std::system_category());
        return {};
    }
    struct stat info {};
    // A socket file left from an earlier run would make bind fail with EADDRINUSE. Anything else
    // at the path is kept, and bind then reports the error.
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
    // Connecting needs write permission on the socket file, so 0666 opens it to every user; who
    // gets served is decided per connection. The chmod is separate because the umask limits the
    // mode bind gives. Clients are refused until listen succeeds, so the mode is in place by then.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(socket.get(), 64) != 0) {
        error = std::error_code(errno, std::system_category());
        return {};
    }
    error.clear();
    return socket;
}

void MountHelperServer::stop() {
    // An eventfd takes writes of eight bytes. The loop never reads the counter back, so the
    // descriptor stays readable, and a stop that comes before serve or comes twice still ends it.
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
}

void MountHelperServer::serve() {
    struct Worker {
        std::thread thread;
        // Shared by the list entry and the thread. It is set as the thread's last step, so joining
        // a worker marked done hardly waits.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers;
    auto prune = [&] {
        workers.remove_if([](Worker& worker) {
            if (!worker.done->load()) return false;
            worker.thread.join();
            return true;
        });
    };
    for (;;) {
        prune();
        bool full = workers.size() >= maxConnections;
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {listening_.get(), POLLIN, 0}};
        // When full, the listening socket is left out of the poll, so new connections wait in the
        // kernel's queue while the loop wakes every 100 ms to look for finished workers. Otherwise
        // it sleeps until a connection or stop arrives.
        int ready = ::poll(fds, full ? 1 : 2, full ? 100 : -1);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        if (full || ready <= 0 || (fds[1].revents & POLLIN) == 0) continue;
        UniqueFd connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The descriptor travels as a plain int and gets an owner again inside the thread, where
        // it lives as long as the connection is served.
        workers.push_back({std::thread([this, done, fd = connection.release()] {
                               serveConnection(UniqueFd(fd));
                               done->store(true);
                           }),
                           done});
    }
    // Destroying a thread that is still joinable would terminate the process. Waits on a socket
    // end at the connection's deadline, which limits how long an idle peer can hold this up.
    for (auto& worker : workers) worker.thread.join();
}

void MountHelperServer::serveConnection(UniqueFd connection) const {
    // One deadline for the whole connection, not a time limit per read: a
    // peer that sends a byte now and then would otherwise keep its slot for
    // as long as it likes.
    const Deadline deadline = std::chrono::steady_clock::now() + settings_.connectionDeadline;
    const int flags = ::fcntl(connection.get(), F_GETFL);
    // sendAll and receive count on EAGAIN to reach their timed wait. On a blocking socket, one
    // call could sleep past the deadline.
    if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
    auto peer = peerCredentials(connection.get());
    if (!peer || !isTrustedPeer(connection.get(), *peer, settings_.trustedPrograms)) {
        serverLog().notice(fmt::format("refused a peer that isn't a trusted program (pid {}, uid {})",
                                       peer ? peer->pid : 0, peer ? peer->uid : 0));
        // The answer is one short line, which the socket's buffer takes
        // without waiting; then the connection closes at once. What the peer
        // already sent is taken in first, so the close costs it nothing it
        // could read, but nothing more is waited for.
        sendAll(connection.get(), MountHelperReply{std::string(untrustedPeerText)}.encode(),
                std::chrono::steady_clock::now());
        char discard[4096];
        std::size_t total = 0;
        // Closing with unread input would show the peer a connection reset in place of a plain
        // end. The recv doesn't block, so the loop stops once the queue is empty, and the count
        // stops it for a peer that keeps sending, after at most 65536 + 4096 bytes.
        for (ssize_t got; total <= maxHelperLine && (got = ::recv(connection.get(), discard, sizeof discard, 0)) > 0;)
            total += static_cast<std::size_t>(got);
        return;
    }
    // User and group come from the kernel's credentials and not from the request, so a peer can't
    // ask on behalf of someone else.
    Helper helper(peer->uid, peer->gid, settings_);
    std::string buffer;
    char chunk[4096];
    for (;;) {
        // One read may bring several requests or part of one. Complete lines are answered in order
        // before more is received, and a partial line stays in the buffer.
        auto end = buffer.find('\n');
        if (end == std::string::npos) {
            // Without a line feed the buffer can grow past the limit by at most one chunk before
            // the peer is told its request couldn't be read.
            if (buffer.size() > maxHelperLine) break;
            ssize_t received = receive(connection.get(), chunk, sizeof chunk, deadline);
            // The peer's end, a failure and a passed deadline all close without a reply, and an
            // unfinished line is dropped.
            if (received <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(received));
            continue;
        }
        auto request = MountHelperRequest::decode(std::string_view(buffer).substr(0, end));
        // Erasing has to wait until decode is done, since it reads a view into this buffer; the
        // decoded request holds its own copy of the name.
        buffer.erase(0, end + 1);
        // One bad line ends the connection after the error reply, even if more requests are
        // waiting behind it.
        if (!request) break;
        if (!sendAll(connection.get(), MountHelperReply{helper.handle(*request)}.encode(), deadline)) return;
    }
    sendAll(connection.get(), MountHelperReply{"the request couldn't be read"}.encode(), deadline);
}

}  // namespace tarnu
