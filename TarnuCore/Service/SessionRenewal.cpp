/*
 * Keeps renewals from overlapping, first among the threads of one process and then among
 * processes. SingleFlight shares one future between the caller that runs the operation and those
 * that arrive meanwhile. CrossProcessLock polls an flock and keeps the descriptor in fd_ for as
 * long as the lock is held.
 */
#include "TarnuCore/Service/SessionRenewal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

void SingleFlight::run(const std::function<void()>& operation) {
    std::unique_lock lock(mutex_);
    if (running_.valid()) {
        auto outcome = running_;
        lock.unlock();
        // Waits without mutex_, because the running caller needs it to finish; get() rethrows that
        // caller's exception here.
        outcome.get();
        return;
    }
    std::promise<void> promise;
    running_ = promise.get_future().share();
    lock.unlock();

    std::exception_ptr failure;
    try {
        operation();
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    // Cleared before the promise is fulfilled, so a caller that arrives once the operation has
    // ended starts a run of its own instead of getting an old outcome.
    running_ = {};
    lock.unlock();
    if (failure) {
        promise.set_exception(failure);
        std::rethrow_exception(failure);
    }
    promise.set_value();
}

CrossProcessLock::CrossProcessLock(std::filesystem::path url, std::shared_ptr<Clock> clock)
    : url_(std::move(url)), clock_(std::move(clock)) {}

CrossProcessLock::~CrossProcessLock() { release(); }

void CrossProcessLock::acquire(std::chrono::nanoseconds timeout, std::stop_token stop) {
    release();
    // O_CLOEXEC matters because an flock belongs to the open file: a program started by exec would
    // inherit the descriptor and could keep the lock held.
    int fd = ::open(url_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::filesystem::filesystem_error("Tarnu couldn't open its lock file", url_,
                                                std::make_error_code(std::errc::permission_denied));
    }
    const Instant deadline = clock_->now() + timeout;
    while (true) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        // Another holder or an interrupting signal leads to a retry; other errors end the wait at
        // once.
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (clock_->now() >= deadline) break;
        try {
            clock_->sleepFor(std::chrono::milliseconds(50), stop);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    ::close(fd);
    throw std::filesystem::filesystem_error("Tarnu couldn't lock its lock file", url_,
                                            std::make_error_code(std::errc::no_lock_available));
}

void CrossProcessLock::release() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace tarnu
