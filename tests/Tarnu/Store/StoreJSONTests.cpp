/*
 * Checks the shared JSON layer by comparing exact output text and by feeding it input it must
 * refuse. The encoders are held to their literal bytes, so a change in spacing, member order or
 * slash escaping fails here. The decoding helpers for dates, links and UUID-keyed maps are tried
 * with accepted and refused forms side by side, and a refused date or map must come out as
 * StoreError.
 */
#include <gtest/gtest.h>

#include <map>

#include "Tarnu/Store/StoreJSON.h"
#include "tests/Tarnu/Store/StoreFixture.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::uuid;

TEST(SharedEncoder, WritesSortedPrettyJSONWithEscapedSlashes) {
    json value = {{"zeta", json::array({1, "a/b"})},
                  {"alpha", {{"b", true}, {"a", nullptr}}},
                  {"empty", json::array()},
                  {"none", json::object()},
                  {"text", "tab\t\"q\" é"}};
    // The pretty form puts a space on both sides of the colon and keeps empty containers on one
    // line. In the raw string \t and \" are the escapes as written in the JSON, while é stays
    // unescaped.
    EXPECT_EQ(makeJSONEncoder().encode(value), R"({
  "alpha" : {
    "a" : null,
    "b" : true
  },
  "empty" : [],
  "none" : {},
  "text" : "tab\t\"q\" é",
  "zeta" : [
    1,
    "a\/b"
  ]
})");
}

TEST(SharedEncoder, PlainEncoderKeepsMemberOrderWithoutSpace) {
    // An ordered_json keeps insertion order; a plain json would sort "id" before "name" and hide
    // whether the encoder reorders members.
    nlohmann::ordered_json value;
    value["name"] = "A/B";
    value["id"] = 1;
    EXPECT_EQ(makePlainJSONEncoder().encode(value), R"({"name":"A\/B","id":1})");
}

TEST(SharedEncoder, RefusesTextThatIsNotUTF8) {
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte.
    EXPECT_THROW(makeJSONEncoder().encode(json(std::string("\xC3\x28"))), StoreError);
}

TEST(SharedEncoder, DateMembersAreWholeSecondsInAnyOffset) {
    auto exact = test::date("2024-03-05T07:08:09Z");
    json record = {{"at", "2024-03-05T09:08:09+02:00"}, {"fraction", "2024-03-05T07:08:09.5Z"}};
    // 09:08:09 at +02:00 is 07:08:09Z, so both spellings give the same moment.
    EXPECT_EQ(StoreFields::date(record["at"], "at"), exact);
    EXPECT_THROW(StoreFields::date(record["fraction"], "fraction"), StoreError);
}

TEST(SharedEncoder, OnlySafeDownloadLinksAreUsable) {
    struct Case {
        const char* url;
        bool usable;
    };
    // Plain http passes for loopback hosts only, and the host is compared whole:
    // 127.0.0.1.example.com merely starts like one.
    for (auto [url, usable] : std::initializer_list<Case>{
             {"https://bucket.example.com/v/x?X-Amz-Signature=1", true},
             {"http://127.0.0.1:9000/bucket/v/x", true},
             {"http://localhost:9000/x", true},
             {"http://[::1]:9000/x", true},
             {"http://bucket.example.com/v/x", false},
             {"http://127.0.0.1.example.com/x", false},
             {"file:///etc/passwd", false},
             {"ftp://example.com/x", false},
             {"not a url", false},
         })
        EXPECT_EQ(isUsableDownloadURL(url), usable) << url;
}

TEST(SharedEncoder, UUIDMapsAlternateKeyAndValue) {
    std::map<UUID, int> map{{uuid("6f9619ff-8b86-d011-b42d-00c04fc964ff"), 2},
                            {uuid("0E984725-C51C-4BF4-9960-E1C80E27ABA0"), 1}};
    // Entries follow the map's key order, 0E before 6F, and a key parsed from lower case is
    // written in upper case.
    auto encoded = encodeUUIDMap(map, [](int v) { return v; });
    EXPECT_EQ(encoded, json::parse(R"(["0E984725-C51C-4BF4-9960-E1C80E27ABA0", 1,
                                       "6F9619FF-8B86-D011-B42D-00C04FC964FF", 2])"));
    auto decode = [](const json& v) { return v.get<int>(); };
    EXPECT_EQ(decodeUUIDMap<int>(encoded, "map", decode), map);
    EXPECT_TRUE(decodeUUIDMap<int>(json::array(), "map", decode).empty());
    // In turn: a key without its value, a key that is no UUID, and an object in place of the
    // array.
    for (auto bad : {R"(["0E984725-C51C-4BF4-9960-E1C80E27ABA0"])", R"(["not a uuid", 1])",
                     R"({"0E984725-C51C-4BF4-9960-E1C80E27ABA0": 1})"})
        EXPECT_THROW(decodeUUIDMap<int>(json::parse(bad), "map", decode), StoreError) << bad;
}

}  // namespace
}  // namespace tarnu
