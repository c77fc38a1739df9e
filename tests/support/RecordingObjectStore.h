#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/InMemoryObjectStore.h"

namespace tarnu::test {

// A FaultyObjectStore that also records the multipart traffic: each upload
// created (key, announced size and parts), each part that reached the store
// (number and size) and the most parts in flight at once.
class RecordingObjectStore : public FaultyObjectStore {
  public:
    using FaultyObjectStore::FaultyObjectStore;

    struct Creation {
        std::string key;
        std::uint64_t size = 0;
        int parts = 0;
        bool operator==(const Creation&) const = default;
    };
    struct Part {
        int number = 0;
        std::size_t size = 0;
        bool operator==(const Part&) const = default;
    };

    // A completion that reaches the store succeeds there but answers
    // "NoSuchUpload", as when its answer was lost and the retry found the
    // upload gone.
    bool loseCompletionAnswer = false;

    std::string createMultipartUpload(const std::string& key, std::uint64_t size, int parts) override {
        auto id = FaultyObjectStore::createMultipartUpload(key, size, parts);
        std::lock_guard lock(mutex_);
        creations_.push_back({key, size, parts});
        return id;
    }
    std::string uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                           ByteView data) override {
        {
            std::lock_guard lock(mutex_);
            maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
        }
        try {
            auto tag = FaultyObjectStore::uploadPart(key, uploadId, partNumber, data);
            std::lock_guard lock(mutex_);
            --inFlight_;
            parts_.push_back({partNumber, data.size()});
            return tag;
        } catch (...) {
            std::lock_guard lock(mutex_);
            --inFlight_;
            throw;
        }
    }
    void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts) override {
        FaultyObjectStore::completeMultipartUpload(key, uploadId, parts);
        if (loseCompletionAnswer) throw R2Error::http(404, "NoSuchUpload");
    }

    std::vector<Creation> creations() const {
        std::lock_guard lock(mutex_);
        return creations_;
    }
    // Parts stored, in the order their uploads returned.
    std::vector<Part> parts() const {
        std::lock_guard lock(mutex_);
        return parts_;
    }
    std::vector<int> partNumbers() const {
        std::vector<int> numbers;
        for (const auto& part : parts()) numbers.push_back(part.number);
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }
    int maxInFlight() const {
        std::lock_guard lock(mutex_);
        return maxInFlight_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Creation> creations_;  // guarded by mutex_
    std::vector<Part> parts_;          // guarded by mutex_
    int inFlight_ = 0;                 // guarded by mutex_
    int maxInFlight_ = 0;              // guarded by mutex_
};

}  // namespace tarnu::test
