/*
 * Reads the box structure of an MP4 or QuickTime file and turns the sample tables of its first
 * usable video track into a list of keyframe byte ranges. Parsing runs top-down: the top-level
 * walk finds the movie box, a walk over its tracks picks the video one, and the sample-table pass
 * matches sync samples against chunk offsets and sample sizes. These inner steps see their bytes
 * through one small random-access interface, so the same code serves a movie box in memory and one
 * fetched piecewise. Broken top-level boxes and tables throw, while a broken child box merely ends
 * the walk over its siblings. Three further functions judge a file from its first bytes alone and
 * answer cautiously instead of throwing. The lookup at the end relies on the keyframe list being
 * sorted by file offset.
 */
#include "TarnuCore/Reader/MediaIndex.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

namespace tarnu {

namespace {

using ParseError = MediaIndex::ParseError;

// Box layout: big-endian 32-bit size, four-byte type; size 1 means a 64-bit
// size follows the type (16-byte header); size 0 means "to the end of the
// container". The size counts the header.
constexpr std::uint64_t kHeader = 8;
constexpr std::uint64_t kLargeHeader = 16;

using FourCC = std::array<std::uint8_t, 4>;

// The array bound of 5 admits a four-character literal with its terminator; a literal of another
// length does not compile.
constexpr FourCC fourCC(const char (&text)[5]) {
    return {std::uint8_t(text[0]), std::uint8_t(text[1]), std::uint8_t(text[2]), std::uint8_t(text[3])};
}

// Each byte is widened to unsigned before the shift; a plain byte would promote to signed int,
// where a first byte of 0x80 or more does not fit after shifting by 24.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }

// Skips the four size bytes, so the caller must have a full 8-byte header in hand.
FourCC typeAt(const std::uint8_t* p) { return {p[4], p[5], p[6], p[7]}; }

// Bytes that are not a box header rarely pass this for all four type bytes, which makes it a cheap
// test that a walk is still aligned on boxes.
bool printable(const FourCC& type) {
    return std::all_of(type.begin(), type.end(), [](std::uint8_t b) { return b >= 32 && b <= 126; });
}

std::string plainText(const FourCC& type) { return std::string(type.begin(), type.end()); }

// Decodes the four type bytes as UTF-8 (invalid bytes become U+FFFD) and
// writes them as a quoted literal with special characters escaped.
std::string quotedType(const FourCC& type) {
    std::vector<char32_t> scalars;
    std::size_t i = 0;
    while (i < type.size()) {
        std::uint8_t b = type[i];
        // The lead byte gives the sequence length; 0 marks a byte that cannot start a sequence,
        // such as a stray continuation byte. A type of A9 6E 61 6D therefore becomes U+FFFD
        // followed by "nam".
        std::size_t length = b < 0x80             ? 1
                             : (b & 0xE0) == 0xC0 ? 2
                             : (b & 0xF0) == 0xE0 ? 3
                             : (b & 0xF8) == 0xF0 ? 4
                                                  : 0;
        // For length 0 this takes the last branch and yields a meaningless value, which is dropped
        // because `valid` is false.
        char32_t scalar = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = length != 0 && i + length <= type.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((type[i + k] & 0xC0) != 0x80) valid = false;
            scalar = scalar << 6 | (type[i + k] & 0x3F);
        }
        // Smallest scalar that needs each length, indexed by length, to reject overlong forms: C0
        // 80 decodes to 0, which is below 0x80. Length 0 never gets as far as the lookup.
        constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (scalar < minimum[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))) {
            valid = false;
        }
        scalars.push_back(valid ? scalar : U'\uFFFD');
        // After an invalid sequence only one byte is skipped, so a valid character right behind a
        // bad lead byte is still decoded.
        i += valid ? length : 1;
    }
    std::string out = "\"";
    for (char32_t c : scalars) {
        switch (c) {
            case U'\0':
                // `continue` here belongs to the enclosing loop, not the switch: an escaped
                // character skips the encoding below.
                out += "\\0";
                continue;
            case U'\t':
                out += "\\t";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'"':
                out += "\\\"";
                continue;
            case U'\'':
                out += "\\'";
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            default:
                break;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out += fmt::format("\\u{{{:x}}}", std::uint32_t(c));
        } else if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out + "\"";
}

// Random access to the content of one movie box. Callers only ask for bytes
// inside [0, size()).
class Source {
  public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    virtual void copy(std::uint64_t offset, std::span<std::uint8_t> out) = 0;

    std::uint32_t u32(std::uint64_t offset) {
        std::uint8_t b[4];
        copy(offset, b);
        return be32(b);
    }
    std::uint64_t u64(std::uint64_t offset) {
        std::uint8_t b[8];
        copy(offset, b);
        return be64(b);
    }
};

class MemorySource final : public Source {
  public:
    explicit MemorySource(ByteView bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    // Does no bounds check of its own; it depends on callers keeping offset plus length within
    // size().
    void copy(std::uint64_t offset, std::span<std::uint8_t> out) override {
        std::memcpy(out.data(), bytes_.data() + offset, out.size());
    }

  private:
    ByteView bytes_;
};

// The movie box of a file read through the caller's function, a few aligned
// windows at a time (least recently used replaced first). The sample-table
// walk streams four tables side by side, so a handful of windows keeps every
// stream resident and each byte is normally read once.
class WindowSource final : public Source {
  public:
    WindowSource(const MediaIndex::ReadFunction& read, std::uint64_t base, std::uint64_t length)
        : read_(read), base_(base), length_(length) {}

    std::uint64_t size() const override { return length_; }

    void copy(std::uint64_t offset, std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        // A request may straddle windows, so it is served in pieces: 8 bytes at offset 1048572
        // take 4 from the end of window 0 and 4 from the start of window 1.
        while (done < out.size()) {
            std::uint64_t at = offset + done;
            // The reference holds only until the next load, which may replace or move the window;
            // the bytes are copied out before the loop comes round.
            const Bytes& window = load(at / MediaIndex::windowBytes);
            std::size_t inWindow = std::size_t(at % MediaIndex::windowBytes);
            std::size_t n = std::min(out.size() - done, window.size() - inWindow);
            std::memcpy(out.data() + done, window.data() + inWindow, n);
            done += n;
        }
    }

  private:
    struct Window {
        std::uint64_t number = 0;
        std::uint64_t lastUse = 0;
        Bytes bytes;
    };

    // Returns the window with this number, reading it on a miss. The use counter goes up on each
    // call, so the smallest `lastUse` marks the window untouched for longest.
    const Bytes& load(std::uint64_t number) {
        ++clock_;
        for (auto& w : windows_) {
            if (w.number == number) {
                w.lastUse = clock_;
                return w.bytes;
            }
        }
        std::uint64_t start = number * MediaIndex::windowBytes;
        // The last window is cut at the end of the movie box, so nothing past the box is
        // requested.
        std::size_t count = std::size_t(std::min<std::uint64_t>(MediaIndex::windowBytes, length_ - start));
        Bytes bytes = read_(base_ + start, count);
        // The box was already checked to lie inside the file, so fewer bytes than asked means the
        // data does not match the stated size. Throwing here, before a slot is chosen, leaves the
        // cached windows as they were.
        if (bytes.size() < count) throw ParseError::malformed(fmt::format("short read at {}", base_ + start));
        // A read function that returns too much is trimmed, so `bytes.size()` stays the true
        // extent of the window.
        bytes.resize(count);
        Window* slot = nullptr;
        if (windows_.size() < MediaIndex::windowCount) {
            slot = &windows_.emplace_back();
        } else {
            slot = &*std::min_element(windows_.begin(), windows_.end(),
                                      [](const Window& a, const Window& b) { return a.lastUse < b.lastUse; });
        }
        *slot = Window{number, clock_, std::move(bytes)};
        return slot->bytes;
    }

    // Held by reference: the caller's function must outlive this source, as it does within
    // parse().
    const MediaIndex::ReadFunction& read_;
    std::uint64_t base_;
    std::uint64_t length_;
    std::uint64_t clock_ = 0;
    std::vector<Window> windows_;
};

// Content of one box: where it starts in the source and how long it is.
struct Region {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Calls `each` with the content of every child of `type` inside `parent`,
// in order, until it returns false. A child that breaks the layout rules
// ends the walk quietly.
template <class Each>
void walkChildren(Source& source, Region parent, const FourCC& type, Each&& each) {
    std::uint64_t position = 0;
    // `position` never passes `parent.length`, because a box larger than the rest ends the walk,
    // so this subtraction cannot wrap. Up to 7 leftover bytes are ignored.
    while (parent.length - position >= kHeader) {
        std::uint8_t header[kLargeHeader];
        std::uint64_t rest = parent.length - position;
        source.copy(parent.offset + position, std::span(header, kHeader));
        std::uint32_t size32 = be32(header);
        std::uint64_t boxSize = size32;
        std::uint64_t headerLength = kHeader;
        if (size32 == 0) {
            boxSize = rest;
        } else if (size32 == 1) {
            // The 8 extra size bytes must lie inside the parent too, or the copy would run past
            // it.
            if (rest < kLargeHeader) return;
            source.copy(parent.offset + position + kHeader, std::span(header + kHeader, 8));
            boxSize = be64(header + kHeader);
            headerLength = kLargeHeader;
            if (boxSize < kLargeHeader || boxSize >= (std::uint64_t(1) << 63)) return;
        } else if (boxSize < kHeader) {
            return;
        }
        // A child may not reach beyond its parent. This also keeps every region handed out inside
        // the source, which the later reads depend on.
        if (boxSize > rest) return;
        if (typeAt(header) == type) {
            // The region leaves out the header: a 24-byte box at position 0 with a short header
            // gives offset 8 and length 16, relative to the parent.
            if (!each(Region{parent.offset + position + headerLength, boxSize - headerLength})) return;
        }
        // At this point `boxSize` is at least 8, even for size 0, where it equals the rest, so the
        // walk advances on every turn and ends.
        position += boxSize;
    }
}

// Returning false from the callback stops the walk at the first match; later children of the same
// type are not looked at.
std::optional<Region> firstChild(Source& source, Region parent, const FourCC& type) {
    std::optional<Region> found;
    walkChildren(source, parent, type, [&](Region child) {
        found = child;
        return false;
    });
    return found;
}

// A sample table: entry count at content offset 4, entries from offset 8.
struct Table {
    Region region;
    std::uint32_t count = 0;
    std::uint64_t entrySize = 0;

    // Does not check `i`; callers keep it below `count`, and readTable has verified that many
    // entries fit the box.
    std::uint64_t entry(std::uint64_t i) const { return region.offset + 8 + i * entrySize; }
};

// Checks the claimed count against the box before anything reads an entry. Three 12-byte entries
// need 8 + 36 = 44 bytes of content; a box of 43 is refused.
Table readTable(Source& source, Region region, std::uint64_t entrySize) {
    if (region.length < 8) throw ParseError::malformed("short table");
    std::uint32_t count = source.u32(region.offset + 4);
    // count < 2^32 and entrySize <= 12, so this cannot overflow.
    if (region.length < 8 + std::uint64_t(count) * entrySize) {
        throw ParseError::malformed(fmt::format("table of {} overruns its box", count));
    }
    return Table{region, count, entrySize};
}

// A sample position past 2^64 - 1 can only come from a malformed file; it
// fails the parse rather than wrap around to a bogus small offset.
[[noreturn]] void positionOverflow() { throw ParseError::malformed("sample position overflows"); }

// Walks chunks and samples in step, keeping a running file position, and records a range whenever
// the running sample number meets the next sync sample. It reads the tables forward only, which
// suits the window cache, and stops as soon as the sync samples are used up.
std::optional<MediaIndex> indexSampleTable(Source& source, Region stbl) {
    auto stss = firstChild(source, stbl, fourCC("stss"));
    auto stsz = firstChild(source, stbl, fourCC("stsz"));
    auto stsc = firstChild(source, stbl, fourCC("stsc"));
    auto stco = firstChild(source, stbl, fourCC("stco"));
    auto co64 = stco ? std::nullopt : firstChild(source, stbl, fourCC("co64"));
    // Comes before the two throws below on purpose: a track without a sync or size table gives no
    // index, whether or not its other tables are present.
    if (!stss || !stsz) return std::nullopt;
    if (!stsc) throw ParseError::malformed("no stsc");
    if (!stco && !co64) throw ParseError::malformed("no stco/co64");

    const bool wide = !stco;
    const Table chunks = readTable(source, wide ? *co64 : *stco, wide ? 8 : 4);

    if (stsz->length < 12) throw ParseError::malformed("short stsz");
    const std::uint32_t uniformSize = source.u32(stsz->offset + 4);
    const std::uint32_t sampleCount = source.u32(stsz->offset + 8);
    // With a uniform size there is no per-sample list to check; otherwise 4 bytes per sample must
    // follow the 12 fixed ones. The sum is done in 64 bits, as a count near 2^32 would overflow
    // 32.
    if (uniformSize == 0 && stsz->length < 12 + 4 * std::uint64_t(sampleCount)) {
        throw ParseError::malformed("short stsz table");
    }

    const Table runs = readTable(source, *stsc, 12);
    // The chunk loop reads entry 0 without a test of its own, so at least one run must exist.
    if (runs.count == 0) throw ParseError::malformed("empty stsc");
    const Table syncs = readTable(source, *stss, 4);

    // The sync table is streamed rather than copied: its valid entries are
    // taken one at a time, in stored order.
    std::uint32_t syncCursor = 0;
    // Stored sample numbers count from 1 and the result from 0. With 100 samples, the entries 0,
    // 1, 101, 31 yield 0 and then 30, since 0 and 101 name no sample.
    auto nextSync = [&]() -> std::optional<std::uint64_t> {
        while (syncCursor < syncs.count) {
            std::uint32_t number = source.u32(syncs.entry(syncCursor++));
            if (number >= 1 && number - 1 < sampleCount) return number - 1;
        }
        return std::nullopt;
    };

    MediaIndex index;
    std::optional<std::uint64_t> sync = nextSync();
    // Runs on across chunks, whereas `inChunk` starts again in each one.
    std::uint64_t sample = 0;
    std::uint32_t run = 0;
    for (std::uint32_t chunk = 0; chunk < chunks.count && sync; ++chunk) {
        // Runs name their first chunk counting from 1, and a run holds until the next one begins.
        // With runs (1, 10 samples) and (5, 4 samples), chunks 1 to 4 hold 10 samples each and
        // chunk 5 onwards 4. The run cursor only moves forward, so the whole pass reads the run
        // table once.
        const std::uint64_t number = std::uint64_t(chunk) + 1;
        while (run + 1 < runs.count && source.u32(runs.entry(run + 1)) <= number) ++run;
        const std::uint32_t perChunk = source.u32(runs.entry(run) + 4);
        if (perChunk == 0) continue;

        // Samples lie back to back from the chunk's offset, so each chunk sets the position afresh
        // and sizes are added from there.
        std::uint64_t position = wide ? source.u64(chunks.entry(chunk)) : source.u32(chunks.entry(chunk));
        // An overflow is remembered instead of thrown at once, because it matters only if a
        // keyframe later in this chunk needs the position.
        bool overflowed = false;
        std::uint32_t inChunk = 0;
        while (inChunk < perChunk) {
            // Matching only moves forward: a sync number not above the one
            // before it is never met, and nothing after it is found.
            if (sample >= sampleCount || !sync || *sync < sample) {
                // Clearing `sync` also ends the outer loop; the keyframes found so far are kept.
                sync.reset();
                break;
            }
            if (uniformSize != 0 && *sync > sample) {
                // Equal sizes: step straight to the sync sample or the chunk's end
                // instead of walking billions of claimed samples one by one.
                std::uint64_t skip = std::min<std::uint64_t>(*sync - sample, perChunk - inChunk);
                std::uint64_t advance = 0;
                // With 1000-byte samples, sample 10, the next sync at 25 and 8 samples left in the
                // chunk, the step is 8: the position grows by 8000, `sample` becomes 18, and the
                // next chunk carries on from there.
                if (__builtin_mul_overflow(skip, std::uint64_t(uniformSize), &advance) ||
                    __builtin_add_overflow(position, advance, &position)) {
                    overflowed = true;
                }
                sample += skip;
                // Cannot lose bits: the step is at most `perChunk - inChunk`, which fits 32 bits.
                inChunk += std::uint32_t(skip);
                continue;
            }
            const std::uint64_t sampleSize =
                uniformSize != 0 ? uniformSize : source.u32(stsz->offset + 12 + 4 * sample);
            if (sample == *sync) {
                std::uint64_t end = 0;
                // Both the start and the end must be representable. `overflowed` covers a start
                // that has already wrapped, the addition covers the end.
                if (overflowed || __builtin_add_overflow(position, sampleSize, &end)) positionOverflow();
                // Tested before the push, so the list never grows past the cap.
                if (index.keyframes.size() >= MediaIndex::maxKeyframes) {
                    throw ParseError::malformed(fmt::format("more than {} keyframes", MediaIndex::maxKeyframes));
                }
                index.keyframes.push_back({position, end});
                sync = nextSync();
            }
            if (__builtin_add_overflow(position, sampleSize, &position)) overflowed = true;
            ++sample;
            ++inChunk;
        }
    }
    // Chunk offsets need not rise with the chunk number, so the ranges may come out in any file
    // order. keyframe() does a binary search on `lower` and needs them sorted.
    std::stable_sort(index.keyframes.begin(), index.keyframes.end(),
                     [](const MediaIndex::Range& a, const MediaIndex::Range& b) { return a.lower < b.lower; });
    return index;
}

// Returns what the first video track with a sample table gives, even if that is nothing; later
// tracks are not tried as a substitute. Returning true from the callback moves on to the next
// track.
std::optional<MediaIndex> indexMovie(Source& source) {
    bool reachedTable = false;
    std::optional<MediaIndex> result;
    walkChildren(source, Region{0, source.size()}, fourCC("trak"), [&](Region trak) {
        auto mdia = firstChild(source, trak, fourCC("mdia"));
        if (!mdia) return true;
        auto hdlr = firstChild(source, *mdia, fourCC("hdlr"));
        // The handler type sits at content offsets 8 to 11, hence the minimum of 12 bytes.
        if (!hdlr || hdlr->length < 12) return true;
        std::uint8_t handler[4];
        source.copy(hdlr->offset + 8, handler);
        if (std::memcmp(handler, "vide", 4) != 0) return true;
        auto minf = firstChild(source, *mdia, fourCC("minf"));
        auto stbl = minf ? firstChild(source, *minf, fourCC("stbl")) : std::nullopt;
        if (!stbl) return true;
        reachedTable = true;
        result = indexSampleTable(source, *stbl);
        return false;
    });
    // The flag separates "no video track with a sample table", which throws, from a table that was
    // found but allows no index, which returns nothing.
    if (!reachedTable) throw ParseError::noVideoTrack();
    return result;
}

}  // namespace

std::optional<MediaIndex> MediaIndex::parse(std::uint64_t size, const ReadFunction& read) {
    if (size < kHeader) throw ParseError::noMovieBox();
    // Only the box at offset 0 must be one of these, to turn away files of another format early;
    // for later boxes a printable type is enough.
    static constexpr std::array<FourCC, 6> kFirstBoxes = {fourCC("ftyp"), fourCC("wide"), fourCC("free"),
                                                          fourCC("skip"), fourCC("mdat"), fourCC("moov")};
    std::uint64_t offset = 0;
    for (;;) {
        // At least 8 on every turn: guaranteed by the size check on entry and by the one before
        // `offset` moves on.
        const std::uint64_t remaining = size - offset;
        // Asks for the long header at once, so a 64-bit size costs no second read. Near the end of
        // the file only 8 to 15 bytes may be left, which is still enough for a short header.
        const std::size_t want = std::size_t(std::min<std::uint64_t>(kLargeHeader, remaining));
        Bytes header = read(offset, want);
        if (header.size() > want) header.resize(want);
        if (header.size() < kHeader) throw ParseError::malformed(fmt::format("short box header at {}", offset));

        const std::uint32_t size32 = be32(header.data());
        const FourCC type = typeAt(header.data());
        std::uint64_t boxSize = size32;
        std::uint64_t headerLength = kHeader;
        if (size32 == 1) {
            if (header.size() < kLargeHeader) {
                throw ParseError::malformed(fmt::format("short largesize at {}", offset));
            }
            boxSize = be64(header.data() + kHeader);
            headerLength = kLargeHeader;
        } else if (size32 == 0) {
            boxSize = remaining;
        }

        if (!printable(type) ||
            (offset == 0 && std::find(kFirstBoxes.begin(), kFirstBoxes.end(), type) == kFirstBoxes.end())) {
            throw ParseError::malformed(fmt::format("not an MP4/MOV (box {} at {})", quotedType(type), offset));
        }
        // The lower bound catches 32-bit sizes 2 to 7 and 64-bit sizes under 16, which would put
        // the next box inside this header. The upper bound keeps `offset + boxSize` within the
        // file.
        if (boxSize < headerLength || boxSize > remaining) {
            throw ParseError::malformed(fmt::format("box {} at {} overruns the file", plainText(type), offset));
        }
        if (type == fourCC("moov")) {
            if (boxSize > maxMovieBox) throw ParseError::malformed(fmt::format("moov of {} bytes", boxSize));
            // Offsets inside this source count from the movie box's content, while the sample
            // positions stored in its tables are file offsets and need no shift.
            WindowSource source(read, offset + headerLength, boxSize - headerLength);
            auto index = indexMovie(source);
            // Covers the box with its header, unlike the source above.
            if (index) index->moovRange = Range{offset, offset + boxSize};
            return index;
        }
        const std::uint64_t end = offset + boxSize;  // <= size, checked above
        // Another box needs 8 bytes: in a 1000-byte file a box ending at 993 leaves 7, so the
        // search is over. `size` is at least 8, so the subtraction cannot wrap.
        if (end > size - kHeader) throw ParseError::noMovieBox();
        offset = end;
    }
}

std::optional<MediaIndex> MediaIndex::parseMoov(ByteView moov) {
    MemorySource source(moov);
    return indexMovie(source);
}

// Any doubt, such as a truncated header, an odd type or an open-ended size, counts as needed,
// since a wrong "no" would leave out bytes the parser wants.
bool MediaIndex::headNeeded(ByteView head, std::uint64_t headBytes) {
    std::uint64_t offset = 0;
    for (;;) {
        if (head.size() - offset < kHeader) return true;
        const std::uint8_t* p = head.data() + offset;
        const FourCC type = typeAt(p);
        if (!printable(type)) return true;
        std::uint64_t size = be32(p);
        if (size == 1) {
            if (head.size() - offset < kLargeHeader) return true;
            size = be64(p + kHeader);
        } else if (size == 0) {
            return true;
        }
        if (type == fourCC("moov")) return true;
        // Decided before the check against the head's length, as media data usually runs far past
        // it. A media box at 32 with size 5000 ends at 5032: false for 4096 head bytes, true for
        // 8192.
        if (type == fourCC("mdat")) {
            std::uint64_t end = 0;
            if (__builtin_add_overflow(offset, size, &end)) return false;  // ends far beyond any head
            return end < headBytes;
        }
        if (size < kHeader) return true;
        if (size > head.size() - offset) return true;  // the next box lies beyond the head
        offset += size;
    }
}

bool MediaIndex::movieBoxFirst(ByteView head) {
    std::uint64_t offset = 0;
    for (;;) {
        if (head.size() - offset < kHeader) return false;
        const std::uint8_t* p = head.data() + offset;
        const FourCC type = typeAt(p);
        if (!printable(type)) return false;
        // Only the header has to be visible; a movie box cut off by the end of the head still
        // counts.
        if (type == fourCC("moov")) return true;
        if (type == fourCC("mdat")) return false;
        std::uint64_t size = be32(p);
        if (size == 1) {
            if (head.size() - offset < kLargeHeader) return false;
            size = be64(p + kHeader);
        }
        // Also covers size 0: such a box runs to the end of the file, so no movie box can follow
        // it.
        if (size < kHeader || size > head.size() - offset) return false;
        offset += size;
    }
}

std::optional<std::uint64_t> MediaIndex::afterMediaData(ByteView head) {
    std::uint64_t offset = 0;
    for (;;) {
        if (head.size() - offset < kHeader) return std::nullopt;
        const std::uint8_t* p = head.data() + offset;
        const FourCC type = typeAt(p);
        if (!printable(type) || type == fourCC("moov")) return std::nullopt;
        std::uint64_t size = be32(p);
        if (size == 1) {
            if (head.size() - offset < kLargeHeader) return std::nullopt;
            size = be64(p + kHeader);
        }
        // A size of 0 runs to the end of the file: nothing follows it.
        if (size < kHeader) return std::nullopt;
        std::uint64_t end = 0;
        if (__builtin_add_overflow(offset, size, &end)) return std::nullopt;
        // Returned before the length check below because the end normally lies beyond the head. It
        // is the file's own claim and is not compared with the file size, which is unknown here.
        if (type == fourCC("mdat")) return end;
        if (size > head.size() - offset) return std::nullopt;
        offset = end;
    }
}

std::optional<std::size_t> MediaIndex::keyframe(std::uint64_t atOrBefore) const {
    // Finds the first keyframe starting after the offset and steps back one. With starts at 100,
    // 500 and 900, offset 600 gives position 1 and offset 50 gives nothing. The offset may lie
    // past the end of the keyframe returned.
    auto after = std::upper_bound(keyframes.begin(), keyframes.end(), atOrBefore,
                                  [](std::uint64_t offset, const Range& r) { return offset < r.lower; });
    if (after == keyframes.begin()) return std::nullopt;
    return std::size_t(after - keyframes.begin() - 1);
}

}  // namespace tarnu
