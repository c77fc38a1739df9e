#pragma once

// The digests of large bodies (the entity tag's MD5, the signed payload's
// SHA-256), taken off the connections' threads by a small fixed set of
// threads shared by every connection.
//
// A connection's thread copies what it receives into blocks of its body's
// own and hands each full block to the body's digests; each digest takes
// its blocks in order, one block per turn, so every body in flight moves on
// and a body's PUT lasts as long as its slowest digest, not the sum of its
// digests and its write. A body holds a few blocks at most: the connection
// waits for one to come back when its digests are behind, so its memory is
// bounded and the client is slowed to what the digests take.
//
// Thread-safe. A body is fed from one thread at a time.

#include <openssl/evp.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

class DigestPool {
  public:
    // Bytes a block holds, and how many blocks a body may have at once.
    static constexpr std::size_t blockBytes = 512 * 1024;
    static constexpr std::size_t blocksPerBody = 4;

    // `threads`: at least one.
    explicit DigestPool(unsigned threads);
    ~DigestPool();
    DigestPool(const DigestPool&) = delete;
    DigestPool& operator=(const DigestPool&) = delete;

    // As many threads as the processors this process may run on.
    static unsigned threadsForThisComputer();

    struct Block;
    struct Body;

    // One body's digests, fed in order. Dropped before `finish`, what is
    // still queued is let go without waiting for it.
    class Digests {
      public:
        // `algorithms`: each digest to take (EVP_md5(), EVP_sha256(), ...).
        Digests(std::shared_ptr<DigestPool> pool, const std::vector<const EVP_MD*>& algorithms);
        ~Digests();
        Digests(const Digests&) = delete;
        Digests& operator=(const Digests&) = delete;

        // Copies `bytes` into blocks, handing each one filled to the
        // digests; waits while all of the body's blocks are with them.
        void add(ByteView bytes);
        // Every digest's value, lower-case hex, in the order asked for, once
        // all bytes added are taken. The first call waits for them; later
        // calls give the same values. Throws ObjectFolderError when a digest
        // failed.
        const std::vector<std::string>& finish();

      private:
        void handOff();
        std::shared_ptr<DigestPool> pool_;
        std::shared_ptr<Body> body_;
        Block* filling_ = nullptr;  // the block being filled, the feeding thread's own
        std::vector<std::string> values_;
        bool finished_ = false;
    };

  private:
    void work();
    void schedule(const std::shared_ptr<Body>& body, std::size_t digest);  // mutex_ held

    std::mutex mutex_;  // guards the queue, stopping_ and every body's state
    std::condition_variable ready_;
    std::deque<std::pair<std::shared_ptr<Body>, std::size_t>> queue_;  // (body, digest) with blocks to take
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tarnu
