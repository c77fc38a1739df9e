#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "TarnuCrypto/ChunkCipher.h"

namespace tarnu {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;

TEST(ChunkLayout, SizesAndPlacement) {
    struct Case {
        std::uint64_t size;
        std::int64_t chunkSize;
        std::uint64_t count;
        std::uint64_t stored;
    };
    for (auto c : {Case{0, 4, 0, 0}, Case{1, 4, 1, 29}, Case{8, 4, 2, 64}, Case{9, 4, 3, 93}, Case{3, 4, 1, 31},
                   Case{10 * MiB, ChunkLayout::defaultChunkSize, 3, 10 * MiB + 84}}) {
        ChunkLayout layout(c.size, c.chunkSize);
        EXPECT_EQ(layout.chunkCount(), c.count) << c.size;
        EXPECT_EQ(layout.ciphertextSize(), c.stored) << c.size;
    }
    ChunkLayout nine(9, 4);
    EXPECT_EQ(nine.plaintextLength(2), 1u);
    EXPECT_EQ(nine.ciphertextRange(2), (HalfOpenRange<std::uint64_t>{64, 93}));
    EXPECT_TRUE(nine.isLast(2));
    EXPECT_FALSE(nine.isLast(1));

    ChunkLayout tenMiB(10 * MiB, ChunkLayout::defaultChunkSize);
    EXPECT_EQ(tenMiB.ciphertextRange(1), (HalfOpenRange<std::uint64_t>{4194332, 8388664}));
    EXPECT_EQ(tenMiB.plaintextLength(2), 2097152u);
}

TEST(ChunkLayout, ChunksCoveringAndSlices) {
    ChunkLayout layout(10, 4);  // chunks [0,4) [4,8) [8,10)
    struct Case {
        std::uint64_t offset, length;
        std::optional<ChunkIndexRange> chunks;
    };
    for (auto c : {Case{0, 0, std::nullopt}, Case{10, 1, std::nullopt}, Case{11, 5, std::nullopt},
                   Case{0, 1, ChunkIndexRange{0, 0}}, Case{3, 2, ChunkIndexRange{0, 1}},
                   Case{4, 4, ChunkIndexRange{1, 1}}, Case{2, 100, ChunkIndexRange{0, 2}},
                   Case{9, UINT64_MAX, ChunkIndexRange{2, 2}}, Case{0, 10, ChunkIndexRange{0, 2}}}) {
        EXPECT_EQ(layout.chunksCovering(c.offset, c.length), c.chunks) << c.offset << "+" << c.length;
    }
    EXPECT_FALSE(ChunkLayout(0, 4).chunksCovering(0, 1));

    // A read of [3, 9) crosses two boundaries: tail of the first, whole middle, head of the last.
    EXPECT_EQ(layout.slice(0, 3, 6), (HalfOpenRange<std::int64_t>{3, 4}));
    EXPECT_EQ(layout.slice(1, 3, 6), (HalfOpenRange<std::int64_t>{0, 4}));
    EXPECT_EQ(layout.slice(2, 3, 6), (HalfOpenRange<std::int64_t>{0, 1}));
    // A chunk that ends before the request begins gives an empty, not inverted, range.
    EXPECT_EQ(layout.slice(0, 6, 2).count(), 0);
    EXPECT_EQ(layout.slice(2, 0, UINT64_MAX), (HalfOpenRange<std::int64_t>{0, 2}));
}

TEST(ChunkLayout, PreconditionsStopInsteadOfWrapping) {
    EXPECT_THROW(ChunkLayout(1, 0), std::logic_error);
    EXPECT_THROW(ChunkLayout(1, -4), std::logic_error);
    ChunkLayout layout(10, 4);
    EXPECT_THROW(layout.plaintextLength(3), std::logic_error);
    EXPECT_THROW(layout.slice(2, 0, 4), std::logic_error);  // request ends before chunk 2 begins
    EXPECT_THROW(ChunkLayout(0, 4).isLast(0), std::logic_error);
    EXPECT_THROW(ChunkLayout(UINT64_MAX, 1).ciphertextSize(), std::logic_error);
}

class ChunkCipherTest : public ::testing::Test {
  protected:
    static constexpr std::int64_t chunkSize = 16;
    SymmetricKey key = SymmetricKey::generate();
    UUID fileA = UUID::random();
    UUID fileB = UUID::random();

    ChunkCipher cipher(std::uint64_t size, const UUID& id) const { return {key, id, ChunkLayout(size, chunkSize)}; }

    static Bytes pattern(std::size_t size) {
        Bytes out(size);
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return out;
    }

    // Seals a whole file into its stored chunks.
    std::vector<Bytes> sealAll(const ChunkCipher& c, const Bytes& file) const {
        std::vector<Bytes> chunks;
        for (std::uint64_t i = 0; i < c.layout().chunkCount(); ++i) {
            auto range = c.layout().slice(i, 0, file.size());
            chunks.push_back(c.seal(ByteView(file).subspan(range.lower + i * chunkSize, range.count()), i));
        }
        return chunks;
    }

    static void expectAuthenticationFailed(const std::function<void()>& body, std::uint64_t chunk) {
        try {
            body();
            ADD_FAILURE() << "opened";
        } catch (const TarnuCryptoError& error) {
            EXPECT_EQ(error, TarnuCryptoError::authenticationFailed(chunk)) << error.what();
        }
    }
};

TEST_F(ChunkCipherTest, RoundTripAtEverySizeThatMatters) {
    for (std::int64_t size :
         {std::int64_t{0}, std::int64_t{1}, chunkSize - 1, chunkSize, chunkSize + 1, 5 * chunkSize + 3}) {
        auto c = cipher(size, fileA);
        auto file = pattern(size);
        auto chunks = sealAll(c, file);
        ASSERT_EQ(chunks.size(), c.layout().chunkCount());
        Bytes opened, stored;
        for (std::uint64_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].size(), c.layout().ciphertextRange(i).count());
            append(stored, chunks[i]);
            append(opened, c.open(chunks[i], i));
        }
        EXPECT_EQ(stored.size(), c.layout().ciphertextSize());
        EXPECT_EQ(opened, file) << size;
    }
}

// Sealing in place, the plaintext written slice by slice as it is asked for,
// gives chunks that open like sealed ones: a full inner chunk and the short
// last one, with slices smaller than, equal to and larger than the chunk.
TEST_F(ChunkCipherTest, SealingInPlaceOpensLikeSealing) {
    auto file = pattern(2 * chunkSize + 5);
    auto c = cipher(file.size(), fileA);
    for (std::uint64_t chunk : {std::uint64_t{1}, std::uint64_t{2}}) {
        auto length = c.layout().plaintextLength(chunk);
        auto plaintext = ByteView(file).subspan(chunk * chunkSize, length);
        for (std::size_t slice : {std::size_t{1}, std::size_t{4}, length - 1, length, length + 1}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", slice " << slice);
            Bytes sealed(length + ChunkLayout::overhead);
            std::size_t handed = 0;
            c.sealInPlace(chunk, sealed, slice, [&](std::span<std::uint8_t> piece) {
                // Consecutive, in order, where the ciphertext goes.
                EXPECT_EQ(piece.data(), sealed.data() + ChunkLayout::nonceSize + handed);
                EXPECT_LE(piece.size(), slice);
                std::copy_n(plaintext.begin() + static_cast<std::ptrdiff_t>(handed), piece.size(), piece.begin());
                handed += piece.size();
            });
            EXPECT_EQ(handed, length);
            EXPECT_EQ(c.open(sealed, chunk), Bytes(plaintext.begin(), plaintext.end()));
            // Bound to its file like any sealed chunk.
            expectAuthenticationFailed([&] { cipher(file.size(), fileB).open(sealed, chunk); }, chunk);
        }
    }
}

// A sealed chunk's mark recognises the plaintext it was sealed from, as that
// chunk of that file, and nothing else.
TEST_F(ChunkCipherTest, AMarkRecognisesOnlyThePlaintextItWasSealedFrom) {
    auto file = pattern(2 * chunkSize + 5);
    auto c = cipher(file.size(), fileA);
    auto chunks = sealAll(c, file);
    auto plaintextOf = [&](std::uint64_t chunk) {
        return ByteView(file).subspan(chunk * chunkSize, c.layout().plaintextLength(chunk));
    };
    for (std::uint64_t chunk : {std::uint64_t{0}, std::uint64_t{2}}) {
        SCOPED_TRACE(testing::Message() << "chunk " << chunk);
        auto mark = ChunkCipher::markOf(chunks[chunk]);
        EXPECT_TRUE(std::equal(mark.begin(), mark.begin() + ChunkLayout::nonceSize, chunks[chunk].begin()));
        EXPECT_TRUE(c.sealsTo(plaintextOf(chunk), chunk, mark));

        Bytes changed(plaintextOf(chunk).begin(), plaintextOf(chunk).end());
        changed.back() ^= 1;
        EXPECT_FALSE(c.sealsTo(changed, chunk, mark)) << "another plaintext";
        changed.pop_back();
        EXPECT_FALSE(c.sealsTo(changed, chunk, mark)) << "a shorter one";
        EXPECT_FALSE(cipher(file.size(), fileB).sealsTo(plaintextOf(chunk), chunk, mark)) << "another file";
        auto otherMark = ChunkCipher::markOf(c.seal(plaintextOf(chunk), chunk));
        EXPECT_FALSE(c.sealsTo(plaintextOf(chunk), chunk, ChunkCipher::markOf(chunks[chunk == 0 ? 2 : 0])))
            << "another chunk's mark";
        EXPECT_TRUE(c.sealsTo(plaintextOf(chunk), chunk, otherMark)) << "a sealing of its own";
    }
    // The same bytes at another position of the file are another chunk.
    auto twin = pattern(2 * chunkSize);
    std::copy_n(twin.begin(), chunkSize, twin.begin() + chunkSize);
    auto t = cipher(twin.size(), fileA);
    auto sealed = sealAll(t, twin);
    EXPECT_FALSE(t.sealsTo(ByteView(twin).first(chunkSize), 1, ChunkCipher::markOf(sealed[0])));
}

TEST_F(ChunkCipherTest, FreshNonceEverySealing) {
    auto c = cipher(5, fileA);
    auto once = c.seal(pattern(5), 0), twice = c.seal(pattern(5), 0);
    EXPECT_NE(once, twice);
    EXPECT_EQ(c.open(once, 0), c.open(twice, 0));
}

TEST_F(ChunkCipherTest, TamperingFailsWithTheChunkIndex) {
    auto c = cipher(3 * chunkSize, fileA);
    auto chunks = sealAll(c, pattern(3 * chunkSize));

    for (std::size_t at : {std::size_t{0}, std::size_t{12}, chunks[1].size() - 1}) {
        auto flipped = chunks[1];
        flipped[at] ^= 0x01;
        expectAuthenticationFailed([&] { c.open(flipped, 1); }, 1);
        // The same in pieces: the tag check fails and what was decrypted is wiped.
        Bytes out(chunkSize, 0xAA);
        ChunkCipher::Opener opener(c, 1, out);
        opener.add(ByteView(flipped).first(20));
        opener.add(ByteView(flipped).subspan(20));
        expectAuthenticationFailed([&] { opener.finish(); }, 1);
        EXPECT_EQ(out, Bytes(chunkSize, 0)) << at;
    }
    // Swapped positions, another file, another key.
    expectAuthenticationFailed([&] { c.open(chunks[0], 1); }, 1);
    expectAuthenticationFailed([&] { cipher(3 * chunkSize, fileB).open(chunks[0], 0); }, 0);
    ChunkCipher otherKey(SymmetricKey::generate(), fileA, c.layout());
    expectAuthenticationFailed([&] { otherKey.open(chunks[0], 0); }, 0);
    // Truncated at a chunk boundary: chunk 1 becomes last and no longer opens.
    expectAuthenticationFailed([&] { cipher(2 * chunkSize, fileA).open(chunks[1], 1); }, 1);
    // The old last chunk does not open as a middle chunk of a longer file.
    expectAuthenticationFailed([&] { cipher(4 * chunkSize, fileA).open(chunks[2], 2); }, 2);
}

TEST_F(ChunkCipherTest, WrongLengthsAreReportedBeforeAnyCryptography) {
    auto c = cipher(4, fileA);
    try {
        c.seal(pattern(5), 0);
        FAIL();
    } catch (const TarnuCryptoError& error) {
        EXPECT_EQ(error, TarnuCryptoError::badChunkLength(0, 4, 5));
        EXPECT_STREQ(error.what(), "chunk 0 has 5 bytes, expected 4");
    }
    try {
        c.open(Bytes(30), 0);
        FAIL();
    } catch (const TarnuCryptoError& error) {
        EXPECT_EQ(error, TarnuCryptoError::badChunkLength(0, 32, 30));
    }
    EXPECT_THROW(c.seal(pattern(4), 1), std::logic_error);
    EXPECT_THROW(cipher(0, fileA).seal({}, 0), std::logic_error);
}

// A part of a chunk opens to the same bytes as the whole chunk's slice, at
// block-aligned and unaligned starts, up to the short last chunk's end; a
// change anywhere in the sealed chunk, far from the part, fails the open and
// leaves the caller's buffer untouched.
TEST_F(ChunkCipherTest, APartOpensOnlyWhenTheWholeChunkAuthenticates) {
    constexpr std::uint64_t size = 8192 + 72;  // many blocks per chunk, the last one partial
    auto file = pattern(2 * size + 100);
    ChunkCipher c(key, fileA, ChunkLayout(file.size(), size));
    std::vector<Bytes> chunks;
    for (std::uint64_t i = 0; i < 3; ++i)
        chunks.push_back(c.seal(ByteView(file).subspan(i * size, c.layout().plaintextLength(i)), i));
    struct Case {
        std::uint64_t chunk, from, length;
    };
    for (auto part : {Case{0, 0, 16}, Case{0, 5, 4096}, Case{1, 4096, 1}, Case{1, size - 7, 7}, Case{2, 33, 67},
                      Case{2, 0, 100}, Case{1, 17, 0}}) {
        Bytes out(part.length);
        c.openPart(chunks[part.chunk], part.chunk, part.from, out);
        const auto start = file.begin() + static_cast<std::ptrdiff_t>(part.chunk * size + part.from);
        EXPECT_EQ(out, Bytes(start, start + static_cast<std::ptrdiff_t>(part.length)))
            << part.chunk << " " << part.from;
    }
    // The nonce; the text's first bytes, blocks in the middle and the
    // partial last block; the tag.
    const std::size_t sealedSize = chunks[1].size();
    for (std::size_t at : {std::size_t{3}, std::size_t{11}, std::size_t{12}, std::size_t{20}, std::size_t{12 + 511},
                           std::size_t{12 + 512}, std::size_t{12 + 1000}, std::size_t{12 + 1063},
                           std::size_t{12 + 8192 + 20}, sealedSize - 17, sealedSize - 16, sealedSize - 1}) {
        auto flipped = chunks[1];
        flipped[at] ^= 0x01;
        Bytes out(64, 0xAA);
        expectAuthenticationFailed([&] { c.openPart(flipped, 1, 1000, out); }, 1);
        EXPECT_EQ(out, Bytes(64, 0xAA)) << at;
    }
    // Another position, a wrong length, a part past the chunk.
    Bytes out(8);
    expectAuthenticationFailed([&] { c.openPart(chunks[0], 1, 0, out); }, 1);
    EXPECT_THROW(c.openPart(ByteView(chunks[1]).first(100), 1, 0, out), TarnuCryptoError);
    EXPECT_THROW(c.openPart(chunks[2], 2, 95, out), std::logic_error);
}

// A cached chunk's segment record: parts of a chunk (within one segment,
// across segments, at the short last segment and the short last chunk) open
// from only the segments covering them to the same bytes as the whole chunk;
// a changed segment byte, a changed record (version, nonce, an
// authenticator, its length), a record of another chunk, of another sealing
// of the same chunk or of another file all fail, and the caller's buffer is
// left as it was.
TEST_F(ChunkCipherTest, APartOpensFromItsSegmentsOnlyWhenTheirRecordHolds) {
    EXPECT_EQ(ChunkCipher::segmentSize(100), 4096u);
    EXPECT_EQ(ChunkCipher::segmentSize(1 << 20), 4096u);
    EXPECT_EQ(ChunkCipher::segmentSize((1 << 20) + 1), 8192u);
    EXPECT_EQ(ChunkCipher::segmentSize(4 << 20), 16384u);

    constexpr std::uint64_t seg = 4096;
    constexpr std::uint64_t size = 3 * seg + 100;  // four segments, the last one short
    auto file = pattern(2 * size + 3000);
    ChunkCipher c(key, fileA, ChunkLayout(file.size(), static_cast<std::int64_t>(size)));
    std::vector<Bytes> chunks, records;
    for (std::uint64_t i = 0; i < 3; ++i) {
        chunks.push_back(c.seal(ByteView(file).subspan(i * size, c.layout().plaintextLength(i)), i));
        records.push_back(c.segmentRecord(chunks.back(), i));
    }
    EXPECT_EQ(records[0].size(), ChunkCipher::segmentHeaderSize + 4 * ChunkCipher::segmentTagSize);
    EXPECT_EQ(records[2].size(), ChunkCipher::segmentHeaderSize + 1 * ChunkCipher::segmentTagSize);
    auto segmentsOf = [&](std::uint64_t chunk, std::uint64_t from, std::uint64_t length, const Bytes& sealed) {
        const auto range = c.segmentsCovering(chunk, from, length);
        return Bytes(sealed.begin() + static_cast<std::ptrdiff_t>(range.lower),
                     sealed.begin() + static_cast<std::ptrdiff_t>(range.upper));
    };
    struct Case {
        std::uint64_t chunk, from, length;
        std::uint64_t segments;  // covering the part
    };
    for (auto part : {Case{0, 0, 4096, 1}, Case{0, seg - 5, 4096, 2}, Case{1, 7, 1, 1}, Case{1, 5, 3 * seg, 4},
                      Case{1, size - 9, 9, 1}, Case{1, 2 * seg - 1, seg + 2, 3}, Case{2, 2990, 10, 1}}) {
        const Bytes segments = segmentsOf(part.chunk, part.from, part.length, chunks[part.chunk]);
        const std::uint64_t plain = c.layout().plaintextLength(part.chunk);
        EXPECT_EQ(segments.size(), std::min(plain, (part.from / seg + part.segments) * seg) - part.from / seg * seg)
            << part.chunk << " " << part.from;
        Bytes out(part.length);
        c.openSegments(records[part.chunk], segments, part.chunk, part.from, out);
        const auto start = file.begin() + static_cast<std::ptrdiff_t>(part.chunk * size + part.from);
        EXPECT_EQ(out, Bytes(start, start + static_cast<std::ptrdiff_t>(part.length)))
            << part.chunk << " " << part.from;
    }

    const std::uint64_t from = seg + 10;  // across segments 1 and 2
    const Bytes segments = segmentsOf(1, from, 4096, chunks[1]);
    ASSERT_EQ(segments.size(), 2 * seg);
    auto refused = [&](const Bytes& record, const Bytes& bytes, const char* what) {
        SCOPED_TRACE(what);
        Bytes out(4096, 0xAA);
        expectAuthenticationFailed([&] { c.openSegments(record, bytes, 1, from, out); }, 1);
        EXPECT_EQ(out, Bytes(4096, 0xAA));
    };
    for (std::size_t at : {std::size_t{0}, std::size_t{4095}, segments.size() - 1}) {
        auto flipped = segments;
        flipped[at] ^= 0x01;
        refused(records[1], flipped, "a segment byte");
    }
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{12},
                           ChunkCipher::segmentHeaderSize + ChunkCipher::segmentTagSize + 3,
                           ChunkCipher::segmentHeaderSize + 3 * ChunkCipher::segmentTagSize - 1}) {
        auto flipped = records[1];
        flipped[at] ^= 0x01;
        refused(flipped, segments, "a record byte");
    }
    refused(Bytes(records[1].begin(), records[1].end() - 1), segments, "a short record");
    refused(records[0], segments, "another chunk's record");
    refused(c.segmentRecord(c.seal(ByteView(file).subspan(size, size), 1), 1), segments, "another sealing's record");
    ChunkCipher other(key, fileB, c.layout());
    Bytes out(4096);
    expectAuthenticationFailed([&] { other.openSegments(records[1], segments, 1, from, out); }, 1);
    // Bytes of another size than the covering segments, a part past the chunk.
    EXPECT_THROW(c.openSegments(records[1], ByteView(segments).first(100), 1, from, out), TarnuCryptoError);
    EXPECT_THROW(c.segmentsCovering(2, 2990, 11), std::logic_error);
    EXPECT_THROW(c.segmentRecord(ByteView(chunks[1]).first(100), 1), TarnuCryptoError);
}

TEST_F(ChunkCipherTest, CallerBuffersAreWipedOnFailure) {
    auto c = cipher(chunkSize, fileA);
    auto sealed = c.seal(pattern(chunkSize), 0);
    sealed.back() ^= 0x80;
    Bytes out(chunkSize, 0xAA);
    EXPECT_THROW(c.open(sealed, 0, out), TarnuCryptoError);
    EXPECT_EQ(out, Bytes(chunkSize, 0));
}

TEST_F(ChunkCipherTest, OpenerTakesPiecesCutAnywhere) {
    // Chunk 1 of 3 is 16 plaintext bytes, 44 sealed: nonce [0, 12), text
    // [12, 28), tag [28, 44). Cuts inside and at the edge of every part.
    auto c = cipher(3 * chunkSize, fileA);
    auto sealed = sealAll(c, pattern(3 * chunkSize))[1];
    const Bytes expected = c.open(sealed, 1);
    for (std::vector<std::size_t> cuts :
         std::vector<std::vector<std::size_t>>{{}, {1}, {5, 12}, {12}, {13, 20, 27}, {28}, {30}, {11, 29, 43}}) {
        Bytes out(chunkSize);
        ChunkCipher::Opener opener(c, 1, out);
        std::size_t from = 0;
        cuts.push_back(sealed.size());
        for (std::size_t cut : cuts) {
            opener.add(ByteView(sealed).subspan(from, cut - from));
            from = cut;
        }
        EXPECT_EQ(opener.received(), sealed.size());
        opener.finish();
        EXPECT_EQ(out, expected) << cuts.front();
    }
    // Byte by byte.
    Bytes out(chunkSize);
    ChunkCipher::Opener opener(c, 1, out);
    for (std::uint8_t byte : sealed) opener.add(ByteView(&byte, 1));
    opener.finish();
    EXPECT_EQ(out, expected);
}

TEST_F(ChunkCipherTest, OpenerRefusesAnotherPositionAndWrongLengths) {
    auto c = cipher(3 * chunkSize, fileA);
    auto chunks = sealAll(c, pattern(3 * chunkSize));
    Bytes out(chunkSize);
    ChunkCipher::Opener moved(c, 1, out);
    moved.add(chunks[0]);
    expectAuthenticationFailed([&] { moved.finish(); }, 1);
    // One byte too many, or one short.
    ChunkCipher::Opener longer(c, 1, out);
    longer.add(ByteView(chunks[1]).first(40));
    Bytes extra(5);
    try {
        longer.add(extra);
        ADD_FAILURE() << "took too many bytes";
    } catch (const TarnuCryptoError& error) {
        EXPECT_EQ(error, TarnuCryptoError::badChunkLength(1, 44, 45));
    }
    ChunkCipher::Opener shorter(c, 1, out);
    shorter.add(ByteView(chunks[1]).first(43));
    try {
        shorter.finish();
        ADD_FAILURE() << "finished short";
    } catch (const TarnuCryptoError& error) {
        EXPECT_EQ(error, TarnuCryptoError::badChunkLength(1, 44, 43));
    }
}

TEST(TarnuCryptoError, Descriptions) {
    EXPECT_STREQ(TarnuCryptoError::authenticationFailed().what(),
                 "chunk 18446744073709551615 failed authentication (tampered or wrong key)");
    EXPECT_STREQ(TarnuCryptoError::wrongPassphrase().what(), "wrong passphrase");
    EXPECT_STREQ(TarnuCryptoError::badRecoveryKey().what(), "recovery key is malformed or its checksum doesn't match");
    EXPECT_STREQ(TarnuCryptoError::corruptVault().what(), "vault file is corrupt");
    EXPECT_NE(TarnuCryptoError::authenticationFailed(1), TarnuCryptoError::authenticationFailed(2));
    EXPECT_NE(TarnuCryptoError::corruptVault(), TarnuCryptoError::wrongPassphrase());
}

TEST_F(ChunkCipherTest, SplitOpenerChecksAsBytesComeAndDecryptsStretchesApart) {
    // Chunks of 1,000 bytes, the last one 500: neither is whole blocks. The
    // sealed bytes come in pieces cut inside and at the edge of every part;
    // each time, what arrived of the ciphertext up to a block edge is
    // decrypted, on another thread while the next piece is added.
    ChunkCipher c(key, fileA, ChunkLayout(2500, 1000));
    const auto file = pattern(2500);
    for (std::uint64_t chunk : {1, 2}) {
        const Bytes sealed = c.seal(ByteView(file).subspan(chunk * 1000, c.layout().plaintextLength(chunk)), chunk);
        const Bytes expected = c.open(sealed, chunk);
        const std::size_t text = expected.size();
        for (std::vector<std::size_t> cuts : std::vector<std::vector<std::size_t>>{
                 {}, {5, 12}, {12}, {13, 300, 301}, {text + 12}, {text + 13}, {11, 500, text + 20}}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << " first cut " << (cuts.empty() ? 0 : cuts[0]));
            Bytes out(text, 0xAA);
            ChunkCipher::SplitOpener opener(c, chunk, out);
            std::size_t from = 0, decrypted = 0;
            std::thread helper;
            cuts.push_back(sealed.size());
            for (std::size_t cut : cuts) {
                if (from >= 12 && decrypted < text) {
                    // Everything up to the last whole block that is in.
                    const std::size_t in = std::min(from - 12, text);
                    const std::size_t upTo = in == text ? text : in / 16 * 16;
                    if (helper.joinable()) helper.join();
                    helper = std::thread([&, start = decrypted, upTo] {
                        opener.decrypt(start, ByteView(sealed).subspan(12 + start, upTo - start));
                    });
                    decrypted = upTo;
                }
                opener.add(ByteView(sealed).subspan(from, cut - from));
                from = cut;
            }
            if (helper.joinable()) helper.join();
            if (decrypted < text) opener.decrypt(decrypted, ByteView(sealed).subspan(12 + decrypted, text - decrypted));
            EXPECT_EQ(opener.received(), sealed.size());
            opener.finish();
            EXPECT_EQ(out, expected);
        }
    }

    // Any changed byte, or the chunk of another position: refused, and what
    // was decrypted is wiped.
    const Bytes sealed = c.seal(ByteView(file).subspan(1000, 1000), 1);
    for (std::size_t at : {std::size_t{0}, std::size_t{12}, std::size_t{600}, sealed.size() - 1}) {
        auto flipped = sealed;
        flipped[at] ^= 0x01;
        Bytes out(1000, 0xAA);
        ChunkCipher::SplitOpener opener(c, 1, out);
        opener.add(flipped);
        opener.decrypt(0, ByteView(flipped).subspan(12, 1000));
        expectAuthenticationFailed([&] { opener.finish(); }, 1);
        EXPECT_EQ(out, Bytes(1000, 0)) << at;
    }
    Bytes out(1000);
    ChunkCipher::SplitOpener moved(c, 0, out);
    moved.add(sealed);
    expectAuthenticationFailed([&] { moved.finish(); }, 0);

    ChunkCipher::SplitOpener longer(c, 1, out);
    longer.add(ByteView(sealed).first(1020));
    try {
        longer.add(Bytes(9));
        ADD_FAILURE() << "took too many bytes";
    } catch (const TarnuCryptoError& error) {
        EXPECT_EQ(error, TarnuCryptoError::badChunkLength(1, 1028, 1029));
    }
    ChunkCipher::SplitOpener shorter(c, 1, out);
    shorter.add(ByteView(sealed).first(1027));
    try {
        shorter.finish();
        ADD_FAILURE() << "finished short";
    } catch (const TarnuCryptoError& error) {
        EXPECT_EQ(error, TarnuCryptoError::badChunkLength(1, 1028, 1027));
    }
}

}  // namespace
}  // namespace tarnu
