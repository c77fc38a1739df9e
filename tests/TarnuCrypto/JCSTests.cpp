/*
 * Tests a JSON parser and encoder that keep to one canonical byte form, along with the value type
 * they share and a strict Base64 decoder. Text goes through parse into a JSONValue and back
 * through encode; parseCanonical also insists that the input already is what encode would write.
 * Helpers turn refusals into text, so that tables can pair an input with its expected message.
 * Numbers are integers only, and parsing enforces limits on size, depth and range.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/JCS.h"

namespace tarnu {
namespace {

// Binary mode keeps line endings untouched, which a byte-for-byte comparison needs. The "."
// fallback only avoids building a string from a null pointer; the missing variable has already
// been recorded as a failure.
std::string readVector(const std::string& relative) {
    const char* root = std::getenv("TARNU_TEST_DATA");
    EXPECT_NE(root, nullptr) << "TARNU_TEST_DATA is not set";
    std::ifstream file(std::string(root ? root : ".") + "/jcs/" + relative, std::ios::binary);
    EXPECT_TRUE(file) << relative;
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string encoded(const JSONValue& value) { return toString(JCS::encode(value)); }

JSONValue parsed(std::string_view text) { return JCS::parse(asBytes(text)); }

// The text the parser refuses the input with, or "" when it parses.
std::string refusal(std::string_view text, std::int64_t maxBytes = JCS::maxBytes) {
    try {
        JCS::parse(asBytes(text), maxBytes);
        return "";
    } catch (const JCSError& error) {
        // Checks the code as well as the text, so each refusal that passes through this helper
        // must be of the invalid kind.
        EXPECT_EQ(error.code(), JCSError::Code::invalid);
        return error.text();
    }
}

TEST(JCS, PublicVectorsRoundTripByteForByte) {
    for (auto name : {"arrays", "french", "unicode", "weird"}) {
        auto input = readVector(std::string("input/") + name + ".json");
        auto output = readVector(std::string("output/") + name + ".json");
        auto value = parsed(input);
        EXPECT_EQ(encoded(value), output) << name;
        EXPECT_EQ(JCS::parseCanonical(asBytes(output)), value) << name;
    }
    // These two inputs are refused instead of round-tripped, because the parser takes no fractions
    // or exponents.
    for (auto name : {"structures", "values"})
        EXPECT_EQ(refusal(readVector(std::string("input/") + name + ".json")), "not an integer") << name;
}

TEST(JCS, Refusals) {
    // The depth limit counts values, not just brackets: 32 nested arrays pass when the innermost
    // is empty, but an element inside it would sit at level 33 and is refused.
    std::string deep32 = std::string(32, '[') + std::string(32, ']');
    std::string deep32WithElement = std::string(32, '[') + "1" + std::string(32, ']');
    std::string deep33 = std::string(33, '[') + std::string(33, ']');
    struct Case {
        std::string input;
        const char* text;
    };
    std::vector<Case> cases = {
        {deep32, ""},
        {deep32WithElement, "too deep"},
        {deep33, "too deep"},
        {"", "unexpected end"},
        {"[1,", "unexpected end"},
        {"[1", "unexpected end"},
        {"+1", "unexpected byte"},
        {"[1,]", "unexpected byte"},
        {"tru", "bad literal"},
        {"nul!", "bad literal"},
        {"1 2", "data after the value"},
        {"[1 2]", "expected , or ]"},
        {"{\"a\":1,}", "expected a key"},
        {"{1:2}", "expected a key"},
        {"{\"a\":1,\"a\":2}", "duplicate key"},
        {"{\"a\" 1}", "expected :"},
        {"{\"a\":1 \"b\":2}", "expected , or }"},
        {"\"a\x01\"", "control character in a string"},
        {"\"\xC3\x28\"", "not UTF-8"},
        {"\"\xC0\xAF\"", "not UTF-8"},          // overlong solidus
        {"\"\xED\xA0\x80\"", "not UTF-8"},      // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", "not UTF-8"},  // above U+10FFFF
        {"\"\\x\"", "bad escape"},
        {"\"\\", "unterminated escape"},
        {"\"abc", "unterminated string"},
        {"\"\\u12G4\"", "bad \\u escape"},
        {"\"\\u12\"", "bad \\u escape"},
        {"\"\\udc00\"", "lone surrogate"},
        {"\"\\ud800x\"", "lone surrogate"},
        {"\"\\ud800\\u0041\"", "lone surrogate"},
        {"\"\\ud800\\u00\"", "bad \\u escape"},
        {"-", "bad number"},
        {"12345678901234567", "bad number"},
        {"01", "leading zero"},
        {"-01", "leading zero"},
        {"1.5", "not an integer"},
        {"1e3", "not an integer"},
        {"1E3", "not an integer"},
        {"9007199254740992", "out of range"},
        {"-9007199254740992", "out of range"},
        {"-0", "negative zero"},
        {"9007199254740991", ""},
        {"-9007199254740991", ""},
        {"\"\\u0000\"", ""},
        {" \t\r\n{ \"a\" : [ 1 , 2 ] }\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.input), c.text) << c.input;

    // The pair joins as 0x10000 + (0x3D << 10) + 0x202 = U+1F602, which is F0 9F 98 82 in UTF-8.
    EXPECT_EQ(parsed("\"\\ud83d\\ude02\""), JSONValue("\xF0\x9F\x98\x82"));
    EXPECT_EQ(parsed("-9007199254740991"), JSONValue(-JCS::maxInteger));
    EXPECT_EQ(refusal("1", 0), "too big");
}

TEST(JCS, SizeLimitOfCanonicalInput) {
    // A canonical string literal of exactly the limit, then one byte more.
    std::string exact = "\"" + std::string(JCS::maxBytes - 2, 'a') + "\"";
    // Two quotes and 65534 letters make 65536 bytes, so the limit is inclusive and counts the
    // quotes.
    ASSERT_EQ(exact.size(), 65536u);
    EXPECT_NO_THROW(JCS::parseCanonical(asBytes(exact)));
    std::string over = "\"" + std::string(JCS::maxBytes - 1, 'a') + "\"";
    try {
        JCS::parseCanonical(asBytes(over));
        FAIL();
    } catch (const JCSError& error) {
        EXPECT_EQ(error, JCSError::invalid("too big"));
    }
}

TEST(JCS, EncodingRules) {
    // The two spellings of the accented letter remain separate keys, since no Unicode
    // normalization is applied. The combining form sorts first because it starts with a plain "e",
    // below U+00E9.
    JSONValue object = JSONValue::Object{
        {"b", 1}, {"a", true}, {"ab", nullptr}, {"\xC3\xA9", "precomposed"}, {"e\xCC\x81", "combining"}};
    EXPECT_EQ(encoded(object),
              "{\"a\":true,\"ab\":null,\"b\":1,\"e\xCC\x81\":\"combining\",\"\xC3\xA9\":\"precomposed\"}");
    // A key above U+FFFF sorts by its surrogates, before U+E000..U+FFFF.
    JSONValue astral = JSONValue::Object{{"\xEE\x80\x80", 1}, {"\xF0\x9F\x98\x82", 2}};
    // Sorting by UTF-8 bytes would reverse these two, as EE is less than F0; in UTF-16 the
    // comparison is D83D against E000.
    EXPECT_EQ(encoded(astral), "{\"\xF0\x9F\x98\x82\":2,\"\xEE\x80\x80\":1}");

    EXPECT_EQ(encoded(JSONValue(std::string("\x1f/\x7f\xE2\x80\xA8\b\t\n\f\r\"\\", 13))),
              "\"\\u001f/\x7f\xE2\x80\xA8\\b\\t\\n\\f\\r\\\"\\\\\"");
    // The encoder writes the full 64-bit range, which is wider than the range the parser accepts.
    EXPECT_EQ(encoded(JSONValue::Array{INT64_MIN, 0, -5, std::string_view("x")}), "[-9223372036854775808,0,-5,\"x\"]");
}

TEST(JCS, CanonicalFormOnly) {
    // Each text is valid JSON that plain parsing accepts; it differs from the canonical form only
    // in key order, spacing or the way a character is escaped.
    for (auto text : {"{\"b\":1,\"a\":2}", "{ \"a\":1}", "\"a\\/b\"", "\"\\u001F\"", "\"\\u0041\"", "[1, 2]"}) {
        try {
            JCS::parseCanonical(asBytes(text));
            ADD_FAILURE() << text;
        } catch (const JCSError& error) {
            EXPECT_EQ(error, JCSError::notCanonical()) << text;
        }
    }
    JSONValue value = JSONValue::Object{{"z", JSONValue::Array{1, "\x01\xF0\x9F\x98\x82", JSONValue::Object{}}},
                                        {"a", JSONValue::Object{{"k", false}}}};
    // The object was built with "z" before "a" and comes back sorted; the two still compare equal
    // because key order doesn't count.
    EXPECT_EQ(JCS::parseCanonical(JCS::encode(value)), value);
}

TEST(JSONValue, EqualityAndEditing) {
    JSONValue ab = JSONValue::Object{{"a", 1}, {"b", 2}}, ba = JSONValue::Object{{"b", 2}, {"a", 1}};
    EXPECT_EQ(ab, ba);
    EXPECT_NE((JSONValue(JSONValue::Array{1, 2})), (JSONValue(JSONValue::Array{2, 1})));
    EXPECT_NE(JSONValue(1), JSONValue("1"));
    EXPECT_NE(ab, (JSONValue(JSONValue::Object{{"a", 1}})));

    JSONValue twice = JSONValue::Object{{"k", 1}, {"x", 0}, {"k", 2}};
    // With a duplicated key, setting replaces the first entry in place and leaves the later one.
    // Removing drops both, and lookup returns the first. A new key goes to the end. The edits
    // return a new value: twice["k"] is still 1 further down.
    auto set = twice.setting("k", 9);
    ASSERT_TRUE(set.asObject());
    EXPECT_EQ(*set.asObject(), (JSONValue::Object{{"k", 9}, {"x", 0}, {"k", 2}}));
    EXPECT_EQ(*twice.setting("new", 3).asObject()->back().value.asInt(), 3);
    EXPECT_EQ(*twice.removing("k").asObject(), (JSONValue::Object{{"x", 0}}));
    EXPECT_EQ(twice["k"], JSONValue(1));
    EXPECT_FALSE(twice["missing"]);
    // On a value that isn't an object, the edits return it unchanged and lookup finds nothing, so
    // none of them throws.
    EXPECT_EQ(JSONValue(5).setting("k", 1), JSONValue(5));
    EXPECT_EQ(JSONValue(5).removing("k"), JSONValue(5));
    EXPECT_FALSE(JSONValue(5)["k"]);
}

TEST(StrictBase64, OnlyTheOneEncoding) {
    EXPECT_EQ(StrictBase64::decode("AAE="), (Bytes{0x00, 0x01}));
    EXPECT_EQ(StrictBase64::decode(""), Bytes{});
    EXPECT_EQ(StrictBase64::decode("", 0), Bytes{});
    // "AAF=" would decode to the same two bytes as "AAE=" if its leftover bits were ignored: F is
    // 000101 and E is 000100, and the last two bits must be zero. The others break padding,
    // alphabet or whitespace rules.
    for (auto bad : {"AAE", "AAF=", "AA E=", "AAE=\n", "-_8=", "A===", "=AAA", "AA=A"})
        EXPECT_FALSE(StrictBase64::decode(bad)) << bad;
    // The second argument is the exact decoded length, not a maximum: the text holds two bytes, so
    // 3 is refused.
    EXPECT_FALSE(StrictBase64::decode("AAE=", 3));
    EXPECT_TRUE(StrictBase64::decode("AAE=", 2));
    // Lengths 0 to 6 cover each padding case more than once. From two bytes on, the 0xFB fill
    // starts with the sextets 62 and 63, so both "+" and "/" occur.
    for (std::size_t n = 0; n < 7; ++n) {
        Bytes bytes(n, 0xFB);
        EXPECT_EQ(StrictBase64::decode(base64Encode(bytes), n), bytes);
    }
}

}  // namespace
}  // namespace tarnu
