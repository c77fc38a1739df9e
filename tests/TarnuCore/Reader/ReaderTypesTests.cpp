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
    EXPECT_ANY_THROW(nlohmann::json("Normal").get<CacheClass>());
}

TEST(ObjectID, ComparesTextExactly) {
    EXPECT_NE(ObjectID("abc"), ObjectID("ABC"));
    EXPECT_EQ(ObjectID("abc"), ObjectID("abc"));
    EXPECT_EQ(ObjectID("Some/Name").description(), "Some/Name");
    EXPECT_EQ(std::hash<ObjectID>{}(ObjectID("x")), std::hash<ObjectID>{}(ObjectID("x")));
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
            return Bytes(range.length(), 7);
        }
        using ChunkFetcher::fetch;
    } fetcher;
    ChunkFetcher& base = fetcher;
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
    base.note(ObjectID("a"), "filled 3 chunks");
    EXPECT_EQ(sink.events, 0);
}

}  // namespace
}  // namespace tarnu
