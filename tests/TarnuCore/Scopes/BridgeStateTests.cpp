#include <gtest/gtest.h>

#include "TarnuCore/Scopes/BridgeState.h"

namespace tarnu {
namespace {

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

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
    state.bases = {{4, toBytes("{}")}, {10, toBytes("[]")}};
    state.exposed = {*UUID::parse("0A000000-0000-4000-8000-00000000000B")};
    state.allowed = {"v/x", "v/a"};
    const std::string written = text(state.encode());
    EXPECT_EQ(written, R"({"allowed":["v/a","v/x"],"bases":{"10":"W10=","4":"e30="},)"
                       R"("exposed":["0A000000-0000-4000-8000-00000000000B"],"format":3})");
    EXPECT_EQ(BridgeState::decode(toBytes(written)), state);
}

TEST(BridgeState, ReadingNeedsEveryMemberInItsShape) {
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
    EXPECT_EQ(BridgeState::decode(toBytes(R"({"allowed":[],"bases":{},"exposed":[],"format":1,"more":true})")),
              BridgeState{});
}

TEST(BridgeState, TheNextStateKeepsTheReadGenerationAndTheNewOne) {
    const SyncManifest shown = catalogueWith("P");
    BridgeState state;
    state.format = 2;
    state.bases = {{3, toBytes("three")}, {4, toBytes("four")}};
    const BridgeState next = state.next(4, shown, {"v/k"});
    EXPECT_EQ(next.format, 2);
    EXPECT_EQ(next.bases, (std::map<std::int64_t, Bytes>{{4, toBytes("four")}, {5, shown.encode()}}));
    EXPECT_EQ(next.allowed, std::set<std::string>{"v/k"});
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
