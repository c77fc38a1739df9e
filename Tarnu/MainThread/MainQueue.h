#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnu {

// Hands work from any thread to the thread of one QObject (the main thread's
// models), as a queued call. Once the MainQueue is destroyed — its owner
// destroys it first thing — posts are dropped, so a worker that outlives the
// model never reaches it.
class MainQueue {
  public:
    explicit MainQueue(QObject* target) : shared_(std::make_shared<Shared>()) { shared_->target = target; }
    ~MainQueue() { close(); }
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    void close() {
        std::lock_guard lock(shared_->mutex);
        shared_->target = nullptr;
    }

    // A copyable function that posts; safe to keep on any thread.
    std::function<void(std::function<void()>)> poster() const {
        return [shared = shared_](std::function<void()> work) { post(*shared, std::move(work)); };
    }
    void post(std::function<void()> work) const { post(*shared_, std::move(work)); }

  private:
    struct Shared {
        std::mutex mutex;
        QObject* target = nullptr;  // guarded by mutex
    };
    static void post(Shared& shared, std::function<void()> work) {
        std::lock_guard lock(shared.mutex);
        if (shared.target) QMetaObject::invokeMethod(shared.target, std::move(work), Qt::QueuedConnection);
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace tarnu
