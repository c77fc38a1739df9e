#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "SearchIndex/SearchIndex.h"

namespace tarnu {
namespace {

SearchDocument doc(std::string name, std::vector<std::string> terms = {}, std::set<std::string> kinds = {},
                   int boost = 0) {
    return SearchDocument{name, name, boost, std::move(terms), std::move(kinds)};
}

// The score of one document for a query, or 0 when it does not match.
int scoreOf(const SearchDocument& document, std::string_view query) {
    auto matches = SearchIndex({document}).search(query, 10);
    return matches.empty() ? 0 : matches.front().score;
}

std::vector<std::string> idsOf(const std::vector<SearchMatch>& matches) {
    std::vector<std::string> ids;
    for (auto& m : matches) ids.push_back(m.document.id);
    return ids;
}

TEST(SearchIndexTest, AnalysisSplitsWordsAtSeparatorsCaseAndDigitChanges) {
    struct Case {
        const char* name;
        std::vector<std::u32string> words;
    } cases[] = {
        {"myFile2024 (final).PDF", {U"my", U"file", U"2024", U"final", U"pdf"}},
        {"HTMLFile", {U"htmlfile"}},
        {"iPhone12", {U"i", U"phone", U"12"}},
        {"a_b-c.d(e)[f]{g},h+i~j&k'l\"m n",
         {U"a", U"b", U"c", U"d", U"e", U"f", U"g", U"h", U"i", U"j", U"k", U"l", U"m", U"n"}},
        {"Crème Brûlée", {U"creme", U"brulee"}},
        {"ＦＵＬＬ width", {U"full", U"width"}},
    };
    for (auto& c : cases) {
        SearchIndex::Entry entry(doc(c.name));
        std::vector<std::u32string> words;
        for (std::size_t i = 0; i < entry.words.size(); ++i) words.emplace_back(entry.word(i));
        EXPECT_EQ(words, c.words) << c.name;
    }
    SearchIndex::Entry profile(doc(".profile"));
    EXPECT_EQ(profile.stem(), U".profile");
    SearchIndex::Entry report(doc("Report.final.pdf"));
    EXPECT_EQ(report.stem(), U"report.final");
    EXPECT_EQ(report.initials, U"rfp");
    EXPECT_TRUE(report.isWordStart(7));
    EXPECT_FALSE(report.isWordStart(6));
}

TEST(SearchIndexTest, QueryParsingFindsTheKindAndDropsStopWords) {
    struct Case {
        const char* typed;
        std::string text;
        std::optional<std::string> kind;
    } cases[] = {
        {"photos of the beach", "beach", "photo"},  {"beach photos", "beach", "photo"},
        {"photos videos", "videos", "photo"},       {"photos", "photos", std::nullopt},
        {"the photos", "the photos", std::nullopt}, {"Screenshots  with   RECEIPT", "receipt", "screenshot"},
        {"movie clips", "clips", "video"},
    };
    for (auto& c : cases) {
        SearchQuery query(c.typed);
        EXPECT_EQ(query.text, c.text) << c.typed;
        EXPECT_EQ(query.kind, c.kind) << c.typed;
    }
}

TEST(SearchIndexTest, TiersScoreAsTheWorkedExamples) {
    struct Case {
        const char* query;
        const char* name;
        int score;
    } cases[] = {
        {"report", "Report.pdf", 1100},            // equal to the stem
        {"report.pdf", "Report.pdf", 1100},        // equal to the folded name
        {"rep", "Report.pdf", 993},                // name prefix
        {"Résumé", "resume.txt", 1100},            // case and accents fold away
        {"ＲＥＳＵＭＥ", "resume.txt", 1100},      // so does width
        {"mf", "myFile.txt", 900},                 // initials
        {"m", "myFile.txt", 991},                  // one scalar is never initials
        {"file", "old file.txt", 799},             // second word
        {"file", "profile.txt", 597},              // substring at offset 3
        {"vcphoto", "vacation photo.jpg", 384},    // scattered letters, 6 of 7 good
        {"reprot", "Quarterly report.pdf", 200},   // two letters swapped
        {"reportt", "Quarterly report.pdf", 200},  // one extra in the query
        {"reort", "Quarterly report.pdf", 200},    // one missing from the query
        {"rexort", "Quarterly report.pdf", 200},   // one substituted
        {"rpe", "Quarterly report.pdf", 0},        // three scalars never reach the typo tier
        {"rep rot", "Quarterly report.pdf", 0},    // nor does a query with a space
        {"xyzzy", "Quarterly report.pdf", 0},
        {"qp", "Quarterly report.pdf", 349},      // greedy: the first p is inside a word
        {"qrtrly", "Quarterly report.pdf", 366},  // q, t, l and y are good: 4 of 6
        {"uaey", "Quarterly report.pdf", 0},      // one good letter of four is too few
    };
    for (auto& c : cases) EXPECT_EQ(scoreOf(doc(c.name), c.query), c.score) << c.query << " / " << c.name;
}

// A typo in the first two scalars of a word, in a short name and in a word
// that begins far into a long one.
TEST(SearchIndexTest, TyposAtTheStartOfAWordStillMatch) {
    const char* queries[] = {
        "xeport",   // first substituted
        "rxport",   // second substituted
        "erport",   // first two swapped
        "rpeort",   // second and third swapped
        "xreport",  // an extra first
        "rxeport",  // an extra second
        "repotr",   // last two swapped
    };
    // Names whose other letters leave the query no scattered match.
    for (const char* name : {"Kyla report.pdf", "Kyla and Mimi calmly bask in Bali report.pdf"})
        for (const char* query : queries) EXPECT_EQ(scoreOf(doc(name), query), 200) << query << " / " << name;
}

TEST(SearchIndexTest, TermsScoreByPositionAndMatchPlurals) {
    EXPECT_EQ(scoreOf(doc("IMG_1.jpg", {"sunset"}), "sunset"), 140);
    EXPECT_EQ(scoreOf(doc("IMG_1.jpg", {"beach", "sunset"}), "sunset"), 139);
    EXPECT_EQ(scoreOf(doc("IMG_1.jpg", {"beach", "golden sunset"}), "sunset"), 129);  // a word of the term
    EXPECT_EQ(scoreOf(doc("IMG_1.jpg", {"sunset"}), "sunsets"), 140);
    EXPECT_EQ(scoreOf(doc("IMG_1.jpg", {"sunset"}), "suns"), 110);
    EXPECT_EQ(scoreOf(doc("IMG_1.jpg", {"sunset"}), "su"), 0);
    std::vector<std::string> eleven(12, "x");
    eleven[11] = "sunset";
    EXPECT_EQ(scoreOf(doc("IMG_1.jpg", eleven), "sunset"), 130);

    auto matches = SearchIndex({doc("beach.jpg", {"sunset"})}).search("beach sunset", 5);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].score, 126);
    EXPECT_EQ(matches[0].terms, std::vector<std::string>{"sunset"});
    EXPECT_TRUE(SearchIndex({doc("beach.jpg", {"sunset"})}).search("beach dog", 5).empty());
}

TEST(SearchIndexTest, KindQueriesScoreTheRestOfTheWordsAgainstThatKind) {
    SearchIndex index({doc("beach.jpg", {}, {"photo"}), doc("beach notes.txt"), doc("photos of the beach.txt"),
                       doc("beach.mov", {}, {"video"})});
    auto matches = index.search("photos of the beach", 10);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].document.name, "beach.jpg");
    EXPECT_EQ(matches[0].score, 1100);
    EXPECT_EQ(matches[1].document.name, "photos of the beach.txt");
    EXPECT_EQ(matches[1].score, 1100);
}

TEST(SearchIndexTest, OrderingFollowsScoreLengthThenFinderOrder) {
    SearchIndex index({doc("b.txt"), doc("a.txt"), doc("ab.txt"), doc("file10.txt"), doc("file9.txt")});
    EXPECT_EQ(idsOf(index.search("txt", 10)),
              (std::vector<std::string>{"a.txt", "b.txt", "ab.txt", "file9.txt", "file10.txt"}));
    // A boost of 10 on 993 beats 999.
    SearchIndex boosted({doc("repx"), doc("Report.pdf", {}, {}, 10)});
    auto matches = boosted.search("rep", 10);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].document.name, "Report.pdf");
    EXPECT_EQ(matches[0].score, 1003);
    // Equal in every key: entry order.
    SearchIndex same({SearchDocument{"1", "x.txt", 0, {}, {}}, SearchDocument{"2", "x.txt", 0, {}, {}}});
    EXPECT_EQ(idsOf(same.search("x", 10)), (std::vector<std::string>{"1", "2"}));
}

TEST(SearchIndexTest, LimitsAndBlankQueries) {
    SearchIndex index({doc("a.txt"), doc("ab.txt"), doc("abc.txt")});
    EXPECT_TRUE(index.search("", 10).empty());
    EXPECT_TRUE(index.search("   \t", 10).empty());
    EXPECT_TRUE(index.search("a", 0).empty());
    EXPECT_EQ(index.search("a", 5).size(), 3u);
    EXPECT_EQ(index.search("a", std::numeric_limits<std::size_t>::max()).size(), 3u);
    EXPECT_EQ(index.search("a", 2).size(), 2u);
    EXPECT_TRUE(SearchIndex().search("a", 5).empty());
}

}  // namespace
}  // namespace tarnu

namespace tarnu {
namespace {

// Large indexes are scored in slices on several threads: the best matches
// from every slice must come back in the one order.
TEST(SearchIndexTest, LargeIndexesRankAcrossSlices) {
    std::vector<SearchDocument> documents;
    for (int i = 0; i < 200'000; ++i)
        documents.push_back({std::to_string(i), "note " + std::to_string(i) + ".txt", 0, {}, {}});
    documents[199'999].name = "report.pdf";
    documents[150'000].name = "reports.pdf";
    documents[3].name = "Report 2.pdf";
    documents[70'000].name = "reprot.doc";
    SearchIndex index(std::move(documents));
    auto matches = index.search("report", 3);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].document.id, "199999");
    EXPECT_EQ(matches[1].document.id, "150000");
    EXPECT_EQ(matches[2].document.id, "3");

    // Searches from several threads at once share the scoring threads; each
    // still gets the whole answer.
    std::vector<std::vector<SearchMatch>> answers(4);
    {
        std::vector<std::jthread> searchers;
        for (auto& answer : answers)
            searchers.emplace_back([&] {
                for (int round = 0; round < 5; ++round) answer = index.search(round % 2 ? "note 7" : "report", 3);
            });
    }
    for (const auto& answer : answers) EXPECT_EQ(answer, matches);
}

}  // namespace
}  // namespace tarnu
