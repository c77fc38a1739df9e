/*
 * Checks the stored form of a ScopeList and the questions a ScopeRecord answers about itself, on
 * records built in memory without a store or a service. waiting() builds a record whose join is
 * still open, and joined() turns that into one with an agent. The tests vary single members of
 * these two, so a failure points at the member that was changed.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCore/Scopes/ScopeList.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu {
namespace {

using Date = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// A whole second, because the stored text has no place for a fraction and the record could not
// read back equal with one.
const Date made = *parseWholeSecondISO8601("2026-01-02T03:04:05Z");

// A record before its join: it holds the join secret and one key version, and has no agent, pair
// key or confirmed value.
ScopeRecord waiting() {
    ScopeRecord record;
    record.id = *UUID::parse("aaaaaaaa-0000-4000-8000-000000000001");
    record.driveId = *UUID::parse("bbbbbbbb-0000-4000-8000-000000000002");
    record.folderId = *UUID::parse("cccccccc-0000-4000-8000-000000000003");
    record.access = ScopeAccess::write;
    record.label = "Build bot";
    record.created = made;
    record.keys = {{1, Bytes(32, 1)}};
    record.joinSecret = Bytes(16, 7);
    return record;
}

// The same record after a join: the secret is gone, agent and pair key are set. An empty confirmed
// means the record has no such value, which is not the same as false.
ScopeRecord joined(std::optional<bool> confirmed, std::vector<std::int64_t> granted = {}) {
    ScopeRecord record = waiting();
    record.joinSecret.reset();
    record.agent = ScopeRecord::Agent{"ci", Bytes(32, 3), Bytes(32, 4), made + 60s};
    record.pairKey = Bytes(32, 5);
    record.confirmed = confirmed;
    record.granted = std::move(granted);
    return record;
}

TEST(ScopeList, StoredFormIsCompactSortedAndReadsBack) {
    ScopeRecord record = joined(true, {1});
    // Versions 1, 2 and 10 are chosen because their order as numbers differs from their order as
    // text.
    record.keys = {{1, Bytes(32, 1)}, {2, Bytes(32, 2)}, {10, Bytes(32, 10)}};
    record.expires = made + 3600s;
    record.revoked = made + 7200s;
    ScopeList list({waiting(), record});
    const Bytes encoded = list.encode();
    const std::string text(encoded.begin(), encoded.end());

    EXPECT_EQ(text.find('\n'), std::string::npos);
    // rfind with position 0 matches only at the start, so this is a prefix check. It also fixes
    // the sorting by name: access comes before created.
    EXPECT_EQ(text.rfind(R"({"format":1,"scopes":[{"access":"write","created":"2026-01-02T03:04:05Z",)", 0), 0u);
    // The id was parsed from lower case and is written in upper case.
    EXPECT_NE(text.find(R"("driveId":"BBBBBBBB-0000-4000-8000-000000000002")"), std::string::npos);
    EXPECT_NE(text.find(R"("keys":{"1":")"), std::string::npos);
    // Versions are JSON member names and sort as text, which puts "10" before "2".
    EXPECT_LT(text.find(R"("10":")"), text.find(R"("2":")"));
    EXPECT_NE(text.find(R"("joinSecret":"BwcHBwcHBwcHBwcHBwcHBw==")"), std::string::npos);
    // A waiting record writes none of the members it does not have.
    const std::string first = text.substr(0, text.find("},{"));
    // The text was cut at the first "},{", the border between two records. The second record does
    // have these members, so searching the whole text would find them.
    for (const char* absent : {"agent", "pairKey", "confirmed", "revoked", "expires"})
        EXPECT_EQ(first.find(absent), std::string::npos) << absent;

    EXPECT_EQ(ScopeList::decode(encoded), list);
}

TEST(ScopeList, RequiredAndOptionalMembers) {
    // Starts from a valid encoded record and takes one member out, so that a refusal can only be
    // due to that member.
    auto recordJSON = [](const char* drop) {
        nlohmann::json json = nlohmann::json::parse(ScopeList({joined(std::nullopt)}).encode());
        json["scopes"][0].erase(drop);
        return toBytes(json.dump());
    };
    // granted is required even though it is empty in this record; an empty list must be written
    // out.
    for (const char* required : {"id", "driveId", "folderId", "access", "label", "created", "keys", "granted"})
        EXPECT_THROW(ScopeList::decode(recordJSON(required)), std::invalid_argument) << required;
    // A missing confirmed reads back as no value rather than false, and the states below depend on
    // that difference.
    EXPECT_EQ(ScopeList::decode(recordJSON("confirmed")).scopes[0].confirmed, std::nullopt);
    // Wrong structure and text that is no JSON give the same exception type, so a caller needs a
    // single catch.
    EXPECT_THROW(ScopeList::decode(toBytes(R"({"format":1})")), std::invalid_argument);
    EXPECT_THROW(ScopeList::decode(toBytes(R"({"format":1,"scopes":[{"keys":{"x":""}}]})")), std::invalid_argument);
    EXPECT_THROW(ScopeList::decode(toBytes("not json")), std::invalid_argument);
}

TEST(ScopeRecord, States) {
    struct Case {
        const char* what;
        ScopeRecord record;
        bool live;
        bool letIn;
        bool awaiting;
    };
    ScopeRecord expired = waiting();
    expired.expires = made - 1s;
    ScopeRecord revoked = joined(true, {1});
    revoked.revoked = made;
    // Without a confirmed value the granted list decides: {1} counts as let in, an empty one as
    // still waiting. A revoked record stays let in, so isLetIn alone does not tell whether a scope
    // may be used; isLive has to be asked as well.
    const std::vector<Case> cases = {
        {"waiting for a join", waiting(), true, false, false},
        {"joined", joined(false), true, false, true},
        {"let in", joined(true), true, true, false},
        {"no confirmed value, keys already handed over", joined(std::nullopt, {1}), true, true, false},
        {"no confirmed value, nothing handed over", joined(std::nullopt), true, false, true},
        {"expired a second ago", expired, false, false, false},
        {"revoked", revoked, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.record.isLive(made), c.live);
        EXPECT_EQ(c.record.isLetIn(), c.letIn);
        EXPECT_EQ(c.record.awaitingConfirmation(), c.awaiting);
    }
}

TEST(ScopeRecord, KeysAndLookups) {
    ScopeRecord record = joined(true, {1});
    record.keys = {{1, Bytes(32, 1)}, {2, Bytes(32, 2)}};
    auto newest = record.newestGranted();
    ASSERT_TRUE(newest);
    // The record holds versions 1 and 2 but granted only 1, so 1 is the answer although 2 is
    // newer.
    EXPECT_EQ(newest->first, 1);
    EXPECT_EQ(newest->second.masterKey(), SymmetricKey(Bytes(32, 1)));
    auto vaults = record.keyVaults();
    ASSERT_EQ(vaults.size(), 2u);
    // Both versions are listed, granted or not, with the newest first.
    EXPECT_EQ(vaults[0].first, 2);
    // This record has key version 1 but has granted nothing, which gives an empty result.
    EXPECT_FALSE(waiting().newestGranted());
    // The fingerprint covers both public keys of the agent, not just the first.
    EXPECT_EQ(record.agent->fingerprint(), IdentityKey::fingerprint(Bytes(32, 3), ByteView(Bytes(32, 4))));

    ScopeRecord second = waiting();
    second.label = "second";
    // Both records have the same id, and find returns the first in list order.
    ScopeList list({waiting(), second});
    EXPECT_EQ(list.find(waiting().id)->label, "Build bot");
    EXPECT_EQ(list.find(UUID::random()), nullptr);
}

}  // namespace
}  // namespace tarnu
