#pragma once

// An in-memory store whose download links are served over loopback HTTP,
// with ranges, so that the re-chunk worker's ranged GETs meet a real HTTP
// client and server. Answers can be forced one request at a time (an error
// page, a range ignored) and every GET's range is recorded.

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/InMemoryObjectStore.h"

namespace tarnu::test {

class ServedStore final : public InMemoryObjectStore {
  public:
    // What the next GET answers instead of the object's range.
    struct Forced {
        int status = 200;
        // The whole object (a server that ignores the range); else `body`.
        bool whole = false;
        std::string body;
    };

    ServedStore() {
        server_.Get(R"(/o/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            // httplib would slice the body itself; the ranges are ours to answer.
            const auto range = request.get_header_value("Range");
            const_cast<httplib::Request&>(request).ranges.clear();
            const std::string key = request.matches[1];
            std::optional<Forced> forced;
            std::function<void(int)> hook;
            int number = 0;
            {
                std::lock_guard guard(mutex_);
                ranges_.push_back(range);
                number = static_cast<int>(ranges_.size());
                hook = beforeAnswer_;
                if (!forced_.empty()) {
                    forced = forced_.front();
                    forced_.pop_front();
                }
            }
            if (hook) hook(number);
            auto stored = contents(key);
            if (forced) {
                response.status = forced->status;
                std::string body = forced->body;
                if (forced->whole && stored) body.assign(stored->begin(), stored->end());
                response.set_content(body, "application/octet-stream");
                return;
            }
            if (!stored) {
                response.status = 404;
                return;
            }
            unsigned long long first = 0, last = 0;
            if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) != 2 || last < first ||
                first >= stored->size()) {
                response.status = 200;
                response.set_content(std::string(stored->begin(), stored->end()), "application/octet-stream");
                return;
            }
            const auto lower = first;
            const auto upper = std::min<std::uint64_t>(last + 1, stored->size());
            response.status = 206;
            response.set_content(std::string(stored->begin() + static_cast<std::ptrdiff_t>(lower),
                                             stored->begin() + static_cast<std::ptrdiff_t>(upper)),
                                 "application/octet-stream");
        });
        // Kept-alive connections end soon after the test (they hold stop()).
        server_.set_keep_alive_timeout(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is lost on a server that is not running yet.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ServedStore() override {
        server_.stop();
        thread_.join();
    }

    std::string downloadURL(const std::string& key, std::int64_t) override {
        std::lock_guard guard(mutex_);
        ++links_;
        return "http://127.0.0.1:" + std::to_string(port_) + "/o/" + key;
    }

    // Runs on the server's thread before GET number n (from 1, counted since
    // the last clearRecords) is answered; it may block to hold the answer.
    void beforeAnswer(std::function<void(int)> hook) {
        std::lock_guard guard(mutex_);
        beforeAnswer_ = std::move(hook);
    }

    void force(Forced answer) {
        std::lock_guard guard(mutex_);
        forced_.push_back(std::move(answer));
    }
    // The "Range" header of every GET, in order.
    std::vector<std::string> ranges() const {
        std::lock_guard guard(mutex_);
        return ranges_;
    }
    int links() const {
        std::lock_guard guard(mutex_);
        return links_;
    }
    void clearRecords() {
        std::lock_guard guard(mutex_);
        ranges_.clear();
        links_ = 0;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<Forced> forced_;              // guarded by mutex_
    std::vector<std::string> ranges_;        // guarded by mutex_
    int links_ = 0;                          // guarded by mutex_
    std::function<void(int)> beforeAnswer_;  // guarded by mutex_
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace tarnu::test
