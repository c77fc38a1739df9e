// The text rules of comments: the limit counted in characters as people see
// them, trimming, the mention scan, resolution among members and the
// suggestions offered while typing.

#include <gtest/gtest.h>

#include "TarnuCore/Collaboration/Comment.h"
#include "TarnuCore/Collaboration/Mentions.h"

namespace tarnu::test {
namespace {

// Checks the text rules of comments through four tables of cases: what text passes the limit,
// which tokens a scan finds, whom those tokens name, and what is offered for a half-typed name. A
// token is found first and then resolved against members, so the resolution cases rest on the scan
// cases above them. The members carry nothing but an id and an address, which is what resolution
// and suggestions are tested on. No state is shared between the tests.
TeamMember member(std::string id, std::string email) {
    TeamMember m;
    m.id = std::move(id);
    m.email = std::move(email);
    return m;
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// A thumbs-up with a skin-tone modifier: one character of eight bytes.
const std::string thumbsToned = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";

TEST(Mentions, TheLimitCountsCharactersAfterTrimming) {
    // White space here goes beyond ASCII: a no-break space and an em space must be trimmed too.
    // With 10000 characters between the two runs, counting before trimming would refuse the text.
    const std::string spaces = " \t\n\u00A0\u2003\r\n";
    EXPECT_EQ(Mentions::check(spaces + repeat(thumbsToned, 10000) + spaces), repeat(thumbsToned, 10000));
    EXPECT_EQ(Mentions::check("  a \n b  "), "a \n b") << "inside white space is kept";
    // 9999 thumbs and one accented letter land exactly on the limit. Counted by code points the
    // same text would be 20000.
    EXPECT_NO_THROW(Mentions::check(" " + repeat(thumbsToned, 9999) + "e\u0301 "))
        << "an accented letter of two code points is one character";
    struct Case {
        std::string text;
        CommentError refusal;
    };
    // One character over the limit is refused whatever its size in bytes, eight for the thumb and
    // one for "a". Text of nothing but white space, the line separator included, counts as empty.
    const std::vector<Case> refused{
        {repeat(thumbsToned, 10001), CommentError(CommentError::Case::tooLong, 10000)},
        {repeat("a", 10001), CommentError(CommentError::Case::tooLong, 10000)},
        {" \n\t\u2028 ", CommentError(CommentError::Case::empty)},
        {"", CommentError(CommentError::Case::empty)},
    };
    for (const auto& c : refused) {
        try {
            Mentions::check(c.text);
            ADD_FAILURE() << "accepted " << c.text.size() << " bytes";
        } catch (const CommentError& error) {
            EXPECT_EQ(error, c.refusal);
        }
    }
    EXPECT_STREQ(CommentError(CommentError::Case::tooLong, 10000).what(), "Comments can be up to 10000 characters.");
}

TEST(Mentions, TokensStartAfterSpaceOrAnOpenerAndStopAtStopCharacters) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    // An "@" after a letter or another "@" starts nothing, so "x@@ann" gives no token. In "@@ann"
    // the first "@" starts the token and the second belongs to it. Dots inside a token stay while
    // dots at its end go, and repeats keep their place and case.
    const std::vector<Case> cases{
        {"@ann hi", {"ann"}},
        {"mail ann@x.org or x@ann", {}},
        {"(@ann) [@bob] {@cy} \"@dee\" '@eve'", {"ann", "bob", "cy", "dee", "eve"}},
        {"@ann, @bob; @cy: @dee! @eve? @fay's", {"ann", "bob", "cy", "dee", "eve", "fay"}},
        {"ask @ann@x.org.", {"ann@x.org"}},
        {"end @ann...", {"ann"}},
        {"@a.b.c", {"a.b.c"}},
        {"@ @, @... @", {}},
        {"@ann\n@ann\t@ANN", {"ann", "ann", "ANN"}},
        {"x@@ann", {}},
        {"@@ann", {"@ann"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Mentions::tokens(c.text), c.tokens) << c.text;
}

TEST(Mentions, ResolutionPrefersFullAddressesAndUsesTheShortFormOnlyWhenUnique) {
    const std::vector<TeamMember> members{member("u1", "Ann@North.org"), member("u2", "ann@south.org"),
                                          member("u3", "bob@north.org"), member("u4", "team@north.org")};
    struct Case {
        std::string text;
        MentionResolution resolved;
    };
    // "@ann" fits both u1 and u2, so it names neither. The bare word "team" sets the flag and does
    // not reach u4, whose full address still does. A member named twice in different forms is
    // listed once.
    const std::vector<Case> cases{
        {"@ann", {{}, false}},
        {"@ann@north.org and @ANN@SOUTH.ORG", {{"u1", "u2"}, false}},
        {"@bob then @Bob@North.org again", {{"u3"}, false}},
        {"@TEAM", {{}, true}},
        {"@Team and @team@north.org", {{"u4"}, true}},
        {"@carol", {{}, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(Mentions::resolve(c.text, members), c.resolved) << c.text;
}

TEST(Mentions, SuggestionsAreSortedByCodePointWithTeamFirstOnlyWhenAllowed) {
    const std::vector<TeamMember> members{member("u1", "bob@x.org"), member("u2", "Zed@x.org"),
                                          member("u3", "ann@x.org"), member("u4", "Tess@x.org"),
                                          member("u5", "ann@x.org")};
    struct Case {
        std::string typed;
        bool canMentionTeam;
        std::vector<std::string> suggested;
    };
    // By code point capitals come before small letters, hence Tess and Zed ahead of ann. Typed
    // text must match the start of an address, ignoring case: "x" finds nothing although each
    // address contains it. Two members with the same address give two suggestions.
    const std::vector<Case> cases{
        {"", true, {"team", "Tess@x.org", "Zed@x.org", "ann@x.org", "ann@x.org", "bob@x.org"}},
        {"", false, {"Tess@x.org", "Zed@x.org", "ann@x.org", "ann@x.org", "bob@x.org"}},
        {"TE", true, {"team", "Tess@x.org"}},
        {"tea", true, {"team"}},
        {"teams", true, {}},
        {"x", true, {}},
        {"@ann", true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Mentions::suggestions(c.typed, members, c.canMentionTeam), c.suggested) << c.typed;
}

}  // namespace
}  // namespace tarnu::test
