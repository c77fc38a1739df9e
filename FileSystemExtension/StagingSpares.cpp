#include "FileSystemExtension/StagingSpares.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tarnu {

StagingSpares::StagingSpares(std::filesystem::path folder, std::size_t depth)
    : folder_(std::move(folder)), depth_(depth), maker_([this](std::stop_token stop) { keepReady(stop); }) {}

StagingSpares::~StagingSpares() {
    maker_.request_stop();
    if (maker_.joinable()) maker_.join();
}

std::size_t StagingSpares::ready() const {
    std::lock_guard guard(lock_);
    return spares_.size();
}

UniqueFd StagingSpares::take(const std::filesystem::path& path) {
    UniqueFd spare;
    {
        std::lock_guard guard(lock_);
        if (spares_.empty()) return {};
        spare = std::move(spares_.back());
        spares_.pop_back();
    }
    wanted_.notify_one();
    // The only way to name an unnamed file without a capability.
    auto self = fmt::format("/proc/self/fd/{}", spare.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // A name in use, or a folder taken away for now, costs this spare
        // alone. Without /proc, or with names refused, the maker stops and
        // creates make their own files.
        const bool passing = errno == EEXIST || (errno == ENOENT && ::access(self.c_str(), F_OK) == 0);
        if (!passing) {
            std::lock_guard guard(lock_);
            spares_.clear();
            maker_.request_stop();
        }
        return {};
    }
    named_ = true;
    return spare;
}

void StagingSpares::keepReady(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock guard(lock_);
            if (!wanted_.wait(guard, stop, [&] { return spares_.size() < depth_; })) return;
        }
        UniqueFd made(::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!made) {
            // A file system without unnamed files: creates make their own.
            if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return;
            // The folder taken away (the volume makes it again) or the disk
            // full: tried again in a while.
            std::unique_lock guard(lock_);
            wanted_.wait_for(guard, stop, std::chrono::seconds(1), [] { return false; });
            continue;
        }
        std::lock_guard guard(lock_);
        spares_.push_back(std::move(made));
    }
}

}  // namespace tarnu
