#pragma once

// The threads a main-thread model runs its blocking work on. The model keeps
// one and stops it first thing when it goes, right after closing its queue:
// every running job is asked to stop, then joined, so no job reaches the
// model once it is gone and no thread of it is left running while the
// process ends.
//
// A job gets the stop token, and runs inside a StopScope of it: a service or
// store request it makes without a token of its own ends with
// CancellationError once the stop is asked, so a job blocked on a peer that
// never answers is joined at once rather than at the request's timeout.

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "TarnuCore/Platform/StopScope.h"

namespace tarnu {

class BackgroundJobs {
  public:
    BackgroundJobs() = default;
    ~BackgroundJobs() { stop(); }
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;

    // Runs `work` on a thread of its own. What `work` throws is dropped: the
    // models catch what their jobs throw and post it. False, and nothing
    // runs, once stopped.
    bool start(std::function<void(std::stop_token)> work) {
        std::list<Job> ended;
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        // Threads whose work has ended are joined here (at once), so a
        // long-lived model does not gather them.
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            auto next = std::next(it);
            if (it->ended->load()) ended.splice(ended.end(), jobs_, it);
            it = next;
        }
        auto flag = std::make_shared<std::atomic<bool>>(false);
        jobs_.push_back({std::jthread([work = std::move(work), flag](std::stop_token stop) mutable {
                             {
                                 StopScope scope(stop);
                                 try {
                                     work(stop);
                                 } catch (...) {
                                 }
                                 // What the work holds goes here, on its thread.
                                 work = nullptr;
                             }
                             flag->store(true);
                         }),
                         flag});
        return true;
    }

    // Asks every running job to stop and waits for each to end; later starts
    // run nothing. Called on the owner's thread, never from a job.
    void stop() {
        std::list<Job> running;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            running.swap(jobs_);
        }
        for (auto& job : running) job.thread.request_stop();
        running.clear();
    }

  private:
    struct Job {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex mutex_;
    std::list<Job> jobs_;   // guarded by mutex_
    bool stopped_ = false;  // guarded by mutex_
};

}  // namespace tarnu
