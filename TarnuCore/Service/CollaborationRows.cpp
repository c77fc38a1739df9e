/*
 * Decodes the service's collaboration replies from JSON into plain rows and turns a notification
 * row into the model value. The from_json overloads share the rows' namespace, which is how
 * nlohmann::json finds them when a caller asks for a row or a list of rows. A required field that
 * can't be read throws out of the overload, while an optional one may stay empty. Identifiers stay
 * text in the rows; NotificationRow::notification() does the later conversion of kind, ids and
 * times.
 */
#include "TarnuCore/Service/CollaborationRows.h"

#include <nlohmann/json.hpp>

#include "TarnuCore/Service/ServiceJSON.h"

namespace tarnu::api {

using nlohmann::json;
using namespace ServiceJSON;

// Fields are filled in order, so a throw part-way leaves the earlier ones already set; a row is
// usable only once the call has returned.
void from_json(const json& in, CommentRow& row) {
    row.id = requiredString(in, "id");
    row.drive = requiredString(in, "drive");
    row.item = requiredString(in, "item");
    row.author = requiredString(in, "author");
    row.createdAt = requiredInteger(in, "createdAt");
    row.updatedAt = requiredInteger(in, "updatedAt");
    row.deleted = requiredBool(in, "deleted");
    row.replyTo = optionalString(in, "replyTo");
    row.reactions = optionalList<std::string>(in, "reactions");
}

void from_json(const json& in, CountRow& row) {
    row.drive = requiredString(in, "drive");
    row.item = requiredString(in, "item");
    row.total = requiredInteger(in, "total");
    row.unread = requiredInteger(in, "unread");
    row.mentions = requiredInteger(in, "mentions");
}

void from_json(const json& in, NotificationRow& row) {
    row.id = requiredString(in, "id");
    row.kind = requiredString(in, "kind");
    row.workspaceId = requiredString(in, "workspaceId");
    row.actorId = requiredString(in, "actorId");
    row.actorEmail = optionalString(in, "actorEmail");
    row.drive = optionalString(in, "drive");
    row.item = optionalString(in, "item");
    row.commentId = optionalString(in, "commentId");
    row.createdAt = requiredInteger(in, "createdAt");
    // Kept optional because its absence carries meaning: notification() reads it as unread.
    row.readAt = optionalInteger(in, "readAt");
}

void from_json(const json& in, BatchRow& row) {
    row.key = requiredString(in, "key");
    row.userId = requiredString(in, "userId");
    row.size = optionalInteger(in, "size");
}

void from_json(const json& in, EventRow& row) {
    row.id = requiredInteger(in, "id");
    row.kind = requiredString(in, "kind");
    row.userId = requiredString(in, "userId");
    row.email = optionalString(in, "email");
    row.actorId = optionalString(in, "actorId");
    row.role = optionalString(in, "role");
    row.at = requiredInteger(in, "at");
}

std::optional<TeamNotification> NotificationRow::notification() const {
    auto known = notificationKindFromRawValue(kind);
    if (!known) return std::nullopt;
    // A notification need not concern a drive item, so a missing text gives an empty id instead of
    // a failure.
    auto uuid = [](const std::optional<std::string>& text) -> std::optional<UUID> {
        if (!text) return std::nullopt;
        return UUID::parse(*text);
    };
    TeamNotification out;
    out.id = id;
    out.kind = *known;
    out.workspaceId = workspaceId;
    out.actor = actorId;
    out.actorEmail = actorEmail;
    out.driveId = uuid(drive);
    out.itemId = uuid(item);
    out.commentId = commentId;
    out.created = dateFromSeconds(createdAt);
    // Only the presence of the time counts: readAt = 0 is still read, and no readAt is unread.
    out.read = readAt.has_value();
    return out;
}

}  // namespace tarnu::api
