#include "FileSystemExtension/fuse/FuseChannel.h"

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace tarnu::fuse_channel {

namespace {

// Where the INIT answer's flags lie, read and written by copy: the parts are
// libfuse's own structures, of no alignment we may rely on.
constexpr std::size_t initFlagsAt = offsetof(fuse_init_out, flags);
constexpr std::size_t initInFlagsAt = offsetof(fuse_init_in, flags);

// Lives as long as the process: the session's workers use it until exit.
// (The hooks' own argument is the session's user data, the adapter.)
// Once the INIT exchange is over, every request and answer passes without
// taking the lock.
struct Channel {
    std::atomic<bool> settled{false};
    std::mutex mutex;
    InitState init;
    QuickWait wait;
} channel;

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Looks at the device without sleeping until a request is there or the
// window ends; the read that follows sleeps as before if another reader
// took the request.
void lookBeforeSleeping(int fd) {
    if (!channel.wait.startLook()) return;
    const auto until = steadyNow() + QuickWait::window;
    pollfd device{fd, POLLIN, 0};
    bool found = false;
    do {
        found = ::poll(&device, 1, 0) != 0;
    } while (!found && steadyNow() < until);
    channel.wait.looked(found);
}

ssize_t readRequest(int fd, void* buffer, std::size_t length, void*) {
    lookBeforeSleeping(fd);
    ssize_t read = ::read(fd, buffer, length);
    if (read > 0) channel.wait.arrived(steadyNow());
    if (read > 0 && !channel.settled.load(std::memory_order_acquire)) {
        std::lock_guard guard(channel.mutex);
        noteRequest(channel.init, {static_cast<const std::byte*>(buffer), static_cast<std::size_t>(read)});
        // A kernel that does not offer the promise has nothing to amend.
        if (channel.init.unique == 0) channel.settled.store(true, std::memory_order_release);
    }
    return read;
}

ssize_t writeAnswer(int fd, iovec* parts, int count, void*) {
    if (!channel.settled.load(std::memory_order_acquire)) {
        std::lock_guard guard(channel.mutex);
        amendAnswer(channel.init, parts, count);
        if (channel.init.unique == 0) channel.settled.store(true, std::memory_order_release);
    }
    const ssize_t written = ::writev(fd, parts, count);
    channel.wait.answered(steadyNow());
    return written;
}

}  // namespace

void noteRequest(InitState& state, std::span<const std::byte> request) {
    fuse_in_header header;
    if (request.size() < sizeof header + initInFlagsAt + sizeof(std::uint32_t)) return;
    std::memcpy(&header, request.data(), sizeof header);
    if (header.opcode != FUSE_INIT) return;
    std::uint32_t flags;
    std::memcpy(&flags, request.data() + sizeof header + initInFlagsAt, sizeof flags);
    state.offered = (flags & FUSE_HANDLE_KILLPRIV_V2) != 0;
    state.unique = state.offered ? header.unique : 0;
}

bool amendAnswer(InitState& state, const iovec* parts, int count) {
    if (state.unique == 0 || count < 2 || parts[0].iov_len < sizeof(fuse_out_header)) return false;
    fuse_out_header header;
    std::memcpy(&header, parts[0].iov_base, sizeof header);
    if (header.unique != state.unique) return false;
    state.unique = 0;
    if (header.error != 0 || parts[1].iov_len < initFlagsAt + sizeof(std::uint32_t)) return false;
    auto* flagsAt = static_cast<std::byte*>(parts[1].iov_base) + initFlagsAt;
    std::uint32_t flags;
    std::memcpy(&flags, flagsAt, sizeof flags);
    flags |= FUSE_HANDLE_KILLPRIV_V2;
    std::memcpy(flagsAt, &flags, sizeof flags);
    return true;
}

bool install(fuse_session* session) {
    fuse_custom_io io{};
    io.read = &readRequest;
    io.writev = &writeAnswer;
    return fuse_session_custom_io(session, &io, fuse_session_fd(session)) == 0;
}

}  // namespace tarnu::fuse_channel
