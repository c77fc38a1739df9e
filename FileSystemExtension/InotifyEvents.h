#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarnu {

// Reads every event a non-blocking inotify descriptor holds now, calling
// `each(mask, name)` for each (`name` is empty for the watched folder's own
// events). False when reading failed, after which the watch tells nothing.
template <typename Each>
bool drainInotify(int fd, Each&& each) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return true;
        if (got <= 0) return false;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            each(static_cast<std::uint32_t>(event.mask), std::string_view(name, ::strnlen(name, event.len)));
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

// The events after which a folder's watch is gone.
inline constexpr std::uint32_t inotifyWatchEnded = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace tarnu
