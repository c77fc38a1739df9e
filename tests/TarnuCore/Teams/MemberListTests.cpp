/*
 * Pins how a member list keeps people in order, moves them between current and former members, and
 * is stored as JSON. Entries hold their keys as Base64 text that is decoded when asked for, so a
 * test can write any text into an entry and see what the accessors make of it. `put` and
 * `keepOnly` change one list in turn, and the result of a step depends on who was current or
 * former before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TarnuCore/Teams/MemberList.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu {
namespace {

using Date = std::chrono::system_clock::time_point;
using Entry = MemberList::Entry;

Date at(int seconds) { return Date(std::chrono::seconds(seconds)); }

// The signing key is filled with `keyFill + 1` so that the two keys of a person can't be confused:
// a fill of 3 gives a public key of 3s and a signing key of 4s. The view points into a temporary
// that lives until `make` returns, while the entry keeps Base64 text.
Entry person(const std::string& userId, int added, std::uint8_t keyFill = 1) {
    return Entry::make(userId, userId + "@example.com", Bytes(32, keyFill), ByteView(Bytes(32, keyFill + 1)),
                       at(added));
}

std::vector<std::string> ids(const std::vector<Entry>& entries) {
    std::vector<std::string> result;
    for (const auto& each : entries) result.push_back(each.userId);
    return result;
}

TEST(MemberListEntry, KeysDecodeOnlyAsStrict32ByteBase64) {
    auto identity = IdentityKey::generate();
    auto made = Entry::make("u1", "a@example.com", identity, at(5));
    EXPECT_EQ(made.publicKeyData(), identity.publicKey());
    EXPECT_EQ(made.signingKeyData(), identity.signingPublicKey());
    EXPECT_EQ(made.fingerprint(), identity.fingerprint());

    // A missing signing key is allowed and still gives a fingerprint, unlike a signing key that is
    // present but doesn't decode.
    auto noSigning = Entry::make("u1", "a@example.com", Bytes(32, 3), std::nullopt, at(5));
    EXPECT_FALSE(noSigning.signingKey);
    EXPECT_EQ(noSigning.fingerprint(), IdentityKey::fingerprint(Bytes(32, 3), std::nullopt));

    // 31, 32 and 33 bytes all encode to 44 characters and differ only in padding, so the length of
    // the text can't tell them apart; the decoded size has to be checked. The 32-byte form ends in
    // one `=`, which is the character the shortened row drops.
    const std::string good = base64Encode(Bytes(32, 9));
    struct Row {
        std::string text;
        bool decodes;
    };
    for (const auto& [text, decodes] : std::vector<Row>{{good, true},
                                                        {base64Encode(Bytes(31, 9)), false},
                                                        {base64Encode(Bytes(33, 9)), false},
                                                        {good.substr(0, 20) + "\n" + good.substr(20), false},
                                                        {"-_" + good.substr(2), false},  // URL-safe alphabet
                                                        {good.substr(0, good.size() - 1), false},
                                                        {"", false}}) {
        Entry entry = noSigning;
        entry.publicKey = text;
        // Both keys get the same text, so in a refused row neither decodes and the fingerprint
        // must be absent as well.
        entry.signingKey = text;
        EXPECT_EQ(entry.publicKeyData().has_value(), decodes) << text;
        EXPECT_EQ(entry.signingKeyData().has_value(), decodes) << text;
        EXPECT_EQ(entry.fingerprint().has_value(), decodes) << text;
    }
}

TEST(MemberList, PutReplacesAndKeepsMembersInOrderOfJoining) {
    auto list = MemberList::make("T", {person("a", 10), person("b", 20)});
    EXPECT_EQ(list.format, 1);
    EXPECT_FALSE(list.former);

    // Added last but dated 15, c belongs between a at 10 and b at 20: the date decides the place,
    // not the order of calls.
    list.put(person("c", 15));
    EXPECT_THAT(ids(list.members), ::testing::ElementsAre("a", "c", "b"));
    // Replacing an entry moves it to its new time; equal times keep their order.
    list.put(person("a", 20, 7));
    // a now has the same time as b, 20, and was put later, so it goes after b. c at 15 becomes the
    // first.
    EXPECT_THAT(ids(list.members), ::testing::ElementsAre("c", "b", "a"));
    EXPECT_EQ(list.entry("a")->publicKeyData(), Bytes(32, 7));
    EXPECT_EQ(std::count_if(list.members.begin(), list.members.end(), [](auto& e) { return e.userId == "a"; }), 1);
}

TEST(MemberList, KeepOnlyMovesTheOthersToFormerOnce) {
    auto list = MemberList::make("T", {person("a", 1), person("b", 2), person("c", 3)});
    auto unchanged = list;
    // An id that isn't in the list is ignored and creates no entry. With nobody to move, `former`
    // stays absent rather than becoming an empty list, which the comparison with the copy would
    // notice.
    list.keepOnly({"a", "b", "c", "stranger"});
    EXPECT_EQ(list, unchanged);
    EXPECT_FALSE(list.former);

    list.keepOnly({"a", "c"});
    EXPECT_THAT(ids(list.members), ::testing::ElementsAre("a", "c"));
    ASSERT_TRUE(list.former);
    EXPECT_THAT(ids(*list.former), ::testing::ElementsAre("b"));

    // Back, then removed again with other keys: one former entry, the newest.
    list.put(person("b", 4, 5));
    // Putting b back removes its former entry. As it was the only one, the whole field becomes
    // absent again and is left out of the JSON.
    EXPECT_FALSE(list.former);
    EXPECT_FALSE(nlohmann::json(list).contains("former"));
    list.keepOnly({"c", "b"});
    list.put(person("d", 5));
    list.keepOnly({"c", "d"});
    ASSERT_TRUE(list.former);
    EXPECT_THAT(ids(*list.former), ::testing::ElementsAre("a", "b"));
    // b came back with key bytes 5, so its former entry must hold those and not the 1s it had at
    // first.
    EXPECT_EQ(list.former->back().publicKeyData(), Bytes(32, 5));

    // A list built another way (from a signed history, say) may hold a member
    // who also has an older former entry: removing them keeps only the new one.
    auto built = MemberList::make("T", {person("a", 8, 9), person("c", 3)});
    built.former = std::vector<Entry>{person("a", 1, 1), person("b", 2)};
    built.keepOnly({"c"});
    // The old entry for a, dated 1, stood before b. It is dropped, and the one just removed, dated
    // 8, follows b, dated 2.
    EXPECT_THAT(ids(*built.former), ::testing::ElementsAre("b", "a"));
    EXPECT_EQ(built.former->back().publicKeyData(), Bytes(32, 9));
}

TEST(MemberList, SigningKeysOfCurrentThenFormerMembers) {
    auto list = MemberList::make("T", {person("a", 1, 1), person("b", 2, 3)});
    list.keepOnly({"a"});
    // `person` adds one to the fill: a with 1 signs with a key of 2s, b with 3 with a key of 4s.
    EXPECT_EQ(list.signingKey("a"), Bytes(32, 2));
    EXPECT_EQ(list.signingKey("b"), Bytes(32, 4));  // removed, still attributable
    EXPECT_EQ(list.entry("b"), std::nullopt);       // but no longer a member
    EXPECT_EQ(list.signingKey("nobody"), std::nullopt);

    list.members[0].signingKey.reset();
    EXPECT_EQ(list.signingKey("a"), std::nullopt);
    // Proper Base64, but 16 bytes long: the lookup gives nothing instead of handing out a short
    // key.
    list.members[0].signingKey = base64Encode(Bytes(16, 1));
    EXPECT_EQ(list.signingKey("a"), std::nullopt);
}

TEST(MemberList, StoredFormKeepsWholeSecondsAndLeavesAbsentFieldsOut) {
    // The 250 milliseconds are there to be lost: the list in memory keeps them, the stored date
    // does not.
    auto list = MemberList::make("T", {Entry::make("u1", "a@example.com", Bytes(32, 1), std::nullopt,
                                                   at(1'700'000'000) + std::chrono::milliseconds(250))});
    const std::string text = nlohmann::json(list).dump();
    // The exact text is compared, so key order counts: nlohmann::json sorts object keys by name.
    // Neither `signingKey` nor `former` appears, since both are absent here.
    EXPECT_EQ(text,
              "{\"format\":1,\"members\":[{\"added\":\"2023-11-14T22:13:20Z\",\"email\":\"a@example.com\","
              "\"publicKey\":\"" +
                  list.members[0].publicKey + "\",\"userId\":\"u1\"}],\"workspaceId\":\"T\"}");
    auto read = nlohmann::json::parse(text).get<MemberList>();
    // A list with fractional times therefore doesn't equal its stored copy, which matters to code
    // that compares the two to find changes.
    EXPECT_NE(read, list);  // the fraction of a second is gone
    EXPECT_EQ(read.members[0].added, at(1'700'000'000));
}

}  // namespace
}  // namespace tarnu
