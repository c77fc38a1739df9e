#pragma once

// The signed bodies of a comment object and of one person's reaction set.
// Every member's computer writes and reads them, so their JSON is fixed
// here: sorted keys, no white space, absent optional fields left out (a JSON
// null reads as absent), dates UTC with milliseconds (read with or without
// the fraction), UUIDs upper-case (read in either case), head hashes base64.
// `v` is written as 1 and not compared; unknown keys are ignored.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TarnuCore/Collaboration/Comment.h"
#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// A body that does not decode; what() says why.
class CommentBodyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct CommentBody {
    // The most bytes of a sealed comment or reaction object, or of a body,
    // that are read at all: far above 10,000 characters of any script.
    static constexpr std::size_t maxBytes = std::size_t{1} << 20;

    std::int64_t v = 1;
    std::string workspaceId;
    UUID driveId;
    UUID itemId;
    std::string id;
    std::string author;
    Date created;
    std::optional<Date> edited;
    std::optional<std::string> replyTo;
    std::optional<UUID> version;
    std::string text;
    std::vector<std::string> mentions;
    std::optional<bool> team;  // written only as true
    std::optional<AnchorHead> teamHead;
    std::optional<AnchorHead> driveHead;

    bool operator==(const CommentBody&) const = default;

    Bytes encode() const;
    // Throws CommentBodyError ("not an ISO 8601 date" for a date in neither form).
    static CommentBody decode(ByteView body);
};

struct ReactionBody {
    std::int64_t v = 1;
    std::string workspaceId;
    std::string commentId;
    std::string by;
    std::vector<Reaction> reactions;  // in the person's order; repeats kept
    Date at;

    bool operator==(const ReactionBody&) const = default;

    Bytes encode() const;
    // Throws CommentBodyError, also for a reaction text that is none of the four.
    static ReactionBody decode(ByteView body);
};

}  // namespace tarnu
