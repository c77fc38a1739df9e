#pragma once

#include <string>
#include <string_view>

namespace tarnu::SearchText {

// Text as the search index compares it: case-, diacritic- and
// width-insensitive, with no locale, as Unicode scalar values.
//
// Folding decomposes the text, drops the non-spacing marks, maps the wide and
// narrow compatibility forms to their ordinary forms, folds case fully (so
// "ß" becomes "ss") and composes the result again. ASCII takes a fast path.
// Ill-formed UTF-8 reads as U+FFFD. Safe from any thread.
std::u32string fold(std::string_view utf8);

// Appends the folding of `utf8` to `out`.
void foldAppend(std::u32string& out, std::string_view utf8);

// The scalar values of a UTF-8 text, ill-formed sequences as U+FFFD.
std::u32string scalars(std::string_view utf8);

// UTF-8 of scalar values.
std::string utf8(std::u32string_view text);

// Unicode White_Space.
bool isWhitespace(char32_t c);

// The classes a name's word splitting asks of one user-perceived character
// (one grapheme cluster, given as UTF-8).
struct CharacterClass {
    bool whitespace = false;
    bool lowercase = false;
    bool uppercase = false;
    // Alphabetic first scalar.
    bool letter = false;
    // First scalar with a numeric type.
    bool number = false;
};
CharacterClass classify(std::string_view cluster);

// The order of the file manager: digit runs compare by value, otherwise the
// root collation (ignoring case before accents before nothing else). Negative,
// zero or positive like strcmp. Safe from any thread.
int standardCompare(std::string_view a, std::string_view b);

}  // namespace tarnu::SearchText
