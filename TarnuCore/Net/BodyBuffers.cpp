/*
 * Lends out large byte buffers and takes them back, so that memory already faulted in serves later
 * bodies. bodyBuffer searches the kept buffers before it reserves new memory, and recycleBody
 * refills them, dropping the oldest to stay within the bound. Both work on one process-wide
 * KeptBodies under its lock, where the byte count must change together with the deque.
 */
#include "TarnuCore/Net/BodyBuffers.h"

#include <sys/mman.h>

#include <cstdint>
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

void faultIn(const std::uint8_t* data, std::size_t size) {
    constexpr std::uintptr_t page = 4096;
    // The start rounds up and the end down, so only whole pages inside the range are touched:
    // 10000 bytes at address 4100 give 8192 to 12288, one page.
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

Bytes bodyBuffer(std::size_t length, bool* newPages) {
    if (newPages) *newPages = false;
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
            // After the swap the capacity belongs to `buffer`, so the count is reduced from there.
            kept.bytes -= buffer.capacity();
            return buffer;
        }
    }
    buffer.reserve(length);
    if (length >= reusedBodySize) {
        if (newPages)
            *newPages = true;
        else
            faultIn(buffer.data(), buffer.capacity());
    }
    return buffer;
}

void recycleBody(Bytes&& body) {
    Bytes taken;
    taken.swap(body);
    if (taken.capacity() < reusedBodySize || taken.capacity() > keptBodyBytes) return;
    taken.clear();
    // Declared before the guard and so destroyed after it: evicted buffers are freed once the lock
    // is released.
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
