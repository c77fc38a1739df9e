#include "TarnuCore/Reader/ChunkPlaintext.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "TarnuCore/Net/BodyBuffers.h"

namespace tarnu {

namespace {

// Storage of plaintexts that went, by size, and the spares made ahead of need.
struct KeptStorage {
    std::mutex lock;
    std::condition_variable wanted;
    // All guarded by lock.
    std::vector<std::pair<std::size_t, ChunkPlaintext::Storage>> buffers;
    std::size_t bytes = 0;        // of the buffers kept
    std::size_t lastNewSize = 0;  // of the last buffer that had to be made new
    std::size_t spareSize = 0;    // the size the warmer makes spares of; 0 for none
    bool warmerStarted = false;

    static KeptStorage& shared() {
        static auto* kept = new KeptStorage;  // outlives late threads at exit
        return *kept;
    }

    std::size_t countLocked(std::size_t size) const {
        std::size_t count = 0;
        for (const auto& [kept, storage] : buffers) count += kept == size ? 1 : 0;
        return count;
    }

    ChunkPlaintext::Storage take(std::size_t size) {
        std::unique_lock guard(lock);
        ChunkPlaintext::Storage storage;
        for (auto it = buffers.begin(); it != buffers.end(); ++it) {
            if (it->first != size) continue;
            storage = std::move(it->second);
            bytes -= it->first;
            buffers.erase(it);
            break;
        }
        // A size made new twice in a row is the size chunks come in (a
        // file's short last chunk rarely repeats): from then on spares of it
        // are kept ready whenever one is handed out.
        const bool made = !storage;
        if (made) {
            if (lastNewSize == size) spareSize = size;
            lastNewSize = size;
        }
        if (spareSize == size && countLocked(size) < ChunkPlaintext::spareBuffers) wakeWarmer(guard);
        guard.unlock();
        if (made) {
            // In one call rather than a fault per page as decryption writes it.
            storage = ChunkPlaintext::allocate(size);
            faultIn(storage.get(), size);
        }
        return storage;
    }

    void give(std::size_t size, ChunkPlaintext::Storage storage) {
        if (size > ChunkPlaintext::keptBytes) return;
        std::vector<ChunkPlaintext::Storage> dropped;  // freed once the lock is let go
        std::lock_guard guard(lock);
        // The oldest go: sizes the engine uses now come back sooner.
        std::size_t oldest = 0;
        while (bytes + size > ChunkPlaintext::keptBytes) {
            bytes -= buffers[oldest].first;
            dropped.push_back(std::move(buffers[oldest].second));
            ++oldest;
        }
        buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(oldest));
        bytes += size;
        buffers.emplace_back(size, std::move(storage));
    }

    void wakeWarmer(std::unique_lock<std::mutex>&) {
        if (!warmerStarted) {
            try {
                std::thread([this] { warm(); }).detach();
                warmerStarted = true;
            } catch (const std::system_error&) {
                return;  // no thread: buffers are made when needed, as before
            }
        }
        wanted.notify_one();
    }

    // New storage is new pages, and the kernel faults them in one by one as
    // they are first written; on a virtual machine each fault costs several
    // microseconds, together more than decrypting a 4 MiB chunk. The warmer
    // touches every page of a spare before anyone waits for it, so the
    // decryption that a read depends on writes into memory that is there.
    void warm() {
        std::unique_lock guard(lock);
        for (;;) {
            wanted.wait(guard, [&] {
                return spareSize != 0 && countLocked(spareSize) < ChunkPlaintext::spareBuffers &&
                       bytes + spareSize <= ChunkPlaintext::keptBytes;
            });
            const std::size_t size = spareSize;
            guard.unlock();
            ChunkPlaintext::Storage storage = ChunkPlaintext::allocate(size, true);
            if (storage) {
                // At once where the kernel can, then page by page (each already
                // there, then) for where it cannot.
                faultIn(storage.get(), size);
                for (std::size_t page = 0; page < size; page += 4096) storage[page] = 0;
                storage[size - 1] = 0;
            }
            guard.lock();
            if (!storage) {
                spareSize = 0;  // no memory to spare: stop until a size is wanted again
                continue;
            }
            if (bytes + size <= ChunkPlaintext::keptBytes) {
                bytes += size;
                buffers.emplace_back(size, std::move(storage));
            }
        }
    }
};

}  // namespace

void PlaintextRelease::operator()(std::uint8_t* bytes) const noexcept {
    ::operator delete[](bytes, std::align_val_t(alignment));
}

ChunkPlaintext::Storage ChunkPlaintext::allocate(std::size_t size, bool mayFail) {
    const std::size_t alignment = size >= reusedSize ? 4096 : 64;
    void* bytes = mayFail ? ::operator new[](size, std::align_val_t(alignment), std::nothrow)
                          : ::operator new[](size, std::align_val_t(alignment));
    return Storage(static_cast<std::uint8_t*>(bytes), PlaintextRelease{alignment});
}

ChunkPlaintext::ChunkPlaintext(std::size_t size) : size_(size) {
    if (size >= reusedSize)
        data_ = KeptStorage::shared().take(size);
    else if (size > 0)
        data_ = allocate(size);
}

ChunkPlaintext::~ChunkPlaintext() {
    if (data_ && size_ >= reusedSize) KeptStorage::shared().give(size_, std::move(data_));
}

std::size_t ChunkPlaintext::keptForReuse(std::size_t size) {
    auto& kept = KeptStorage::shared();
    std::lock_guard guard(kept.lock);
    return kept.countLocked(size);
}

}  // namespace tarnu
