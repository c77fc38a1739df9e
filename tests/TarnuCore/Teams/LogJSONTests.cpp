/*
 * Pins the strict reading layer under the log: the error names, the readers for single members,
 * the object reader that tracks which members were asked for, and the decoding of stored objects.
 * Data passes through in that order reversed: decode checks base64, signature length and canonical
 * JSON and refuses with encoding, then the readers check kinds, ranges and list order and refuse
 * with schema. An object reader holds state, so requireComplete has to come after the member reads
 * it judges. The list tests fix one sort order, by UTF-16 units, for recipient lists and object
 * keys alike.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "TarnuCrypto/Base64.h"
#include "tests/TarnuCore/Teams/LogTestSupport.h"

namespace tarnu {
namespace {

using test::accepted;
using test::refusal;
using test::schema;

TEST(LogError, RawValuesAreTheFixedNamesInOrder) {
    // The order counts as well as the spelling, since the loop below compares a name's position
    // with its enumerator's value. A new case put in the middle would move the later ones and fail
    // here; one added at the end needs a name added here too.
    const std::vector<std::string_view> names = {"encoding",
                                                 "schema",
                                                 "seq",
                                                 "prev",
                                                 "team",
                                                 "at",
                                                 "unknownSigner",
                                                 "badSignature",
                                                 "notAuthorized",
                                                 "teamRefUnknown",
                                                 "teamRefMismatch",
                                                 "authorityLost",
                                                 "teamRefBackwards",
                                                 "duplicateInvite",
                                                 "inviteExpired",
                                                 "noInvite",
                                                 "badInviteSig",
                                                 "alreadyMember",
                                                 "notMember",
                                                 "notTeamMember",
                                                 "ownerTarget",
                                                 "sameRole",
                                                 "badRole",
                                                 "rotationDue",
                                                 "pendingOpen",
                                                 "badVersion",
                                                 "badRecipients",
                                                 "noPending",
                                                 "duplicateFork",
                                                 "notFork",
                                                 "badApproval",
                                                 "threshold",
                                                 "notMigrated",
                                                 "badUpTo",
                                                 "membersMismatch",
                                                 "unconfirmed",
                                                 "acceptExpired",
                                                 "badAcceptSig",
                                                 "genesis",
                                                 "anchorFork",
                                                 "anchorMissing"};
    // Asserted because the loop indexes allLogErrors by positions in names.
    ASSERT_EQ(allLogErrors.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto code = allLogErrors[i];
        EXPECT_EQ(static_cast<std::size_t>(code), i);
        EXPECT_EQ(rawValue(code), names[i]);
        EXPECT_EQ(logErrorFromRawValue(names[i]), code);
        // The message of a LogError is the bare name, with nothing added. The string_view is
        // copied into a string first, as a view does not promise a terminating null.
        EXPECT_STREQ(LogError(code).what(), std::string(names[i]).c_str());
    }
    // The lookup is exact: other capitals, a trailing space and the empty string find nothing, and
    // an unknown name gives an empty optional instead of some fallback case.
    for (auto other : {"Schema", "SCHEMA", "badsignature", "", "schema ", "unknown"})
        EXPECT_FALSE(logErrorFromRawValue(other)) << other;
}

// Every row reads member "x" of {"x": value} (no member when the value is
// absent) with one reader and expects acceptance or schema.
struct ReaderCase {
    std::string name;
    // An empty optional leaves the member out altogether. That is not the same as a JSON null,
    // which is a member with a value of the wrong kind; the table has rows for both.
    std::optional<JSONValue> value;
    std::function<void(LogJSON::ObjectReader&)> read;
    std::optional<LogError::Case> expected;
};

// This and the next two bind a limit to a reader so that a table row can carry it. The limits are
// captured by value because the returned function outlives the call that made it.
std::function<void(LogJSON::ObjectReader&)> integerMin(std::int64_t min) {
    return [min](auto& reader) { LogJSON::integer("x", reader, min); };
}
std::function<void(LogJSON::ObjectReader&)> stringMax(std::size_t max, bool nonEmpty) {
    return [max, nonEmpty](auto& reader) { LogJSON::string("x", reader, max, nonEmpty); };
}
std::function<void(LogJSON::ObjectReader&)> dataCount(std::size_t count) {
    return [count](auto& reader) { LogJSON::data("x", reader, count); };
}
// These three readers take no limit from the caller, so plain constants are enough.
const std::function<void(LogJSON::ObjectReader&)> readId = [](auto& reader) { LogJSON::id("x", reader); };
const std::function<void(LogJSON::ObjectReader&)> readUUID = [](auto& reader) { LogJSON::uuid("x", reader); };
const std::function<void(LogJSON::ObjectReader&)> readHead = [](auto& reader) { LogJSON::head("x", reader); };

TEST(LogJSON, MemberReaders) {
    auto thirtyTwo = base64Encode(Bytes(32, 0xff));  // "////...8=": the alphabet's last two characters
    // Swaps the slash for the URL-safe alphabet's underscore. Length and padding stay right, so
    // the alphabet is all that can refuse it.
    std::string urlSafe = thirtyTwo;
    for (auto& c : urlSafe)
        if (c == '/') c = '_';
    auto unusedBits = thirtyTwo;
    // The text ends in "//8=". There 8 stands for 60 (binary 111100) and 9 for 61 (111101). The
    // last character before the padding carries four bits of data, so its two low bits are spare;
    // canonical base64 requires them to be zero.
    unusedBits[unusedBits.size() - 2] = '9';  // decodes to the same bytes, but is not their encoding
    // Takes JSONValue for both members so that rows can pass a wrong number or hash without
    // building the object by hand.
    auto head = [](JSONValue seq, JSONValue hash) { return JSONValue::Object{{"seq", seq}, {"hash", hash}}; };
    std::string twoByte;
    for (int i = 0; i < 64; ++i) twoByte += "\xC3\xA9";  // 64 times "é": 128 bytes, 64 characters
    std::string uuid = test::accessId;
    std::string upper = "3F2A9C4E-8B1D-4F6A-9E2C-5D7B8A1C0E4F";

    // Where it can, a row breaks one rule and keeps the others. The UUID with moved hyphens still
    // has 36 characters and four hyphens, and the ids with a wrong letter still have 32
    // characters, so a length check alone would let them through. String limits count UTF-8 bytes:
    // 64 two-byte characters fill 128, and a 65th makes 130. The head row with a third member
    // shows that the nested object is checked for completeness too, as the outer reader knows just
    // "x".
    std::vector<ReaderCase> cases = {
        {"integer: min itself", 1, integerMin(1), accepted},
        {"integer: one below min", 0, integerMin(1), schema},
        {"integer: a string of digits", "1", integerMin(1), schema},
        {"integer: a boolean", true, integerMin(0), schema},
        {"integer: absent", std::nullopt, integerMin(0), schema},
        {"integer: negative min", -5, integerMin(-5), accepted},
        {"string: 128 bytes of max 128", test::ofBytes(128), stringMax(128, true), accepted},
        {"string: 129 bytes of max 128", test::ofBytes(129), stringMax(128, true), schema},
        {"string: 128 bytes in 64 characters", twoByte, stringMax(128, true), accepted},
        {"string: 130 bytes in 65 characters", twoByte + "\xC3\xA9", stringMax(128, true), schema},
        {"string: empty while nonEmpty", "", stringMax(128, true), schema},
        {"string: empty allowed", "", stringMax(128, false), accepted},
        {"string: a number", 5, stringMax(128, false), schema},
        {"string: null", nullptr, stringMax(128, false), schema},
        {"id: 32 lower-case hex", test::teamId, readId, accepted},
        {"id: 31 characters", test::teamId.substr(1), readId, schema},
        {"id: 33 characters", test::teamId + "0", readId, schema},
        {"id: an upper-case letter", "0123456789Abcdef0123456789abcdef", readId, schema},
        {"id: a letter after f", "0123456789abcdeg0123456789abcdef", readId, schema},
        {"uuid: lower case with hyphens", uuid, readUUID, accepted},
        {"uuid: upper case", upper, readUUID, schema},
        {"uuid: without hyphens", "3f2a9c4e8b1d4f6a9e2c5d7b8a1c0e4f", readUUID, schema},
        {"uuid: hyphens moved", "3f2a9c4e8-b1d-4f6a-9e2c-5d7b8a1c0e4f", readUUID, schema},
        {"uuid: not hexadecimal", "3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4g", readUUID, schema},
        {"data: canonical, 32 bytes", thirtyTwo, dataCount(32), accepted},
        {"data: without padding", thirtyTwo.substr(0, thirtyTwo.size() - 1), dataCount(32), schema},
        {"data: with a line break", thirtyTwo.substr(0, 20) + "\n" + thirtyTwo.substr(20), dataCount(32), schema},
        {"data: URL-safe alphabet", urlSafe, dataCount(32), schema},
        {"data: unused bits set", unusedBits, dataCount(32), schema},
        {"data: 31 bytes", base64Encode(Bytes(31, 1)), dataCount(32), schema},
        {"data: 33 bytes", base64Encode(Bytes(33, 1)), dataCount(32), schema},
        {"data: not a string", JSONValue::Array{}, dataCount(32), schema},
        {"head: seq and hash", head(1, thirtyTwo), readHead, accepted},
        {"head: seq 0", head(0, thirtyTwo), readHead, schema},
        {"head: a third member", JSONValue(head(1, thirtyTwo)).setting("at", 1), readHead, schema},
        {"head: a hash of 31 bytes", head(1, base64Encode(Bytes(31, 1))), readHead, schema},
        {"head: not an object", JSONValue::Array{1, thirtyTwo}, readHead, schema},
        {"head: absent", std::nullopt, readHead, schema},
    };
    for (const auto& row : cases) {
        JSONValue::Object members;
        // Without a value the object stays empty, so a reader has to refuse a missing member by
        // itself.
        if (row.value) members.push_back({"x", *row.value});
        JSONValue object(members);
        EXPECT_EQ(refusal([&] {
                      auto reader = LogJSON::object(object);
                      row.read(reader);
                      // For accepted rows this also shows that the reader recorded "x" as read. If
                      // it returned the value without recording it, the object would count as
                      // having an unread member and be refused.
                      reader.requireComplete();
                  }),
                  row.expected)
            << row.name;
    }
}

TEST(LogJSON, ObjectsAndCompleteness) {
    // The string "{}" is here because it looks like an object when printed; the kind of the value
    // decides, not its text.
    for (JSONValue value : {JSONValue(JSONValue::Array{}), JSONValue("{}"), JSONValue(), JSONValue(1)})
        EXPECT_EQ(refusal([&] { LogJSON::object(value); }), schema);
    // A repeated key is refused before any member is read, even with equal values.
    JSONValue repeated(JSONValue::Object{{"a", 1}, {"a", 1}});
    EXPECT_EQ(refusal([&] { LogJSON::object(repeated); }), schema);

    JSONValue object(JSONValue::Object{{"a", 1}, {"b", "x"}});
    // One reader serves all the checks below, and their order matters. After "a" is read, "b" is
    // still owed, and the two has() calls do not change that. Asking for "b" as an integer fails,
    // as it holds a string, but settles it, so the last requireComplete passes.
    auto reader = LogJSON::object(object);
    EXPECT_EQ(LogJSON::integer("a", reader, 0), 1);
    EXPECT_EQ(refusal([&] { reader.requireComplete(); }), schema);  // "b" was never read
    // Looking at an optional member records nothing; a failed read still does.
    EXPECT_TRUE(reader.has("b"));
    EXPECT_FALSE(reader.has("c"));
    EXPECT_EQ(refusal([&] { reader.requireComplete(); }), schema);
    EXPECT_EQ(refusal([&] { LogJSON::integer("b", reader, 0); }), schema);
    EXPECT_EQ(refusal([&] { reader.requireComplete(); }), accepted);
}

TEST(LogJSON, PersonAndKeyPending) {
    // The x25519 bytes are a parameter so that a row can give a key of the wrong length; the other
    // key is well formed throughout.
    auto person = [](std::string userId, std::string email, Bytes x25519) {
        return JSONValue::Object{{"userId", userId},
                                 {"email", email},
                                 {"x25519", base64Encode(x25519)},
                                 {"ed25519", base64Encode(Bytes(32, 2))}};
    };
    // The two byte members differ in length, 32 for hash and 16 for pendingId. A row below gives
    // pendingId 32 bytes to show that the lengths are not interchangeable.
    auto pending = [](JSONValue::Array recipients) {
        return JSONValue::Object{{"recipients", recipients},
                                 {"version", 2},
                                 {"hash", base64Encode(Bytes(32, 3))},
                                 {"pendingId", base64Encode(Bytes(16, 4))}};
    };
    JSONValue::Array thousand, thousandOne;
    for (int i = 0; i < 1001; ++i) {
        // The number is padded to four digits so that the order of creation is also sorted order.
        // Unpadded, "user10" would sort before "user2", and the long lists would be refused for
        // their order, not their size.
        auto id = fmt::format("user{:04}", i);
        // The first list gets user0000 to user0999, the second also user1000. Both are sorted and
        // free of repeats, so the count is the one difference between the accepted and the refused
        // row.
        if (i < 1000) thousand.push_back(id);
        thousandOne.push_back(id);
    }
    struct Case {
        std::string name;
        JSONValue json;
        bool isPerson;
        std::optional<LogError::Case> expected;
    };
    // Recipients must be strictly ascending, which rules out repeated names along with wrong
    // order. An empty list is refused too. The length limits differ by member: an address may have
    // 1024 bytes, while a user id or a recipient is already refused at 129.
    std::vector<Case> cases = {
        {"person", person("alice", "a@example.com", Bytes(32, 1)), true, accepted},
        {"person: empty user id", person("", "a@example.com", Bytes(32, 1)), true, schema},
        {"person: user id of 129 bytes", person(test::ofBytes(129), "a@example.com", Bytes(32, 1)), true, schema},
        {"person: address of 1025 bytes", person("alice", test::ofBytes(1025), Bytes(32, 1)), true, schema},
        {"person: address of 1024 bytes", person("alice", test::ofBytes(1024), Bytes(32, 1)), true, accepted},
        {"person: empty address", person("alice", "", Bytes(32, 1)), true, schema},
        {"person: key of 31 bytes", person("alice", "a@example.com", Bytes(31, 1)), true, schema},
        {"keyPending", pending({"alice", "bob"}), false, accepted},
        {"keyPending: descending", pending({"bob", "alice"}), false, schema},
        {"keyPending: a repeated name", pending({"alice", "alice"}), false, schema},
        {"keyPending: empty", pending({}), false, schema},
        {"keyPending: 1000 names", pending(thousand), false, accepted},
        {"keyPending: 1001 names", pending(thousandOne), false, schema},
        {"keyPending: a name of 129 bytes", pending({test::ofBytes(129)}), false, schema},
        {"keyPending: an empty name", pending({""}), false, schema},
        {"keyPending: a number", pending({1}), false, schema},
        {"keyPending: version 0", JSONValue(pending({"a"})).setting("version", 0), false, schema},
        {"keyPending: pendingId of 32 bytes",
         JSONValue(pending({"a"})).setting("pendingId", base64Encode(Bytes(32, 4))), false, schema},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(refusal([&] {
                      auto reader = LogJSON::object(row.json);
                      // Both readers take their four members straight from the reader they are
                      // given, not from a nested object. The requireComplete after them therefore
                      // shows that they asked for all four.
                      if (row.isPerson)
                          LogJSON::person(reader);
                      else
                          LogJSON::keyPending(reader);
                      reader.requireComplete();
                  }),
                  row.expected)
            << row.name;
    }
}

// Text above U+FFFF is two UTF-16 surrogates (0xD800-0xDFFF), which sort
// before U+E000-U+FFFF, while its UTF-8 lead byte 0xF0 sorts after theirs.
const std::string astral = "\xF0\x9F\x98\x80";   // U+1F600
// This and the next constant lie near the two ends of the range where the orders disagree. U+1F600
// is the UTF-16 pair 0xD83D 0xDE00, so by units it comes before 0xE000, yet by bytes 0xEE comes
// before its 0xF0.
const std::string privateUse = "\xEE\x80\x80";   // U+E000
const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(LogJSON, ListsSortInTheOrderCanonicalJSONSortsKeys) {
    using List = std::vector<std::string>;
    // Fewer than two items are sorted trivially. Equal neighbours are not, so a list that passes
    // has no repeats and needs no separate check for them.
    EXPECT_TRUE(LogJSON::isSorted(List{}));
    EXPECT_TRUE(LogJSON::isSorted(List{"a"}));
    EXPECT_FALSE(LogJSON::isSorted(List{"a", "a"}));
    EXPECT_TRUE(LogJSON::isSorted(List{"a", "ab", "b"}));  // a proper prefix first
    EXPECT_FALSE(LogJSON::isSorted(List{"ab", "a"}));

    for (const auto& high : {privateUse, replacement}) {
        // The shared prefix "u-" makes the comparison go past equal characters before it meets the
        // ones that differ.
        auto first = "u-" + astral, second = "u-" + high;
        // std::string compares its chars as unsigned bytes. This check proves that the samples
        // really separate the two orders; without it the checks below could pass for a byte sort
        // as well.
        EXPECT_LT(second, first) << "byte order puts U+E000-U+FFFF first";
        EXPECT_TRUE(JCS::keyLess(first, second));
        EXPECT_FALSE(JCS::keyLess(second, first));
        EXPECT_TRUE(LogJSON::isSorted(List{first, second}));
        EXPECT_FALSE(LogJSON::isSorted(List{second, first}));
        // The same order as the canonical encoding of object keys.
        EXPECT_EQ(toString(JCS::encode(JSONValue::Object{{second, 2}, {first, 1}})),
                  "{\"" + first + "\":1,\"" + second + "\":2}");
    }
}

TEST(LogJSON, KeyChangeSortedByBytesIsRefused) {
    // A writer that sorted recipients by bytes would post a key change no
    // computer accepts; the UTF-16 order is the one that reads.
    std::vector<std::string> utf16Order = {"alice", "u-" + astral, "u-" + privateUse};
    std::vector<std::string> byteOrder = utf16Order;
    // The default comparison is by bytes and moves the U+E000 name in front of the U+1F600 one;
    // "alice" stays first.
    std::sort(byteOrder.begin(), byteOrder.end());
    // If sorting had changed nothing, both reads below would get the same list and the test would
    // say nothing about order.
    ASSERT_NE(byteOrder, utf16Order);
    auto read = [](const std::vector<std::string>& recipients) {
        return refusal([&] {
            auto entry = test::teamEntry(test::keyChange(recipients));
            // The entry goes through its canonical bytes, as a stored one would. Canonical JSON
            // sorts object keys but leaves arrays alone, so the recipients reach the reader in the
            // order given here.
            TeamLogEntry::fromJSON(JCS::parseCanonical(entry.bytes()));
        });
    };
    EXPECT_EQ(read(utf16Order), accepted);
    EXPECT_EQ(read(byteOrder), schema);
}

TEST(LogJSON, DecodeRefusesAsEncodingBeforeAnyReader) {
    auto key = Ed25519PrivateKey::fromRaw(Bytes(32, 9)).value();
    auto good = LogObject::signing(asBytes("{\"a\":1}"), LogPurpose::entry, key);
    // decode gets no public key, so it judges form alone: the bytes, their JSON and a signature of
    // 64 bytes. Whether the signature holds is left to a later step.
    auto stored = LogJSON::decode(good);
    EXPECT_EQ(toString(stored.bytes), "{\"a\":1}");
    EXPECT_EQ(stored.json, JSONValue(JSONValue::Object{{"a", 1}}));
    EXPECT_EQ(stored.sig.size(), 64u);

    // The frame around the x characters adds 8 bytes, so the text is JCS::maxBytes + 8 long. It is
    // canonical in every other way, which leaves its size as the sole reason to refuse it.
    auto big = std::string("{\"a\":\"") + std::string(JCS::maxBytes, 'x') + "\"}";
    // The rows built with fromBytes carry 64 bytes as signature, the right length, so their
    // refusal comes from the entry. {"a":1} is 7 bytes and its base64 ends in two "=", so cutting
    // one is enough to make it non-canonical. The integer is 2^53, one above the limit.
    std::vector<std::pair<std::string, LogObject>> cases = {
        {"entry without padding", {good.entry.substr(0, good.entry.size() - 1), good.sig}},
        {"signature of 63 bytes", {good.entry, base64Encode(Bytes(63, 1))}},
        {"empty entry", {"", good.sig}},
        {"white space in the JSON", LogObject::fromBytes(asBytes("{ \"a\":1}"), Bytes(64))},
        {"members out of order", LogObject::fromBytes(asBytes("{\"b\":1,\"a\":1}"), Bytes(64))},
        {"not JSON", LogObject::fromBytes(asBytes("{\"a\":"), Bytes(64))},
        {"an integer beyond 2^53 - 1", LogObject::fromBytes(asBytes("{\"a\":9007199254740992}"), Bytes(64))},
        {"more than 65536 bytes", LogObject::fromBytes(asBytes(big), Bytes(64))},
    };
    for (const auto& [name, object] : cases)
        EXPECT_EQ(refusal([&] { LogJSON::decode(object); }), LogError::Case::encoding) << name;
}

TEST(LogJSON, ByteClassPredicates) {
    EXPECT_TRUE(LogJSON::isLowerHex("0123456789abcdef"));
    // No characters means no wrong character, so the empty text passes. The predicate says nothing
    // about length; a caller that needs an id of 32 characters has to check that as well.
    EXPECT_TRUE(LogJSON::isLowerHex(""));
    EXPECT_FALSE(LogJSON::isLowerHex("A"));
    EXPECT_FALSE(LogJSON::isLowerHex("g"));
    EXPECT_TRUE(LogJSON::isDigits("0123456789"));
    // A single wrong character after valid ones is enough, so the whole text is examined and not
    // just its start.
    EXPECT_FALSE(LogJSON::isDigits("12a"));
    EXPECT_FALSE(LogJSON::isDigits("\xD9\xA1"));  // an Arabic-Indic digit is not "0"-"9"
}

}  // namespace
}  // namespace tarnu
