/*
 * Builds MP4/MOV box trees byte by byte, feeds them to MediaIndex and compares keyframe ranges,
 * error kinds and exact error messages. The small builders nest: words() and put64() make table
 * contents, box() adds the header, track() wraps sample tables in the boxes around them, and cat()
 * joins siblings. The parser is entered either through parseMoov with the content of a movie box,
 * or through parse with a file size and a read callback, which MemoryFile supplies from memory.
 * Head-only helpers and the keyframe lookup are checked with rows of inputs and answers. The last
 * suite makes clips with ffmpeg once, then takes ffprobe's packet list as the expected result.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "TarnuCore/Reader/MediaIndex.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using Range = MediaIndex::Range;
using Case = MediaIndex::ParseError::Case;

// ---- building boxes by hand -------------------------------------------------

void put32(Bytes& out, std::uint32_t v) {
    // Most significant byte first, the byte order of MP4 boxes: 0x1000 becomes 0, 0, 0x10, 0.
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}
// The high word goes first, so the eight bytes read as one big-endian number.
void put64(Bytes& out, std::uint64_t v) {
    put32(out, std::uint32_t(v >> 32));
    put32(out, std::uint32_t(v));
}

// The size field counts its own 8-byte header, so box("ftyp", Bytes(8, 0)) is 16 bytes long and
// says so. The type must have exactly four characters; nothing here checks that, and another
// length would shift the content.
Bytes box(std::string_view type, const Bytes& content) {
    Bytes out;
    put32(out, std::uint32_t(8 + content.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A full box (version and flags 0) whose content continues with these words.
Bytes words(std::initializer_list<std::uint32_t> values) {
    // These four zero bytes are the version and flags, so the first value passed lands at content
    // offset 4. words({3, 1, 3, 6}) is 20 bytes: the zeros, a count of 3, then three entries.
    Bytes out(4, 0);
    for (auto v : values) put32(out, v);
    return out;
}

// Wraps sample tables in trak/mdia/minf/stbl, with an hdlr beside minf that tells the parser the
// kind of track. The handler type has to sit at content offset 8, after version, flags and one
// reserved word; the 12 zeros after it bring the content to 24 bytes.
Bytes track(std::string_view handler, const Bytes& stbl) {
    Bytes hdlr(4, 0);
    hdlr.insert(hdlr.end(), {0, 0, 0, 0});
    hdlr.insert(hdlr.end(), handler.begin(), handler.end());
    hdlr.resize(hdlr.size() + 12, 0);
    return box("trak", box("mdia", cat({box("hdlr", hdlr), box("minf", box("stbl", stbl))})));
}

// Three chunks of two samples at 1000, 2000, 3000; sizes 10..60; samples 1, 3
// and 6 are sync samples.
Bytes standardTables() {
    // In stsz the leading 0 means there is no uniform size, so six sizes follow the count of 6.
    // The single stsc run reads: from chunk 1 on, two samples per chunk, description 1.
    return cat({box("stss", words({3, 1, 3, 6})), box("stsz", words({0, 6, 10, 20, 30, 40, 50, 60})),
                box("stsc", words({1, 1, 2, 1})), box("stco", words({3, 1000, 2000, 3000}))});
}

// A missing index is recorded as a failure but an empty one is returned, so the caller's
// comparisons still run and show what was expected. A ParseError is not caught here and ends the
// test.
MediaIndex parseMoovOrFail(const Bytes& moov) {
    auto index = MediaIndex::parseMoov(moov);
    EXPECT_TRUE(index.has_value());
    return index.value_or(MediaIndex{});
}

// Runs `body` and returns the error it throws (fails when it throws nothing).
template <class F>
MediaIndex::ParseError parseError(F&& body) {
    try {
        body();
    } catch (const MediaIndex::ParseError& e) {
        // Only ParseError is turned into a result; an exception of another type leaves this
        // function and fails the test with its own message.
        return e;
    }
    ADD_FAILURE() << "no ParseError thrown";
    return MediaIndex::ParseError::noMovieBox();
}

// Serves a file held in memory and records what was asked.
struct MemoryFile {
    Bytes bytes;
    int reads = 0;
    std::size_t largestRead = 0;

    // The returned function holds a pointer to this object, so the MemoryFile must outlive it and
    // must not be moved while it is in use. The counters add up over all reads made through it.
    MediaIndex::ReadFunction reader() {
        return [this](std::uint64_t offset, std::size_t count) {
            ++reads;
            largestRead = std::max(largestRead, count);
            Bytes out;
            // A read starting at or past the end gives no bytes, and one crossing the end gives
            // only what is there. The check also keeps the subtraction on the next line from
            // wrapping below zero.
            if (offset < bytes.size()) {
                auto n = std::min<std::uint64_t>(count, bytes.size() - offset);
                out.assign(bytes.begin() + std::ptrdiff_t(offset), bytes.begin() + std::ptrdiff_t(offset + n));
            }
            return out;
        };
    }
};

// ---- sample tables ----------------------------------------------------------

TEST(MediaIndexTables, FindsSyncSamplesAcrossChunks) {
    auto index = parseMoovOrFail(track("vide", standardTables()));
    // Sample 1 opens the chunk at 1000 and is 10 bytes long. Sample 3 opens the second chunk,
    // giving 2000 to 2030. Sample 6 follows the 50 bytes of sample 5 in the third chunk, giving
    // 3050 to 3110. Ranges exclude their upper end.
    EXPECT_EQ(index.keyframes, (std::vector<Range>{{1000, 1010}, {2000, 2030}, {3050, 3110}}));
    // parseMoov sees only the content of the box, so it has no file position to report.
    EXPECT_FALSE(index.moovRange);
}

TEST(MediaIndexTables, UsesFirstVideoTrackOnly) {
    Bytes sound = track("soun", standardTables());
    // Used alone, this track would give one keyframe, and added to the others it would push the
    // count above three.
    Bytes otherVideo = track("vide", cat({box("stss", words({1, 1})), box("stsz", words({5, 1})),
                                          box("stsc", words({1, 1, 1, 1})), box("stco", words({1, 7}))}));
    auto index = parseMoovOrFail(cat({sound, track("vide", standardTables()), otherVideo}));
    EXPECT_EQ(index.keyframes.size(), 3u);
}

TEST(MediaIndexTables, OddButValidLayouts) {
    struct Row {
        const char* name;
        Bytes stbl;
        std::vector<Range> expected;
    };
    // Ranges come out sorted by file position, whatever the chunk order. Sync numbers outside 1 to
    // the sample count are dropped before the order is judged: in 0, 2, 99, 3 the 99 does not stop
    // sample 3 from matching, while in 2, 1, 3 the step down to 1 ends the matching and leaves
    // sample 2 alone. With zero samples in chunk 1, sample 1 is at 70 in chunk 2, so sample 2 is
    // at 80.
    const Row rows[] = {
        {"uniform size needs no size table",
         cat({box("stss", words({2, 1, 4})), box("stsz", words({100, 4})), box("stsc", words({1, 1, 4, 1})),
              box("stco", words({1, 500}))}),
         {{500, 600}, {800, 900}}},
        {"sync numbers 0 and beyond the count are dropped",
         cat({box("stss", words({4, 0, 2, 99, 3})), box("stsz", words({0, 3, 1, 2, 3})),
              box("stsc", words({1, 1, 3, 1})), box("stco", words({1, 10}))}),
         {{11, 13}, {13, 16}}},
        {"chunk offsets out of order still sort",
         cat({box("stss", words({2, 1, 2})), box("stsz", words({4, 2})), box("stsc", words({1, 1, 1, 1})),
              box("stco", words({2, 900, 100}))}),
         {{100, 104}, {900, 904}}},
        {"64-bit chunk offsets",
         cat({box("stss", words({1, 1})), box("stsz", words({8, 1})), box("stsc", words({1, 1, 1, 1})), [] {
                  // A co64 box has the same count word as stco but 8-byte offsets. This one needs
                  // more than 32 bits, so a parser that kept only the low word would report
                  // 0x23456789.
                  Bytes c = words({1});
                  put64(c, 0x1'2345'6789ull);
                  return box("co64", c);
              }()}),
         {{0x1'2345'6789ull, 0x1'2345'6791ull}}},
        {"no sync sample left gives an empty index",
         cat({box("stss", words({1, 0})), box("stsz", words({4, 2})), box("stsc", words({1, 1, 2, 1})),
              box("stco", words({1, 0}))}),
         {}},
        {"a sync number below the previous one stops the matching",
         cat({box("stss", words({3, 2, 1, 3})), box("stsz", words({1, 3})), box("stsc", words({1, 1, 3, 1})),
              box("stco", words({1, 0}))}),
         {{1, 2}}},
        {"chunks with zero samples are skipped; later runs apply",
         cat({box("stss", words({1, 2})), box("stsz", words({10, 2})),
              box("stsc", words({2, 1, 0, 1, 2, 2, 1})), box("stco", words({2, 50, 70}))}),
         {{80, 90}}},
        // Four billion equal samples with the only sync sample last: found by
        // arithmetic, not by walking every claimed sample.
        {"huge uniform run",
         cat({box("stss", words({1, 0xFFFFFFFF})), box("stsz", words({2, 0xFFFFFFFF})),
              box("stsc", words({1, 1, 0xFFFFFFFF, 1})), box("stco", words({1, 0}))}),
         {{2 * 0xFFFFFFFEull, 2 * 0xFFFFFFFEull + 2}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseMoovOrFail(track("vide", row.stbl)).keyframes, row.expected);
    }
}

// A track without stss or stsz gives no index and no exception, whereas a missing stsc or stco is
// reported as malformed in the next test. Callers therefore have to handle both an empty optional
// and a ParseError.
TEST(MediaIndexTables, MissingSyncOrSizeTableGivesNothing) {
    EXPECT_FALSE(MediaIndex::parseMoov(track(
        "vide", cat({box("stsz", words({4, 2})), box("stsc", words({1, 1, 2, 1})), box("stco", words({1, 0}))}))));
    EXPECT_FALSE(MediaIndex::parseMoov(track(
        "vide", cat({box("stss", words({1, 1})), box("stsc", words({1, 1, 2, 1})), box("stco", words({1, 0}))}))));
}

TEST(MediaIndexTables, MalformedTablesNameTheFault) {
    // These four tables are valid together: two samples of 4 bytes in one chunk at 0, the first a
    // sync sample. Each row below drops or replaces a single table, or two where the fault needs
    // both, so the message can be tied to that change.
    const Bytes stss = box("stss", words({1, 1}));
    const Bytes stsz = box("stsz", words({4, 2}));
    const Bytes stsc = box("stsc", words({1, 1, 2, 1}));
    const Bytes stco = box("stco", words({1, 0}));
    struct Row {
        Bytes stbl;
        std::string message;
    };
    // The stsz of one word ends before its sample count, and the next one claims three sizes but
    // holds two. A count of 0x40000000 four-byte entries comes to 2^32 bytes, which would wrap to
    // 0 in 32 bits and slip past a check for overrun, so that product has to be computed in a
    // wider type.
    const Row rows[] = {
        {cat({stss, stsz, stco}), "no stsc"},
        {cat({stss, stsz, stsc}), "no stco/co64"},
        {cat({stss, box("stsz", words({0})), stsc, stco}), "short stsz"},
        {cat({stss, box("stsz", words({0, 3, 1, 2})), stsc, stco}), "short stsz table"},
        {cat({stss, stsz, box("stsc", words({0})), stco}), "empty stsc"},
        {cat({stss, stsz, stsc, box("stco", {0, 0, 0})}), "short table"},
        // A count the box cannot hold is refused without allocating for it.
        {cat({stss, stsz, stsc, box("stco", words({0xFFFFFFFF, 0}))}), "table of 4294967295 overruns its box"},
        {cat({box("stss", words({0x40000000})), stsz, stsc, stco}), "table of 1073741824 overruns its box"},
        {cat({stss, box("stsz", words({0xFFFFFFFF, 1})), stsc,
              [] {
                  Bytes c = words({1});
                  // The chunk starts at 2^64 - 17, so adding the sample size of 0xFFFFFFFF passes
                  // the top of 64 bits. The parser must notice this instead of returning a range
                  // whose end lies before its start.
                  put64(c, ~std::uint64_t(0) - 16);
                  return box("co64", c);
              }()}),
         "sample position overflows"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        auto error = parseError([&] { MediaIndex::parseMoov(track("vide", row.stbl)); });
        EXPECT_EQ(error.kind(), Case::malformed);
        // The whole text is compared, so rewording a message in the parser means changing the row
        // as well.
        EXPECT_EQ(std::string(error.what()), row.message);
    }
}

TEST(MediaIndexTables, NoUsableVideoTrack) {
    const Bytes tables = standardTables();
    // The handler word is at content offset 8, as in track(), but no minf or stbl stands beside
    // the hdlr, so there are no tables to read.
    const Bytes noStbl = box("trak", box("mdia", box("hdlr", words({0, 0x76696465, 0, 0, 0}))));
    for (const Bytes& moov :
         {Bytes{}, track("soun", tables), noStbl, box("trak", box("mdia", Bytes{})),
          // hdlr too short to carry a handler type
          box("trak", box("mdia", cat({box("hdlr", Bytes(8, 0)), box("minf", box("stbl", tables))})))}) {
        // All of these, even an empty movie box, count as having no video track and not as
        // malformed.
        EXPECT_EQ(parseError([&] { MediaIndex::parseMoov(moov); }).kind(), Case::noVideoTrack);
    }
}

TEST(MediaIndexTables, BrokenChildBoxEndsTheWalkQuietly) {
    Bytes moov = track("vide", standardTables());
    // A child claiming more than its parent holds: the walk stops before it.
    Bytes broken = cat({moov, Bytes{0xFF, 0, 0, 0, 't', 'r', 'a', 'k'}});
    // The last child claims 0xFF000000 bytes, but the complete track ahead of it has already been
    // found and still counts.
    EXPECT_EQ(parseMoovOrFail(broken).keyframes.size(), 3u);
    // A size of 4 is less than the 8-byte header, so the walk cannot step over this box and never
    // reaches the good track behind it. Inside the movie box that is reported as a missing track;
    // at the top level of a file the same size is a malformed box.
    Bytes brokenFirst = cat({Bytes{0, 0, 0, 4, 't', 'r', 'a', 'k'}, moov});
    EXPECT_EQ(parseError([&] { MediaIndex::parseMoov(brokenFirst); }).kind(), Case::noVideoTrack);
}

// ---- top-level walk -----------------------------------------------------------

TEST(MediaIndexFile, WalksTopLevelBoxes) {
    Bytes moov = box("moov", track("vide", standardTables()));
    struct Row {
        const char* name;
        Bytes file;
        std::uint64_t moovAt;
    };
    Bytes zeroSized = moov;
    // A size of 0 means the box runs to the end of the file. Clearing the lowest byte is enough
    // only because this box is 200 bytes long; with tables that took it to 256 or more, the higher
    // size bytes would have to be cleared too.
    zeroSized[3] = 0;
    // A size field of 1 says that a 64-bit size follows the type. The 24 bytes are thus 16 of
    // header and 8 of padding.
    Bytes large = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
    put64(large, 24);
    large.resize(24, 0);
    // The expected position is the sum of the boxes ahead of moov: 8 + 100 = 108 after the mdat,
    // and 16 + 8 = 24 after ftyp and an empty junk box.
    const Row rows[] = {
        {"ftyp then moov", cat({box("ftyp", Bytes(8, 0)), moov}), 16},
        {"mdat first", cat({box("mdat", Bytes(100, 1)), moov}), 108},
        {"moov running to the end", cat({box("ftyp", Bytes(8, 0)), box("junk", {}), zeroSized}), 24},
        {"64-bit box size", cat({large, moov}), 24},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryFile file{row.file};
        auto index = MediaIndex::parse(file.bytes.size(), file.reader());
        ASSERT_TRUE(index);
        EXPECT_EQ(index->keyframes.size(), 3u);
        // The range starts at the box header, not at its content, and ends at the file size
        // because moov is the last box in each row.
        EXPECT_EQ(index->moovRange, (Range{row.moovAt, file.bytes.size()}));
    }
}

TEST(MediaIndexFile, TopLevelFaults) {
    Bytes moov = box("moov", track("vide", standardTables()));
    // Ten bytes in all, while a header with a 64-bit size takes sixteen.
    Bytes shortLarge = {0, 0, 0, 1, 'f', 't', 'y', 'p', 0, 0};
    struct Row {
        Bytes file;
        std::uint64_t size;  // as claimed to the parser
        Case kind;
        std::string message;
    };
    // A remainder under 8 bytes ends the walk as "no movie box": 16 + 7 = 23. If the claimed size
    // leaves room for a header that the read cannot deliver, the file is malformed instead. Types
    // quoted in messages are escaped: a zero byte, a quote and 0x7F become visible escapes, valid
    // UTF-8 stays, and the stray 0xFF turns into the replacement character EF BF BD.
    const Row rows[] = {
        {Bytes(7, 0), 7, Case::noMovieBox, ""},
        {cat({box("ftyp", Bytes(8, 0)), Bytes(7, 0)}), 23, Case::noMovieBox, ""},
        {box("ftyp", Bytes(8, 0)), 16, Case::noMovieBox, ""},
        {box("abcd", Bytes(8, 0)), 16, Case::malformed, "not an MP4/MOV (box \"abcd\" at 0)"},
        {cat({box("ftyp", {}), Bytes{0, 0, 0, 8, 0, 'o', '"', 0x7F}}), 16, Case::malformed,
         "not an MP4/MOV (box \"\\0o\\\"\\u{7f}\" at 8)"},
        {cat({box("ftyp", {}), Bytes{0, 0, 0, 8, 'm', 0xC3, 0xA9, 0xFF}}), 16, Case::malformed,
         "not an MP4/MOV (box \"m\xC3\xA9\xEF\xBF\xBD\" at 8)"},
        {box("ftyp", Bytes(8, 0)), 12, Case::malformed, "box ftyp at 0 overruns the file"},
        {Bytes{0, 0, 0, 4, 'f', 't', 'y', 'p'}, 8, Case::malformed, "box ftyp at 0 overruns the file"},
        {shortLarge, 10, Case::malformed, "short largesize at 0"},
        {Bytes(4, 0), 100, Case::malformed, "short box header at 0"},
        {box("ftyp", Bytes(8, 0)), 24, Case::malformed, "short box header at 16"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        MemoryFile file{row.file};
        auto error = parseError([&] { MediaIndex::parse(row.size, file.reader()); });
        EXPECT_EQ(error.kind(), row.kind);
        // The message matters only for malformed files; the empty strings in the other rows are
        // not compared.
        if (row.kind == Case::malformed) {
            EXPECT_EQ(std::string(error.what()), row.message);
        }
        // Fewer than 8 bytes cannot hold a box header, so the answer must come without a read.
        if (row.size < 8) {
            EXPECT_EQ(file.reads, 0);
        }
    }
}

// A file that only claims its sizes: every byte not written is zero.
TEST(MediaIndexFile, MovieBoxSizeLimitWithoutBigAllocations) {
    // Tests both sides of the limit: a box of exactly maxMovieBox is still parsed, and one byte
    // more is refused by its size alone.
    for (std::uint64_t moovSize : {MediaIndex::maxMovieBox, MediaIndex::maxMovieBox + 1}) {
        SCOPED_TRACE(moovSize);
        Bytes header;
        put32(header, 8);
        // An ftyp box of 8 bytes with no content, then a moov header whose size field of 1
        // announces the 64-bit size added next. The file is therefore 8 + moovSize bytes long.
        header.insert(header.end(), {'f', 't', 'y', 'p', 0, 0, 0, 1, 'm', 'o', 'o', 'v'});
        put64(header, moovSize);
        int reads = 0;
        std::size_t largest = 0;
        auto read = [&](std::uint64_t offset, std::size_t count) {
            ++reads;
            largest = std::max(largest, count);
            // Only the first megabyte is looked at for header bytes; the resize below fills the
            // rest with zeros, so the parser gets the full count it asked for and sees no short
            // read.
            Bytes out(std::min<std::size_t>(count, 1 << 20), 0);
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (offset + i < header.size()) out[i] = header[offset + i];
            }
            out.resize(count, 0);
            return out;
        };
        auto error = parseError([&] { MediaIndex::parse(8 + moovSize, read); });
        if (moovSize > MediaIndex::maxMovieBox) {
            EXPECT_EQ(std::string(error.what()), "moov of 536870913 bytes");
        } else {
            EXPECT_EQ(error.kind(), Case::noVideoTrack);  // all zeros inside
        }
        EXPECT_LE(largest, MediaIndex::windowBytes);
        // With the content all zeros the parser has to give up at the first child box. Paging
        // through the half gigabyte in windows would take far more than four reads.
        EXPECT_LE(reads, 4);
    }
}

TEST(MediaIndexFile, ReadErrorsPassThrough) {
    // Gone is unrelated to ParseError, so the test shows that the reader's own exception arrives
    // unchanged and a caller can tell a failed read from a bad file.
    struct Gone : std::exception {};
    auto read = [](std::uint64_t, std::size_t) -> Bytes { throw Gone{}; };
    EXPECT_THROW(MediaIndex::parse(100, read), Gone);
}

TEST(MediaIndexFile, ShortReadInsideMovieBoxIsMalformed) {
    Bytes file = cat({box("ftyp", Bytes(8, 0)), box("moov", track("vide", standardTables()))});
    auto read = [&](std::uint64_t offset, std::size_t count) {
        // Requests of up to 16 bytes, enough for a box header, are served in full, so the
        // top-level walk succeeds and only the larger read inside moov comes back short. The ftyp
        // takes 16 bytes and the moov header 8, hence the offset 24 in the message.
        if (count > 16) count /= 2;
        return Bytes(file.begin() + std::ptrdiff_t(offset), file.begin() + std::ptrdiff_t(offset + count));
    };
    EXPECT_EQ(std::string(parseError([&] { MediaIndex::parse(file.size(), read); }).what()), "short read at 24");
}

// ---- head and lookup ----------------------------------------------------------

TEST(MediaIndexHead, HeadNeeded) {
    Bytes ftyp = box("ftyp", Bytes(8, 0));
    Bytes mdatHeader = {0, 0, 0x10, 0, 'm', 'd', 'a', 't'};  // 4096 bytes
    Bytes largeMdat = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    // The largest 64-bit size: added to the start at 16 it would wrap to 15, which looks like an
    // end inside the head. The row expects false, so the end must be compared without that wrap.
    put64(largeMdat, ~std::uint64_t(0));
    struct Row {
        const char* name;
        Bytes head;
        std::uint64_t headBytes;
        bool needed;
    };
    // The answer is false only when an mdat is met that reaches at least to headBytes; in every
    // doubtful row it is true. The mdat starts at 16 and ends at 4112, so a head of 4112 bytes is
    // not needed and one of 4113 is, as a byte after the media data lies within it. The given
    // bytes may be far fewer than headBytes.
    const Row rows[] = {
        {"moov first", cat({ftyp, box("moov", Bytes(8, 0))}), 1000, true},
        {"too short to see past the first box", Bytes(ftyp.begin(), ftyp.begin() + 12), 1000, true},
        {"mdat ending beyond the head", cat({ftyp, mdatHeader}), 1000, false},
        {"mdat ending exactly at the head", cat({ftyp, mdatHeader}), 16 + 4096, false},
        {"mdat ending inside the head", cat({ftyp, mdatHeader}), 16 + 4097, true},
        {"mdat running to the end", cat({ftyp, Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't'}}), 1000, true},
        {"64-bit mdat at the top of the range", cat({ftyp, largeMdat}), 1000, false},
        {"unprintable type", Bytes{0, 0, 0, 8, 'f', 't', 'y', 0}, 1000, true},
        {"box smaller than its header", Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e', 0, 0, 0, 0}, 1000, true},
        {"empty head", {}, 1000, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MediaIndex::headNeeded(row.head, row.headBytes), row.needed);
    }
}

// Whether the open prefetch can leave the tail alone: only a movie box met
// before any media data says so; every doubt fetches the tail.
TEST(MediaIndexHead, MovieBoxFirst) {
    Bytes ftyp = box("ftyp", Bytes(8, 0));
    Bytes largeFree = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
    put64(largeFree, 24);
    struct Row {
        const char* name;
        Bytes head;
        bool first;
    };
    // Seeing the moov header is enough; its content may lie beyond the head. A box before it must
    // end within the head, otherwise the next header cannot be seen and the answer is false.
    const Row rows[] = {
        {"moov after ftyp", cat({ftyp, box("moov", Bytes(8, 0))}), true},
        {"moov header at the very end of the head", cat({ftyp, Bytes{0, 0, 0x10, 0, 'm', 'o', 'o', 'v'}}), true},
        {"moov after a 64-bit free box", cat({ftyp, largeFree, Bytes(8, 0), box("moov", {})}), true},
        {"mdat before moov", cat({ftyp, Bytes{0, 0, 0x10, 0, 'm', 'd', 'a', 't'}, box("moov", {})}), false},
        {"a box running past the head", cat({ftyp, Bytes{0, 0, 0x10, 0, 'f', 'r', 'e', 'e'}}), false},
        {"a box running to the end of the file", cat({ftyp, Bytes{0, 0, 0, 0, 'f', 'r', 'e', 'e'}}), false},
        {"too short to see past the first box", Bytes(ftyp.begin(), ftyp.begin() + 12), false},
        {"unprintable type", Bytes{0, 0, 0, 8, 'f', 't', 'y', 0}, false},
        {"box smaller than its header", Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e', 0, 0, 0, 0}, false},
        {"empty head", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MediaIndex::movieBoxFirst(row.head), row.first);
    }
}

// Where a camera file's movie box can start, told by the head alone.
TEST(MediaIndexHead, AfterMediaData) {
    Bytes ftyp = box("ftyp", Bytes(8, 0));
    Bytes largeMdat = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    put64(largeMdat, 1ull << 33);
    struct Row {
        const char* name;
        Bytes head;
        std::optional<std::uint64_t> after;
    };
    // The result is the file offset just past the mdat, computed from its header though the data
    // itself is not in the head. With a 12-byte free box in between, the mdat starts at 28, claims
    // 9 bytes and ends at 37. An mdat of size 0 has no known end, so it gives nothing.
    const Row rows[] = {
        {"media data after ftyp", cat({ftyp, Bytes{0, 0, 0x10, 0, 'm', 'd', 'a', 't'}}), 16 + 0x1000},
        {"64-bit media data", cat({ftyp, largeMdat}), 16 + (1ull << 33)},
        {"media data after a free box", cat({ftyp, box("free", Bytes(4, 0)), Bytes{0, 0, 0, 9, 'm', 'd', 'a', 't'}}),
         16 + 12 + 9},
        {"movie box first", cat({ftyp, box("moov", {})}), std::nullopt},
        {"media data to the end of the file", cat({ftyp, Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't'}}), std::nullopt},
        {"a box running past the head", cat({ftyp, Bytes{0, 0, 0x10, 0, 'f', 'r', 'e', 'e'}}), std::nullopt},
        {"unprintable type", Bytes{0, 0, 0, 8, 'f', 't', 'y', 0}, std::nullopt},
        {"empty head", {}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MediaIndex::afterMediaData(row.head), row.after);
    }
}

TEST(MediaIndexLookup, KeyframeAtOrBefore) {
    MediaIndex index{{{100, 150}, {400, 420}, {900, 1000}}, std::nullopt};
    // Only the lower bounds decide. Offset 399 lies past the end of the first keyframe at 150 but
    // still gives index 0, and offset 99 has no keyframe before it.
    const std::pair<std::uint64_t, std::optional<std::size_t>> rows[] = {
        {0, std::nullopt}, {99, std::nullopt}, {100, 0}, {399, 0}, {400, 1}, {899, 1}, {900, 2}, {~0ull, 2}};
    for (auto [offset, expected] : rows) EXPECT_EQ(index.keyframe(offset), expected) << offset;
    EXPECT_EQ(MediaIndex{}.keyframe(5), std::nullopt);
}

// ---- real files made by FFmpeg --------------------------------------------------

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the command and returns its status, which is also nonzero when the shell
    // cannot find the program. The failure does not stop the test, and the output read so far is
    // returned.
    int status = pclose(pipe);
    if (status != 0) ADD_FAILURE() << command << " exited with " << status;
    return out;
}

// A file that cannot be opened gives empty Bytes, which the size assertion in the test then
// catches.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Rewrites every stco of a file whose movie box comes last as co64: the movie
// box grows but no media data moves, so the offsets stay right.
Bytes widenChunkOffsets(const Bytes& file) {
    auto be32 = [](const std::uint8_t* p) {
        // Each byte is widened before it is shifted; a plain byte would be promoted to int, and
        // shifting one of 0x80 or more by 24 would reach the sign bit.
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    // A std::function, because the lambda calls itself by name for nested boxes.
    std::function<Bytes(const std::uint8_t*, std::size_t)> rewrite = [&](const std::uint8_t* p, std::size_t n) {
        Bytes out;
        std::size_t at = 0;
        while (at + 8 <= n) {
            std::uint32_t size = be32(p + at);
            std::string type(reinterpret_cast<const char*>(p + at + 4), 4);
            const std::uint8_t* content = p + at + 8;
            // Expects ordinary 32-bit sizes of at least 8; the special sizes 0 and 1 are not
            // interpreted here.
            std::size_t length = size - 8;
            if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
                // The container is rebuilt from its rewritten content, so box() recomputes its
                // size and the growth deeper down reaches each parent.
                out = cat({out, box(type, rewrite(content, length))});
            } else if (type == "stco") {
                // Version, flags and entry count are kept as they are, then each 4-byte offset is
                // written as 8 bytes. An stco with two entries grows from 24 to 32 bytes.
                Bytes wide(content, content + 8);
                for (std::uint32_t i = 0; i < be32(content + 4); ++i) put64(wide, be32(content + 8 + 4 * i));
                out = cat({out, box("co64", wide)});
            } else {
                out.insert(out.end(), p + at, p + at + size);
            }
            at += size;
        }
        return out;
    };
    return rewrite(file.data(), file.size());
}

// The parameter is the name of a clip in folder_. The clips are made once for the whole suite and
// are only read by the tests.
class MediaIndexFFmpeg : public ::testing::TestWithParam<const char*> {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        folder_ = fs::temp_directory_path() / ("tarnu-media-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        // Two seconds at 25 frames give 50 frames, and -g 10 allows at most 10 frames from one key
        // frame to the next.
        const std::string source = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=25:duration=2 -g 10 ";
        const fs::path& f = folder_;
        run(source + "-c:v libx264 -pix_fmt yuv420p '" + (f / "last.mp4").string() + "'");
        // With +faststart ffmpeg puts the movie box ahead of the media data; without it the box
        // comes last. Both layouts are needed for the head checks.
        run(source + "-c:v libx264 -pix_fmt yuv420p -movflags +faststart '" + (f / "first.mp4").string() + "'");
        run(source + "-c:v mpeg4 '" + (f / "last.mov").string() + "'");
        run(source + "-c:v mpeg4 -movflags +faststart '" + (f / "first.mov").string() + "'");
        // Has to start from last.mp4: with the movie box in front, its growth would move the media
        // data and make the stored offsets wrong.
        Bytes wide = widenChunkOffsets(readFile(f / "last.mp4"));
        std::ofstream(f / "co64.mp4", std::ios::binary).write(reinterpret_cast<const char*>(wide.data()), wide.size());
    }
    static void TearDownTestSuite() { fs::remove_all(folder_); }

    static inline fs::path folder_;
};

TEST_P(MediaIndexFFmpeg, KeyframesMatchFFprobe) {
    const fs::path path = folder_ / GetParam();
    const Bytes bytes = readFile(path);
    ASSERT_GT(bytes.size(), 1000u);

    auto probe =
        nlohmann::json::parse(run("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size,flags "
                                  "-of json '" +
                                  path.string() + "'"));
    std::vector<Range> expected;
    for (const auto& packet : probe.at("packets")) {
        // ffprobe marks key frame packets with a K in the flags.
        if (packet.at("flags").get<std::string>().find('K') == std::string::npos) continue;
        auto pos = std::stoull(packet.at("pos").get<std::string>());
        auto size = std::stoull(packet.at("size").get<std::string>());
        expected.push_back({pos, pos + size});
    }
    // ffprobe lists packets in stream order, while the index is ordered by file position.
    std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.lower < b.lower; });
    ASSERT_GE(expected.size(), 5u);  // 50 frames, a key frame at least every 10

    MemoryFile file{bytes};
    auto index = MediaIndex::parse(bytes.size(), file.reader());
    ASSERT_TRUE(index);
    EXPECT_EQ(index->keyframes, expected);

    // The movie box range points at the movie box, and its content alone
    // gives the same keyframes.
    ASSERT_TRUE(index->moovRange);
    const auto [lower, upper] = *index->moovRange;
    EXPECT_EQ(std::string(bytes.begin() + std::ptrdiff_t(lower) + 4, bytes.begin() + std::ptrdiff_t(lower) + 8),
              "moov");
    // Only the rewritten clip may contain a co64 box. This proves that its run really covers
    // 64-bit offsets and that the other clips cover stco.
    const bool wideOffsets = std::string(GetParam()) == "co64.mp4";
    auto co64At = std::search(bytes.begin() + std::ptrdiff_t(lower), bytes.begin() + std::ptrdiff_t(upper),
                              std::begin("co64"), std::end("co64") - 1);
    EXPECT_EQ(co64At != bytes.begin() + std::ptrdiff_t(upper), wideOffsets);
    // parseMoov takes the content alone, so the 8-byte header is cut off in front.
    auto fromMoov = MediaIndex::parseMoov(ByteView(bytes).subspan(lower + 8, upper - lower - 8));
    ASSERT_TRUE(fromMoov);
    EXPECT_EQ(fromMoov->keyframes, expected);

    // Whether the head is needed follows where the movie box lies.
    const bool moovFirst = lower < expected.front().lower;
    // The first 64 bytes are enough to meet either moov or an mdat that ends beyond them, so the
    // answer matches the layout.
    EXPECT_EQ(MediaIndex::headNeeded(ByteView(bytes).first(64), 64), moovFirst);
    EXPECT_EQ(MediaIndex::movieBoxFirst(ByteView(bytes).first(std::min<std::size_t>(bytes.size(), 4096))), moovFirst);

    // Every truncation fails cleanly or still indexes; none crashes.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
        MemoryFile truncated{Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut))};
        try {
            // The cut is also passed as the file size, so the parser meets a file that really ends
            // there and not one with short reads.
            MediaIndex::parse(cut, truncated.reader());
        } catch (const MediaIndex::ParseError&) {
        }
    }
    // Tries each shorter length of the movie box content, from empty up to one byte less than the
    // whole. Only ParseError is accepted; another exception fails the test.
    for (std::size_t cut = 0; cut < upper - lower - 8; ++cut) {
        try {
            MediaIndex::parseMoov(ByteView(bytes).subspan(lower + 8, cut));
        } catch (const MediaIndex::ParseError&) {
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, MediaIndexFFmpeg,
                         ::testing::Values("last.mp4", "first.mp4", "last.mov", "first.mov", "co64.mp4"),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in parameter
                             // names, so last.mp4 becomes last_mp4.
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

}  // namespace
}  // namespace tarnu
