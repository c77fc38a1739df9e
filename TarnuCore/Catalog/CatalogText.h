#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// Text semantics of catalogue names. Two names are the same name when they
// are canonically equivalent; text order compares the scalar values of the
// composed (NFC) forms, which for UTF-8 is plain byte order of those forms.

// True when every byte is below 0x80; such a text is its own composed form.
bool isASCII(std::string_view text);

// The NFC form of a UTF-8 text. Ill-formed sequences become U+FFFD.
std::string composedForm(std::string_view text);

bool sameName(std::string_view a, std::string_view b);

// True when a comes before b in text order (a prefix comes first).
bool textBefore(std::string_view a, std::string_view b);

// The byte offsets at which the user-perceived characters (grapheme clusters)
// of a UTF-8 text begin, followed by the text's size. Empty text gives {0}.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// The text with Unicode white space trimmed from both ends; nothing when it
// is not well-formed UTF-8. The names people type (drives, teams) are
// checked on this form.
std::optional<std::string> trimmedName(std::string_view text);

// How many user-perceived characters (grapheme clusters) a UTF-8 text holds:
// the count name length limits are stated in.
std::size_t characterCount(std::string_view text);

// The form in which two names a person would call the same are equal:
// composed, lower-cased with the root locale's mapping (the same on every
// computer whatever its language) and composed again. Drive names clash and
// team names are found under it.
std::string nameMatchKey(std::string_view text);

// A set of names under canonical equivalence: a name inserted in decomposed
// form is found when asked for in precomposed form and the other way round.
class NameSet {
  public:
    NameSet() = default;
    NameSet(std::initializer_list<std::string_view> names);

    void insert(std::string_view name);
    bool contains(std::string_view name) const;
    std::size_t size() const { return composed_.size(); }

  private:
    std::set<std::string, std::less<>> composed_;
};

}  // namespace tarnu
