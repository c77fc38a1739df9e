#include "Tarnu/Account/AccountTasks.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnu {

namespace {

struct Task {
    std::atomic<bool> ended{false};
    std::jthread thread;
};

// Joined at the program's end, so no worker outlives what it reads.
struct Tasks {
    std::mutex mutex;
    std::vector<std::shared_ptr<Task>> running;  // guarded by mutex
    // At the program's end a task that can stop (a browser sign-in's wait)
    // is asked to, so quitting does not wait it out.
    ~Tasks() { joinAll(true); }
    void joinAll(bool stop = false) {
        std::vector<std::shared_ptr<Task>> all;
        {
            std::lock_guard lock(mutex);
            all.swap(running);
        }
        if (stop)
            for (auto& task : all) task->thread.request_stop();
        for (auto& task : all)
            if (task->thread.joinable()) task->thread.join();
    }
};

Tasks& tasks() {
    static Tasks shared;
    return shared;
}

}  // namespace

void runAccountTask(std::function<void()> work, std::function<void(std::exception_ptr)> done) {
    runAccountTask([work = std::move(work)](std::stop_token) { work(); }, std::move(done));
}

void runAccountTask(std::function<void(std::stop_token)> work, std::function<void(std::exception_ptr)> done) {
    auto task = std::make_shared<Task>();
    {
        auto& all = tasks();
        std::lock_guard lock(all.mutex);
        // Ended tasks are collected as new ones start.
        std::erase_if(all.running, [](const auto& each) {
            if (!each->ended.load()) return false;
            if (each->thread.joinable()) each->thread.join();
            return true;
        });
        all.running.push_back(task);
    }
    Task* raw = task.get();
    task->thread = std::jthread([raw, work = std::move(work), done = std::move(done)](std::stop_token stop) mutable {
        std::exception_ptr error;
        try {
            work(std::move(stop));
        } catch (...) {
            error = std::current_exception();
        }
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [done = std::move(done), error] {
                    if (done) done(error);
                },
                Qt::QueuedConnection);
        raw->ended.store(true);
    });
}

std::string describeFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Something went wrong.";
    }
}

void waitForAccountTasks() { tasks().joinAll(); }

}  // namespace tarnu
