/*
 * Checks the stored JSON of a bridge state, what reading it refuses, the generation taken from a
 * catalogue, and the step from one state to the next. The encoding test compares exact text and
 * then decodes it, so a changed member order or number form fails even if it would still read
 * back. The decoding tests use handwritten JSON to reach shapes that a written state does not
 * have. The last test follows the kept catalogues through next() and then asks base() for them by
 * generation.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Scopes/BridgeState.h"

namespace tarnu {
namespace {

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The random id keeps two catalogues unequal even under the same name, so a comparison cannot pass
// by mixing them up.
SyncManifest catalogueWith(const std::string& name) {
    SyncItem item;
    item.id = UUID::random();
    item.name = name;
    item.folder = true;
    SyncManifest manifest;
    manifest.items[item.id] = item;
    return manifest;
}

TEST(BridgeState, StoredFormIsCompactSortedAndReadsBack) {
    EXPECT_EQ(text(BridgeState{}.encode()), R"({"allowed":[],"bases":{},"exposed":[],"format":1})");

    BridgeState state;
    state.format = 3;
    // Generations 4 and 10 show the sort order: the map holds 4 first, but the JSON has "10"
    // before "4" because member names are ordered as text.
    state.bases = {{4, toBytes("{}")}, {10, toBytes("[]")}};
    state.exposed = {*UUID::parse("0A000000-0000-4000-8000-00000000000B")};
    state.allowed = {"v/x", "v/a"};
    const std::string written = text(state.encode());
    EXPECT_EQ(written, R"({"allowed":["v/a","v/x"],"bases":{"10":"W10=","4":"e30="},)"
                       R"("exposed":["0A000000-0000-4000-8000-00000000000B"],"format":3})");
    EXPECT_EQ(BridgeState::decode(toBytes(written)), state);
}

TEST(BridgeState, ReadingNeedsEveryMemberInItsShape) {
    // The first four texts each lack one member, the next four hold every member with one bad
    // value inside, and the last two are an array and a text cut short. All must end in
    // std::invalid_argument, so no other exception type may come out of decode.
    const std::vector<std::string> refused = {
        R"({"bases":{},"exposed":[],"format":1})",
        R"({"allowed":[],"exposed":[],"format":1})",
        R"({"allowed":[],"bases":{},"format":1})",
        R"({"allowed":[],"bases":{},"exposed":[]})",
        R"({"allowed":[],"bases":{"x":"e30="},"exposed":[],"format":1})",
        R"({"allowed":[],"bases":{"1":"not base64!"},"exposed":[],"format":1})",
        R"({"allowed":[],"bases":{},"exposed":["not an id"],"format":1})",
        R"({"allowed":[1],"bases":{},"exposed":[],"format":1})",
        R"([])",
        R"({"allowed":)",
    };
    for (const auto& json : refused) {
        SCOPED_TRACE(json);
        EXPECT_THROW(BridgeState::decode(toBytes(json)), std::invalid_argument);
    }
    // Format 1 with empty collections equals a default state, so this also shows that the extra
    // member leaves no trace.
    EXPECT_EQ(BridgeState::decode(toBytes(R"({"allowed":[],"bases":{},"exposed":[],"format":1,"more":true})")),
              BridgeState{});
}

TEST(BridgeState, MembersNotListedAreSkippedWhateverTheyHoldAndTheLastOfARepeatedMemberCounts) {
    BridgeState expected;
    expected.format = 2;
    expected.bases = {{7, toBytes("{}")}};
    expected.exposed = {*UUID::parse("0A000000-0000-4000-8000-00000000000B")};
    expected.allowed = {"v/b"};
    // The members stand without braces so that each case can put text before or after them and
    // close the object itself.
    const std::string members = R"("bases":{"7":"e30="},"exposed":["0A000000-0000-4000-8000-00000000000B"],)"
                                R"("allowed":["v/b"],"format":2)";
    const std::vector<std::string> read = {
        "{" + members + "}",
        // Members not listed, of every shape and depth, around and between.
        R"({"a":{"bases":{"1":"W10="},"format":[9,{"exposed":[]}]},)" + members +
            R"(,"z":[[],{}],"n":null,"t":true,"f":1.5,"s":"x","i":-3})",
        // Repeated members: the last counts, as in a document.
        R"({"bases":{"3":"W10="},"exposed":[],"allowed":["v/a"],"format":1,)" + members + "}",
        // A repeated generation within the bases: its last text.
        R"({"bases":{"7":"W10=","7":"e30="},"exposed":["0A000000-0000-4000-8000-00000000000B"],)"
        R"("allowed":["v/b"],"format":2})",
    };
    for (const auto& json : read) {
        SCOPED_TRACE(json);
        EXPECT_EQ(BridgeState::decode(toBytes(json)), expected);
    }
    // A repeated member whose last value has the wrong shape refuses the state.
    const std::vector<std::string> refused = {
        "{" + members + R"(,"bases":[]})",     "{" + members + R"(,"format":1.0})",
        "{" + members + R"(,"exposed":{}})",   "{" + members + R"(,"bases":{"7":{}}})",
        "{" + members + R"(,"allowed":[[]]})", "{" + members + "} []",
    };
    // The value 1.0 is refused although it equals 1, because format must be written as a whole
    // number. The last case is a complete object followed by a second value, which spoils the
    // whole text.
    for (const auto& json : refused) {
        SCOPED_TRACE(json);
        EXPECT_THROW(BridgeState::decode(toBytes(json)), std::invalid_argument);
    }

    // A record holding two whole catalogues reads back as written.
    SyncManifest big;
    for (int i = 0; i < 2000; ++i) {
        SyncItem item;
        item.id = UUID::random();
        item.name = "file " + std::to_string(i) + ".txt";
        item.contentId = UUID::random();
        item.size = 1000 + i;
        big.items[item.id] = item;
    }
    // The first step stores generation 1, and the second keeps it and adds generation 2, so the
    // record carries the 2000 items twice.
    BridgeState large = BridgeState{}.next(0, big, {"v/1", "v/2"}).next(1, big, {"v/3"});
    EXPECT_EQ(BridgeState::decode(large.encode()), large);
}

TEST(BridgeState, TheGenerationIsTheCataloguesTopLevelWholeNumber) {
    // Whatever is not a usable generation reads as 0 and never throws, including empty and cut-off
    // text. Only a member of the outermost object counts, and the last one if repeated: 3 then 6
    // gives 6, 3 then null gives 0. The largest accepted value is 2147483646, so adding 1 to a
    // generation still fits a signed 32-bit integer.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {R"({"bridge":4,"format":2,"items":[]})", 4},
        {R"({"format":2,"items":[{"bridge":9}],"bridge":0})", 0},
        {R"({"format":2,"items":[{"bridge":9}]})", 0},
        {R"({"bridge":{"bridge":5},"items":[]})", 0},
        {R"({"bridge":[5],"items":[]})", 0},
        {R"({"bridge":"5","items":[]})", 0},
        {R"({"bridge":5.0,"items":[]})", 0},
        {R"({"bridge":-1,"items":[]})", 0},
        {R"({"bridge":2147483646,"items":[]})", 2147483646},
        {R"({"bridge":2147483647,"items":[]})", 0},
        {R"({"bridge":18446744073709551615,"items":[]})", 0},
        {R"({"bridge":99999999999999999999999,"items":[]})", 0},
        {R"({"bridge":3,"bridge":6})", 6},
        {R"({"bridge":3,"bridge":null})", 0},
        {R"([{"bridge":3}])", 0},
        {R"({"bridge":3)", 0},
        {"", 0},
    };
    for (const auto& [json, generation] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(BridgeState::generationOf(toBytes(json)), generation);
    }
}

TEST(BridgeState, TheNextStateKeepsTheReadGenerationAndTheNewOne) {
    const SyncManifest shown = catalogueWith("P");
    BridgeState state;
    state.format = 2;
    state.bases = {{3, toBytes("three")}, {4, toBytes("four")}};
    // Generation 4 was read, so its base stays, the shown catalogue is stored under 4 + 1 = 5, and
    // base 3 is dropped. The format carries over from the old state.
    const BridgeState next = state.next(4, shown, {"v/k"});
    EXPECT_EQ(next.format, 2);
    EXPECT_EQ(next.bases, (std::map<std::int64_t, Bytes>{{4, toBytes("four")}, {5, shown.encode()}}));
    EXPECT_EQ(next.allowed, std::set<std::string>{"v/k"});
    // With no base held for generation 0, the new state has just the one for generation 1.
    EXPECT_EQ(BridgeState{}.next(0, shown, {}).bases, (std::map<std::int64_t, Bytes>{{1, shown.encode()}}));

    // The base of a generation: its kept catalogue; else the agent's own
    // catalogue (so nothing counts as changed), else an empty one.
    const SyncManifest agents = catalogueWith("A");
    EXPECT_EQ(next.base(5, agents), shown);
    EXPECT_EQ(next.base(4, agents), agents);  // kept but unreadable
    EXPECT_EQ(next.base(9, agents), agents);
    EXPECT_EQ(next.base(9, std::nullopt), SyncManifest{});
}

}  // namespace
}  // namespace tarnu
