/*
 * Checks the small value types and interfaces the reader is built on, without running a reader.
 * The value tests compare against literal strings and numbers, so a changed spelling, byte offset
 * or comparison rule fails here. The interface tests override part of a class and call it through
 * a base reference, which shows what an implementer gets by default.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TarnuCore/Reader/ReaderTypes.h"

namespace tarnu {
namespace {

TEST(CacheClass, RawValuesAreExactAndCaseSensitive) {
    struct Case {
        std::string text;
        std::optional<CacheClass> expected;
    };
    for (const auto& c : std::vector<Case>{{"normal", CacheClass::normal},
                                           {"index", CacheClass::index},
                                           {"pinned", CacheClass::pinned},
                                           {"Pinned", std::nullopt},
                                           {"PINNED", std::nullopt},
                                           {"", std::nullopt},
                                           {"pinned ", std::nullopt}}) {
        EXPECT_EQ(cacheClassFromRaw(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(allCacheClasses, (std::array{CacheClass::normal, CacheClass::index, CacheClass::pinned}));
    EXPECT_EQ(nlohmann::json(CacheClass::index).dump(), "\"index\"");
    EXPECT_EQ(nlohmann::json("pinned").get<CacheClass>(), CacheClass::pinned);
    // An unknown spelling throws when it comes from JSON, where cacheClassFromRaw answers nullopt.
    EXPECT_ANY_THROW(nlohmann::json("Normal").get<CacheClass>());
}

TEST(ObjectID, ComparesTextExactly) {
    EXPECT_NE(ObjectID("abc"), ObjectID("ABC"));
    EXPECT_EQ(ObjectID("abc"), ObjectID("abc"));
    EXPECT_EQ(ObjectID("Some/Name").description(), "Some/Name");
    EXPECT_EQ(std::hash<ObjectID>{}(ObjectID("x")), std::hash<ObjectID>{}(ObjectID("x")));
}

TEST(ObjectDescriptor, StoredRanges) {
    ChunkLayout layout(10'000'000, 4'194'304);
    ObjectDescriptor sealed(ObjectID("a"), "a.mov", layout,
                            ChunkCipher(SymmetricKey::generate(), UUID::random(), layout));
    ObjectDescriptor plain(ObjectID("b"), "b.mov", layout, std::nullopt);
    EXPECT_EQ(layout.chunkCount(), 3u);
    // Sealing adds 28 bytes to each chunk, so a full one takes 4,194,304 + 28 = 4,194,332. Chunk 2
    // starts at 2 * 4,194,332 = 8,388,664, and the object ends at 10,000,000 + 3 * 28 =
    // 10,000,084, exclusive.
    EXPECT_EQ(sealed.storedRange(2), (ByteRange{8'388'664, 10'000'084}));
    EXPECT_EQ(sealed.storedRange(0), (ByteRange{0, 4'194'332}));
    // Without a cipher, stored offsets equal plaintext offsets, and the last range stops at the
    // object's size.
    EXPECT_EQ(plain.storedRange(2), (ByteRange{8'388'608, 10'000'000}));
    EXPECT_EQ(plain.storedRange(1), (ByteRange{4'194'304, 8'388'608}));
    EXPECT_THROW(plain.storedRange(3), std::logic_error);

    ObjectDescriptor empty(ObjectID("c"), "empty", ChunkLayout(0, 4'194'304), std::nullopt);
    EXPECT_EQ(empty.layout.chunkCount(), 0u);
    // An object of no bytes has no chunks, so even index 0 is out of range.
    EXPECT_THROW(empty.storedRange(0), std::logic_error);
}

TEST(CacheUsage, TotalIsTheSumOfTheClasses) {
    EXPECT_EQ((CacheUsage{1, 2, 3}.total()), 6u);
    EXPECT_EQ(ReaderStats(), ReaderStats{});
}

TEST(ChunkFetcher, UrgentFlagIsIgnoredByAFetcherThatOnlyFetches) {
    struct Plain : ChunkFetcher {
        std::vector<ByteRange> asked;
        Bytes fetch(ByteRange range, std::stop_token) override {
            asked.push_back(range);
            return Bytes(range.count(), 7);
        }
        using ChunkFetcher::fetch;
    } fetcher;
    ChunkFetcher& base = fetcher;
    // The three-argument overload drops the flag and ends in the two-argument override, so both
    // calls record the same range.
    EXPECT_EQ(base.fetch(ByteRange{10, 14}, true, {}), Bytes(4, 7));
    EXPECT_EQ(base.fetch(ByteRange{10, 14}, {}), Bytes(4, 7));
    EXPECT_EQ(fetcher.asked, (std::vector<ByteRange>{{10, 14}, {10, 14}}));
}

TEST(ReaderEventSink, NotesAreIgnoredUnlessSupplied) {
    struct Counting : ReaderEventSink {
        int events = 0;
        void didFetch(const ObjectID&, std::uint64_t, std::uint64_t, std::int64_t, bool, double) override { ++events; }
        void didFail(const ObjectID&, std::uint64_t, std::uint64_t, std::exception_ptr) override { ++events; }
    } sink;
    ReaderEventSink& base = sink;
    // Counting does not override note, so this runs the base class's own body, which touches
    // neither counter.
    base.note(ObjectID("a"), "filled 3 chunks");
    EXPECT_EQ(sink.events, 0);
}

}  // namespace
}  // namespace tarnu
