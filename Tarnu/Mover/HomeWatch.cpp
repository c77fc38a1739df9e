/*
 * Keeps inotify watches on folders and turns the kernel's raw records back into paths. add fills a
 * map from watch descriptor to folder path; parse looks up each record's descriptor there and
 * erases the entry when its watch has ended. The map, the cap flag and the home folder's
 * descriptor share one mutex. The descriptor is non-blocking, and parse works on bytes its caller
 * has already read.
 */
#include "Tarnu/Mover/HomeWatch.h"

#include <fcntl.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstring>

namespace tarnu {

namespace {

// Content changes arrive as close-after-write, growth without a close (a
// download still running) as modify; a touch as attrib.
constexpr std::uint32_t eventMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                    IN_EXCL_UNLINK;

}  // namespace

std::shared_ptr<HomeWatch> HomeWatch::open(std::string home, std::size_t maxWatches) {
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return nullptr;
    return std::shared_ptr<HomeWatch>(new HomeWatch(std::move(fd), std::move(home), maxWatches));
}

HomeWatch::HomeWatch(UniqueFd fd, std::string home, std::size_t maxWatches)
    : fd_(std::move(fd)), home_(std::move(home)), maxWatches_(maxWatches) {}

HomeWatch::Added HomeWatch::add(const std::string& folder) {
    std::lock_guard lock(mutex_);
    // The cap is sticky: once set, later calls return here without asking the kernel, even if
    // watches have ended since.
    if (capped_) return Added::capped;
    if (maxWatches_ != 0 && folders_.size() >= maxWatches_) {
        capped_ = true;
        return Added::capped;
    }
    const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), eventMask);
    if (wd < 0) {
        // ENOSPC is the system's watch limit and would meet the next folder too. Other errors,
        // such as a folder that has just vanished, concern this one alone.
        if (errno == ENOSPC) {
            capped_ = true;
            return Added::capped;
        }
        return Added::failed;
    }
    // The same folder met again (a rescan, a folder moved back) keeps its
    // watch under its current path.
    folders_[wd] = folder;
    if (folder == home_) homeWatch_ = wd;
    return Added::watched;
}

bool HomeWatch::capped() const {
    std::lock_guard lock(mutex_);
    return capped_;
}

std::size_t HomeWatch::count() const {
    std::lock_guard lock(mutex_);
    return folders_.size();
}

HomeWatch::Batch HomeWatch::parse(std::span<const std::byte> bytes) {
    Batch batch;
    std::lock_guard lock(mutex_);
    std::size_t at = 0;
    while (at + sizeof(inotify_event) <= bytes.size()) {
        inotify_event event;
        // Copied out because a record in a byte buffer need not be aligned for the struct.
        std::memcpy(&event, bytes.data() + at, sizeof event);
        const std::size_t next = at + sizeof(inotify_event) + event.len;
        // A record cut off at the end of the buffer is left out, not read past its end.
        if (next > bytes.size()) break;
        std::string name;
        if (event.len > 0) {
            const char* text = reinterpret_cast<const char*>(bytes.data() + at + sizeof(inotify_event));
            // The kernel pads the name with null bytes, so event.len can exceed the name's length.
            name.assign(text, strnlen(text, event.len));
        }
        at = next;

        // An overflow record belongs to no watch (its descriptor is -1), so it must be caught
        // before the lookup below drops it.
        if (event.mask & IN_Q_OVERFLOW) {
            batch.rescan = true;
            continue;
        }
        auto folder = folders_.find(event.wd);
        if (folder == folders_.end()) continue;
        // The last record of a watch. Its descriptor means nothing afterwards, so the entry goes.
        if (event.mask & IN_IGNORED) {
            if (event.wd == homeWatch_) batch.rescan = true;
            folders_.erase(folder);
            continue;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            // A folder inside the home is reported by its parent's watch too.
            if (event.wd == homeWatch_) batch.rescan = true;
            continue;
        }
        // No name means that the event is about the watched folder itself, such as a change of its
        // attributes.
        if (name.empty()) {
            batch.paths.push_back(folder->second);
        } else if (name == ".git") {
            // A repository appearing turns its folder into a skipped one.
            batch.paths.push_back(folder->second);
        } else {
            batch.paths.push_back(folder->second == "/" ? "/" + name : folder->second + "/" + name);
        }
    }
    return batch;
}

}  // namespace tarnu
