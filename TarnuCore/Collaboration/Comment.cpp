/*
 * Maps reactions to their emoji texts and back, and gives each comment refusal the sentence a
 * person reads. Both directions search one table, so they cannot disagree. CommentError builds its
 * sentence on construction and hands it to runtime_error, which serves it through what().
 */
#include "TarnuCore/Collaboration/Comment.h"

#include <array>
#include <utility>

namespace tarnu {

namespace {

// Texts are matched byte for byte: the heart counts only with its U+FE0F selector, and a bare
// U+2764 is no reaction.
constexpr std::array<std::pair<Reaction, std::string_view>, 4> reactionTexts{{
    {Reaction::thumbsUp, "\U0001F44D"},
    {Reaction::done, "\u2705"},
    {Reaction::looking, "\U0001F440"},
    {Reaction::love, "\u2764\uFE0F"},
}};

// The limit matters only for tooLong: 10000 gives "Comments can be up to 10000 characters."
std::string sentenceOf(CommentError::Case kind, int limit) {
    switch (kind) {
        case CommentError::Case::tooLong:
            return "Comments can be up to " + std::to_string(limit) + " characters.";
        case CommentError::Case::empty:
            return "Write something first.";
        case CommentError::Case::teamMention:
            return "Only the team's owner and admins can mention @team.";
        case CommentError::Case::notYours:
            return "That's someone else's comment. Only its author can edit it; the team's owner and admins can "
                   "delete it.";
        case CommentError::Case::slowDown:
            return "That's a lot of comments at once. Wait a minute and try again.";
        // Leaves the switch for the last return, which also answers a value outside the
        // enumerators.
        case CommentError::Case::notFound:
            break;
    }
    return "That comment isn't there any more.";
}

}  // namespace

std::string_view rawValue(Reaction reaction) {
    for (const auto& [each, text] : reactionTexts)
        if (each == reaction) return text;
    // Only a value outside the four enumerators gets this empty text.
    return {};
}

std::optional<Reaction> reactionFromRawValue(std::string_view text) {
    for (const auto& [each, raw] : reactionTexts)
        if (raw == text) return each;
    return std::nullopt;
}

CommentError::CommentError(Case kind, int limit)
    : std::runtime_error(sentenceOf(kind, limit)), case_(kind), limit_(limit) {}

}  // namespace tarnu
