/*
 * Parses JSON in one forward pass over the caller's bytes and reports each value to the handler as
 * soon as it is complete. One cursor is shared by all the reading steps, each of which leaves it
 * just past what it accepted. Nesting is kept in an explicit stack rather than by recursion, so
 * deep input uses heap memory, not call stack. A syntax error or a false from the handler ends the
 * read at once, and events already delivered are not taken back.
 */
#include "TarnuCore/Catalog/JSONEvents.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace tarnu {

namespace {

using json = nlohmann::json;
using Handler = nlohmann::json_sax<json>;

// Bytes a text's plain run stops at: the quote, the backslash, control
// characters (which must be escaped) and the bytes of UTF-8 beyond ASCII.
constexpr std::array<bool, 256> stopsText = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    for (int c = 0x80; c < 0x100; ++c) table[c] = true;
    table['"'] = table['\\'] = true;
    return table;
}();

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendCodePoint(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

class EventReader {
  public:
    EventReader(std::string_view text, Handler& handler)
        : at_(text.data()), end_(text.data() + text.size()), handler_(handler) {}

    bool read() {
        // The general parser skips a byte order mark at the start.
        if (at_ != end_ && static_cast<unsigned char>(*at_) == 0xEF) {
            // A lone 0xEF or a partial mark is refused here, since no JSON value can begin with
            // that byte.
            if (end_ - at_ < 3 || static_cast<unsigned char>(at_[1]) != 0xBB ||
                static_cast<unsigned char>(at_[2]) != 0xBF)
                return false;
            at_ += 3;
        }
        // The containers open around the value being read, true for objects.
        std::vector<bool> open;
        // Each turn reads one value. A scalar or an empty container breaks out of the switch to
        // the loop that handles what follows a value; a container with contents uses continue,
        // because its first inner value has to be read next.
        for (;;) {
            // A value.
            skipSpace();
            if (at_ == end_) return false;
            switch (*at_) {
                case '{':
                    ++at_;
                    // The size is not known before the contents are read; size_t(-1) is the
                    // library's marker for that.
                    if (!handler_.start_object(std::size_t(-1))) return false;
                    skipSpace();
                    if (at_ != end_ && *at_ == '}') {
                        ++at_;
                        if (!handler_.end_object()) return false;
                        break;
                    }
                    open.push_back(true);
                    // The first key is read here and later ones after their comma, so the top of
                    // the outer loop always stands at a value, never at a key.
                    if (!key()) return false;
                    continue;
                case '[':
                    ++at_;
                    if (!handler_.start_array(std::size_t(-1))) return false;
                    skipSpace();
                    if (at_ != end_ && *at_ == ']') {
                        ++at_;
                        if (!handler_.end_array()) return false;
                        break;
                    }
                    // Nothing but ']' was ruled out, so "[,1]" goes round to the value switch,
                    // where number() refuses the comma.
                    open.push_back(false);
                    continue;
                case '"':
                    ++at_;
                    // The handler receives text_ by non-const reference and may move its contents
                    // away; text() clears the buffer before each use, so nothing relies on what is
                    // left in it.
                    if (!text() || !handler_.string(text_)) return false;
                    break;
                case 't':
                    if (!literal("true") || !handler_.boolean(true)) return false;
                    break;
                case 'f':
                    if (!literal("false") || !handler_.boolean(false)) return false;
                    break;
                case 'n':
                    if (!literal("null") || !handler_.null()) return false;
                    break;
                default:
                    if (!number()) return false;
                    break;
            }
            // What follows a value: the next member or element, or the ends
            // of containers.
            for (;;) {
                skipSpace();
                // Once the outermost value is closed, only white space may remain, so "1 2" is
                // refused.
                if (open.empty()) return at_ == end_;
                if (at_ == end_) return false;
                char c = *at_++;
                if (c == ',') {
                    // A comma promises another member or element: in "{\"a\":1,}" key() meets the
                    // brace and fails, and in "[1,]" the value switch meets the bracket and fails.
                    if (open.back() && !key()) return false;
                    break;
                }
                if (c != (open.back() ? '}' : ']')) return false;
                if (!(open.back() ? handler_.end_object() : handler_.end_array())) return false;
                // The loop goes on after a pop because the closed container is itself a value of
                // the one around it: in "[[1]]" both brackets are consumed here before the stack
                // is empty.
                open.pop_back();
            }
        }
    }

  private:
    void skipSpace() {
        while (at_ != end_ && isSpace(*at_)) ++at_;
    }

    // A member's key and its colon.
    bool key() {
        skipSpace();
        if (at_ == end_ || *at_ != '"') return false;
        ++at_;
        if (!text() || !handler_.key(text_)) return false;
        skipSpace();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
        return true;
    }

    bool literal(std::string_view word) {
        // The length test comes first so that the comparison never reads past the end. What
        // follows the word is not examined here: in "truex" the caller refuses the x.
        if (std::size_t(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // The byte at `at` lies in [low, high].
    bool byteIn(const char* at, unsigned low, unsigned high) const {
        if (at >= end_) return false;
        auto byte = static_cast<unsigned char>(*at);
        return byte >= low && byte <= high;
    }

    // The UTF-8 sequence starting at at_, as the general parser accepts
    // them: well-formed, no surrogates, nothing above U+10FFFF.
    bool utf8() {
        auto lead = static_cast<unsigned char>(*at_);
        // Only the second byte's range depends on the lead: 0xE0 and 0xF0 raise its lower limit to
        // exclude overlong forms, 0xED lowers the upper one to exclude surrogates, and 0xF4 does
        // so to stay within U+10FFFF. Leads 0xC0 and 0xC1 could only start overlong forms and fall
        // to the refusal.
        unsigned low = 0x80, high = 0xBF;
        int continuations = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuations = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuations = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuations = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (!byteIn(at_ + 1, low, high)) return false;
        for (int i = 2; i <= continuations; ++i)
            if (!byteIn(at_ + i, 0x80, 0xBF)) return false;
        text_.append(at_, std::size_t(continuations + 1));
        at_ += continuations + 1;
        return true;
    }

    // Four hex digits after "\u".
    int codeUnit() {
        // Returns -1 for a short or non-hex group, a value no real unit has, as those run from 0
        // to 0xFFFF.
        if (end_ - at_ < 4) return -1;
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hexDigit(at_[i]);
            if (digit < 0) return -1;
            unit = unit << 4 | digit;
        }
        at_ += 4;
        return unit;
    }

    // The rest of a string after its opening quote, decoded into text_.
    bool text() {
        text_.clear();
        for (;;) {
            // Plain bytes are appended as one run, not singly; the run is empty when an escape or
            // a quote comes straight away.
            auto run = at_;
            while (at_ != end_ && !stopsText[static_cast<unsigned char>(*at_)]) ++at_;
            text_.append(run, at_);
            if (at_ == end_) return false;
            char c = *at_;
            if (c == '"') {
                ++at_;
                return true;
            }
            if (static_cast<unsigned char>(c) >= 0x80) {
                if (!utf8()) return false;
                continue;
            }
            if (c != '\\') return false;  // an unescaped control character
            if (++at_ == end_) return false;
            switch (*at_++) {
                case '"':
                    text_.push_back('"');
                    break;
                case '\\':
                    text_.push_back('\\');
                    break;
                case '/':
                    text_.push_back('/');
                    break;
                case 'b':
                    text_.push_back('\b');
                    break;
                case 'f':
                    text_.push_back('\f');
                    break;
                case 'n':
                    text_.push_back('\n');
                    break;
                case 'r':
                    text_.push_back('\r');
                    break;
                case 't':
                    text_.push_back('\t');
                    break;
                case 'u': {
                    int first = codeUnit();
                    // A low surrogate may only come second in a pair, so one standing first is
                    // refused.
                    if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return false;
                    std::uint32_t code = std::uint32_t(first);
                    if (first >= 0xD800 && first <= 0xDBFF) {
                        if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
                        at_ += 2;
                        int second = codeUnit();
                        // The lower bound also catches the -1 of a malformed second group.
                        if (second < 0xDC00 || second > 0xDFFF) return false;
                        // Each half carries ten bits: for D83D DE00, 0x3D << 10 is 0xF400 and the
                        // second half adds 0x200, which with 0x10000 makes 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) + std::uint32_t(second - 0xDC00);
                    }
                    appendCodePoint(text_, code);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    // A number, typed as the general parser types it: an integer without a
    // minus sign that fits 64 bits is unsigned, one with a minus sign that
    // fits is signed, every other number is a double that must be finite.
    bool number() {
        auto start = at_;
        bool negative = at_ != end_ && *at_ == '-';
        if (negative) ++at_;
        if (at_ == end_ || !isDigit(*at_)) return false;
        // A leading zero ends the integer part, so in "01" the 1 is left over and the caller
        // refuses it.
        if (*at_ == '0') {
            ++at_;
        } else {
            while (at_ != end_ && isDigit(*at_)) ++at_;
        }
        auto digitsEnd = at_;
        bool whole = true;
        if (at_ != end_ && *at_ == '.') {
            whole = false;
            ++at_;
            if (at_ == end_ || !isDigit(*at_)) return false;
            while (at_ != end_ && isDigit(*at_)) ++at_;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            whole = false;
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (at_ == end_ || !isDigit(*at_)) return false;
            while (at_ != end_ && isDigit(*at_)) ++at_;
        }
        if (whole) {
            std::uint64_t magnitude = 0;
            bool fits = true;
            for (auto digit = start + (negative ? 1 : 0); digit != digitsEnd && fits; ++digit) {
                auto value = std::uint64_t(*digit - '0');
                // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161
                // gathered, a final 5 just fits as the largest 64-bit value, while a final 6
                // lowers the limit to 1844674407370955160 and fails.
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - value) / 10)
                    fits = false;
                else
                    magnitude = magnitude * 10 + value;
            }
            // The magnitude 2^63 exists only as a negative number; it is mapped directly to the
            // minimum because it cannot be cast to a positive int64_t and then negated.
            constexpr auto mostNegative = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
            if (fits && !negative) return handler_.number_unsigned(magnitude);
            if (fits && magnitude <= mostNegative)
                return handler_.number_integer(magnitude == mostNegative ? std::numeric_limits<std::int64_t>::min()
                                                                         : -static_cast<std::int64_t>(magnitude));
            // Too large for 64 bits: a double, as the general parser falls back to.
        }
        double value = 0;
        // Converts the whole token from its sign on, independent of locale; the end check makes
        // sure that no part of it was left unread.
        auto [end, error] = std::from_chars(start, at_, value);
        // Out of range (beyond the largest double, or below the smallest
        // normal one) is left to the general parser, whose strtod rounds
        // such numbers its own way.
        if (error != std::errc() || end != at_ || !std::isfinite(value)) return false;
        numberText_.assign(start, at_);
        return handler_.number_float(value, numberText_);
    }

    // Both pointers refer to the caller's text, which must stay alive during the read; at_ is the
    // next unread byte and never passes end_.
    const char* at_;
    const char* end_;
    Handler& handler_;
    // The last text read, reused so that reading one makes no allocation.
    std::string text_;
    std::string numberText_;
};

}  // namespace

// The reader lives for this one call, so no state carries over between texts. The handler's
// parse_error is not called; a false result is the only sign of failure.
bool readJSONEvents(std::string_view text, Handler& handler) { return EventReader(text, handler).read(); }

}  // namespace tarnu
