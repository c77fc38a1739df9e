/*
 * Runs the UTF-8 check and the JSON string quoter over tables of inputs and expected results, so a
 * new case is one more row. The first table pairs byte strings with a verdict; the second gives
 * the quoted form of a text in both slash styles, which differ only where the text holds a slash.
 */
#include <gtest/gtest.h>

#include <string>

#include "TarnuCrypto/JSONText.h"

namespace tarnu {
namespace {

using namespace std::string_literals;

TEST(JSONText, StrictUTF8) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The s suffix on the NUL row matters: a plain literal would end at the NUL and turn the row
    // into a second empty string.
    for (const auto& [text, valid] : std::initializer_list<Case>{
             {"", true},
             {"plain ascii", true},
             {"\xC3\xA9t\xC3\xA9", true},  // été
             {"\xE2\x82\xAC", true},       // U+20AC
             {"\xF0\x9F\x98\x80", true},   // U+1F600
             {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
             {"\x00"s, true},              // NUL is text too
             {"\xC3\x28", false},          // bad continuation
             {"\xC0\xAF", false},          // overlong "/"
             {"\xE0\x80\xAF", false},      // overlong, three bytes
             {"\xF0\x80\x80\xAF", false},  // overlong, four bytes
             {"\xED\xA0\x80", false},      // surrogate U+D800
             {"\xF4\x90\x80\x80", false},  // above U+10FFFF
             {"\xE2\x82", false},          // truncated
             {"a\xF0\x9F\x98", false},     // truncated at the end
             {"\x80", false},              // lone continuation
             {"\xFF", false},
         })
        EXPECT_EQ(JSONText::isValidUTF8(text), valid) << testing::PrintToString(text);
}

TEST(JSONText, QuotingStyles) {
    struct Case {
        std::string text;
        const char* plain;
        const char* escaped;
    };
    for (const auto& [text, plain, escaped] : std::initializer_list<Case>{
             {"", R"("")", R"("")"},
             {"a/b", R"("a/b")", R"("a\/b")"},
             {"say \"hi\"\\", R"("say \"hi\"\\")", R"("say \"hi\"\\")"},
             {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
             {"\x01\x1F\x7F"s, "\"\\u0001\\u001f\x7F\"", "\"\\u0001\\u001f\x7F\""},
             {"\x00"s, R"("\u0000")", R"("\u0000")"},
             {"\xC3\xA9", "\"\xC3\xA9\"", "\"\xC3\xA9\""},
         }) {
        // Starting from "x" proves that appendQuoted adds to the string instead of replacing its
        // contents.
        std::string out = "x";
        JSONText::appendQuoted(out, text, JSONText::Slash::plain);
        EXPECT_EQ(out, "x"s + plain);
        out.clear();
        JSONText::appendQuoted(out, text, JSONText::Slash::escaped);
        EXPECT_EQ(out, escaped);
    }
}

}  // namespace
}  // namespace tarnu
