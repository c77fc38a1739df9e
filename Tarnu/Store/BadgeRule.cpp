/*
 * Settles an item's badge by testing upload state, then comment mark, then cache, where the first
 * match returns.
 */
#include "Tarnu/Store/BadgeRule.h"

namespace tarnu {

std::optional<Badge> badge(const DriveEntry& entry, std::optional<CommentBadges::Mark> mark,
                           const std::function<bool(const DriveEntry&)>& fullyCached) {
    using State = DriveEntry::State;
    if (entry.state == State::writing || entry.state == State::pending) return Badge::uploading;
    // A mark other than mention counts as comments.
    if (mark) return *mark == CommentBadges::Mark::mention ? Badge::mention : Badge::comments;
    if (entry.state == State::uploaded) return fullyCached(entry) ? Badge::local : Badge::cloud;
    return std::nullopt;
}

std::optional<Badge> badge(const DriveEntry& entry, std::optional<CommentBadges::Mark> mark) {
    // The third argument selects the overload above; without it this function would call itself.
    return badge(entry, mark, [](const DriveEntry& e) { return isFullyCached(e); });
}

}  // namespace tarnu
