/*
 * Fixes the written form of team log entries and the rules for reading them. Small factories build
 * valid operations, and the test support wraps them into whole entries. Round trips show that
 * signing, decoding and writing again keep the same bytes and hash. The rule tests then alter the
 * JSON of a valid entry in one place and pass the rows to expectReadings, which compares the
 * refusal and has accepted rows written back. The last tests cover the number range, entry times
 * and role names.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "TarnuCrypto/Base64.h"
#include "tests/TarnuCore/Teams/LogTestSupport.h"

namespace tarnu {
namespace {

using test::accepted;
using test::alice;
using test::bob;
using test::refusal;
using test::schema;

// A genesis for a team that existed before. Its key versions 1, 2 and 5 leave a gap: they have to
// ascend but needn't follow one another. When a writer is passed, the entry must also be made with
// that person as its author, as GenesisRules shows.
TeamOp::Genesis upgradedGenesis(std::optional<LogPerson> writer = std::nullopt) {
    auto genesis = test::plainGenesis();
    genesis.k = {{1, Bytes(32, 1)}, {2, Bytes(32, 2)}, {5, Bytes(32, 5)}};
    genesis.legacyTeam = "fedcba9876543210fedcba9876543210";
    genesis.writer = std::move(writer);
    return genesis;
}

// The link form of an invite, which has to carry a join key.
TeamOp::Invite linkInvite() {
    return {"inv-1", "bob@example.com", TeamRole::member, LogInviteKind::link, Bytes(32, 0x4a), 1'700'086'400};
}

// The e-mail form, which may not carry a join key. An expiry of 0 is the lowest value that is
// still read.
TeamOp::Invite emailInvite() {
    return {"inv-2", "carol@example.com", TeamRole::admin, LogInviteKind::email, std::nullopt, 0};
}

// An add that answers emailInvite(), hence the same invite id. The code begins with 0, which would
// be lost if it were held as a number.
TeamOp::Add emailAdd() {
    return {bob().person(), TeamRole::member, TeamOp::EmailApproval{"inv-2", Bytes(32, 0x33), "042917"}};
}

// The approvals are in ascending order of approver, as the reader demands. ListRules swaps them to
// get a refusal.
TeamOp::Resolve resolve() { return {{4, Bytes(32, 0x44)}, "", {{"alice", Bytes(64, 1)}, {"bob", Bytes(64, 2)}}}; }

// Members ascend by user id, alice before bob, and the owner is listed among them.
TeamOp::Confirm confirm() {
    return {{3, Bytes(32, 0x33)}, {{"alice", TeamRole::owner, Bytes(32, 1)}, {"bob", TeamRole::viewer, Bytes(32, 2)}}};
}

TEST(TeamLogEntry, EveryKindRoundTripsToTheSameBytesAndHash) {
    auto plain = test::plainGenesis();
    plain.name = "Caf\xC3\xA9 \"notes\"\n\xF0\x9F\x98\x80 </b>";  // escapes and text beyond ASCII
    struct Case {
        std::string name;
        TeamLogEntry entry;
        std::string op;
    };
    // Operations with optional parts appear with and without them, since a part that is absent
    // must be left out of the bytes and still read back as absent.
    std::vector<Case> cases = {
        {"plain genesis", test::genesisEntry(plain), "genesis"},
        {"upgraded genesis", test::genesisEntry(upgradedGenesis()), "genesis"},
        {"genesis with a writer", test::genesisEntry(upgradedGenesis(bob().person()), "bob"), "genesis"},
        {"link invite", test::teamEntry(linkInvite()), "invite"},
        {"email invite", test::teamEntry(emailInvite()), "invite"},
        {"join", test::teamEntry(TeamOp::Join{"inv-1", bob().person(), Bytes(64, 0x5a)}), "join"},
        {"add", test::teamEntry(TeamOp::Add{bob().person(), TeamRole::viewer, std::nullopt}), "add"},
        {"add with an e-mail approval", test::teamEntry(emailAdd()), "add"},
        {"role", test::teamEntry(TeamOp::Role{"bob", TeamRole::admin}), "role"},
        {"remove", test::teamEntry(TeamOp::Remove{"bob"}), "remove"},
        {"identity", test::teamEntry(TeamOp::Identity{"bob", Bytes(32, 8), Bytes(32, 9)}), "identity"},
        {"key pending", test::teamEntry(test::keyChange({"alice", "bob"})), "keyPending"},
        {"key", test::teamEntry(TeamOp::Key{2, Bytes(16, 0x16)}), "key"},
        {"resolve", test::teamEntry(resolve()), "resolve"},
        {"confirm", test::teamEntry(confirm()), "confirm"},
        {"owner", test::teamEntry(TeamOp::Owner{"bob", {1'700'100'000, Bytes(64, 0x0b)}}), "owner"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.entry.op.name(), row.op);
        // Signed by alice in each row, also where the entry names bob as its author. Reading takes
        // only the JSON, so it judges the form of an entry and can't tell whether the right person
        // signed it.
        auto object = row.entry.signedWith(alice().key);
        auto stored = LogJSON::decode(object);
        EXPECT_EQ(stored.json["op"], JSONValue(row.op));
        EXPECT_TRUE(LogSignature::verify(stored.sig, stored.bytes, LogPurpose::entry, alice().key.publicKey()));
        // The same signature and bytes must fail under another purpose, so a signed entry can't be
        // presented as an attestation.
        EXPECT_FALSE(LogSignature::verify(stored.sig, stored.bytes, LogPurpose::attest, alice().key.publicKey()));

        // One side keeps the stored bytes and JSON; the other, below, has them made again from the
        // content that was read. If reading dropped or normalised anything, the two would differ.
        SignedEntry<TeamLogEntry> read{stored.bytes, stored.sig, stored.json, TeamLogEntry::fromJSON(stored.json)};
        EXPECT_EQ(read.content, row.entry);
        EXPECT_EQ(read.content.bytes(), stored.bytes);
        SignedEntry<TeamLogEntry> rewritten{read.content.bytes(), stored.sig, read.content.json(), read.content};
        EXPECT_EQ(rewritten, read);
        EXPECT_EQ(rewritten.hash(), read.hash());
        // The hash covers the entry's bytes without the signature, so it is known before the entry
        // is signed.
        auto digest = LogSignature::hash(stored.bytes);
        EXPECT_EQ(read.hash(), Bytes(digest.begin(), digest.end()));
    }
}

TEST(TeamLogEntry, FormIsOneFlatObject) {
    // The operation's members sit beside the entry's own, persons inline.
    auto entry = test::teamEntry(TeamOp::Join{"inv-1", bob().person(), Bytes(64, 0)});
    auto b64 = [](const Bytes& bytes) { return base64Encode(bytes); };
    // Members stand in ascending order of their keys with no spaces, whichever part of the entry
    // they come from. Since the next entry's prev is a hash of these bytes, another order or
    // spacing would break the chain. The author, seq 7 and the prev of 0x70 bytes are what
    // teamEntry fills in.
    std::string expected = "{\"at\":1700000000,\"by\":\"alice\",\"ed25519\":\"" + b64(bob().key.publicKey()) +
                           "\",\"email\":\"bob@example.com\",\"inviteId\":\"inv-1\",\"inviteSig\":\"" +
                           b64(Bytes(64, 0)) + "\",\"log\":\"team\",\"op\":\"join\",\"prev\":\"" +
                           b64(Bytes(32, 0x70)) + "\",\"seq\":7,\"team\":\"" + test::teamId +
                           "\",\"userId\":\"bob\",\"v\":1,\"x25519\":\"" + b64(bob().x25519) + "\"}";
    EXPECT_EQ(toString(entry.bytes()), expected);
    EXPECT_EQ(toString(TeamOp::ownerAcceptance(test::teamId, "alice", "bob", 1'700'100'000)),
              "{\"expires\":1700100000,\"from\":\"alice\",\"team\":\"" + test::teamId + "\",\"to\":\"bob\"}");
}

// Each row is a whole entry's JSON; accepted rows must also write back the
// same bytes.
struct EntryCase {
    // Names the row in a failure and has no part in the check.
    std::string name;
    JSONValue json;
    // The error case that reading must end in, or the value named accepted.
    std::optional<LogError::Case> expected;
};

// Works on the JSON because many rows need something a TeamLogEntry can't hold, such as a version
// given as text. The entry passed in stays as it was.
JSONValue with(const TeamLogEntry& entry, std::string_view key, JSONValue value) {
    return entry.json().setting(key, std::move(value));
}

JSONValue without(const TeamLogEntry& entry, std::string_view key) { return entry.json().removing(key); }

// Changes one member of an inner object and puts that object back. The key must be present and
// hold an object, because the result of the lookup is used without a test.
JSONValue withNested(const TeamLogEntry& entry, std::string_view key, std::string_view nestedKey, JSONValue value) {
    auto json = entry.json();
    return json.setting(key, json[key]->setting(nestedKey, std::move(value)));
}

// Adds to the member list directly, because the row needs the key to be there twice. The second
// value equals the first, so only the repetition can be the reason for a refusal.
JSONValue repeated(const TeamLogEntry& entry, std::string_view key) {
    auto json = entry.json();
    auto members = *json.asObject();
    members.push_back({std::string(key), *json[key]});
    return members;
}

// Runs the rows of the rule tests. A failure doesn't stop the loop, so one run shows each row that
// went wrong.
void expectReadings(const std::vector<EntryCase>& cases) {
    for (const auto& row : cases) {
        // Stays empty when fromJSON throws, since the assignment is then never reached. That is
        // how the check below knows there is an entry to write back.
        std::optional<TeamLogEntry> read;
        EXPECT_EQ(refusal([&] { read = TeamLogEntry::fromJSON(row.json); }), row.expected) << row.name;
        if (read) {
            // Reading without an error isn't enough: the entry must write the bytes it was read
            // from, or its hash would no longer match the next entry's prev.
            EXPECT_EQ(read->bytes(), JCS::encode(row.json)) << row.name;
        }
    }
}

TEST(TeamLogEntry, EntryMembersAreReadStrictly) {
    auto role = test::teamEntry(TeamOp::Role{"bob", TeamRole::admin});
    auto genesis = test::genesisEntry(test::plainGenesis());
    // The limit counts bytes: 128 is the longest author id that is read, and 129 is refused.
    auto by128 = role, by129 = role;
    by128.by = test::ofBytes(128);
    by129.by = test::ofBytes(129);
    auto genesisAt0 = genesis;
    genesisAt0.at = 0;
    // A genesis may have neither team nor prev, as a team's id is taken from the hash of its
    // genesis; later entries need both. An unknown member is refused and not skipped, because an
    // entry written again without it would have other bytes. seq starts at 1 and at starts at 0.
    expectReadings({
        {"a role entry", role.json(), accepted},
        {"genesis with team", with(genesis, "team", test::teamId), schema},
        {"genesis with prev", with(genesis, "prev", base64Encode(Bytes(32, 1))), schema},
        {"entry without team", without(role, "team"), schema},
        {"entry without prev", without(role, "prev"), schema},
        {"v 2", with(role, "v", 2), schema},
        {"v 0", with(role, "v", 0), schema},
        {"v as the string 1", with(role, "v", "1"), schema},
        {"no v", without(role, "v"), schema},
        {"log drive", with(role, "log", "drive"), schema},
        {"one member more", with(role, "note", "hello"), schema},
        {"a repeated key", repeated(role, "by"), schema},
        {"by of 128 bytes", by128.json(), accepted},
        {"by of 129 bytes", by129.json(), schema},
        {"empty by", with(role, "by", ""), schema},
        {"team in upper case", with(role, "team", "0123456789ABCDEF0123456789ABCDEF"), schema},
        {"prev of 31 bytes", with(role, "prev", base64Encode(Bytes(31, 1))), schema},
        {"seq 0", with(role, "seq", 0), schema},
        {"at -1", with(role, "at", -1), schema},
        {"at 0", genesisAt0.json(), accepted},
        {"unknown op", with(role, "op", "promote"), schema},
        {"op in other letter case", with(role, "op", "Role"), schema},
        {"no op", without(role, "op"), schema},
        {"not an object", JSONValue::Array{role.json()}, schema},
    });
}

TEST(TeamLogEntry, GenesisRules) {
    auto plain = test::genesisEntry(test::plainGenesis());
    auto emptyName = test::plainGenesis();
    emptyName.name = "";
    auto upgraded = upgradedGenesis();
    auto twice = upgraded, descending = upgraded, versionTwo = test::plainGenesis(), upgradedVersionTwo = upgraded;
    // The two versions are alike down to the hash, so the row is refused for the repetition and
    // not for a contradiction.
    twice.k = {{1, Bytes(32, 1)}, {1, Bytes(32, 1)}};
    descending.k = {{2, Bytes(32, 2)}, {1, Bytes(32, 1)}};
    // The same list as in the upgraded copy below. A new team has to start at version 1, while an
    // upgraded one may start at 2, so legacyTeam decides between the two.
    versionTwo.k = {{2, Bytes(32, 2)}};
    upgradedVersionTwo.k = {{2, Bytes(32, 2)}};
    // Versions 1, 2 and 5 are accepted with a legacyTeam and refused here without one: a new team
    // has exactly one version.
    auto twoVersionsPlain = test::plainGenesis();
    twoVersionsPlain.k = upgraded.k;
    auto writerWithoutLegacy = test::plainGenesis();
    writerWithoutLegacy.writer = bob().person();
    // The writer rows follow one rule: a writer is given exactly when someone other than the owner
    // upgrades the team, and must then be the entry's author. So bob as writer and author passes,
    // while bob as writer with alice or carol as author is refused, and so is the owner named as
    // writer.
    expectReadings({
        {"plain", plain.json(), accepted},
        {"empty name", test::genesisEntry(emptyName).json(), accepted},
        {"name of 1025 bytes", with(plain, "name", test::ofBytes(1025)), schema},
        {"upgraded by the owner", test::genesisEntry(upgraded).json(), accepted},
        {"upgraded by someone else without writer", test::genesisEntry(upgraded, "bob").json(), schema},
        {"upgraded with a writer", test::genesisEntry(upgradedGenesis(bob().person()), "bob").json(), accepted},
        {"writer signing as the owner", test::genesisEntry(upgradedGenesis(bob().person()), "alice").json(), schema},
        {"writer who is the owner", test::genesisEntry(upgradedGenesis(alice().person()), "alice").json(), schema},
        {"writer not signing", test::genesisEntry(upgradedGenesis(bob().person()), "carol").json(), schema},
        {"writer without legacyTeam", test::genesisEntry(writerWithoutLegacy, "bob").json(), schema},
        {"legacyTeam in upper case",
         with(test::genesisEntry(upgraded), "legacyTeam", "FEDCBA9876543210FEDCBA9876543210"), schema},
        {"one version twice", test::genesisEntry(twice).json(), schema},
        {"versions descending", test::genesisEntry(descending).json(), schema},
        {"a new team at version 2", test::genesisEntry(versionTwo).json(), schema},
        {"a new team with two versions", test::genesisEntry(twoVersionsPlain).json(), schema},
        {"an upgrade starting at version 2", test::genesisEntry(upgradedVersionTwo).json(), accepted},
        {"no versions", with(plain, "k", JSONValue::Array{}), schema},
        {"a version with a third member",
         with(plain, "k",
              JSONValue::Array{JSONValue::Object{{"version", 1}, {"hash", base64Encode(Bytes(32, 1))}, {"x", 1}}}),
         schema},
        {"owner with a fifth member", withNested(plain, "owner", "role", "owner"), schema},
        {"owner without ed25519", plain.json().setting("owner", plain.json()["owner"]->removing("ed25519")), schema},
        {"salt of 16 bytes", with(plain, "salt", base64Encode(Bytes(16, 1))), schema},
    });
}

TEST(TeamLogEntry, InviteJoinAddAndRoleRules) {
    auto link = test::teamEntry(linkInvite());
    auto email = test::teamEntry(emailInvite());
    auto add = test::teamEntry(emailAdd());
    auto plainAdd = test::teamEntry(TeamOp::Add{bob().person(), TeamRole::member, std::nullopt});
    auto role = test::teamEntry(TeamOp::Role{"bob", TeamRole::admin});
    auto join = test::teamEntry(TeamOp::Join{"inv-1", bob().person(), Bytes(64, 1)});
    // Replaces only the code and keeps the invite id and commit, so the form of the code alone
    // decides these rows.
    auto sas = [&](std::string code) { return with(add, "sas", std::move(code)); };
    // An e-mail approval is three members, inviteId, commit and sas, that appear together or not
    // at all. The owner's role can't be given by an invite, an add or a role change; the owner
    // operation exists for that. A code is exactly six digits.
    expectReadings({
        {"link invite", link.json(), accepted},
        {"link invite without joinKey", without(link, "joinKey"), schema},
        {"email invite", email.json(), accepted},
        {"email invite with joinKey", with(email, "joinKey", base64Encode(Bytes(32, 1))), schema},
        {"invite of another kind", with(email, "kind", "code"), schema},
        {"invite granting owner", with(link, "role", "owner"), schema},
        {"invite with an unknown role", with(link, "role", "guest"), schema},
        {"invite without an address", with(link, "email", ""), schema},
        {"invite expiring before 1970", with(link, "expires", -1), schema},
        {"join", join.json(), accepted},
        {"join with an invite signature of 63 bytes", with(join, "inviteSig", base64Encode(Bytes(63, 1))), schema},
        {"join without its person's key", without(join, "x25519"), schema},
        {"add granting owner", with(plainAdd, "role", "owner"), schema},
        {"role granting owner", with(role, "role", "owner"), schema},
        {"add with an approval", add.json(), accepted},
        {"sas of five digits", sas("04291"), schema},
        {"sas with a letter", sas("04291a"), schema},
        {"sas of seven digits", sas("0429170"), schema},
        {"sas beginning with 0", sas("012345"), accepted},
        {"add with only inviteId", with(plainAdd, "inviteId", "inv-2"), schema},
        {"add with only sas", with(plainAdd, "sas", "123456"), schema},
        {"add without commit", without(add, "commit"), schema},
    });
}

TEST(TeamLogEntry, ListRules) {
    std::vector<std::string> thousand, thousandOne;
    // Four digits with leading zeros keep text order equal to number order. Without them user10
    // would sort before user2, and the list of 1000 would be refused for its order before its
    // length mattered.
    for (int i = 0; i < 1001; ++i) {
        auto id = fmt::format("user{:04}", i);
        // Leaves out only the last id, so the lists hold user0000 to user0999 and user0000 to
        // user1000.
        if (i < 1000) thousand.push_back(id);
        thousandOne.push_back(id);
    }
    auto unsortedApprovals = resolve();
    // Puts bob before alice and leaves both approvals otherwise as they were, so only the order is
    // wrong.
    std::swap(unsortedApprovals.approvals[0], unsortedApprovals.approvals[1]);
    auto sameApprover = resolve();
    // The two signatures still differ, so the repeated name alone must be enough for a refusal.
    sameApprover.approvals[1].by = "alice";
    auto unsortedMembers = confirm();
    std::swap(unsortedMembers.members[0], unsortedMembers.members[1]);
    auto emptyReason = resolve();
    emptyReason.reason = "";
    auto owner = test::teamEntry(TeamOp::Owner{"bob", {1'700'100'000, Bytes(64, 0x0b)}});
    // Recipients must be 1 to 1000 ids in strictly ascending order, which also rules out repeats.
    // Approvals and confirmed members are held to an order in the same way, so one set of people
    // has one written form and one hash.
    expectReadings({
        {"recipients descending", test::teamEntry(test::keyChange({"bob", "alice"})).json(), schema},
        {"a recipient twice", test::teamEntry(test::keyChange({"alice", "alice"})).json(), schema},
        {"1000 recipients", test::teamEntry(test::keyChange(thousand)).json(), accepted},
        {"1001 recipients", test::teamEntry(test::keyChange(thousandOne)).json(), schema},
        {"no recipients", test::teamEntry(test::keyChange({})).json(), schema},
        {"key with a pendingId of 15 bytes",
         with(test::teamEntry(TeamOp::Key{2, Bytes(16, 1)}), "pendingId", base64Encode(Bytes(15, 1))), schema},
        {"resolve", test::teamEntry(resolve()).json(), accepted},
        {"resolve with an empty reason", test::teamEntry(emptyReason).json(), accepted},
        {"approvals out of order", test::teamEntry(unsortedApprovals).json(), schema},
        {"one approver twice", test::teamEntry(sameApprover).json(), schema},
        {"losing head at seq 0", withNested(test::teamEntry(resolve()), "losing", "seq", 0), schema},
        {"confirm listing the owner", test::teamEntry(confirm()).json(), accepted},
        {"confirm members out of order", test::teamEntry(unsortedMembers).json(), schema},
        {"confirm member with an unknown role",
         with(test::teamEntry(confirm()), "members",
              JSONValue::Array{
                  JSONValue::Object{{"userId", "a"}, {"role", "guest"}, {"ed25519", base64Encode(Bytes(32, 1))}}}),
         schema},
        {"owner", owner.json(), accepted},
        {"owner acceptance with a third member", withNested(owner, "accept", "to", "bob"), schema},
        {"owner acceptance with a short signature", withNested(owner, "accept", "sig", base64Encode(Bytes(32, 1))),
         schema},
    });
}

TEST(TeamLogEntry, IntegersBeyondTheCanonicalRangeAreRefusedAsEncoding) {
    // The writer puts any 64-bit integer in the bytes; the stored entry then
    // never reads back, which a writer's own replay before posting catches.
    auto entry = test::teamEntry(TeamOp::Remove{"bob"});
    // One past the limit, which is 2 to the power of 53, less 1. Beyond that a double, the number
    // type of JSON in many languages, can't hold each integer exactly.
    entry.at = JCS::maxInteger + 1;
    EXPECT_NE(toString(entry.bytes()).find("\"at\":9007199254740992"), std::string::npos);
    // Fails while the bytes are decoded, before fromJSON could look at any member, hence the
    // encoding case and not schema.
    EXPECT_EQ(refusal([&] { LogJSON::decode(entry.signedWith(alice().key)); }), LogError::Case::encoding);

    // The limit itself must still pass, here in two members at once, and the entry must come back
    // unchanged.
    entry.at = JCS::maxInteger;
    entry.seq = JCS::maxInteger;
    auto stored = LogJSON::decode(entry.signedWith(alice().key));
    EXPECT_EQ(TeamLogEntry::fromJSON(stored.json), entry);
}

TEST(TeamLogEntry, TimeOfANewEntry) {
    using namespace std::chrono;
    // The explicit cast lets milliseconds and seconds both be passed, whatever the tick of Date
    // is.
    auto at = [](auto sinceEpoch) { return Date(duration_cast<Date::duration>(sinceEpoch)); };
    EXPECT_EQ(TeamLogEntry::atNow(at(milliseconds(1'700'000'000'900)), 10), 1'700'000'000);    // fraction cut off
    EXPECT_EQ(TeamLogEntry::atNow(at(seconds(1'700'000'000)), 1'700'000'500), 1'700'000'500);  // clock behind
    // A clock at -50 gives 0, since the reader refuses an entry with a negative time.
    EXPECT_EQ(TeamLogEntry::atNow(at(seconds(-50))), 0);  // before 1970, nothing before it
    EXPECT_EQ(TeamLogEntry::atNow(at(seconds(0))), 0);
}

TEST(TeamLogEntry, RolesByName) {
    // Roles are compared by rank, so the order in which the enum declares them carries meaning and
    // can't be changed freely.
    EXPECT_LT(TeamRole::viewer, TeamRole::member);
    EXPECT_LT(TeamRole::member, TeamRole::admin);
    EXPECT_LT(TeamRole::admin, TeamRole::owner);
    // Walks all roles, so a new one must have a name that reads back, a workspace role of the same
    // name and the way back from it. The admin rights include the owner.
    for (auto role : allTeamRoles) {
        EXPECT_EQ(logTeamRoleFromRawValue(rawValue(role)), role);
        EXPECT_EQ(rawValue(workspaceRole(role)), rawValue(role));
        EXPECT_EQ(logTeamRole(workspaceRole(role)), role);
        EXPECT_EQ(isAdmin(role), role == TeamRole::admin || role == TeamRole::owner);
    }
    // Names are matched by exact letter case, here and for the invite kinds below.
    EXPECT_FALSE(logTeamRoleFromRawValue("Admin"));
    EXPECT_EQ(logInviteKindFromRawValue("link"), LogInviteKind::link);
    EXPECT_EQ(logInviteKindFromRawValue("email"), LogInviteKind::email);
    EXPECT_FALSE(logInviteKindFromRawValue("Email"));
}

}  // namespace
}  // namespace tarnu
