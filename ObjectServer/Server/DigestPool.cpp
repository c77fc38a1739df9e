#include "ObjectServer/Server/DigestPool.h"

#include <algorithm>
#include <cstring>

#include "ObjectServer/Server/ObjectFolder.h"
#include "TarnuCore/Platform/Processors.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

struct DigestPool::Block {
    // Left uninitialised: every byte taken is written first.
    std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[blockBytes]};
    std::size_t size = 0;
    std::size_t users = 0;  // digests still to take it
};

// A body's state; all of it guarded by the pool's mutex, except a digest's
// context, which only the thread taking its turn touches.
struct DigestPool::Body {
    struct Digest {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        std::deque<Block*> blocks;  // to take, in order
        bool scheduled = false;     // in the pool's queue, or its turn being taken
        bool failed = false;
    };
    std::vector<Digest> digests;
    std::vector<std::unique_ptr<Block>> blocks;  // every block the body has
    std::vector<Block*> free;
    bool abandoned = false;
    std::condition_variable changed;  // a block came back, or a digest has taken all it had

    ~Body() {
        for (auto& digest : digests) EVP_MD_CTX_free(digest.context);
    }
};

DigestPool::DigestPool(unsigned threads) {
    threads = std::max(threads, 1u);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

DigestPool::~DigestPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

unsigned DigestPool::threadsForThisComputer() {
    // Past this many, more threads only wait.
    return static_cast<unsigned>(std::clamp(usableProcessors(), 2, 32));
}

void DigestPool::schedule(const std::shared_ptr<Body>& body, std::size_t digest) {
    Body::Digest& taken = body->digests[digest];
    if (taken.scheduled) return;
    taken.scheduled = true;
    queue_.emplace_back(body, digest);
    ready_.notify_one();
}

void DigestPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Only bodies let go are left when the pool stops: each fed one
        // holds the pool.
        if (stopping_) return;
        auto [body, index] = std::move(queue_.front());
        queue_.pop_front();
        Body::Digest& digest = body->digests[index];
        if (!body->abandoned) {
            // One block per turn, then to the back of the queue: every body
            // in flight moves on.
            Block* block = digest.blocks.front();
            const bool failed = digest.failed;
            lock.unlock();
            const bool taken = failed || EVP_DigestUpdate(digest.context, block->bytes.get(), block->size) == 1;
            lock.lock();
            if (!taken) digest.failed = true;
            digest.blocks.pop_front();
            if (--block->users == 0) body->free.push_back(block);
        }
        if (body->abandoned || digest.blocks.empty()) {
            digest.blocks.clear();
            digest.scheduled = false;
        }
        body->changed.notify_all();
        if (digest.scheduled) queue_.emplace_back(std::move(body), index);
    }
}

DigestPool::Digests::Digests(std::shared_ptr<DigestPool> pool, const std::vector<const EVP_MD*>& algorithms)
    : pool_(std::move(pool)), body_(std::make_shared<Body>()) {
    body_->digests.resize(algorithms.size());
    for (std::size_t i = 0; i < algorithms.size(); ++i)
        if (!body_->digests[i].context || EVP_DigestInit_ex(body_->digests[i].context, algorithms[i], nullptr) != 1)
            throw ObjectFolderError("a digest could not start");
}

DigestPool::Digests::~Digests() {
    std::lock_guard lock(pool_->mutex_);
    body_->abandoned = true;
}

void DigestPool::Digests::add(ByteView bytes) {
    while (!bytes.empty()) {
        if (!filling_) {
            std::unique_lock lock(pool_->mutex_);
            Body& body = *body_;
            body.changed.wait(lock, [&] { return !body.free.empty() || body.blocks.size() < blocksPerBody; });
            if (!body.free.empty()) {
                filling_ = body.free.back();
                body.free.pop_back();
            } else {
                lock.unlock();
                auto block = std::make_unique<Block>();
                lock.lock();
                filling_ = block.get();
                body.blocks.push_back(std::move(block));
            }
            filling_->size = 0;
        }
        const std::size_t size = std::min(bytes.size(), blockBytes - filling_->size);
        std::memcpy(filling_->bytes.get() + filling_->size, bytes.data(), size);
        filling_->size += size;
        bytes = bytes.subspan(size);
        if (filling_->size == blockBytes) handOff();
    }
}

void DigestPool::Digests::handOff() {
    std::lock_guard lock(pool_->mutex_);
    filling_->users = body_->digests.size();
    for (std::size_t i = 0; i < body_->digests.size(); ++i) {
        body_->digests[i].blocks.push_back(filling_);
        pool_->schedule(body_, i);
    }
    filling_ = nullptr;
}

const std::vector<std::string>& DigestPool::Digests::finish() {
    if (finished_) return values_;
    if (filling_ && filling_->size > 0) handOff();
    std::unique_lock lock(pool_->mutex_);
    Body& body = *body_;
    body.changed.wait(lock, [&] {
        return std::none_of(body.digests.begin(), body.digests.end(),
                            [](const Body::Digest& digest) { return digest.scheduled; });
    });
    // Every turn is over: the contexts are this thread's now.
    lock.unlock();
    std::vector<std::string> values;
    for (auto& digest : body.digests) {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (digest.failed || EVP_DigestFinal_ex(digest.context, value, &length) != 1)
            throw ObjectFolderError("a digest of the body failed");
        values.push_back(hexLower(ByteView(value, length)));
    }
    values_ = std::move(values);
    finished_ = true;
    return values_;
}

}  // namespace tarnu
