#pragma once

// The plaintext of one chunk as the read engine holds it: one buffer of
// exactly the chunk's plaintext size that decryption writes into.
//
// Unlike Bytes the buffer is not zero-filled when it is made: for a 4 MiB
// chunk the zeroing cost twice what the decryption that overwrites every
// byte of it costs. A buffer is therefore only ever handed out after it has
// been written whole (by `ChunkCipher::open` into `writable()`, or by the
// copying constructor).
//
// The storage of a large plaintext that goes is kept for the next one of the
// same size (a few dozen megabytes for the whole process): a new buffer is new
// pages, which the kernel faults in and zeroes one by one before decryption
// writes them again. For the same reason, once a size has been made new twice
// in a row, a background thread keeps `spareBuffers` of it ready with their
// pages touched, so that reads of chunks never seen before (while the recent
// plaintexts fill, nothing comes back) decrypt into memory that is there. A
// buffer that must still be made new has its pages faulted in by one call
// before it is handed out: a fresh mount's first hundred megabytes or so of
// plaintext (four readers' windows) would otherwise trap once per page.
//
// Immutable once shared (the engine passes `std::shared_ptr<const
// ChunkPlaintext>`), so any number of threads may read it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// Frees a plaintext's storage with the alignment it was made with.
struct PlaintextRelease {
    std::size_t alignment = alignof(std::max_align_t);
    void operator()(std::uint8_t* bytes) const noexcept;
};

class ChunkPlaintext {
  public:
    // Buffers at least this large are kept for reuse, at most `keptBytes` of
    // them: a budget in bytes rather than buffers, because read-ahead holds
    // a window of plaintexts that is bytes too, and lets them go together.
    // Sixteen 4 MiB chunks, or sixty-four of 1 MiB.
    static constexpr std::size_t reusedSize = 1 << 20;
    static constexpr std::size_t keptBytes = 64 << 20;
    // Ready buffers of the size chunks come in, made ahead of need.
    static constexpr std::size_t spareBuffers = 2;

    // `size` bytes of storage whose content is undefined until written.
    explicit ChunkPlaintext(std::size_t size);
    // A copy of `bytes`.
    explicit ChunkPlaintext(ByteView bytes) : ChunkPlaintext(bytes.size()) {
        if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
    }
    ~ChunkPlaintext();

    ChunkPlaintext(const ChunkPlaintext&) = delete;
    ChunkPlaintext& operator=(const ChunkPlaintext&) = delete;

    // Buffers of `size` kept for reuse now, spares included.
    static std::size_t keptForReuse(std::size_t size);

    std::span<std::uint8_t> writable() { return {data_.get(), size_}; }
    ByteView bytes() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    const std::uint8_t* begin() const { return data_.get(); }
    const std::uint8_t* end() const { return data_.get() + size_; }

    // Storage starts on a page for sizes kept for reuse, on 64 bytes below
    // them. A copy whose target lies a few bytes past its source's place
    // in a page (a cached chunk's file is read into the buffer 12 bytes
    // behind, past its nonce, and plain allocations start 16 bytes into a
    // page) runs several times slower on some processors, the stores
    // seeming to overlap the loads that follow.
    using Storage = std::unique_ptr<std::uint8_t[], PlaintextRelease>;
    static Storage allocate(std::size_t size, bool mayFail = false);

  private:
    Storage data_;
    std::size_t size_;
};

using PlaintextRef = std::shared_ptr<const ChunkPlaintext>;

}  // namespace tarnu
