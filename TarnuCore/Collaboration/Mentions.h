#pragma once

// The rules behind a comment's text: its length limit and trimming, the
// scan for "@" mentions, their resolution to members' user ids and the
// suggestions offered while a mention is typed. Characters are what people
// see as one (extended grapheme clusters), white space is Unicode's
// White_Space, lower-casing is locale-independent.

#include <string>
#include <vector>

#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

struct MentionResolution {
    std::vector<std::string> userIds;  // in order of first mention, no repeats
    bool team = false;                 // the whole team is mentioned

    bool operator==(const MentionResolution&) const = default;
};

namespace Mentions {

// The most characters a comment's text may have after trimming.
inline constexpr int maxLength = 10000;

// The text trimmed of white space at both ends; CommentError empty when
// nothing is left, tooLong (10000) past 10000 characters.
std::string check(const std::string& text);
// The mention tokens in order of appearance, repeats kept.
std::vector<std::string> tokens(const std::string& text);
// A full address always wins; the part before the "@" only while one member
// alone has it; "team" in any letter case names the whole team.
MentionResolution resolve(const std::string& text, const std::vector<TeamMember>& members);
// Members' addresses beginning with the typed text (any letter case), in
// code point order of their NFC forms, with "team" in front when allowed.
std::vector<std::string> suggestions(const std::string& typed, const std::vector<TeamMember>& members,
                                     bool canMentionTeam);

// Locale-independent lower-casing.
std::string lowercased(const std::string& text);
// The number of characters as people count them.
std::size_t characterCount(const std::string& text);

}  // namespace Mentions

}  // namespace tarnu
