#pragma once

// What the comments panel shows and sends: a file's comments, the four
// reactions, the service's counts per file and the refusals of comment
// writes.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Collaboration/Trust.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The file a comment is about.
struct CommentTarget {
    UUID driveId;
    UUID itemId;
    std::optional<UUID> version;           // the content id of the file's current version
    std::optional<std::string> createdBy;  // user id of the person the file is attributed to

    bool operator==(const CommentTarget&) const = default;
};

enum class Reaction { thumbsUp, done, looking, love };

// The one-emoji text of a reaction, and back (exactly these four texts).
std::string_view rawValue(Reaction reaction);
std::optional<Reaction> reactionFromRawValue(std::string_view text);

struct Comment {
    std::string id;  // 32 lower-case hexadecimal digits
    UUID driveId;
    UUID itemId;
    std::string author;  // user id
    Date created;
    std::optional<Date> edited;
    std::optional<std::string> replyTo;
    std::optional<UUID> version;
    std::string text;  // empty for deleted and unreadable comments
    std::vector<std::string> mentions;
    bool mentionsTeam = false;
    std::map<Reaction, std::vector<std::string>> reactions;
    bool deleted = false;
    Trust trust = Trust::unreadable;

    bool operator==(const Comment&) const = default;

    bool isEdited() const { return edited.has_value(); }
    bool isOnEarlierVersion(const std::optional<UUID>& current) const {
        return version && (!current || *current != *version);
    }
};

// The service's comment counts for one file.
struct CommentCount {
    UUID driveId;
    UUID itemId;
    std::int64_t total = 0;
    std::int64_t unread = 0;
    std::int64_t mentions = 0;

    bool operator==(const CommentCount&) const = default;
};

// Refusals of comment operations; what() is the sentence shown.
class CommentError : public std::runtime_error {
  public:
    enum class Case { tooLong, empty, teamMention, notYours, slowDown, notFound };

    static constexpr int maxLength = 10000;

    explicit CommentError(Case kind, int limit = maxLength);
    Case kind() const { return case_; }
    // The limit of tooLong; 0 otherwise.
    int limit() const { return case_ == Case::tooLong ? limit_ : 0; }

    bool operator==(const CommentError& other) const { return case_ == other.case_ && limit() == other.limit(); }

  private:
    Case case_;
    int limit_;
};

}  // namespace tarnu
