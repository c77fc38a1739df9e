#pragma once

// A file's stored object is its sealed chunks laid end to end, nothing before,
// between or after them. Sealed chunk i is:
//
//   12 bytes   nonce, random for every sealing
//   n bytes    AES-256-GCM ciphertext of the chunk's n plaintext bytes
//   16 bytes   tag
//
// Every chunk but the last holds exactly chunkSize plaintext bytes, so sealed
// chunk i starts at i * (chunkSize + 28); an empty file has no chunks. Each
// chunk authenticates (not stores) the chunk label, the file id's 16 bytes, its
// index as big-endian u64 and a last-chunk flag byte, so chunks cannot be moved
// between files or positions, nor dropped from the end.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Half-open [lower, upper).
template <typename T>
struct HalfOpenRange {
    T lower{};
    T upper{};
    T count() const { return upper - lower; }
    bool operator==(const HalfOpenRange&) const = default;
};

// Closed [lower, upper] of chunk indexes.
struct ChunkIndexRange {
    std::uint64_t lower = 0;
    std::uint64_t upper = 0;
    bool operator==(const ChunkIndexRange&) const = default;
};

// The arithmetic of a stored file. Arithmetic that would pass 2^64 - 1, a
// chunk size below 1 and indexes at or past chunkCount are preconditions
// (std::logic_error), never wrapped around.
class ChunkLayout {
  public:
    static constexpr std::int64_t defaultChunkSize = 4194304;
    static constexpr std::int64_t nonceSize = 12;
    static constexpr std::int64_t tagSize = 16;
    static constexpr std::int64_t overhead = nonceSize + tagSize;

    ChunkLayout(std::uint64_t plaintextSize, std::int64_t chunkSize);

    std::uint64_t plaintextSize() const { return plaintextSize_; }
    std::int64_t chunkSize() const { return chunkSize_; }

    std::uint64_t chunkCount() const;
    std::uint64_t ciphertextSize() const;
    std::uint64_t plaintextLength(std::uint64_t chunk) const;
    bool isLast(std::uint64_t chunk) const;
    HalfOpenRange<std::uint64_t> ciphertextRange(std::uint64_t chunk) const;
    // The chunks a read of length bytes at offset needs; nothing when nothing
    // is to be read. A read past the end of the file is cut at the end.
    std::optional<ChunkIndexRange> chunksCovering(std::uint64_t offset, std::uint64_t length) const;
    // The bytes of the requested range that the decrypted chunk holds; empty
    // for a chunk that ends before the request begins. Requires the request not
    // to end before the chunk begins.
    HalfOpenRange<std::int64_t> slice(std::uint64_t chunk, std::uint64_t offset, std::uint64_t length) const;

    bool operator==(const ChunkLayout&) const = default;

  private:
    std::uint64_t plaintextSize_;
    std::int64_t chunkSize_;
};

// Seals and opens the chunks of one file. Immutable; any number of threads may
// use one cipher at once.
class ChunkCipher {
  public:
    ChunkCipher(SymmetricKey fileKey, UUID fileId, ChunkLayout layout);

    const UUID& fileId() const { return fileId_; }
    const ChunkLayout& layout() const { return layout_; }

    // Fails with badChunkLength when the plaintext is not chunk's length.
    Bytes seal(ByteView plaintext, std::uint64_t chunk) const;
    // Fails with badChunkLength, or authenticationFailed with the chunk index.
    Bytes open(ByteView sealed, std::uint64_t chunk) const;

    // The same into caller-owned buffers, for loops that reuse them: out must
    // be exactly the sealed (or plaintext) length of the chunk. A failed open
    // leaves out wiped.
    void seal(ByteView plaintext, std::uint64_t chunk, std::span<std::uint8_t> out) const;
    void open(ByteView sealed, std::uint64_t chunk, std::span<std::uint8_t> out) const;
    // The plaintext bytes [from, from + out.size()) of a sealed chunk: the tag
    // over the whole chunk is checked first (GHASH alone, several times
    // faster than a whole decryption) and only the blocks that hold the
    // wanted bytes are decrypted, so a small read of a large chunk costs
    // about one pass over the chunk's ciphertext instead of a whole open.
    // Fails like open(); `out` is written only once the chunk authenticates.
    // Requires the range to lie within the chunk's plaintext.
    void openPart(ByteView sealed, std::uint64_t chunk, std::uint64_t from, std::span<std::uint8_t> out) const;

    // A segment record: what a computer keeps beside its own cached copy of
    // a sealed chunk that opened whole, so that a small read of that copy
    // checks and decrypts only the few segments it touches instead of the
    // whole chunk. The chunk's plaintext (and so its GCM ciphertext, byte
    // for byte) is cut into `segmentSize` segments; the record is
    //
    //   1 byte     version, 1
    //   12 bytes   the chunk's nonce
    //   12 bytes   per segment, in order: its authenticator
    //
    // An authenticator is the GCM tag (its first 96 bits, one of GCM's own
    // tag lengths) of an empty message whose associated
    // data is the segment's ciphertext, under a key derived by HKDF from the
    // file key, the file id, the chunk's index, its nonce and its plaintext
    // length (one key per sealing of a chunk), with the segment's index as
    // the nonce. So nothing the record holds is secret, no one without the
    // file key can make a record or a segment that passes, and a segment or
    // a record moved to another chunk, file or sealing fails. Only a chunk
    // already authenticated whole may be recorded; the record is never
    // stored with the file or sent.
    static constexpr std::size_t segmentRecordVersion = 1;
    static constexpr std::size_t segmentTagSize = 12;
    static constexpr std::size_t segmentHeaderSize = 1 + AESGCM::nonceSize;
    // 4 KiB, doubled until a chunk has at most 256 segments: a page-sized
    // read of a 1 MiB chunk reads 4 KiB of its copy, as a read of a plain
    // file would, and a record stays within about 3 KiB (one block of a
    // file system's extended attributes).
    static std::uint64_t segmentSize(std::uint64_t plaintextLength);
    // The record of sealed chunk `chunk`, which the caller has authenticated.
    // Fails with badChunkLength when `sealed` is not the chunk's sealed size.
    Bytes segmentRecord(ByteView sealed, std::uint64_t chunk) const;
    // The bytes [lower, upper) of the sealed chunk that hold the whole
    // segments covering plaintext [from, from + length): what
    // openSegments() takes. Requires a non-empty part within the chunk.
    HalfOpenRange<std::uint64_t> segmentsCovering(std::uint64_t chunk, std::uint64_t from, std::uint64_t length) const;
    // The plaintext bytes [from, from + out.size()) of the chunk from
    // `segments`, the sealed bytes segmentsCovering() gives for that part,
    // each segment checked against `record` first. Fails with
    // authenticationFailed when the record is not this chunk's (its size,
    // its version) or a segment does not match it, badChunkLength when
    // `segments` has another size; `out` is written only once all hold.
    // `segments` must be the caller's own copy: what is decrypted is what
    // was checked.
    void openSegments(ByteView record, ByteView segments, std::uint64_t chunk, std::uint64_t from,
                      std::span<std::uint8_t> out) const;

    // Seals a chunk whose plaintext is produced as it goes: `out` is the
    // sealed length of the chunk, and `fill` writes the plaintext into
    // consecutive slices of it (at most `slice` bytes each, in order), each
    // encrypted in place before the next is asked for. The same bytes as
    // `seal` gives for that plaintext, without a plaintext buffer of its own.
    void sealInPlace(std::uint64_t chunk, std::span<std::uint8_t> out, std::size_t slice,
                     const std::function<void(std::span<std::uint8_t>)>& fill) const;

    // A sealed chunk's nonce followed by its tag: 28 bytes that stand for
    // what was sealed. `sealsTo` tells whether sealing `plaintext` as `chunk`
    // under the mark's nonce gives the mark's tag again, so a file can be
    // checked against chunks sealed from it earlier without their ciphertext
    // and without hashing every byte at sealing time. The ciphertext made for
    // the check never leaves it. False for a plaintext of the wrong length.
    static constexpr std::size_t markSize = AESGCM::nonceSize + AESGCM::tagSize;
    using SealMark = std::array<std::uint8_t, markSize>;
    // Requires `sealed` to be at least ChunkLayout::overhead bytes.
    static SealMark markOf(ByteView sealed);
    bool sealsTo(ByteView plaintext, std::uint64_t chunk, const SealMark& mark) const;

    // Opens one sealed chunk whose bytes arrive in pieces, in order, into
    // `out` (exactly the chunk's plaintext length) as they come, so that
    // little is left to decrypt when the last byte is in. What `out` holds
    // is unauthenticated until finish() returns: nothing may read it before.
    // The cipher must outlive the opener. Not thread-safe.
    class Opener {
      public:
        Opener(const ChunkCipher& cipher, std::uint64_t chunk, std::span<std::uint8_t> out);
        Opener(Opener&&) noexcept;
        ~Opener();

        // The next sealed bytes. Fails with badChunkLength when they run past
        // the chunk's sealed length.
        void add(ByteView sealed);
        // Sealed bytes taken so far.
        std::uint64_t received() const { return received_; }
        // Once every sealed byte was added: fails with badChunkLength when
        // fewer came, or authenticationFailed with `out` wiped. Call once.
        void finish();

      private:
        const ChunkCipher* cipher_;
        std::uint64_t chunk_;
        std::span<std::uint8_t> out_;
        std::uint64_t received_ = 0;
        std::array<std::uint8_t, AESGCM::nonceSize> nonce_{};
        std::array<std::uint8_t, AESGCM::tagSize> tag_{};
        std::unique_ptr<AESGCM::Opener> opener_;
    };

    // The same in two halves that run apart, for bytes that come faster than
    // one thread decrypts them: add() takes the sealed bytes in order and
    // checks them against the tag as they come, and decrypt() turns any
    // block-aligned stretch of the ciphertext that has arrived into
    // plaintext, on any thread, alongside add() and other decrypt() calls
    // on disjoint stretches. What `out` holds is unauthenticated until
    // finish() returns: nothing may read it before. The cipher must outlive
    // the opener.
    class SplitOpener {
      public:
        SplitOpener(const ChunkCipher& cipher, std::uint64_t chunk, std::span<std::uint8_t> out);
        SplitOpener(SplitOpener&&) noexcept;
        ~SplitOpener();

        // The next sealed bytes. Fails with badChunkLength when they run past
        // the chunk's sealed length.
        void add(ByteView sealed);
        std::uint64_t received() const { return received_; }
        // Decrypts the plaintext bytes starting `offset` into the chunk (a
        // multiple of 16) from their ciphertext `text`, which must have been
        // added (add() may still be taking later bytes meanwhile).
        void decrypt(std::uint64_t offset, ByteView text) const;
        // Once every sealed byte was added and every decrypt() has returned:
        // fails with badChunkLength when fewer came, or authenticationFailed
        // with `out` wiped. Call once. Once it returned, the tag has held for
        // the whole chunk, and decrypt() may still fill the rest of `out`.
        void finish();

      private:
        const ChunkCipher* cipher_;
        std::uint64_t chunk_;
        std::span<std::uint8_t> out_;
        std::uint64_t received_ = 0;
        std::array<std::uint8_t, AESGCM::nonceSize> nonce_{};
        std::array<std::uint8_t, AESGCM::tagSize> tag_{};
        std::unique_ptr<AESGCM::TagCheck> check_;
    };

  private:
    Bytes associatedData(std::uint64_t chunk) const;
    SymmetricKey segmentKey(std::uint64_t chunk, ByteView nonce) const;
    static void segmentTag(AESGCM::TagMaker& maker, std::uint64_t segment, ByteView text,
                           std::span<std::uint8_t, segmentTagSize> out);

    SymmetricKey fileKey_;
    UUID fileId_;
    ChunkLayout layout_;
};

}  // namespace tarnu
