#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Ranks short named things (drive files, applications, commands) against
// what a person types, on every keystroke. Everything is in memory: callers
// turn their things into SearchDocument values, build one SearchIndex
// whenever the set changes, and search it. The result depends only on the
// documents, the query and the limit.
namespace tarnu {

// One thing that can be found.
struct SearchDocument {
    // The caller's key, returned unchanged in every match.
    std::string id;
    // The display name that is matched.
    std::string name;
    // Added to the score of every match of this document.
    int boost = 0;
    // Further phrases the document can be found by (content labels, words of
    // recognised text), in order.
    std::vector<std::string> terms;
    // Kind tags a kind word in the query selects: "photo", "video", "screenshot".
    std::set<std::string> kinds;

    bool operator==(const SearchDocument&) const = default;
};

// One result.
struct SearchMatch {
    SearchDocument document;
    // The final score, boost included.
    int score = 0;
    // The document's own terms through which it matched, in the order first
    // used; empty when it matched by its name.
    std::vector<std::string> terms;

    bool operator==(const SearchMatch&) const = default;
};

// Typed text split into what to search for and the kind it names, so that
// "photos of the beach" looks for "beach" among photos.
struct SearchQuery {
    std::string text;
    std::optional<std::string> kind;

    explicit SearchQuery(std::string_view typed);
    bool operator==(const SearchQuery&) const = default;
};

// The prepared index: an immutable value, built whole from a list of
// documents and searched from any thread.
class SearchIndex {
  public:
    // One word of a name: a run of the folded name.
    struct Word {
        std::uint32_t start = 0;
        std::uint32_t length = 0;
        bool operator==(const Word&) const = default;
    };

    // One document prepared for matching. Words are stored as runs of
    // `folded` (a word's scalars are always contiguous there), and the stem as
    // a length, so a million names fit in memory.
    struct Entry {
        SearchDocument document;
        // The whole name folded one character at a time, separators included.
        std::u32string folded;
        // `folded` up to the last "." when that is not its first scalar.
        std::size_t stemLength = 0;
        // In order, never empty; their starts are the word starts.
        std::vector<Word> words;
        // The first scalar of each word.
        std::u32string initials;
        // Each term folded as a whole, and its words split as a name is.
        std::vector<std::u32string> terms;
        std::vector<std::vector<std::u32string>> termWords;
        // The name's length in user-perceived characters, for ordering.
        std::size_t nameLength = 0;
        // Which scalars occur in the name and in the terms (one bit per class
        // of scalar), so that most entries are ruled out without a scan.
        std::uint64_t nameMask = 0;
        std::uint64_t termMask = 0;

        explicit Entry(SearchDocument document);

        std::u32string_view stem() const { return std::u32string_view(folded).substr(0, stemLength); }
        std::u32string_view word(std::size_t i) const {
            return std::u32string_view(folded).substr(words[i].start, words[i].length);
        }
        bool isWordStart(std::size_t offset) const;
    };

    // A name or term folded and split into words.
    struct Analysis {
        std::u32string folded;
        std::vector<Word> words;
    };

    // What a keystroke reads of every entry, kept apart from everything else
    // so that ruling most entries out streams through as little memory as
    // possible.
    struct Masks {
        std::uint64_t name = 0;
        std::uint64_t terms = 0;
    };

    // What bounds an entry's score once its masks let it through, so that an
    // entry that cannot beat the matches already kept is skipped without its
    // name being read.
    static constexpr std::size_t prefixLength = 28;
    // One line of memory each.
    struct alignas(64) Summary {
        // The mask of the words' first scalars: the initials and word prefix
        // tiers need the query's first scalar among them, and a scattered
        // letter is good at a word start.
        std::uint64_t initialsMask = 0;
        // One bit per class of pair of neighbouring scalars in the folded
        // name: a substring needs every pair of the query, and a scattered
        // letter is good next to the one before it.
        std::uint64_t pairMask = 0;
        // The first scalar of the folded name (0 when empty): exact and name
        // prefix need the query to begin with it.
        char32_t first = 0;
        int boost = 0;
        // The folded name's length and the stem's, saturated at
        // `unknownLength`.
        std::uint16_t length = 0;
        std::uint16_t stemLength = 0;
        // The name's length in user-perceived characters, saturated likewise:
        // among equal scores the shorter name ranks first.
        std::uint16_t nameLength = 0;
        // Scattered letters take each letter of the query at its first
        // occurrence after the one before, which pair masks cannot bound: a
        // query's letters often all sit at word starts or beside another
        // somewhere in a name but not where the walk takes them. The folded
        // name's first scalars (ASCII as they are, any other as 0x80, which
        // no ASCII query scalar equals) and the word starts among them, one
        // bit each, let the walk run exactly that far without the name.
        std::uint32_t prefixStarts = 0;
        std::array<std::uint8_t, prefixLength> prefix{};
    };
    static constexpr std::uint16_t unknownLength = 0xFFFF;

    SearchIndex() = default;
    explicit SearchIndex(std::vector<SearchDocument> documents);

    const std::vector<Entry>& entries() const { return entries_; }

    // At most `limit` matches, best first; none for empty or blank text.
    std::vector<SearchMatch> search(std::string_view typed, std::size_t limit) const;

    static Analysis analyze(std::string_view text);
    // The folded text split at white space, without empty pieces.
    static std::vector<std::u32string> queryWords(std::string_view typed);

  private:
    // Where an entry's folded name and words lie in `scalars_` and `words_`,
    // and what ordering needs of it, so that scoring and ranking an entry
    // read neighbouring memory rather than the entry's own allocations.
    struct Layout {
        std::size_t folded = 0;
        std::size_t words = 0;
        std::uint32_t length = 0;
        std::uint32_t stemLength = 0;
        std::uint32_t wordCount = 0;
        std::uint32_t nameLength = 0;
    };

    std::vector<Entry> entries_;
    std::vector<Masks> masks_;
    // One bit per kind word table value: photo, video, screenshot.
    std::vector<std::uint8_t> kinds_;
    std::vector<Summary> summaries_;
    std::vector<Layout> layouts_;
    std::vector<char32_t> scalars_;
    std::vector<Word> words_;
    // The largest boost of any entry: the least score an entry needs, its
    // boost aside, to beat a kept match.
    int maxBoost_ = std::numeric_limits<int>::min();
};

}  // namespace tarnu

template <>
struct std::hash<tarnu::SearchDocument> {
    std::size_t operator()(const tarnu::SearchDocument& d) const noexcept;
};
template <>
struct std::hash<tarnu::SearchMatch> {
    std::size_t operator()(const tarnu::SearchMatch& m) const noexcept;
};
