/*
 * Pins down which team names are accepted and how typed text is resolved to a team. Both tests
 * walk a table in which an empty optional stands for a refusal, and a refusal has to arrive as a
 * TeamError equal to the expected one. The table for TeamNames::check turns on trimming and on
 * what counts as one character. The one for TeamNames::find runs over a fixed list whose ids and
 * names overlap, so the order of that list decides some answers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamNames.h"

namespace tarnu {
namespace {

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(TeamNames, CheckTrimsAndCountsCharactersAsPeopleSeeThem) {
    const std::string accented = "\xC3\xA9";                                    // é, two bytes
    const std::string decomposed = "e\xCC\x81";                                 // e + combining acute: one character
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl: one character
    struct Row {
        std::string name;
        std::optional<std::string> stored;  // nothing: badName
    };
    // The limit of 64 applies after trimming: two spaces, 64 letters, a space and a newline make
    // 68 characters on entry, yet the name passes.
    for (const auto& [name, stored] : std::vector<Row>{
             {"  Studio\n", "Studio"},
             {"\t Design team \r\n", "Design team"},
             {"\xE2\x80\x83Studio\xC2\xA0", "Studio"},  // em space and no-break space around
             {" \n\t ", std::nullopt},
             {"", std::nullopt},
             {repeated("a", 64), repeated("a", 64)},
             {repeated("a", 65), std::nullopt},
             {"  " + repeated("a", 64) + " \n", repeated("a", 64)},
             {repeated(accented, 64), repeated(accented, 64)},
             {repeated(decomposed, 64), repeated(decomposed, 64)},
             {repeated(family, 64), repeated(family, 64)},
             {repeated(family, 65), std::nullopt},
             {"bad \xFF name", std::nullopt},
         }) {
        if (stored) {
            EXPECT_EQ(TeamNames::check(name), *stored) << name;
        } else {
            try {
                TeamNames::check(name);
                // Without this line a call that returns normally would leave the row with no
                // assertion, and the test would pass.
                ADD_FAILURE() << "accepted " << name;
            } catch (const TeamError& error) {
                EXPECT_EQ(error, TeamError::badName());
            }
        }
    }
    // One family is 4 + 3 + 4 = 11 bytes, so the accepted name is 704 bytes long. This shows that
    // the limit cannot be a byte count.
    EXPECT_GT(repeated(family, 64).size(), 64u * 4);
}

TEST(TeamNames, FindPrefersNamesThenExactIds) {
    auto team = [](std::string id, std::string name) {
        TeamWorkspace workspace;
        workspace.id = std::move(id);
        workspace.name = std::move(name);
        return workspace;
    };
    // Keep this order. "Studio" as an id stands before the team named "Studio", and the team named
    // "Sound" before the one named "sound"; the rows below depend on both.
    const std::vector<TeamWorkspace> teams{
        team("t-caf", "Caf\xC3\xA9 Crew"),  // composed é
        team("Studio", "Sound"),            // an id that is another team's name
        team("t-studio", "Studio"),
        team("t-sound-2", "sound"),
    };
    struct Row {
        std::string text;
        std::optional<std::string> id;
    };
    for (const auto& [text, id] : std::vector<Row>{
             {"studio", "t-studio"},          // lower case finds the capitals
             {"Studio", "t-studio"},          // a name beats an id standing earlier
             {"cafe\xCC\x81 crew", "t-caf"},  // decomposed text finds the composed name
             {"SOUND", "Studio"},             // the earliest of equal names
             {"t-caf", "t-caf"},              // an id
             {"T-CAF", std::nullopt},         // ids match with case
             {" studio", std::nullopt},       // not trimmed
             {"nobody", std::nullopt},
         }) {
        if (id) {
            EXPECT_EQ(TeamNames::find(text, teams).id, *id) << text;
            continue;
        }
        try {
            TeamNames::find(text, teams);
            ADD_FAILURE() << "found " << text;
        } catch (const TeamError& error) {
            EXPECT_EQ(error, TeamError::notFound(text));
        }
    }
    EXPECT_THROW(TeamNames::find("Studio", {}), TeamError);
}

}  // namespace
}  // namespace tarnu
