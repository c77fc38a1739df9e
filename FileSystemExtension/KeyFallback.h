#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarnu {

// An ordered list of candidates (keys, or one reader per key) with the one in
// use now. A stored file does not say which of several keys sealed it, so the
// first read tries the likeliest and moves on after a wrong-key failure; once
// a read through the current candidate has worked, the choice is final, and
// a later authentication failure is an error rather than a reason to switch.
//
// The index only grows and the confirmation is never withdrawn. Safe from
// any thread; the lock is held only to read or change the choice, never
// while a candidate is used.
template <class T>
class KeyFallback {
  public:
    struct Choice {
        T candidate;
        std::size_t index = 0;
    };

    // Throws std::invalid_argument for an empty list.
    explicit KeyFallback(std::vector<T> candidates) : candidates_(std::move(candidates)) {
        if (candidates_.empty()) throw std::invalid_argument("a key fallback needs at least one candidate");
    }

    KeyFallback(const KeyFallback&) = delete;
    KeyFallback& operator=(const KeyFallback&) = delete;

    std::size_t count() const { return candidates_.size(); }
    const std::vector<T>& candidates() const { return candidates_; }

    Choice current() const {
        std::lock_guard guard(lock_);
        return {candidates_[index_], index_};
    }

    // An operation through candidate `tried` succeeded: the choice becomes
    // final when it is still that candidate.
    void confirm(std::size_t tried) {
        std::lock_guard guard(lock_);
        if (index_ == tried) confirmed_ = true;
    }

    // An operation through candidate `tried` failed with a wrong key. Answers
    // the candidate to retry with: the next one when `tried` is still the
    // unconfirmed choice, the current one when another operation has already
    // moved on; nothing when the list is exhausted or the choice is final.
    std::optional<Choice> advance(std::size_t tried) {
        std::lock_guard guard(lock_);
        if (index_ != tried) return Choice{candidates_[index_], index_};
        if (confirmed_ || tried + 1 >= candidates_.size()) return std::nullopt;
        index_ = tried + 1;
        return Choice{candidates_[index_], index_};
    }

    bool isConfirmed() const {
        std::lock_guard guard(lock_);
        return confirmed_;
    }
    std::size_t index() const {
        std::lock_guard guard(lock_);
        return index_;
    }

  private:
    const std::vector<T> candidates_;
    mutable std::mutex lock_;
    std::size_t index_ = 0;   // guarded by lock_
    bool confirmed_ = false;  // guarded by lock_
};

}  // namespace tarnu
