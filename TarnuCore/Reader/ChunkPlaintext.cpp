#include "TarnuCore/Reader/ChunkPlaintext.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tarnu {

namespace {

// Storage of plaintexts that went, by size.
struct KeptStorage {
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::unique_ptr<std::uint8_t[]>>> buffers;  // guarded by lock

    static KeptStorage& shared() {
        static auto* kept = new KeptStorage;  // outlives late threads at exit
        return *kept;
    }

    std::unique_ptr<std::uint8_t[]> take(std::size_t size) {
        std::lock_guard guard(lock);
        for (auto it = buffers.begin(); it != buffers.end(); ++it) {
            if (it->first != size) continue;
            auto storage = std::move(it->second);
            buffers.erase(it);
            return storage;
        }
        return nullptr;
    }

    void give(std::size_t size, std::unique_ptr<std::uint8_t[]> storage) {
        std::unique_ptr<std::uint8_t[]> dropped;
        std::lock_guard guard(lock);
        if (buffers.size() >= ChunkPlaintext::keptBuffers) {
            // The oldest goes: sizes the engine uses now come back sooner.
            dropped = std::move(buffers.front().second);
            buffers.erase(buffers.begin());
        }
        buffers.emplace_back(size, std::move(storage));
    }
};

}  // namespace

ChunkPlaintext::ChunkPlaintext(std::size_t size) : size_(size) {
    if (size >= reusedSize) data_ = KeptStorage::shared().take(size);
    if (!data_ && size > 0) data_.reset(new std::uint8_t[size]);
}

ChunkPlaintext::~ChunkPlaintext() {
    if (data_ && size_ >= reusedSize) KeptStorage::shared().give(size_, std::move(data_));
}

std::size_t ChunkPlaintext::keptForReuse() {
    auto& kept = KeptStorage::shared();
    std::lock_guard guard(kept.lock);
    return kept.buffers.size();
}

}  // namespace tarnu
