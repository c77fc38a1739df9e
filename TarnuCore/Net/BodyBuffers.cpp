#include "TarnuCore/Net/BodyBuffers.h"

#include <deque>
#include <mutex>

namespace tarnu {

namespace {

struct KeptBodies {
    std::mutex lock;
    std::deque<Bytes> buffers;  // guarded by lock, oldest first
    std::size_t bytes = 0;      // guarded by lock: their capacities

    static KeptBodies& shared() {
        static auto* kept = new KeptBodies;  // outlives late threads at exit
        return *kept;
    }
};

}  // namespace

Bytes bodyBuffer(std::size_t length) {
    Bytes buffer;
    if (length >= reusedBodySize) {
        auto& kept = KeptBodies::shared();
        std::lock_guard guard(kept.lock);
        // The smallest that fits, so a large one stays for a large answer.
        auto best = kept.buffers.end();
        for (auto it = kept.buffers.begin(); it != kept.buffers.end(); ++it)
            if (it->capacity() >= length && (best == kept.buffers.end() || it->capacity() < best->capacity()))
                best = it;
        if (best != kept.buffers.end()) {
            buffer.swap(*best);
            kept.buffers.erase(best);
            kept.bytes -= buffer.capacity();
        }
    }
    buffer.reserve(length);
    return buffer;
}

void recycleBody(Bytes&& body) {
    Bytes taken;
    taken.swap(body);
    if (taken.capacity() < reusedBodySize || taken.capacity() > keptBodyBytes) return;
    taken.clear();
    std::deque<Bytes> dropped;
    auto& kept = KeptBodies::shared();
    std::lock_guard guard(kept.lock);
    while (!kept.buffers.empty() && kept.bytes + taken.capacity() > keptBodyBytes) {
        kept.bytes -= kept.buffers.front().capacity();
        dropped.push_back(std::move(kept.buffers.front()));
        kept.buffers.pop_front();
    }
    kept.bytes += taken.capacity();
    kept.buffers.push_back(std::move(taken));
}

}  // namespace tarnu
