#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>

#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Which files of the mounted drives carry comments or mention the user,
// published by the application as "comments.json" in the Drive folder for the
// file-manager extension, which has no access to the comment service. The
// extension watches the file, so it is rewritten only when the marks change.
struct CommentBadges {
    enum class Mark { comments, mention };

    // Drive id to file id to mark.
    std::map<UUID, std::map<UUID, Mark>> drives;
    // Drives whose files can carry comments (team drives).
    std::set<UUID> commentable;

    // The mark of a file with the given counts: mention when any comment
    // mentions the user, comments when there is any comment, else none.
    static std::optional<Mark> mark(std::int64_t comments, std::int64_t mentions);
    // The mark stored for a file of a drive; none when either map lacks it.
    std::optional<Mark> mark(const UUID& drive, const UUID& file) const;

    // <Drive folder>/comments.json, or absent without a container.
    static std::optional<std::filesystem::path> url();

    // Writes the marks unless the file already holds the same, so the file's
    // date moves only on a change; an unreadable file is always replaced.
    // Nothing for an absent location; failures are ignored.
    static void save(const std::map<UUID, std::map<UUID, Mark>>& drives, const std::set<UUID>& commentable,
                     const std::optional<std::filesystem::path>& location);
    // The marks in the file; nothing when it is missing or any part of it is
    // unreadable (then no file has a mark).
    static std::optional<CommentBadges> read(const std::filesystem::path& file);

    bool operator==(const CommentBadges&) const = default;
};

std::string_view rawValue(CommentBadges::Mark mark);
std::optional<CommentBadges::Mark> parseCommentMark(std::string_view text);

// "drives" is a map keyed by UUID in the alternating array form, each value
// again such an array of file id and mark text; "commentable" an array of
// UUID texts. Both required; an unknown mark text throws StoreError.
void to_json(nlohmann::json& out, const CommentBadges& badges);
void from_json(const nlohmann::json& in, CommentBadges& badges);

}  // namespace tarnu
