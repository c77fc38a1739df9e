#include "TarnuFinderSync/SerialQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <system_error>

namespace tarnu {

SerialQueue::SerialQueue() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    stop();
    ::close(wakeFd_);
}

void SerialQueue::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake();
    if (worker_.joinable()) worker_.join();
}

void SerialQueue::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void SerialQueue::async(std::function<void()> work) { submit(std::move(work)); }

bool SerialQueue::submit(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        if (stopping_) return false;
        work_.push_back(std::move(work));
    }
    wake();
    return true;
}

bool SerialQueue::sync(std::function<void()> work, std::chrono::milliseconds bound) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    bool queued = submit([work = std::move(work), done] {
        try {
            work();
        } catch (...) {
            done->set_exception(std::current_exception());
            return;
        }
        done->set_value();
    });
    if (!queued || finished.wait_for(bound) != std::future_status::ready) return false;
    // A task dropped unrun breaks its promise; one that threw leaves its
    // exception.
    try {
        finished.get();
        return true;
    } catch (...) {
        return false;
    }
}

void SerialQueue::setTimer(std::chrono::milliseconds interval, std::function<void()> handler) {
    interval_ = interval;
    tick_ = std::move(handler);
    nextTick_ = std::chrono::steady_clock::now() + interval;
}

void SerialQueue::setReadable(int fd, std::function<void()> handler) {
    readableFd_ = fd;
    readable_ = std::move(handler);
}

namespace {
// This thread may live inside another program (the file manager): a failure
// of one task is dropped rather than ending that program.
void runGuarded(const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (...) {
    }
}
}  // namespace

void SerialQueue::run() {
    for (;;) {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
            batch.swap(work_);
        }
        for (auto& work : batch) {
            runGuarded(work);
            std::lock_guard guard(lock_);
            if (stopping_) return;
        }
        if (!batch.empty()) continue;

        int timeout = -1;
        if (interval_) {
            auto now = std::chrono::steady_clock::now();
            if (now >= nextTick_) {
                // A late tick is not made up for: the next one is an interval away.
                nextTick_ = now + *interval_;
                runGuarded(tick_);
                continue;
            }
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextTick_ - now).count());
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {readableFd_, POLLIN, 0}};
        int count = ::poll(fds, readableFd_ >= 0 ? 2 : 1, timeout);
        if (count < 0) {
            if (errno == EINTR) continue;
            // The worker cannot wait any more: it ends, and the queue turns
            // work away from now on rather than keep what never runs.
            std::deque<std::function<void()>> dropped;
            {
                std::lock_guard guard(lock_);
                stopping_ = true;
                dropped.swap(work_);
            }
            return;
        }
        if (count > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t value = 0;
            [[maybe_unused]] auto read = ::read(wakeFd_, &value, sizeof value);
        }
        if (count > 0 && readableFd_ >= 0 && (fds[1].revents & POLLIN)) runGuarded(readable_);
    }
}

}  // namespace tarnu
