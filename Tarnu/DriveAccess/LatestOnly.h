#pragma once

// Hands values made on a worker to another thread through a poster, with at
// most one hand-over waiting: a value made while one waits replaces the
// waiting one. Making a large drive private reports once per file, and a
// post per report would queue every one of them on the main thread; this
// way the main thread sees the newest, and the last value made is always
// delivered (a hand-over is pending whenever an undelivered value is held).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnu {

template <class Value>
class LatestOnly : public std::enable_shared_from_this<LatestOnly<Value>> {
  public:
    using Post = std::function<void(std::function<void()>)>;
    using Deliver = std::function<void(const Value&)>;

    static std::shared_ptr<LatestOnly> make(Post post, Deliver deliver) {
        return std::shared_ptr<LatestOnly>(new LatestOnly(std::move(post), std::move(deliver)));
    }

    // From any thread.
    void report(Value value) {
        {
            std::lock_guard guard(mutex_);
            latest_ = std::move(value);
            if (pending_) return;
            pending_ = true;
        }
        post_([self = this->shared_from_this()] { self->drain(); });
    }

  private:
    LatestOnly(Post post, Deliver deliver) : post_(std::move(post)), deliver_(std::move(deliver)) {}

    void drain() {
        std::optional<Value> value;
        {
            std::lock_guard guard(mutex_);
            value.swap(latest_);
            pending_ = false;
        }
        if (value) deliver_(*value);
    }

    Post post_;
    Deliver deliver_;
    std::mutex mutex_;
    std::optional<Value> latest_;  // guarded by mutex_
    bool pending_ = false;         // guarded by mutex_
};

}  // namespace tarnu
