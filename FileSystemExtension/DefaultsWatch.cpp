#include "FileSystemExtension/DefaultsWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarnu {

DefaultsWatch::DefaultsWatch(const std::filesystem::path& file) : name_(file.filename().string()) {
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return;
    // Every way the file can be replaced, changed in place or removed; the
    // folder's own end drops the watch.
    constexpr std::uint32_t events = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd.get(), file.parent_path().c_str(), events) < 0) return;
    fd_ = std::move(fd);
}

bool DefaultsWatch::mayHaveChanged() {
    if (!fd_ || lost_) return true;
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) {
            lost_ = true;
            return true;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            // A full queue dropped events: any of them may have been the file's.
            if (event.mask & IN_Q_OVERFLOW) changed = true;
            if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) lost_ = true;
            if (event.len > 0 && name_ == std::string_view(name, ::strnlen(name, event.len))) changed = true;
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    return changed || lost_;
}

}  // namespace tarnu
