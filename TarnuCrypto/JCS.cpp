/*
 * Turns JSON values into canonical bytes and reads such bytes back under strict rules. Encoding
 * walks a value recursively and sorts object members by the UTF-16 units of their keys, an order
 * that object equality and the public key comparison share. Parsing is a recursive descent over
 * one input with one moving position, where the first violation throws and no partial value comes
 * out. The canonical entry point joins the two directions: it parses, encodes the result again and
 * compares that with the input.
 */
#include "TarnuCrypto/JCS.h"

#include <algorithm>
#include <unordered_set>

#include "TarnuCrypto/JSONText.h"

namespace tarnu {

namespace {

// Appends one scalar as UTF-8.
void appendUTF8(std::string& out, std::uint32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | scalar >> 6));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | scalar >> 12));
        out.push_back(static_cast<char>(0x80 | (scalar >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | scalar >> 18));
        out.push_back(static_cast<char>(0x80 | (scalar >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

using JSONText::isValidUTF8;

// The UTF-16 code units of a UTF-8 key, the order keys are sorted and
// compared in. Invalid bytes (only possible in values built in code) are
// taken one unit each so the order stays total.
std::u16string utf16Units(std::string_view text) {
    std::u16string out;
    // The byte count is enough room: one to three bytes give one unit, four bytes give two.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<std::uint8_t>(text[i]);
        // Guesses the length from the lead byte alone. Stray continuation bytes and impossible
        // leads also get a length here, and the validity check below turns them away.
        std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        // The bounds test comes before `substr`, which would otherwise shorten a sequence cut off
        // at the end of the text. A lone 0xC3 at the end therefore becomes the single unit 0x00C3.
        if (length == 1 || i + length > text.size() || !isValidUTF8(text.substr(i, length))) {
            out.push_back(byte);
            ++i;
            continue;
        }
        std::uint32_t scalar = byte & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (std::size_t j = 1; j < length; ++j) scalar = scalar << 6 | (static_cast<std::uint8_t>(text[i + j]) & 0x3F);
        // Scalars above U+FFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose
        // upper bits give 0xD800 + 0x3D = 0xD83D and whose low ten bits give 0xDC00 + 0x200 =
        // 0xDE00.
        if (scalar >= 0x10000) {
            scalar -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(scalar));
        }
        i += length;
    }
    return out;
}

// Members in encoding order: by UTF-16 units, equal keys keeping their order.
std::vector<const JSONMember*> sortedMembers(const JSONValue::Object& object) {
    // The units are computed once per member instead of in every comparison. The pointers refer
    // into `object`, so the result must not outlive it or survive a change to its vector.
    std::vector<std::pair<std::u16string, const JSONMember*>> keyed;
    keyed.reserve(object.size());
    for (const auto& member : object) keyed.emplace_back(utf16Units(member.key), &member);
    // Stability matters for objects built in code, which may repeat a key: their duplicates are
    // encoded and compared in insertion order. As an example of the order, U+1F600 starts with
    // 0xD83D and so precedes U+FF5E, although its first UTF-8 byte is the larger one.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const JSONMember*> out;
    out.reserve(keyed.size());
    for (const auto& [key, member] : keyed) out.push_back(member);
    return out;
}

// Keys and string values both pass through here, so they are escaped alike.
void encodeString(std::string& out, std::string_view text) {
    JSONText::appendQuoted(out, text, JSONText::Slash::plain);
}

// Dereferencing the `as...` results is sound because `kind()` comes from the same variant index
// that they test. A new kind needs a case here, or it would write nothing.
void encodeValue(std::string& out, const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::null:
            out += "null";
            break;
        case JSONValue::Kind::boolean:
            out += *value.asBool() ? "true" : "false";
            break;
        case JSONValue::Kind::integer:
            out += std::to_string(*value.asInt());
            break;
        case JSONValue::Kind::string:
            encodeString(out, *value.asString());
            break;
        case JSONValue::Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : *value.asArray()) {
                if (!first) out.push_back(',');
                first = false;
                encodeValue(out, element);
            }
            out.push_back(']');
            break;
        }
        case JSONValue::Kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto* member : sortedMembers(*value.asObject())) {
                if (!first) out.push_back(',');
                first = false;
                encodeString(out, member->key);
                out.push_back(':');
                encodeValue(out, member->value);
            }
            out.push_back('}');
            break;
        }
    }
}

// One pass over the input; recursion is bounded by the depth limit.
class Parser {
  public:
    explicit Parser(ByteView input) : in_(input) {}

    // Whitespace is allowed around the value, but any other byte after it is refused. Empty input
    // ends in "unexpected end". The position is not reset, so a parser serves for one document.
    JSONValue parseDocument() {
        skipWhiteSpace();
        auto value = parseValue(0);
        skipWhiteSpace();
        if (pos_ != in_.size()) fail("data after the value");
        return value;
    }

  private:
    // Being `[[noreturn]]`, this lets callers use it as a guard: code after a failed check can
    // rely on the condition.
    [[noreturn]] static void fail(const char* text) { throw JCSError::invalid(text); }

    bool atEnd() const { return pos_ >= in_.size(); }
    std::uint8_t peek() const { return in_[pos_]; }

    void skipWhiteSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    JSONValue parseValue(int depth) {
        // The top value has depth 0 and each container adds one. With a limit of 32, thirty-two
        // nested empty arrays pass, while a scalar inside the innermost one would be at depth 32
        // and fails.
        if (depth >= JCS::maxDepth) fail("too deep");
        if (atEnd()) fail("unexpected end");
        switch (peek()) {
            case '{':
                return parseObject(depth);
            case '[':
                return parseArray(depth);
            case '"':
                return JSONValue(parseString());
            case 't':
                return parseLiteral("true", JSONValue(true));
            case 'f':
                return parseLiteral("false", JSONValue(false));
            case 'n':
                return parseLiteral("null", JSONValue());
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parseNumber();
                fail("unexpected byte");
        }
    }

    JSONValue parseLiteral(std::string_view word, JSONValue value) {
        // The length is tested first so that the comparison stays inside the input. What follows
        // the word is left to the caller: `truex` matches here and then fails on the `x`.
        if (in_.size() - pos_ < word.size() || !std::equal(word.begin(), word.end(), in_.begin() + pos_))
            fail("bad literal");
        pos_ += word.size();
        return value;
    }

    JSONValue parseArray(int depth) {
        ++pos_;  // [
        JSONValue::Array elements;
        skipWhiteSpace();
        // The empty array is handled before the loop, so that a closing bracket is accepted in
        // place of an element only here. After a comma the loop demands a value, which refuses
        // `[1,]`.
        if (!atEnd() && peek() == ']') {
            ++pos_;
            return elements;
        }
        while (true) {
            skipWhiteSpace();
            elements.push_back(parseValue(depth + 1));
            skipWhiteSpace();
            if (atEnd()) fail("unexpected end");
            auto byte = in_[pos_++];
            if (byte == ']') return elements;
            if (byte != ',') fail("expected , or ]");
        }
    }

    JSONValue parseObject(int depth) {
        ++pos_;  // {
        JSONValue::Object members;
        // Holds its own copies of the keys, because each key is moved into `members` once its
        // value has been parsed.
        std::unordered_set<std::string> keys;
        skipWhiteSpace();
        if (!atEnd() && peek() == '}') {
            ++pos_;
            return members;
        }
        while (true) {
            skipWhiteSpace();
            if (atEnd() || peek() != '"') fail("expected a key");
            // Parsed keys are valid UTF-8, whose bytes are equal exactly when
            // their UTF-16 code units are.
            auto key = parseString();
            if (!keys.insert(key).second) fail("duplicate key");
            skipWhiteSpace();
            if (atEnd() || peek() != ':') fail("expected :");
            ++pos_;
            skipWhiteSpace();
            auto value = parseValue(depth + 1);
            members.push_back({std::move(key), std::move(value)});
            skipWhiteSpace();
            if (atEnd()) fail("unexpected end");
            auto byte = in_[pos_++];
            if (byte == '}') return members;
            if (byte != ',') fail("expected , or }");
        }
    }

    // Four hexadecimal digits at the current position, or -1.
    int readHex4() {
        // The subtraction cannot wrap, since the position never passes the end of the input. The
        // position moves only when all four digits are good.
        if (in_.size() - pos_ < 4) return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            auto c = in_[pos_ + i];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) return -1;
            value = value << 4 | digit;
        }
        pos_ += 4;
        return value;
    }

    // Expects the position to be on the opening quote, which both callers have checked. Returns
    // the decoded text and leaves the position after the closing quote.
    std::string parseString() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            // A run of raw bytes up to the next quote, backslash or control byte.
            std::size_t start = pos_;
            while (!atEnd() && peek() >= 0x20 && peek() != '"' && peek() != '\\') ++pos_;
            std::string_view run(reinterpret_cast<const char*>(in_.data()) + start, pos_ - start);
            // The end must be ruled out before the next byte is looked at. Past these two checks
            // that byte is either a quote or a backslash.
            if (atEnd()) fail("unterminated string");
            if (peek() < 0x20) fail("control character in a string");
            // Each run can be validated alone because the bytes that end it are ASCII and never
            // occur inside a multi-byte sequence. A sequence interrupted by an escape is refused,
            // as its first part is incomplete.
            if (!isValidUTF8(run)) fail("not UTF-8");
            out += run;
            if (in_[pos_++] == '"') return out;
            // Backslash.
            if (atEnd()) fail("unterminated escape");
            switch (in_[pos_++]) {
                case '"':
                    out.push_back('"');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u':
                    appendUTF8(out, parseUnicodeEscape());
                    break;
                default:
                    fail("bad escape");
            }
        }
    }

    // The position is just after the `u`. A high surrogate must be followed at once by an escaped
    // low one, so the decoded string stays valid UTF-8.
    std::uint32_t parseUnicodeEscape() {
        int high = readHex4();
        if (high < 0) fail("bad \\u escape");
        if (high >= 0xDC00 && high <= 0xDFFF) fail("lone surrogate");
        if (high < 0xD800 || high > 0xDBFF) return static_cast<std::uint32_t>(high);
        if (in_.size() - pos_ < 2 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') fail("lone surrogate");
        pos_ += 2;
        int low = readHex4();
        if (low < 0) fail("bad \\u escape");
        if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate");
        return 0x10000 + static_cast<std::uint32_t>(high - 0xD800) * 0x400 + static_cast<std::uint32_t>(low - 0xDC00);
    }

    JSONValue parseNumber() {
        bool negative = peek() == '-';
        if (negative) ++pos_;
        std::size_t start = pos_;
        while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
        std::size_t digits = pos_ - start;
        // Sixteen digits suffice for the largest allowed integer, and even sixteen nines fit in 64
        // bits, so the sum below cannot overflow. A lone minus sign has no digits and fails here
        // too.
        if (digits == 0 || digits > 16) fail("bad number");
        if (digits > 1 && in_[start] == '0') fail("leading zero");
        if (!atEnd() && (peek() == '.' || peek() == 'e' || peek() == 'E')) fail("not an integer");
        std::int64_t magnitude = 0;
        for (std::size_t i = start; i < pos_; ++i) magnitude = magnitude * 10 + (in_[i] - '0');
        // The digit count alone is not enough: 9007199254740992 has sixteen digits but is one too
        // large. Testing the magnitude before the sign is applied gives the same limit on both
        // sides of zero.
        if (magnitude > JCS::maxInteger) fail("out of range");
        // An integer cannot hold the sign of `-0`, which would be written back as `0`.
        if (negative && magnitude == 0) fail("negative zero");
        return JSONValue(negative ? -magnitude : magnitude);
    }

    ByteView in_;
    // Index of the next unread byte, at most the input size. Each advance follows a check that the
    // bytes are there, which keeps the "bytes left" subtractions valid.
    std::size_t pos_ = 0;
};

}  // namespace

// MARK: JSONValue

std::optional<JSONValue> JSONValue::operator[](std::string_view key) const {
    // A member whose value is JSON null yields an optional holding null, which differs from the
    // empty one for an absent key.
    if (const auto* object = asObject()) {
        for (const auto& member : *object)
            if (member.key == key) return member.value;
    }
    return std::nullopt;
}

JSONValue JSONValue::setting(std::string_view key, JSONValue value) const {
    const auto* object = asObject();
    if (!object) return *this;
    Object copy = *object;
    for (auto& member : copy) {
        if (member.key == key) {
            member.value = std::move(value);
            // Returning at the first match leaves later duplicates alone and ensures that `value`
            // is moved from once.
            return copy;
        }
    }
    copy.push_back({std::string(key), std::move(value)});
    return copy;
}

JSONValue JSONValue::removing(std::string_view key) const {
    const auto* object = asObject();
    if (!object) return *this;
    Object copy;
    for (const auto& member : *object)
        if (member.key != key) copy.push_back(member);
    return copy;
}

bool JSONValue::operator==(const JSONValue& other) const {
    // Different kinds are never equal, so the integer 1 differs from the string "1". Arrays
    // compare through the variant, whose element comparison comes back to this operator and so
    // ignores member order at deeper levels too.
    if (value_.index() != other.value_.index()) return false;
    const auto* mine = asObject();
    if (!mine) return value_ == other.value_;
    const auto* theirs = other.asObject();
    // Besides being a shortcut, equal sizes keep the index into `b` within range below.
    if (mine->size() != theirs->size()) return false;
    auto a = sortedMembers(*mine), b = sortedMembers(*theirs);
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i]->key != b[i]->key || !(a[i]->value == b[i]->value)) return false;
    return true;
}

// MARK: JCS

namespace JCS {

Bytes encode(const JSONValue& value) {
    std::string out;
    encodeValue(out, value);
    return toBytes(out);
}

JSONValue parse(ByteView bytes, std::int64_t maxBytes) {
    // The negative case is tested first because the cast would turn -1 into a huge limit. Input of
    // exactly `maxBytes` is accepted.
    if (maxBytes < 0 || bytes.size() > static_cast<std::uint64_t>(maxBytes)) throw JCSError::invalid("too big");
    return Parser(bytes).parseDocument();
}

JSONValue parseCanonical(ByteView bytes) {
    auto value = parse(bytes, maxBytes);
    auto canonical = encode(value);
    // The four-iterator form also compares lengths. `{"b":1,"a":2}` parses, but encodes as
    // `{"a":2,"b":1}` and is refused; extra whitespace is caught in the same way. Input that does
    // not parse has already thrown `invalid`.
    if (!std::equal(canonical.begin(), canonical.end(), bytes.begin(), bytes.end())) throw JCSError::notCanonical();
    return value;
}

// Uses the same conversion as the member sort, so changing one order changes the other.
bool keyLess(std::string_view a, std::string_view b) { return utf16Units(a) < utf16Units(b); }

}  // namespace JCS

}  // namespace tarnu
