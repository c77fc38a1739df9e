/*
 * Pins down the JSON form of the catalogue's records: which fields are left out, which values are
 * refused and with what error, and how key scopes and content keys sort. Most reading tests start
 * from minimalItem(), change one field and convert with nlohmann's get, so a failure points at
 * that field. Writing tests go the other way, from a record to JSON and back, and compare the
 * result with the original.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "TarnuCore/Catalog/CatalogJSON.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "tests/TarnuCore/Catalog/CatalogFixtures.h"

namespace tarnu {
namespace {

using namespace tarnu::testing;
using nlohmann::json;

// Holds the required fields and no optional ones. A test that erases one of these expects a
// failure, so a newly required field has to be added here too.
json minimalItem() {
    return json::parse(R"({"chunkSize":0,"deleted":false,"device":"D","deviceName":"M","folder":false,
                           "id":"00000000-0000-4000-8000-000000000001","modified":1,"name":"n","size":3})");
}

TEST(SyncRecords, DefaultKeyFieldsAreLeftOutAndReadBack) {
    auto item = fileItem(1, "n", std::nullopt, id(2), 3);
    json written = item;
    // A record with default key settings is written without these keys, so reading has to supply
    // the same defaults for the round trip to compare equal.
    for (auto key : {"keyVersion", "keyScope", "history", "rechunked", "by", "fileKey", "parentId"})
        EXPECT_FALSE(written.contains(key)) << key;
    EXPECT_EQ(written.get<SyncItem>(), item);
}

TEST(SyncRecords, KeyVersionAndScopeReading) {
    struct Case {
        const char* key;
        json value;
        std::int64_t version;
        KeyScope scope;
    };
    // Versions below 1 are raised to 1 (0 and -3 both read as 1) while 7 stays 7. A null value
    // reads the same as a missing key, and an absent scope means team.
    for (auto& c : std::vector<Case>{{"keyVersion", 0, 1, KeyScope::team},
                                     {"keyVersion", -3, 1, KeyScope::team},
                                     {"keyVersion", 1, 1, KeyScope::team},
                                     {"keyVersion", 7, 7, KeyScope::team},
                                     {"keyVersion", nullptr, 1, KeyScope::team},
                                     {"keyScope", "folder", 1, KeyScope::folder},
                                     {"keyScope", "restricted", 1, KeyScope::restricted},
                                     {"keyScope", nullptr, 1, KeyScope::team},
                                     {"history", nullptr, 1, KeyScope::team}}) {
        auto json = minimalItem();
        json[c.key] = c.value;
        auto item = json.get<SyncItem>();
        EXPECT_EQ(item.contentKey(), (ContentKey{c.scope, c.version})) << json.dump();
        EXPECT_TRUE(item.history.empty());
    }
}

TEST(SyncRecords, UnknownKeyScopeFailsWithItsOwnSentence) {
    for (auto holder : {"item", "version"}) {
        auto json = minimalItem();
        // holder is a const char*, so one side is made a std::string to compare the characters
        // instead of the pointers.
        if (holder == std::string("item")) {
            json["keyScope"] = "Team";
        } else {
            // The same bad scope sits inside a history entry this time, and must give the same
            // error as on the item itself. The local variable named json does not get in the way:
            // a name before :: is looked up among types and namespaces, not variables.
            json["history"] = json::parse(R"([{"chunkSize":1,"contentId":"00000000-0000-4000-8000-000000000002",
                "device":"D","deviceName":"M","keyScope":"Team","replaced":2,"saved":1,"size":3}])");
        }
        try {
            json.get<SyncItem>();
            ADD_FAILURE() << holder;
        } catch (const CatalogError& error) {
            EXPECT_EQ(error.kind(), CatalogError::Case::unknownKeyScope);
            EXPECT_STREQ(error.what(), "unknown keyScope Team");
        }
    }
    // One such item fails the whole catalogue.
    auto bad = minimalItem();
    bad["keyScope"] = "Team";
    auto document = R"({"entries":[],"items":[)" + bad.dump() + "]}";
    EXPECT_THROW(SyncManifest::decode(asBytes(document)), CatalogError);
}

TEST(SyncRecords, BadValuesFailTheRead) {
    // Numbers must be JSON integers that fit 64 signed bits: 1e3 is refused although it equals
    // 1000, because the parser holds it as floating point, and 9223372036854775808 is one past the
    // largest value. The fileKey texts fail for different reasons: three characters are not a full
    // base64 group, padding stands before a letter, and * is outside the alphabet.
    std::vector<std::pair<const char*, json>> cases{
        {"id", "not-a-uuid"},
        {"id", nullptr},
        {"size", -1},
        {"size", 1.5},
        {"size", "3"},
        {"chunkSize", 1e3},
        {"chunkSize", 9223372036854775808ull},
        {"folder", 1},
        {"modified", "today"},
        {"parentId", "x"},
        {"fileKey", "AAE"},
        {"fileKey", "AA=A"},
        {"fileKey", "A*=="},
        {"history", json::object()},
        {"rechunked", json::parse(R"([{"contentId":"00000000-0000-4000-8000-000000000002","replaced":1}])")},
        {"keyVersion", 2.5},
    };
    for (auto& [key, value] : cases) {
        auto json = minimalItem();
        json[key] = value;
        try {
            json.get<SyncItem>();
            ADD_FAILURE() << json.dump();
        } catch (const CatalogError& error) {
            EXPECT_EQ(error.kind(), CatalogError::Case::dataCorrupted) << json.dump();
        }
    }
    auto missing = minimalItem();
    missing.erase("deviceName");
    EXPECT_THROW(missing.get<SyncItem>(), CatalogError);
}

TEST(SyncRecords, FileKeyIsBase64) {
    for (std::size_t length : {0u, 1u, 2u, 3u, 32u}) {
        Bytes key(length);
        // The value wraps at 256, giving 250, 31, 68 and so on, so high and low bytes both pass
        // through the encoding.
        for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 250);
        auto item = fileItem(1, "n", std::nullopt, id(2), 3);
        item.fileKey = key;
        json written = item;
        // Padded base64 takes four characters for every started group of three bytes: 0 bytes give
        // 0, 1 to 3 give 4, and 32 give 44. A key of length 0 is still written, as an empty text.
        EXPECT_EQ(written["fileKey"].get<std::string>().size(), (length + 2) / 3 * 4);
        EXPECT_EQ(written.get<SyncItem>().fileKey, key);
    }
}

TEST(SyncRecords, OrderOfKeyScopesAndContentKeys) {
    std::vector<KeyScope> scopes(allKeyScopes.begin(), allKeyScopes.end());
    // The listing order of allKeyScopes differs from the order that < gives, so code must not
    // treat the list as sorted.
    EXPECT_EQ(scopes, (std::vector<KeyScope>{KeyScope::team, KeyScope::drive, KeyScope::restricted, KeyScope::folder}));
    std::sort(scopes.begin(), scopes.end());
    EXPECT_EQ(scopes, (std::vector<KeyScope>{KeyScope::team, KeyScope::folder, KeyScope::drive, KeyScope::restricted}));

    std::vector<ContentKey> keys{{KeyScope::restricted, 1},
                                 {KeyScope::drive, 10},
                                 {KeyScope::folder, 1},
                                 {KeyScope::drive, 1},
                                 {KeyScope::team, 9}};
    // Scope decides first and the version breaks ties as a number: team 9 comes before folder 1,
    // and drive 1 before drive 10.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<ContentKey>{{KeyScope::team, 9},
                                             {KeyScope::folder, 1},
                                             {KeyScope::drive, 1},
                                             {KeyScope::drive, 10},
                                             {KeyScope::restricted, 1}}));
    EXPECT_TRUE((KeyScope::folder <=> KeyScope::drive) < 0);
    EXPECT_GT(KeyScope::folder, KeyScope::team);
    for (auto scope : allKeyScopes) EXPECT_EQ(parseKeyScope(rawValue(scope)), scope);
    EXPECT_FALSE(parseKeyScope("Team"));
}

TEST(SyncRecords, RequestsAndChanges) {
    SyncRequests none;
    EXPECT_TRUE(none.isEmpty());
    json written = none;
    // Empty requests still write all three keys, because reading refuses an object that lacks one
    // of them, as the loop below shows.
    EXPECT_EQ(written, json::parse(R"({"undelete":[],"restore":{},"purge":[]})"));
    SyncRequests some{{id(1)}, {{id(2), id(3)}}, {id(4), id(5)}};
    EXPECT_FALSE(some.isEmpty());
    EXPECT_EQ(json(some).get<SyncRequests>(), some);
    for (auto key : {"undelete", "restore", "purge"}) {
        auto lacking = written;
        lacking.erase(key);
        EXPECT_THROW(lacking.get<SyncRequests>(), CatalogError) << key;
    }

    // An absent expected item is left out of the JSON, not written as null, and the change must
    // compare equal after reading with and without it.
    CatalogChange change{CatalogChange::Kind::update, fileItem(1, "n", std::nullopt, id(2), 3), std::nullopt};
    json changeJSON = change;
    EXPECT_FALSE(changeJSON.contains("expected"));
    EXPECT_EQ(changeJSON["kind"], "update");
    EXPECT_EQ(changeJSON.get<CatalogChange>(), change);
    change.expected = fileItem(1, "old", std::nullopt, id(3), 4);
    EXPECT_EQ(json(change).get<CatalogChange>(), change);
    changeJSON["kind"] = "move";
    EXPECT_THROW(changeJSON.get<CatalogChange>(), CatalogError);
}

}  // namespace
}  // namespace tarnu
