#include "FileSystemExtension/fuse/FuseChannel.h"

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "TarnuCore/Platform/Processors.h"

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
// took the request. Each look at the device takes the lock the kernel
// queues requests under, so the looks are a little apart: back to back
// they held up the writer queueing the very request they waited for.
QuickWait::Found lookBeforeSleeping(int fd) {
    auto now = steadyNow();
    const auto until = now + QuickWait::window;
    pollfd device{fd, POLLIN, 0};
    auto found = QuickWait::Found::nothing;
    for (bool first = true;; first = false) {
        if (::poll(&device, 1, 0) != 0) {
            found = first ? QuickWait::Found::waiting : QuickWait::Found::caught;
            break;
        }
        const auto next = steadyNow() + QuickWait::apart;
        if (next >= until) break;
        while ((now = steadyNow()) < next) pauseInLoop();
    }
    channel.wait.looked(found, now);
    return found;
}

// The reader that looks keeps its turn through the write it caught and
// looks again when it comes back for the next one. Meanwhile the other
// readers wait here, not in the device: there the kernel wakes one of them
// for every request it queues, on the writer's own path, only for it to
// find the request taken. A holder that has caught nothing for `stall` is
// busy with a long request: its turn ends, and every reader goes back to
// the device so that other requests are not held up behind it.
struct Turn {
    static constexpr auto stall = std::chrono::milliseconds(1);

    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t holder = 0;  // the held turn's number, 0 when none is; guarded by mutex
    std::uint64_t next = 1;    // guarded by mutex
    bool watched = false;      // a waiting reader watches the holder; guarded by mutex
    std::atomic<std::uint64_t> caught{0};
} turn;

// This thread's turn, when it took one.
thread_local std::uint64_t heldTurn = 0;

// Keeps this thread's turn or takes a free one, and starts its look.
bool takeTurn() {
    std::lock_guard guard(turn.mutex);
    if (heldTurn != 0 && turn.holder != heldTurn) heldTurn = 0;
    if (heldTurn == 0 && turn.holder != 0) return false;
    if (!channel.wait.startLook(steadyNow())) return false;
    if (heldTurn == 0) heldTurn = turn.holder = turn.next++;
    return true;
}

void endTurn() {
    {
        std::lock_guard guard(turn.mutex);
        if (turn.holder == heldTurn) turn.holder = 0;
    }
    heldTurn = 0;
    turn.changed.notify_all();
}

// Waits while another reader holds a turn and keeps catching requests. One
// waiting reader watches the holder's progress; the others wait for the turn
// to change.
void waitForTurn() {
    std::unique_lock guard(turn.mutex);
    while (turn.holder != 0) {
        const auto holder = turn.holder;
        if (turn.watched) {
            turn.changed.wait(guard, [&] { return turn.holder != holder || !turn.watched; });
            continue;
        }
        turn.watched = true;
        auto seen = turn.caught.load(std::memory_order_relaxed);
        while (!turn.changed.wait_for(guard, Turn::stall, [&] { return turn.holder != holder; })) {
            const auto now = turn.caught.load(std::memory_order_relaxed);
            if (now == seen) {
                turn.holder = 0;
                break;
            }
            seen = now;
        }
        turn.watched = false;
        guard.unlock();
        turn.changed.notify_all();
        guard.lock();
    }
}

bool isWrite(const void* request, ssize_t length) {
    fuse_in_header header;
    if (length < static_cast<ssize_t>(sizeof header)) return false;
    std::memcpy(&header, request, sizeof header);
    return header.opcode == FUSE_WRITE;
}

// A request the turn's holder found: it keeps the turn while it got a write.
ssize_t readFound(int fd, void* buffer, std::size_t length) {
    const ssize_t read = ::read(fd, buffer, length);
    if (read > 0 && isWrite(buffer, read)) {
        turn.caught.fetch_add(1, std::memory_order_relaxed);
        return read;
    }
    const int error = errno;
    endTurn();
    errno = error;
    return read;
}

ssize_t readRequest(int fd, void* buffer, std::size_t length, void*) {
    channel.wait.cameBack(steadyNow());
    ssize_t read;
    if (!takeTurn()) {
        waitForTurn();
        read = ::read(fd, buffer, length);
    } else if (auto found = lookBeforeSleeping(fd); found == QuickWait::Found::caught) {
        read = readFound(fd, buffer, length);
    } else {
        // Nothing came, or a request came while this reader was busy with
        // the last one: either way the turn ends and every reader goes back
        // to the device, where such requests are taken at once.
        endTurn();
        read = ::read(fd, buffer, length);
    }
    if (read > 0) channel.wait.arrived(steadyNow(), isWrite(buffer, read));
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
    return ::writev(fd, parts, count);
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
