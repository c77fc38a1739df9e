/*
 * Checks that drive log entries survive signing, decoding and re-encoding unchanged, and that
 * reading refuses JSON that departs from the expected shape. Both tests start from valid entries
 * made by the shared test helpers. The first signs each entry with alice's key and rebuilds it
 * from what was stored; the second edits the JSON of a valid entry and compares the outcome of
 * DriveLogEntry::fromJSON with the expected error.
 */
#include <gtest/gtest.h>

#include "TarnuCrypto/Base64.h"
#include "tests/TarnuCore/Teams/LogTestSupport.h"

namespace tarnu {
namespace {

using test::accepted;
using test::alice;
using test::refusal;
using test::schema;

TEST(DriveLogEntry, EveryKindRoundTripsToTheSameBytesAndHash) {
    struct Case {
        std::string name;
        DriveLogEntry entry;
        std::string op;
    };
    // The third column is the name each operation must have both in memory and in the stored "op"
    // member, so renaming one changes the stored format.
    std::vector<Case> cases = {
        {"genesis", test::driveGenesisEntry(), "genesis"},
        {"fork", test::driveEntry(DriveOp::Fork{"drive-2"}), "fork"},
        {"add", test::driveEntry(DriveOp::Add{"carol", DriveRole::editor}), "add"},
        {"role", test::driveEntry(DriveOp::Role{"bob", DriveRole::editor}), "role"},
        {"remove", test::driveEntry(DriveOp::Remove{"bob"}), "remove"},
        {"key pending", test::driveEntry(test::keyChange({"alice", "bob"})), "keyPending"},
        {"key", test::driveEntry(DriveOp::Key{2, Bytes(16, 0x16)}), "key"},
        {"pin", test::driveEntry(DriveOp::Pin{}), "pin"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.entry.op.name(), row.op);
        // Everything checked below comes from the decoded, signed form and not from the entry it
        // was made of.
        auto stored = LogJSON::decode(row.entry.signedWith(alice().key));
        EXPECT_EQ(stored.json["op"], JSONValue(row.op));
        EXPECT_EQ(stored.json["log"], JSONValue("drive"));
        // Drive and team entries share the log-entry purpose.
        EXPECT_TRUE(LogSignature::verify(stored.sig, stored.bytes, LogPurpose::entry, alice().key.publicKey()));
        // Keeps the stored bytes as they were, while the next entry encodes the parsed content
        // again. They can be equal just when reading and writing give back the same bytes.
        SignedEntry<DriveLogEntry> read{stored.bytes, stored.sig, stored.json, DriveLogEntry::fromJSON(stored.json)};
        EXPECT_EQ(read.content, row.entry);
        SignedEntry<DriveLogEntry> rewritten{read.content.bytes(), stored.sig, read.content.json(), read.content};
        EXPECT_EQ(rewritten, read);
        // The hash is compared separately, as entries refer to their predecessors by hash in
        // "prev".
        EXPECT_EQ(rewritten.hash(), read.hash());
    }
    // The genesis writes key version 1 and nothing else.
    EXPECT_EQ(test::driveGenesisEntry().json()["d"],
              JSONValue(JSONValue::Object{{"version", 1}, {"hash", base64Encode(Bytes(32, 0x81))}}));
}

struct EntryCase {
    std::string name;
    JSONValue json;
    // Compared with the result of refusal: accepted when reading must succeed, otherwise the error
    // case it must fail with.
    std::optional<LogError::Case> expected;
};

// Edits the JSON rather than the entry, so rows can hold what the C++ types cannot express, such
// as the role "admin". An existing member is replaced and a new one is added.
JSONValue with(const DriveLogEntry& entry, std::string_view key, JSONValue value) {
    return entry.json().setting(key, std::move(value));
}

JSONValue withNested(const DriveLogEntry& entry, std::string_view key, std::string_view nestedKey, JSONValue value) {
    auto json = entry.json();
    // The nested object must already be there, because the lookup is dereferenced without a test.
    // The changed object is then put back into the outer one.
    return json.setting(key, json[key]->setting(nestedKey, std::move(value)));
}

// Takes any list as it is, including an empty, repeated or unsorted one, so that refusing it is
// left to the reader. std::get throws unless the entry holds a genesis.
DriveLogEntry withPeople(std::vector<DriveOp::Person> people) {
    auto entry = test::driveGenesisEntry();
    std::get<DriveOp::Genesis>(entry.op.payload).people = std::move(people);
    return entry;
}

TEST(DriveLogEntry, ReadStrictly) {
    auto genesis = test::driveGenesisEntry();
    auto add = test::driveEntry(DriveOp::Add{"carol", DriveRole::viewer});
    auto fork = test::driveEntry(DriveOp::Fork{"drive-2"});
    auto teamEntry = test::teamEntry(TeamOp::Remove{"bob"});
    // Most refused rows differ from a valid entry in a single point, so the cause of a refusal is
    // clear. Limits are tested from both sides: a driveId of 128 bytes passes and one of 129
    // fails, one person passes and none fails. People must be in ascending order without repeats,
    // so bob before alice is refused, as is alice twice. Changing "log" does not turn a team entry
    // into a drive entry.
    std::vector<EntryCase> cases = {
        {"genesis", genesis.json(), accepted},
        {"genesis with prev", with(genesis, "prev", base64Encode(Bytes(32, 1))), schema},
        {"add without prev", add.json().removing("prev"), schema},
        {"a team entry", teamEntry.json(), schema},
        {"a team entry marked as a drive entry", teamEntry.json().setting("log", "drive"), schema},
        {"v 2", with(add, "v", 2), schema},
        {"one member more", with(add, "note", 1), schema},
        {"a pin naming someone", with(test::driveEntry(DriveOp::Pin{}), "userId", "bob"), schema},
        {"access in upper case", with(add, "access", "3F2A9C4E-8B1D-4F6A-9E2C-5D7B8A1C0E4F"), schema},
        {"access without hyphens", with(add, "access", "3f2a9c4e8b1d4f6a9e2c5d7b8a1c0e4f"), schema},
        {"team in upper case", with(add, "team", "0123456789ABCDEF0123456789ABCDEF"), schema},
        {"without teamRef", add.json().removing("teamRef"), schema},
        {"teamRef at seq 0", withNested(add, "teamRef", "seq", 0), schema},
        {"teamRef with a third member", withNested(add, "teamRef", "at", 0), schema},
        {"d of version 2", withNested(genesis, "d", "version", 2), schema},
        {"d with a third member", withNested(genesis, "d", "note", 1), schema},
        {"one person", withPeople({{"alice", DriveRole::editor}}).json(), accepted},
        {"no people", withPeople({}).json(), schema},
        {"a person twice", withPeople({{"alice", DriveRole::editor}, {"alice", DriveRole::viewer}}).json(), schema},
        {"people out of order", withPeople({{"bob", DriveRole::viewer}, {"alice", DriveRole::editor}}).json(), schema},
        {"a person as admin",
         with(genesis, "people", JSONValue::Array{JSONValue::Object{{"userId", "alice"}, {"role", "admin"}}}), schema},
        {"a person with a third member",
         with(genesis, "people",
              JSONValue::Array{JSONValue::Object{{"userId", "alice"}, {"role", "editor"}, {"email", "a@b"}}}),
         schema},
        {"add as admin", with(add, "role", "admin"), schema},
        {"add as owner", with(add, "role", "owner"), schema},
        {"role as Editor", with(test::driveEntry(DriveOp::Role{"bob", DriveRole::editor}), "role", "Editor"), schema},
        {"driveId of 128 bytes", with(fork, "driveId", test::ofBytes(128)), accepted},
        {"driveId of 129 bytes", with(fork, "driveId", test::ofBytes(129)), schema},
        {"recipients descending", test::driveEntry(test::keyChange({"bob", "alice"})).json(), schema},
        {"unknown op", with(add, "op", "genesis2"), schema},
        {"a team op", with(add, "op", "invite"), schema},
    };
    for (const auto& row : cases) {
        // Declared inside the loop so that it starts empty for each row and stays empty when
        // reading throws.
        std::optional<DriveLogEntry> read;
        EXPECT_EQ(refusal([&] { read = DriveLogEntry::fromJSON(row.json); }), row.expected) << row.name;
        if (read) {
            // For accepted input, the parsed entry must encode to the canonical form of the
            // original JSON, which proves that reading dropped or altered nothing.
            EXPECT_EQ(read->bytes(), JCS::encode(row.json)) << row.name;
        }
    }
}

}  // namespace
}  // namespace tarnu
