/*
 * Seals and opens the chunks of one file with AES-GCM, each chunk stored as nonce, ciphertext and
 * tag. ChunkLayout does the size and offset arithmetic, and ChunkCipher takes from it the lengths
 * that its input and output must have. A part of a chunk can be opened by checking the chunk's tag
 * over all its ciphertext, or through a record of segment tags that needs only the segments around
 * the part. The two streaming openers take sealed bytes in pieces of any size through takeSealed,
 * and what they have written counts only once finish has returned.
 */
#include "TarnuCrypto/ChunkCipher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/SecureRandom.h"

namespace tarnu {

namespace {

// Overflow is reported as a broken precondition, since a wrapped sum would pass for a small,
// plausible size or offset.
std::uint64_t checkedAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) preconditionFailure("chunk arithmetic overflows");
    return out;
}

std::uint64_t checkedMultiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) preconditionFailure("chunk arithmetic overflows");
    return out;
}

// Takes the next sealed bytes of one chunk whose plaintext is `length`
// bytes, `received` of them taken before: the nonce and the tag are kept in
// place, `nonceIn` runs once the nonce is whole, and `text` takes each run
// of ciphertext with its offset in the chunk's plaintext. Fails with
// badChunkLength when the bytes run past the chunk's sealed length.
template <typename NonceIn, typename Text>
void takeSealed(std::uint64_t chunk, ByteView sealed, std::uint64_t length, std::uint64_t& received,
                std::array<std::uint8_t, AESGCM::nonceSize>& nonce, std::array<std::uint8_t, AESGCM::tagSize>& tag,
                NonceIn nonceIn, Text text) {
    const std::uint64_t expected = length + ChunkLayout::overhead;
    // Checked before any byte is taken, so `received` never passes `expected` and the subtraction
    // cannot wrap. A refused piece leaves the nonce, the tag and the count as they were.
    if (sealed.size() > expected - received)
        throw TarnuCryptoError::badChunkLength(chunk, static_cast<std::int64_t>(expected),
                                               static_cast<std::int64_t>(received + sealed.size()));
    // One piece may span the nonce, the text and the tag, and each turn takes the run that belongs
    // to one of them. With a 12-byte nonce, a first piece of 50 bytes for a 100-byte chunk gives
    // 12 bytes to the nonce and 38 to the text at offset 0; the next piece goes on at offset 38.
    while (!sealed.empty()) {
        if (received < AESGCM::nonceSize) {
            auto take = std::min<std::size_t>(sealed.size(), AESGCM::nonceSize - received);
            std::copy_n(sealed.begin(), take, nonce.begin() + received);
            received += take;
            sealed = sealed.subspan(take);
            // Reached once per chunk and before any ciphertext is handed on, so the callers can
            // create their cipher state here and rely on it in `text`.
            if (received == AESGCM::nonceSize) nonceIn();
        } else if (const std::uint64_t at = received - AESGCM::nonceSize; at < length) {
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>(sealed.size(), length - at));
            text(sealed.first(take), at);
            received += take;
            sealed = sealed.subspan(take);
        } else {
            // The length check at the top bounds what is left, so the rest of the piece fits into
            // the tag.
            std::copy_n(sealed.begin(), sealed.size(), tag.begin() + (at - length));
            received += sealed.size();
            sealed = {};
        }
    }
}

}  // namespace

// MARK: ChunkLayout

ChunkLayout::ChunkLayout(std::uint64_t plaintextSize, std::int64_t chunkSize)
    : plaintextSize_(plaintextSize), chunkSize_(chunkSize) {
    // The other methods cast the chunk size to unsigned and divide by it: zero would divide by
    // zero, and a negative size would turn into a huge one.
    require(chunkSize > 0, "chunk size is above zero");
}

std::uint64_t ChunkLayout::chunkCount() const {
    // An empty file has no chunks at all, so plaintextLength then refuses every index.
    if (plaintextSize_ == 0) return 0;
    // (p - 1) / c + 1 is the ceiling without the overflow of p + c - 1.
    return (plaintextSize_ - 1) / static_cast<std::uint64_t>(chunkSize_) + 1;
}

std::uint64_t ChunkLayout::ciphertextSize() const {
    return checkedAdd(plaintextSize_, checkedMultiply(chunkCount(), overhead));
}

std::uint64_t ChunkLayout::plaintextLength(std::uint64_t chunk) const {
    require(chunk < chunkCount(), "chunk index is below chunkCount");
    auto size = static_cast<std::uint64_t>(chunkSize_);
    // The index check keeps chunk * size below the file's size, so neither the product nor the
    // subtraction wraps. For 10 bytes in chunks of 4, chunk 2 gets min(10 - 8, 4) = 2.
    return std::min(plaintextSize_ - chunk * size, size);
}

bool ChunkLayout::isLast(std::uint64_t chunk) const {
    // Without this, chunkCount() - 1 would wrap round for an empty file.
    require(chunkCount() > 0, "an empty file has no last chunk");
    return chunk == chunkCount() - 1;
}

HalfOpenRange<std::uint64_t> ChunkLayout::ciphertextRange(std::uint64_t chunk) const {
    auto length = plaintextLength(chunk);
    // All chunks before this one are full, so the start is a plain product. With chunks of 4 and
    // an overhead of 28, chunk 2 of a 10-byte file starts at 2 * 32 = 64 and ends at 64 + 2 + 28 =
    // 94.
    auto start = checkedMultiply(chunk, checkedAdd(static_cast<std::uint64_t>(chunkSize_), overhead));
    return {start, checkedAdd(checkedAdd(start, length), overhead)};
}

std::optional<ChunkIndexRange> ChunkLayout::chunksCovering(std::uint64_t offset, std::uint64_t length) const {
    if (length == 0 || offset >= plaintextSize_) return std::nullopt;
    // Cut at the end of the file; offset + length may not fit in 64 bits.
    std::uint64_t end = length > plaintextSize_ - offset ? plaintextSize_ : offset + length;
    auto size = static_cast<std::uint64_t>(chunkSize_);
    // The second index is the last chunk touched, not one past it, hence end - 1. Offset 4 and
    // length 4 in chunks of 4 give end 8 and the range 1 to 1; dividing 8 itself would add chunk
    // 2.
    return ChunkIndexRange{offset / size, (end - 1) / size};
}

HalfOpenRange<std::int64_t> ChunkLayout::slice(std::uint64_t chunk, std::uint64_t offset, std::uint64_t length) const {
    auto chunkLength = plaintextLength(chunk);
    std::uint64_t start = chunk * static_cast<std::uint64_t>(chunkSize_);
    std::uint64_t chunkEnd = start + chunkLength;
    std::uint64_t requestEnd;
    // A request too long for 64 bits is taken as reaching to the end; the minimum below then cuts
    // it at the chunk.
    if (__builtin_add_overflow(offset, length, &requestEnd)) requestEnd = UINT64_MAX;
    require(requestEnd >= start, "the request does not end before the chunk begins");
    std::uint64_t lower = std::max(offset, start) - start;
    // For 10 bytes in chunks of 4, a request at offset 3 of length 4 takes 3 to 4 of chunk 0 and 0
    // to 3 of chunk 1. The outer maximum turns a request that begins after the chunk into an empty
    // range instead of one with its ends reversed.
    std::uint64_t upper = std::max(std::min({chunkEnd, plaintextSize_, requestEnd}) - start, lower);
    // Both lie within one chunk, so they fit a signed chunk size.
    return {static_cast<std::int64_t>(lower), static_cast<std::int64_t>(upper)};
}

// MARK: ChunkCipher

ChunkCipher::ChunkCipher(SymmetricKey fileKey, UUID fileId, ChunkLayout layout)
    : fileKey_(std::move(fileKey)), fileId_(fileId), layout_(layout) {}

// Ties a chunk's tag to the file, the chunk's index as eight big-endian bytes, and whether it is
// the last. If a file is cut at a chunk boundary and laid out by the shorter size, its new final
// chunk is checked with 0x01 although it was sealed with 0x00, and opening fails. Sealing and
// opening must build these bytes identically.
Bytes ChunkCipher::associatedData(std::uint64_t chunk) const {
    Bytes out;
    out.reserve(labels::chunk.size() + 16 + 8 + 1);
    append(out, labels::chunk);
    append(out, fileId_.bytes);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(chunk >> shift));
    out.push_back(layout_.isLast(chunk) ? 0x01 : 0x00);
    return out;
}

void ChunkCipher::seal(ByteView plaintext, std::uint64_t chunk, std::span<std::uint8_t> out) const {
    auto expected = layout_.plaintextLength(chunk);
    if (plaintext.size() != expected)
        throw TarnuCryptoError::badChunkLength(chunk, static_cast<std::int64_t>(expected),
                                               static_cast<std::int64_t>(plaintext.size()));
    require(out.size() == expected + ChunkLayout::overhead, "the output buffer is the sealed chunk's size");
    // Every sealing draws a new nonce, because GCM loses its protection when a nonce repeats under
    // one key. It has to be in `out` before the encryption, which reads it from there.
    SecureRandom::fill(out.first<AESGCM::nonceSize>());
    AESGCM::encrypt(fileKey_, out.first<AESGCM::nonceSize>(), plaintext, associatedData(chunk),
                    out.subspan(AESGCM::nonceSize, plaintext.size()), out.last<AESGCM::tagSize>());
}

// Takes the plaintext through `fill` instead of an argument, so only the output buffer's size can
// be checked here. The sealed form is laid out as in seal.
void ChunkCipher::sealInPlace(std::uint64_t chunk, std::span<std::uint8_t> out, std::size_t slice,
                              const std::function<void(std::span<std::uint8_t>)>& fill) const {
    auto length = layout_.plaintextLength(chunk);
    require(out.size() == length + ChunkLayout::overhead, "the output buffer is the sealed chunk's size");
    SecureRandom::fill(out.first<AESGCM::nonceSize>());
    AESGCM::encryptInPlace(fileKey_, out.first<AESGCM::nonceSize>(), associatedData(chunk),
                           out.subspan(AESGCM::nonceSize, length), slice, fill, out.last<AESGCM::tagSize>());
}

// Keeps the nonce and the tag, which is all that sealsTo needs to recognise a plaintext without
// the stored ciphertext.
ChunkCipher::SealMark ChunkCipher::markOf(ByteView sealed) {
    require(sealed.size() >= ChunkLayout::overhead, "a sealed chunk holds a nonce and a tag");
    SealMark mark;
    std::copy_n(sealed.begin(), AESGCM::nonceSize, mark.begin());
    std::copy_n(sealed.end() - AESGCM::tagSize, AESGCM::tagSize, mark.begin() + AESGCM::nonceSize);
    return mark;
}

// Encrypts the plaintext again under the mark's nonce: the same key, nonce, associated data and
// plaintext give the same tag. As this uses the nonce a second time, the scratch ciphertext and
// the new tag must not leave this method. A plaintext of the wrong length is a plain mismatch, not
// an error.
bool ChunkCipher::sealsTo(ByteView plaintext, std::uint64_t chunk, const SealMark& mark) const {
    if (plaintext.size() != layout_.plaintextLength(chunk)) return false;
    const auto nonce = std::span(mark).first<AESGCM::nonceSize>();
    const auto expected = std::span(mark).last<AESGCM::tagSize>();
    Bytes scratch(plaintext.size());
    std::array<std::uint8_t, AESGCM::tagSize> tag{};
    AESGCM::encrypt(fileKey_, nonce, plaintext, associatedData(chunk), scratch, tag);
    return constantTimeEqual(tag, expected);
}

Bytes ChunkCipher::seal(ByteView plaintext, std::uint64_t chunk) const {
    auto expected = layout_.plaintextLength(chunk);
    if (plaintext.size() != expected)
        throw TarnuCryptoError::badChunkLength(chunk, static_cast<std::int64_t>(expected),
                                               static_cast<std::int64_t>(plaintext.size()));
    Bytes out(plaintext.size() + ChunkLayout::overhead);
    seal(plaintext, chunk, out);
    return out;
}

void ChunkCipher::open(ByteView sealed, std::uint64_t chunk, std::span<std::uint8_t> out) const {
    auto length = layout_.plaintextLength(chunk);
    auto expected = length + ChunkLayout::overhead;
    // The exact size is settled first, since taking the nonce, text and tag from a shorter span
    // would be undefined behaviour.
    if (sealed.size() != expected)
        throw TarnuCryptoError::badChunkLength(chunk, static_cast<std::int64_t>(expected),
                                               static_cast<std::int64_t>(sealed.size()));
    require(out.size() == length, "the output buffer is the chunk's plaintext size");
    if (!AESGCM::decrypt(fileKey_, sealed.first<AESGCM::nonceSize>(), sealed.subspan(AESGCM::nonceSize, length),
                         associatedData(chunk), sealed.last<AESGCM::tagSize>(), out))
        throw TarnuCryptoError::authenticationFailed(chunk);
}

void ChunkCipher::openPart(ByteView sealed, std::uint64_t chunk, std::uint64_t from,
                           std::span<std::uint8_t> out) const {
    const auto length = layout_.plaintextLength(chunk);
    const auto expected = length + ChunkLayout::overhead;
    if (sealed.size() != expected)
        throw TarnuCryptoError::badChunkLength(chunk, static_cast<std::int64_t>(expected),
                                               static_cast<std::int64_t>(sealed.size()));
    // Written as length - from after from <= length, so that no sum can overflow.
    require(from <= length && out.size() <= length - from, "the part lies within the chunk's plaintext");
    // The nonce, the tag and the part's blocks are copied first and the tag
    // is checked over those copies: `sealed` may be a file's mapping that
    // changes meanwhile, and what is decrypted must be what was checked.
    std::array<std::uint8_t, AESGCM::nonceSize> nonce;
    std::array<std::uint8_t, AESGCM::tagSize> tag;
    std::copy_n(sealed.begin(), nonce.size(), nonce.begin());
    std::copy_n(sealed.end() - AESGCM::tagSize, tag.size(), tag.begin());
    const ByteView text = sealed.subspan(AESGCM::nonceSize, length);
    // Counters start on blocks: the part's blocks from the one it begins in.
    const std::uint64_t start = from / 16 * 16;
    // For a part of 10 bytes from 20, start is 16 and lead is 4, and the copy holds the 14 bytes
    // from 16 up to 30.
    const std::size_t lead = static_cast<std::size_t>(from - start);
    Bytes blocks(text.begin() + static_cast<std::ptrdiff_t>(start),
                 text.begin() + static_cast<std::ptrdiff_t>(start + lead + out.size()));
    // The tag covers the whole ciphertext, so even a small part reads the full chunk. The three
    // pieces must be added in text order, with the copy in place of the stretch it was taken from.
    AESGCM::TagCheck check(fileKey_, nonce, associatedData(chunk));
    check.add(text.first(static_cast<std::size_t>(start)));
    check.add(blocks);
    check.add(text.subspan(static_cast<std::size_t>(start) + blocks.size()));
    // Nothing has been decrypted or written to `out` when this throws.
    if (!check.matches(tag)) throw TarnuCryptoError::authenticationFailed(chunk);
    AESGCM::decryptAt(fileKey_, nonce, start, blocks, blocks);
    std::copy(blocks.begin() + static_cast<std::ptrdiff_t>(lead), blocks.end(), out.begin());
    // The copy now holds plaintext, including the lead bytes that the caller did not ask for.
    wipe(blocks);
}

// Doubles the size until at most 256 segments cover the chunk, which bounds the record. A chunk of
// 1048576 bytes still has segments of 4096; one byte more makes them 8192. The record does not
// store the size: its maker and its reader both work it out from the chunk's length, so a change
// here would make existing records unreadable.
std::uint64_t ChunkCipher::segmentSize(std::uint64_t plaintextLength) {
    std::uint64_t size = 4096;
    while (plaintextLength > size * 256) size *= 2;
    return size;
}

// Derives a key for one sealing of one chunk: sealing again draws a new nonce and so gives another
// key, and tags made for another file, chunk or length do not match. The fields after the label
// have fixed widths, so the joined bytes can be read in one way only.
SymmetricKey ChunkCipher::segmentKey(std::uint64_t chunk, ByteView nonce) const {
    Bytes info;
    info.reserve(labels::chunkSegments.size() + 16 + 8 + AESGCM::nonceSize + 8);
    append(info, labels::chunkSegments);
    append(info, fileId_.bytes);
    for (int shift = 56; shift >= 0; shift -= 8) info.push_back(static_cast<std::uint8_t>(chunk >> shift));
    append(info, nonce);
    const std::uint64_t length = layout_.plaintextLength(chunk);
    for (int shift = 56; shift >= 0; shift -= 8) info.push_back(static_cast<std::uint8_t>(length >> shift));
    return hkdfSHA256Key(fileKey_.bytes(), {}, info);
}

void ChunkCipher::segmentTag(AESGCM::TagMaker& maker, std::uint64_t segment, ByteView text,
                             std::span<std::uint8_t, segmentTagSize> out) {
    // The segment's index is the nonce: unique under a key made for one
    // sealing of one chunk.
    std::array<std::uint8_t, AESGCM::nonceSize> nonce{};
    // The index fills bytes 4 to 11 in big-endian order after four zero bytes; segment 258 ends in
    // 0x01 0x02.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(segment >> (56 - 8 * i));
    std::array<std::uint8_t, AESGCM::tagSize> tag;
    maker.tag(nonce, text, tag);
    // Only the leading bytes of the tag are kept, as many as `out` holds.
    std::copy_n(tag.begin(), out.size(), out.begin());
}

// Builds the record that openSegments later checks parts against. The tags are made over the
// ciphertext, so nothing is decrypted here. The chunk's own tag is not read, so the record vouches
// for the bytes exactly as they are passed in.
Bytes ChunkCipher::segmentRecord(ByteView sealed, std::uint64_t chunk) const {
    const auto length = layout_.plaintextLength(chunk);
    const auto expected = length + ChunkLayout::overhead;
    if (sealed.size() != expected)
        throw TarnuCryptoError::badChunkLength(chunk, static_cast<std::int64_t>(expected),
                                               static_cast<std::int64_t>(sealed.size()));
    const ByteView nonce = sealed.first(AESGCM::nonceSize);
    const ByteView text = sealed.subspan(AESGCM::nonceSize, length);
    const std::uint64_t size = segmentSize(length);
    // Rounded up, as the last segment may be short: 10000 bytes make three segments, of 4096, 4096
    // and 1808.
    const std::uint64_t count = (length + size - 1) / size;
    // The version comes first, then the nonce, then from segmentHeaderSize one tag per segment in
    // order, so a tag is found by its index alone.
    Bytes record(segmentHeaderSize + count * segmentTagSize);
    record[0] = segmentRecordVersion;
    std::copy(nonce.begin(), nonce.end(), record.begin() + 1);
    AESGCM::TagMaker maker(segmentKey(chunk, nonce));
    for (std::uint64_t segment = 0; segment < count; ++segment) {
        const std::uint64_t at = segment * size;
        segmentTag(maker, segment, text.subspan(at, std::min(size, length - at)),
                   std::span<std::uint8_t, segmentTagSize>(record.data() + segmentHeaderSize + segment * segmentTagSize,
                                                           segmentTagSize));
    }
    return record;
}

HalfOpenRange<std::uint64_t> ChunkCipher::segmentsCovering(std::uint64_t chunk, std::uint64_t from,
                                                           std::uint64_t length) const {
    const auto plain = layout_.plaintextLength(chunk);
    require(length > 0 && from < plain && length <= plain - from, "the part lies within the chunk's plaintext");
    const std::uint64_t size = segmentSize(plain);
    // Widens the part to whole segments, as a tag can only be checked over all of its segment. In
    // a chunk of 10000 bytes, 100 bytes from 5000 give 4096 to 8192. The upper end is cut at the
    // plaintext's length when the last segment is short.
    const std::uint64_t lower = from / size * size;
    const std::uint64_t upper = std::min(plain, (from + length + size - 1) / size * size);
    // The result counts from the start of the sealed chunk, nonce included, so it can be used
    // directly to read the stored bytes.
    return {AESGCM::nonceSize + lower, AESGCM::nonceSize + upper};
}

void ChunkCipher::openSegments(ByteView record, ByteView segments, std::uint64_t chunk, std::uint64_t from,
                               std::span<std::uint8_t> out) const {
    const auto plain = layout_.plaintextLength(chunk);
    const std::uint64_t size = segmentSize(plain);
    const std::uint64_t count = (plain + size - 1) / size;
    // The exact size is compared before the version byte is read, so an empty record is refused
    // without touching it, and the tag offsets used below stay inside the record.
    if (record.size() != segmentHeaderSize + count * segmentTagSize || record[0] != segmentRecordVersion)
        throw TarnuCryptoError::authenticationFailed(chunk);
    // An empty `out` is refused here, because segmentsCovering requires a length above zero.
    const auto covering = segmentsCovering(chunk, from, out.size());
    if (segments.size() != covering.count())
        throw TarnuCryptoError::badChunkLength(chunk, static_cast<std::int64_t>(covering.count()),
                                               static_cast<std::int64_t>(segments.size()));
    const ByteView nonce = record.subspan(1, AESGCM::nonceSize);
    AESGCM::TagMaker maker(segmentKey(chunk, nonce));
    // Segments are counted from the start of the chunk, not of the bytes passed in: the number is
    // both the tag's nonce and its place in the record.
    const std::uint64_t firstSegment = (covering.lower - AESGCM::nonceSize) / size;
    bool holds = true;
    for (std::uint64_t at = 0, segment = firstSegment; at < segments.size(); at += size, ++segment) {
        std::array<std::uint8_t, segmentTagSize> tag;
        segmentTag(maker, segment, segments.subspan(at, std::min<std::uint64_t>(size, segments.size() - at)), tag);
        // Compares in constant time and goes on after a mismatch, so the time taken does not tell
        // which segment failed. No text is decrypted until every segment has matched.
        holds &= CRYPTO_memcmp(tag.data(), record.data() + segmentHeaderSize + segment * segmentTagSize,
                               segmentTagSize) == 0;
    }
    if (!holds) throw TarnuCryptoError::authenticationFailed(chunk);
    // GCM's keystream: the part's blocks from the one it begins in.
    const std::uint64_t textAt = covering.lower - AESGCM::nonceSize;
    // Segment sizes are multiples of 16, so start never lies before textAt. For 100 bytes from
    // 5000, start is 4992, lead is 8 and textAt is 4096, so the text is the 108 bytes from 896 in
    // `segments`.
    const std::uint64_t start = from / 16 * 16;
    const std::size_t lead = static_cast<std::size_t>(from - start);
    const ByteView text = segments.subspan(static_cast<std::size_t>(start - textAt), lead + out.size());
    Bytes blocks(text.size());
    AESGCM::decryptAt(fileKey_, std::span<const std::uint8_t, AESGCM::nonceSize>(nonce.data(), AESGCM::nonceSize),
                      start, text, blocks);
    std::copy(blocks.begin() + static_cast<std::ptrdiff_t>(lead), blocks.end(), out.begin());
    wipe(blocks);
}

// Holds a pointer to the cipher and a view of the output, so both must outlive the opener.
ChunkCipher::Opener::Opener(const ChunkCipher& cipher, std::uint64_t chunk, std::span<std::uint8_t> out)
    : cipher_(&cipher), chunk_(chunk), out_(out) {
    require(out.size() == cipher.layout_.plaintextLength(chunk), "the output buffer is the chunk's plaintext size");
}

ChunkCipher::Opener::Opener(Opener&&) noexcept = default;
ChunkCipher::Opener::~Opener() = default;

void ChunkCipher::Opener::add(ByteView sealed) {
    takeSealed(
        chunk_, sealed, out_.size(), received_, nonce_, tag_,
        [&] { opener_ = std::make_unique<AESGCM::Opener>(cipher_->fileKey_, nonce_, cipher_->associatedData(chunk_)); },
        [&](ByteView text, std::uint64_t at) {
            // Each run is decrypted into its place as it arrives, so until finish succeeds `out`
            // holds plaintext that nothing has vouched for.
            opener_->add(text, out_.subspan(static_cast<std::size_t>(at), text.size()));
        });
}

void ChunkCipher::Opener::finish() {
    const std::uint64_t expected = out_.size() + ChunkLayout::overhead;
    // A full count also proves that the nonce was complete and the inner opener was created, so a
    // null opener_ below can only mean an earlier finish.
    if (received_ != expected)
        throw TarnuCryptoError::badChunkLength(chunk_, static_cast<std::int64_t>(expected),
                                               static_cast<std::int64_t>(received_));
    require(opener_ != nullptr, "a chunk opener finishes once");
    auto opener = std::move(opener_);
    if (!opener->finish(tag_)) {
        // The plaintext was written before the tag could be checked, so a failure has to take it
        // back.
        wipe(out_);
        throw TarnuCryptoError::authenticationFailed(chunk_);
    }
}

// Separates the check from the decryption: add only feeds the tag check, and the caller decrypts
// stretches through decrypt.
ChunkCipher::SplitOpener::SplitOpener(const ChunkCipher& cipher, std::uint64_t chunk, std::span<std::uint8_t> out)
    : cipher_(&cipher), chunk_(chunk), out_(out) {
    require(out.size() == cipher.layout_.plaintextLength(chunk), "the output buffer is the chunk's plaintext size");
}

ChunkCipher::SplitOpener::SplitOpener(SplitOpener&&) noexcept = default;
ChunkCipher::SplitOpener::~SplitOpener() = default;

void ChunkCipher::SplitOpener::add(ByteView sealed) {
    takeSealed(
        chunk_, sealed, out_.size(), received_, nonce_, tag_,
        [&] {
            check_ = std::make_unique<AESGCM::TagCheck>(cipher_->fileKey_, nonce_, cipher_->associatedData(chunk_));
        },
        [&](ByteView text, std::uint64_t) { check_->add(text); });
}

// Uses nonce_, so add must have taken the whole nonce first. The offset is passed on as it is,
// whereas openPart and openSegments first round down to a multiple of 16. The text must be the
// same ciphertext that add receives, since the tag speaks only for those bytes.
void ChunkCipher::SplitOpener::decrypt(std::uint64_t offset, ByteView text) const {
    require(offset <= out_.size() && text.size() <= out_.size() - offset, "the stretch lies within the chunk");
    AESGCM::decryptAt(cipher_->fileKey_, nonce_, offset, text,
                      out_.subspan(static_cast<std::size_t>(offset), text.size()));
}

void ChunkCipher::SplitOpener::finish() {
    const std::uint64_t expected = out_.size() + ChunkLayout::overhead;
    if (received_ != expected)
        throw TarnuCryptoError::badChunkLength(chunk_, static_cast<std::int64_t>(expected),
                                               static_cast<std::int64_t>(received_));
    require(check_ != nullptr, "a chunk opener finishes once");
    auto check = std::move(check_);
    // Every decrypt call must have ended by now: one that ran later would write into the buffer
    // again after the wipe.
    if (!check->matches(tag_)) {
        wipe(out_);
        throw TarnuCryptoError::authenticationFailed(chunk_);
    }
}

Bytes ChunkCipher::open(ByteView sealed, std::uint64_t chunk) const {
    auto length = layout_.plaintextLength(chunk);
    auto expected = length + ChunkLayout::overhead;
    // Checked before the allocation, so input of the wrong size costs no buffer.
    if (sealed.size() != expected)
        throw TarnuCryptoError::badChunkLength(chunk, static_cast<std::int64_t>(expected),
                                               static_cast<std::int64_t>(sealed.size()));
    Bytes out(length);
    open(sealed, chunk, out);
    return out;
}

}  // namespace tarnu
