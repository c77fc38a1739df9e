#include "Tarnu/Launcher/LauncherWorker.h"

#include <sys/resource.h>
#include <unistd.h>

namespace tarnu {

LauncherWorker::LauncherWorker(bool lowPriority)
    : lowPriority_(lowPriority), thread_([this](std::stop_token stop) { run(stop); }) {}

LauncherWorker::~LauncherWorker() {
    thread_.request_stop();
    wake_.notify_all();
}

void LauncherWorker::post(Job job, bool replacing) {
    {
        std::lock_guard lock(lock_);
        // The dropped jobs may hold the last reference to a large index; the
        // worker lets them go, not the caller's thread.
        if (replacing)
            while (!jobs_.empty()) {
                dropped_.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void LauncherWorker::run(std::stop_token stop) {
    // A thread's nice value is its own on Linux; failing to lower it only
    // leaves the worker at normal priority.
    if (lowPriority_) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    while (true) {
        Job job;
        std::deque<Job> dropped;
        {
            std::unique_lock lock(lock_);
            if (!wake_.wait(lock, stop, [&] { return !jobs_.empty() || !dropped_.empty(); })) return;
            dropped.swap(dropped_);
            if (jobs_.empty()) continue;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        dropped.clear();
        job(stop);
        if (stop.stop_requested()) return;
    }
}

}  // namespace tarnu
