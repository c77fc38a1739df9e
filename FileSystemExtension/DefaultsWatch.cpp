#include "FileSystemExtension/DefaultsWatch.h"

#include <cstdint>
#include <string_view>

#include "FileSystemExtension/InotifyEvents.h"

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
    const bool read = drainInotify(fd_.get(), [&](std::uint32_t mask, std::string_view name) {
        // A full queue dropped events: any of them may have been the file's.
        if (mask & IN_Q_OVERFLOW) changed = true;
        if (mask & inotifyWatchEnded) lost_ = true;
        if (name == name_) changed = true;
    });
    if (!read) lost_ = true;
    return changed || lost_;
}

}  // namespace tarnu
