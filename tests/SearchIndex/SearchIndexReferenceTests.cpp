// The index skips entries and tiers that cannot change a result and keeps only
// the best matches while it scans. These tests rank seeded random names with a
// plain reading of the ranking rules (score everything, sort everything, cut)
// and expect the very same matches in the very same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "SearchIndex/SearchIndex.h"
#include "SearchIndex/SearchText.h"

namespace tarnu {
namespace {

using Scalars = std::u32string;
using View = std::u32string_view;

// substr() stops at the end of the text, so a text shorter than the prefix compares unequal
// instead of failing.
bool startsWith(View text, View prefix) { return text.substr(0, prefix.size()) == prefix; }

// `k` is a position in the folded name, the same measure as a word's start.
bool isWordStart(const SearchIndex::Entry& e, std::size_t k) {
    return std::any_of(e.words.begin(), e.words.end(), [&](auto& w) { return w.start == k; });
}

// Takes the query's letters from the name in order, each at its first chance. A letter is good if
// it starts a word or directly follows the last one taken, and at least half must be good. "rp" in
// the one-word name "report" has one good letter of two, giving 49, so nameScore() answers 349.
std::optional<int> scattered(View q, const SearchIndex::Entry& e) {
    std::size_t taken = 0, good = 0, previous = 0;
    for (std::size_t k = 0; k < e.folded.size(); ++k) {
        if (taken == q.size() || e.folded[k] != q[taken]) continue;
        // Without the check on `taken`, a first letter found at position 1 would seem to follow
        // the initial 0.
        if (isWordStart(e, k) || (taken > 0 && k == previous + 1)) ++good;
        previous = k;
        ++taken;
    }
    if (taken < q.size() || 2 * good < q.size()) return std::nullopt;
    return static_cast<int>(std::min<std::size_t>(good * 99 / q.size(), 99));
}

// Compares the query with the start of each word, so the word may go on beyond what was typed.
// Lengths n, n + 1 and n - 1 stand for a wrong or swapped letter, a missing letter and an extra
// one.
bool oneTypo(View q, const SearchIndex::Entry& e) {
    std::size_t n = q.size();
    for (std::size_t i = 0; i < e.words.size(); ++i) {
        View w = e.word(i);
        if (w.size() + 1 < n) continue;
        for (std::size_t L : {n, n + 1, n - 1}) {
            if (L > w.size()) continue;
            // `b` becomes the length of the common start. A single typo can be judged at that
            // first difference, so no other position needs trying.
            std::size_t b = 0;
            while (b < std::min(L, n) && q[b] == w[b]) ++b;
            // Gives an empty view when nothing is left. Calling substr() with a start past the end
            // would throw.
            auto tail = [](View s, std::size_t from, std::size_t to) {
                return from < to ? s.substr(from, to - from) : View();
            };
            bool match = false;
            // For "reprot" against "report", b is 3: the two letters there are swapped and the
            // remaining "t" agrees. "reort" skips the word's letter at b instead, and "repport"
            // skips its own.
            if (L == n)
                match = tail(w, b + 1, L) == tail(q, b + 1, n) ||
                        (b + 1 < n && q[b] == w[b + 1] && q[b + 1] == w[b] && tail(w, b + 2, L) == tail(q, b + 2, n));
            else if (L == n + 1)
                match = tail(w, b + 1, L) == tail(q, b, n);
            else
                match = tail(w, b, L) == tail(q, b + 1, n);
            if (match) return true;
        }
    }
    return false;
}

// Returns the first rule that matches, so the order of the tests is the ranking. The deductions
// are capped to keep the tiers apart: 1100, 950 to 1000, 900, 750 to 800, 550 to 600, 300 to 399,
// 200, and 0 for no match. "rep" on the name "report" scores 997, for three letters left over.
int nameScore(View q, const SearchIndex::Entry& e) {
    std::size_t n = q.size();
    View folded = e.folded;
    if (q == folded || q == e.stem()) return 1100;
    if (startsWith(folded, q)) return 1000 - static_cast<int>(std::min<std::size_t>(folded.size() - n, 50));
    // A single letter is not tried against the initials; it goes on to the word starts.
    if (n >= 2 && startsWith(e.initials, q)) return 900;
    for (std::size_t i = 0; i < e.words.size(); ++i)
        if (startsWith(e.word(i), q)) return 800 - static_cast<int>(std::min<std::size_t>(i, 50));
    if (auto j = folded.find(q); j != View::npos) return 600 - static_cast<int>(std::min<std::size_t>(j, 50));
    if (n < 2) return 0;
    if (auto s = scattered(q, e)) return 300 + *s;
    // Typos are forgiven from four letters on and for a single word, as oneTypo() looks at one
    // word at a time.
    if (n < 4 || q.find(U' ') != View::npos) return 0;
    return oneTypo(q, e) ? 200 : 0;
}

// `terms` holds positions in the entry's term list and stays empty when the name alone matched.
struct Hit {
    int score = 0;
    std::vector<std::size_t> terms;
};

// Scores the whole term, then one of its words, then a beginning of three letters or more. A
// term's place costs up to 10, so results lie between 100 and 140, below any name match. An exact
// third term gives 138 and beats a first term matched by its beginning, 110.
std::optional<Hit> termScore(View q, const SearchIndex::Entry& e) {
    std::optional<Hit> best;
    for (std::size_t i = 0; i < e.terms.size(); ++i) {
        auto& words = e.termWords[i];
        int base = 0;
        if (q == e.terms[i])
            base = 140;
        else if (std::find(words.begin(), words.end(), Scalars(q)) != words.end())
            base = 130;
        else if (q.size() >= 3 && (startsWith(e.terms[i], q) ||
                                   std::any_of(words.begin(), words.end(), [&](auto& w) { return startsWith(w, q); })))
            base = 110;
        else
            continue;
        int score = base - static_cast<int>(std::min<std::size_t>(i, 10));
        // The strict comparison leaves a tie with the earlier term.
        if (!best || score > best->score) best = Hit{score, {i}};
    }
    return best;
}

// The plural is tried only when the query as typed finds no term: "sunsets" then finds "sunset".
std::optional<Hit> termOrPlural(View q, const SearchIndex::Entry& e) {
    if (auto hit = termScore(q, e)) return hit;
    if (q.size() >= 4 && q.back() == U's') return termScore(q.substr(0, q.size() - 1), e);
    return std::nullopt;
}

// Tries the words joined by single spaces first, against the name and then the terms. If that
// fails, each word must match by itself, and the weakest decides: 800 and 140 give 140 * 9 / 10 =
// 126.
std::optional<Hit> score(const std::vector<Scalars>& words, const SearchIndex::Entry& e) {
    if (words.empty()) return std::nullopt;
    Scalars whole;
    for (auto& w : words) whole += (whole.empty() ? U"" : U" ") + w;
    if (int s = nameScore(whole, e); s > 0) return Hit{s, {}};
    if (auto hit = termOrPlural(whole, e)) return hit;
    if (words.size() == 1) return std::nullopt;
    Hit result;
    // Higher than any score, so the first word replaces it.
    int lowest = 1 << 30;
    for (auto& w : words) {
        int s = nameScore(w, e);
        if (s <= 0) {
            auto hit = termOrPlural(w, e);
            if (!hit) return std::nullopt;
            s = hit->score;
            // Two words that hit the same term list it once.
            if (std::find(result.terms.begin(), result.terms.end(), hit->terms[0]) == result.terms.end())
                result.terms.push_back(hit->terms[0]);
        }
        lowest = std::min(lowest, s);
    }
    result.score = lowest * 9 / 10;
    return result;
}

std::vector<SearchMatch> referenceSearch(const SearchIndex& index, std::string_view typed, std::size_t limit) {
    auto words = SearchIndex::queryWords(typed);
    if (words.empty()) return {};
    SearchQuery query(typed);
    // Stays empty when the query names no kind, and score() finds no match for an empty list.
    auto kindWords = query.kind ? SearchIndex::queryWords(query.text) : std::vector<Scalars>{};
    struct Ranked {
        const SearchIndex::Entry* entry;
        SearchMatch match;
    };
    std::vector<Ranked> ranked;
    for (auto& e : index.entries()) {
        auto result = score(words, e);
        // An entry of the asked kind is also scored on the query's remaining text. The better
        // reading wins, and a tie keeps the full one along with its terms.
        if (query.kind && e.document.kinds.count(*query.kind)) {
            auto kindResult = score(kindWords, e);
            if (!result && kindResult && kindResult->score > 0) result = kindResult;
            if (result && kindResult && kindResult->score > result->score) result = kindResult;
        }
        if (!result) continue;
        // The boost comes after that choice, so it cannot affect which reading wins.
        SearchMatch match{e.document, result->score + e.document.boost, {}};
        for (auto i : result->terms) match.terms.push_back(e.document.terms[i]);
        ranked.push_back({&e, std::move(match)});
    }
    // Sorting by score and length first leaves the name comparison, the slow
    // key, to the matches that tie with the last one kept.
    auto byScoreAndLength = [](const Ranked& a, const Ranked& b) {
        if (a.match.score != b.match.score) return a.match.score > b.match.score;
        return a.entry->nameLength < b.entry->nameLength;
    };
    // Stable, so entries that tie keep the index's order.
    std::stable_sort(ranked.begin(), ranked.end(), byScoreAndLength);
    if (ranked.size() > limit && limit > 0) {
        // Keeps every match that ties with the last place, since the name may still decide which
        // of them gets in. With a limit of 3 and scores 9, 8, 7, 7, 6 at equal lengths, four stay.
        auto last = std::upper_bound(ranked.begin(), ranked.end(), ranked[limit - 1], byScoreAndLength);
        ranked.erase(last, ranked.end());
    }
    std::stable_sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
        // If neither comes before the other, score and length are equal and the name decides.
        // Equal names remain in index order.
        if (byScoreAndLength(a, b) || byScoreAndLength(b, a)) return byScoreAndLength(a, b);
        return SearchText::standardCompare(a.entry->document.name, b.entry->document.name) < 0;
    });
    std::vector<SearchMatch> matches;
    for (std::size_t i = 0; i < std::min(limit, ranked.size()); ++i) matches.push_back(ranked[i].match);
    return matches;
}

// Names from a few pieces, so that prefixes, typos, scattered letters and
// ties in score, length and order all occur often.
std::vector<SearchDocument> randomDocuments(std::mt19937& random, std::size_t count) {
    // Accented, full-width and differently cased pieces are mixed in, so names that differ as
    // written may agree once folded.
    static const char* pieces[] = {"report", "Rep",    "port", "Photo",  "photos", "beach", "Beach",  "sunset", "IMG",
                                   "vcp",    "Résumé", "plan", "plán",   "2024",   "7",     "q",      "Qu",     "ａｂ",
                                   "notes",  "note",   "x",    "reprot", "tax",    "sky",   "myFile", "data"};
    static const char* separators[] = {" ", "_", "-", ".", "", "(", ") "};
    static const char* terms[] = {"beach", "sky", "sunset", "golden sunset", "Report draft", "notes"};
    static const char* kinds[] = {"photo", "video", "screenshot"};
    std::vector<SearchDocument> documents;
    for (std::size_t i = 0; i < count; ++i) {
        SearchDocument d;
        d.id = std::to_string(i);
        int parts = 1 + static_cast<int>(random() % 4);
        for (int p = 0; p < parts; ++p) {
            if (p) d.name += separators[random() % std::size(separators)];
            d.name += pieces[random() % std::size(pieces)];
        }
        if (random() % 2) d.name += std::to_string(random() % 30);
        if (random() % 3) d.name += random() % 2 ? ".pdf" : ".jpg";
        d.boost = random() % 3 == 0 ? 10 : 0;
        // Starts between -1 and 2, so about half of the documents get no terms and the rest one or
        // two.
        for (int t = static_cast<int>(random() % 4) - 1; t > 0; --t)
            d.terms.push_back(terms[random() % std::size(terms)]);
        if (random() % 3 == 0) d.kinds.insert(kinds[random() % std::size(kinds)]);
        documents.push_back(std::move(d));
    }
    return documents;
}

// Pieces of the names as typed: cut out, with one typo, with letters
// skipped, several words, and kind words.
std::vector<std::string> randomQueries(std::mt19937& random, const std::vector<SearchDocument>& documents,
                                       std::size_t count) {
    static const char* fixed[] = {"q",
                                  "r",
                                  "re",
                                  "rep",
                                  "reprot",
                                  "report",
                                  "vcphoto",
                                  "photos of the beach",
                                  "sunsets",
                                  "beach sunset",
                                  "pictures of reports",
                                  "screenshot",
                                  "ab",
                                  "2024 plan"};
    // `count` is the total including these fixed queries, which are present whatever its value.
    std::vector<std::string> queries(std::begin(fixed), std::end(fixed));
    while (queries.size() < count) {
        const auto& name = documents[random() % documents.size()].name;
        auto scalars = SearchText::scalars(name);
        // A name has at least one piece, so the remainder is never taken by zero.
        auto from = random() % scalars.size();
        Scalars q = scalars.substr(from, 1 + random() % 9);
        switch (random() % 6) {
            case 0:
                if (q.size() > 2) std::swap(q[random() % (q.size() - 1)], q[q.size() - 1]);
                break;
            case 1:
                if (q.size() > 2) q.erase(random() % q.size(), 1);
                break;
            case 2:
                q.insert(random() % (q.size() + 1), 1, U"aeorsx "[random() % 7]);
                break;
            // Draws about one letter in three from the whole name, not from the cut. If none is
            // drawn, the cut stays as it was.
            case 3: {
                Scalars skipped;
                for (char32_t c : scalars)
                    if (random() % 3 == 0) skipped.push_back(c);
                if (!skipped.empty()) q = skipped;
                break;
            }
            case 4:
                q = (random() % 2 ? U"photos of " : U"") + q + (random() % 2 ? U" sky" : U"");
                break;
            default:
                break;
        }
        queries.push_back(SearchText::utf8(q));
    }
    return queries;
}

void expectSameAsReference(const SearchIndex& index, const std::vector<std::string>& queries) {
    for (auto& query : queries) {
        // Ranked once for the largest limit. The order does not depend on the limit, so the
        // smaller expectations are its first matches; a limit above 40 in the loop would need a
        // higher number here.
        auto reference = referenceSearch(index, query, 40);
        for (std::size_t limit : {1, 3, 10, 40}) {
            std::vector<SearchMatch> expected(reference.begin(), reference.begin() + std::min(limit, reference.size()));
            auto actual = index.search(query, limit);
            // Must stop the check on a mismatch, because the loop below indexes `actual` by the
            // expected size.
            ASSERT_EQ(actual.size(), expected.size()) << "query '" << query << "' limit " << limit;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(actual[i].document.id, expected[i].document.id) << "query '" << query << "' at " << i;
                EXPECT_EQ(actual[i].score, expected[i].score) << "query '" << query << "' at " << i;
                EXPECT_EQ(actual[i].terms, expected[i].terms) << "query '" << query << "' at " << i;
            }
        }
    }
}

TEST(SearchIndexReferenceTest, RandomNamesRankAsThePlainRules) {
    // A fixed seed gives the same names and queries on each run, so a mismatch can be reproduced.
    std::mt19937 random(20240611);
    auto documents = randomDocuments(random, 3'000);
    auto queries = randomQueries(random, documents, 250);
    // The documents are moved away here, so the queries have to be drawn from them first.
    expectSameAsReference(SearchIndex(std::move(documents)), queries);
}

// Names too long for the lengths the index keeps beside each entry: exact,
// prefix and length order must still hold for them. The better long names
// come after many others, when the worst match kept already rules entries
// out.
TEST(SearchIndexReferenceTest, NamesLongerThanTheKeptLengthsRankAsThePlainRules) {
    std::string longName(70'000, 'a');
    std::vector<std::string> names{longName + ".txt", longName + "b.txt"};
    names.insert(names.end(), 300, "aaa.txt");
    for (auto name : {longName, longName + " a.txt", "b " + longName}) names.push_back(name);
    std::vector<SearchDocument> documents;
    // The id is the position in `names`, taken before the document is added.
    for (auto& name : names) documents.push_back({std::to_string(documents.size()), name, 0, {}, {}});
    SearchIndex index(std::move(documents));
    expectSameAsReference(index, {longName, longName + "b", longName + ".txt", "aaa", "a", "aab", "b"});
    // Two long names and 300 short ones come before the exact name, hence 302. A name that matches
    // by its stem also scores 1100 but is longer, so it ranks behind.
    EXPECT_EQ(index.search(longName, 1).at(0).document.id, "302");
}

// Enough names for the index to score slices on several threads.
TEST(SearchIndexReferenceTest, RandomNamesRankAsThePlainRulesAcrossSlices) {
    std::mt19937 random(7);
    auto documents = randomDocuments(random, 70'000);
    auto queries = randomQueries(random, documents, 12);
    expectSameAsReference(SearchIndex(std::move(documents)), queries);
}

}  // namespace
}  // namespace tarnu
