/*
 * Converts comment marks to and from a JSON document and keeps that document on disk in step with
 * memory without needless writes. Saving first reads the current file back through the same
 * decoder and compares it by value with the new marks; only a difference leads to encoding and
 * writing. Decoding throws StoreError at the first bad part, and the file reader turns that into
 * an absent result, so half-read marks do not reach a caller.
 */
#include "Tarnu/Store/CommentBadges.h"

#include "Tarnu/Store/DriveScope.h"

namespace tarnu {

using nlohmann::json;
namespace F = StoreFields;

std::optional<CommentBadges::Mark> CommentBadges::mark(std::int64_t comments, std::int64_t mentions) {
    // The comment count decides first: 0 comments with 3 mentions gives no mark, while 2 comments
    // with 1 mention gives mention. Negative counts are treated like zero.
    if (comments <= 0) return std::nullopt;
    return mentions > 0 ? Mark::mention : Mark::comments;
}

std::optional<CommentBadges::Mark> CommentBadges::mark(const UUID& drive, const UUID& file) const {
    auto marks = drives.find(drive);
    if (marks == drives.end()) return std::nullopt;
    auto found = marks->second.find(file);
    if (found == marks->second.end()) return std::nullopt;
    return found->second;
}

// These texts are stored in the file, so parseCommentMark must accept the same two. Changing one
// side alone makes the whole file unreadable, not just one mark.
std::string_view rawValue(CommentBadges::Mark mark) {
    return mark == CommentBadges::Mark::mention ? "mention" : "comments";
}

std::optional<CommentBadges::Mark> parseCommentMark(std::string_view text) {
    if (text == "comments") return CommentBadges::Mark::comments;
    if (text == "mention") return CommentBadges::Mark::mention;
    return std::nullopt;
}

void to_json(json& out, const CommentBadges& badges) {
    auto commentable = json::array();
    for (auto& id : badges.commentable) commentable.push_back(id.uppercased());
    out = {{"commentable", std::move(commentable)},
           {"drives", encodeUUIDMap(badges.drives, [](const std::map<UUID, CommentBadges::Mark>& files) {
                return encodeUUIDMap(files, [](CommentBadges::Mark mark) { return std::string(rawValue(mark)); });
            })}};
}

void from_json(const json& in, CommentBadges& badges) {
    F::object(in, "the comment marks");
    // Filled as a local value and moved out at the end, so a throw midway leaves the caller's
    // marks as they were.
    CommentBadges b;
    auto& commentable = F::required(in, "commentable");
    if (!commentable.is_array()) throw StoreError(StoreError::Case::dataCorrupted, "commentable is not a list");
    // An id listed twice collapses into one, since the target is a set.
    for (auto& id : commentable) b.commentable.insert(F::uuid(id, "commentable"));
    b.drives =
        decodeUUIDMap<std::map<UUID, CommentBadges::Mark>>(F::required(in, "drives"), "drives", [](const json& files) {
            return decodeUUIDMap<CommentBadges::Mark>(files, "drives", [](const json& text) {
                auto mark = parseCommentMark(F::text(text, "mark"));
                if (!mark) throw StoreError(StoreError::Case::dataCorrupted, "a mark is neither comments nor mention");
                return *mark;
            });
        });
    badges = std::move(b);
}

std::optional<std::filesystem::path> CommentBadges::url() {
    auto folder = sharedDriveFolder();
    if (!folder) return std::nullopt;
    return *folder / "comments.json";
}

std::optional<CommentBadges> CommentBadges::read(const std::filesystem::path& file) {
    auto document = StoreFiles::readJSON(file);
    if (!document) return std::nullopt;
    try {
        return document->get<CommentBadges>();
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

void CommentBadges::save(const std::map<UUID, std::map<UUID, Mark>>& drives, const std::set<UUID>& commentable,
                         const std::optional<std::filesystem::path>& location) {
    if (!location) return;
    // An unreadable file is replaced even by empty marks, so no damaged file
    // outlives a save.
    if (auto current = read(*location); current && current->drives == drives && current->commentable == commentable)
        return;
    // Encoding ends before the disk is touched, so marks that cannot be encoded leave the old file
    // in place.
    std::string data;
    try {
        data = makeJSONEncoder().encode(json(CommentBadges{drives, commentable}));
    } catch (const StoreError&) {
        return;
    }
    StoreFiles::makeFolder(location->parent_path());
    StoreFiles::writeWhole(*location, data);
}

}  // namespace tarnu
