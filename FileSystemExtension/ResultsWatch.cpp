/*
 * Turns inotify events on one folder into debounced calls of a callback. The constructor sets up
 * the watch and a stop eventfd, then starts a thread that sleeps in poll on both descriptors,
 * empties the event queue through drain and calls the callback once a burst has settled. The
 * destructor writes to the eventfd, which ends a wait in progress, and joins the thread. The
 * callback runs on that thread, so it must not destroy this object.
 */
#include "FileSystemExtension/ResultsWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "FileSystemExtension/InotifyEvents.h"
#include "Tarnu/Store/DriveResult.h"

namespace tarnu {

ResultsWatch::ResultsWatch(const std::filesystem::path& folder, std::chrono::milliseconds settle,
                           std::chrono::milliseconds longest, std::function<void()> wake)
    : wake_(std::move(wake)) {
    // Descriptors stay local until each step has worked, so an early return closes them and starts
    // no thread.
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return;
    constexpr std::uint32_t events = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd.get(), folder.c_str(), events) < 0) return;
    UniqueFd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stop) return;
    inotify_ = std::move(fd);
    stop_ = std::move(stop);
    // Started last, because run uses both descriptor members at once.
    thread_ = std::jthread([this, settle, longest] { run(settle, longest); });
}

ResultsWatch::~ResultsWatch() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    // An eventfd counter write cannot fail short of overflowing it.
    [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

ResultsWatch::Drained ResultsWatch::drain() {
    Drained drained;
    const bool read = drainInotify(inotify_.get(), [&](std::uint32_t mask, std::string_view name) {
        if (mask & IN_Q_OVERFLOW) drained.records = true;
        if (mask & inotifyWatchEnded) drained.lost = true;
        if (isDriveResultName(name)) drained.records = true;
    });
    if (!read) drained.lost = true;
    return drained;
}

void ResultsWatch::run(std::chrono::milliseconds settle, std::chrono::milliseconds longest) {
    using Steady = std::chrono::steady_clock;
    // Waits up to `timeout` ms (-1: without end) for events or the stop:
    // 1 events, 0 none in time, -1 stopped or the wait failed.
    auto wait = [&](int timeout) {
        pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno == EINTR) continue;
            // The stop is tested before the events, so a steady stream of records cannot delay the
            // destructor.
            if (ready < 0 || (fds[0].revents & POLLIN)) return -1;
            return ready == 0 ? 0 : 1;
        }
    };
    for (;;) {
        if (wait(-1) < 0) return;
        auto drained = drain();
        if (!drained.records && !drained.lost) continue;
        // The batch is whole once no record came for `settle`; while the
        // engine keeps placing records, every `longest` at the latest.
        const auto first = Steady::now();
        // With settle 200 ms and longest 1000 ms, records at 0, 150 and 300 ms move this deadline
        // to 200, 350 and 500 ms.
        auto quiet = first + std::min(settle, longest);
        while (!drained.lost) {
            const auto now = Steady::now();
            if (now >= quiet) break;
            // Rounded up, since 0.4 ms cut to 0 would make poll return at once and end the batch
            // early.
            const int ready = wait(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(quiet - now).count()));
            if (ready < 0) return;
            if (ready == 0) break;
            const auto more = drain();
            drained.lost = more.lost;
            if (more.records) quiet = std::min(Steady::now() + settle, first + longest);
        }
        // A lost watch gets here too, for one last wake before the thread ends.
        wake_();
        if (drained.lost) return;
    }
}

}  // namespace tarnu
