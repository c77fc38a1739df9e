// The collaboration endpoints (comments, reactions, notifications, activity,
// membership events) and their restricted-drive variants.

#include <fmt/format.h>

#include "TarnuCore/Service/EndpointSupport.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

using nlohmann::json;
using namespace ServiceJSON;
using endpoint::decodeWith;
using endpoint::workspacePath;

namespace {

// Unwraps the row that the service nests under "comment". Posting and editing both end here, so a
// change to the reply shape is made once for the two. `path` is needed only to name the request
// when decoding fails.
api::CommentRow commentOf(const std::string& body, std::string_view path) {
    return decodeWith(body, path, [](const json& reply) { return required(reply, "comment").get<api::CommentRow>(); });
}

// `key` names the list to read: "keys" for comment keys, "days" for activity days. The lambda
// copies the pointer and not the text, so the caller's string has to outlive the call; the callers
// here pass literals.
std::vector<std::string> textsOf(const std::string& body, std::string_view path, const char* key) {
    return decodeWith(body, path, [key](const json& reply) { return requiredTexts(reply, key); });
}

// Shared by both activityBatches overloads, whose requests differ in the query but whose replies
// are read alike.
std::vector<api::BatchRow> batchesOf(const std::string& body, std::string_view path) {
    return decodeWith(body, path, [](const json& reply) { return requiredList<api::BatchRow>(reply, "batches"); });
}

// "?since=" and whole seconds since 1970, truncated toward zero; nothing without a time.
std::string sinceQuery(const std::optional<Date>& since) {
    // An empty result leaves the caller's path without a query, so no lower bound is sent.
    if (!since) return {};
    // The text starts with "?", so it can only follow a path that has no query yet. A time
    // 1700000000.9 seconds after 1970 gives "?since=1700000000", so for times after 1970 the bound
    // sent is never later than the one asked for. Digits and a possible minus sign need no
    // percent-encoding.
    return fmt::format("?since={}",
                       std::chrono::duration_cast<std::chrono::seconds>(since->time_since_epoch()).count());
}

}  // namespace

// ---- Comments and reactions -----------------------------------------------------------

std::vector<TarnuAPI::CommentRow> TarnuAPI::comments(const std::string& workspace, const UUID& drive, const UUID& item,
                                                     std::stop_token stop) {
    // UUID text is hexadecimal digits and hyphens, so both ids go into the query without encoding.
    // The path is kept in a local because the request and the decoder both need it, and
    // authorizedRaw takes it as a view.
    const std::string path =
        workspacePath(workspace) + "/comments?drive=" + drive.lowercased() + "&item=" + item.lowercased();
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) { return requiredList<CommentRow>(reply, "comments"); });
}

TarnuAPI::CommentRow TarnuAPI::postComment(const std::string& workspace, const std::string& id, const UUID& drive,
                                           const UUID& item, const std::optional<std::string>& replyTo,
                                           const std::vector<std::string>& mentions, bool team,
                                           const std::optional<std::string>& itemBy, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/comments";
    // `id` comes from the caller and travels as a JSON value, so it is not percent-encoded here,
    // unlike in the calls that put it in the path. An empty `mentions` is still sent, as an empty
    // array.
    json body{
        {"id", id}, {"drive", drive.lowercased()}, {"item", item.lowercased()}, {"mentions", mentions}, {"team", team}};
    // Absent options leave their key out of the body altogether; null is never sent for them.
    if (replyTo) body["replyTo"] = *replyTo;
    if (itemBy) body["itemBy"] = *itemBy;
    return commentOf(authorizedRaw("POST", path, body, std::move(stop)), path);
}

TarnuAPI::CommentRow TarnuAPI::editComment(const std::string& workspace, const std::string& id,
                                           const std::vector<std::string>& mentions, bool team, std::stop_token stop) {
    // The comment id is one path segment. Without encoding, a "/" or "?" inside it would change
    // which resource the request names.
    const std::string path = workspacePath(workspace) + "/comments/" + percentEncodePathSegment(id);
    return commentOf(authorizedRaw("PUT", path, json{{"mentions", mentions}, {"team", team}}, std::move(stop)), path);
}

void TarnuAPI::deleteComment(const std::string& workspace, const std::string& id, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/comments/" + percentEncodePathSegment(id);
    // The reply has to hold a boolean "deleted", but its value is discarded: false returns just as
    // true does. Only a refused request or a malformed reply makes the call throw.
    decodeWith(authorizedRaw("DELETE", path, std::nullopt, std::move(stop)), path,
               [](const json& reply) { return requiredBool(reply, "deleted"); });
}

void TarnuAPI::setReactions(const std::string& workspace, const std::string& id, bool present, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/comments/" + percentEncodePathSegment(id) + "/reactions";
    // `present` picks the method on one and the same path: true sends PUT, false sends DELETE.
    // Neither has a body, so the flag is all that the service learns about the reactions.
    decodeWith(authorizedRaw(present ? "PUT" : "DELETE", path, std::nullopt, std::move(stop)), path,
               [](const json& reply) { return requiredBool(reply, "reactions"); });
}

std::vector<TarnuAPI::CountRow> TarnuAPI::commentCounts(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/comments/unread";
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) { return requiredList<CountRow>(reply, "items"); });
}

void TarnuAPI::markCommentsRead(const std::string& workspace, const UUID& drive, const UUID& item,
                                std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/comments/read";
    json body{{"drive", drive.lowercased()}, {"item", item.lowercased()}};
    decodeWith(authorizedRaw("POST", path, body, std::move(stop)), path,
               [](const json& reply) { return requiredBool(reply, "read"); });
}

std::vector<std::string> TarnuAPI::commentKeys(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/comments/keys";
    return textsOf(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path, "keys");
}

// ---- Notifications -----------------------------------------------------------------------

std::pair<std::vector<TarnuAPI::NotificationRow>, std::int64_t> TarnuAPI::notifications(
    const std::optional<Date>& since, std::stop_token stop) {
    const std::string path = "/v1/notifications" + sinceQuery(since);
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path, [](const json& reply) {
        // Rows and unread count come from the same reply, so they belong together. If either is
        // missing or malformed the whole call fails, and no partial result is returned.
        return std::pair{requiredList<NotificationRow>(reply, "notifications"), requiredInteger(reply, "unread")};
    });
}

void TarnuAPI::markNotificationsRead(const std::optional<std::vector<std::string>>& ids, std::stop_token stop) {
    static constexpr std::string_view path = "/v1/notifications/read";
    // No list and an empty list are different requests: nullopt sends {"all": true}, while an
    // empty vector sends {"ids": []} and so does not ask for everything to be marked.
    json body = ids ? json{{"ids", *ids}} : json{{"all", true}};
    decodeWith(authorizedRaw("POST", path, body, std::move(stop)), path,
               [](const json& reply) { return requiredInteger(reply, "read"); });
}

EmailDigest TarnuAPI::notificationSettings(std::stop_token stop) {
    static constexpr std::string_view path = "/v1/me/notification-settings";
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) { return required(reply, "email").get<EmailDigest>(); });
}

void TarnuAPI::setNotificationSettings(EmailDigest digest, std::stop_token stop) {
    static constexpr std::string_view path = "/v1/me/notification-settings";
    // The setting in the reply is decoded to check its form, but it is not compared with `digest`
    // or returned.
    decodeWith(authorizedRaw("PUT", path, json{{"email", digest}}, std::move(stop)), path,
               [](const json& reply) { return required(reply, "email").get<EmailDigest>(); });
}

// ---- Activity and membership events ---------------------------------------------------------

std::vector<std::string> TarnuAPI::activityDays(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/activity";
    return textsOf(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path, "days");
}

std::vector<TarnuAPI::BatchRow> TarnuAPI::activityBatches(const std::string& workspace, const std::string& day,
                                                          std::stop_token stop) {
    // The day is caller text inside a query, so it is encoded; a raw "&" in it would start another
    // parameter.
    const std::string path = workspacePath(workspace) + "/activity?day=" + percentEncodeQueryValue(day);
    return batchesOf(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path);
}

std::vector<TarnuAPI::EventRow> TarnuAPI::membershipEvents(const std::string& workspace,
                                                           const std::optional<Date>& since, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/events" + sinceQuery(since);
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) { return requiredList<EventRow>(reply, "events"); });
}

// ---- Restricted drives ---------------------------------------------------------------------

std::string TarnuAPI::drivePath(const std::string& workspace, const UUID& drive, std::string_view suffix) {
    // `suffix` is appended as it stands, so it must bring its own leading slash and already be
    // encoded. It is copied into a string because std::string has no `+` for a string_view in
    // C++20.
    return workspacePath(workspace) + "/drives/" + drive.lowercased() + std::string(suffix);
}

std::vector<TarnuAPI::DriveRow> TarnuAPI::drives(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/drives";
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) { return requiredList<DriveRow>(reply, "drives"); });
}

std::vector<TarnuAPI::DriveKeysRow> TarnuAPI::driveKeys(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/drives/keys";
    // The list is again called "drives", as in the reply to drives(), but its rows decode as
    // DriveKeysRow.
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) { return requiredList<DriveKeysRow>(reply, "drives"); });
}

void TarnuAPI::putDriveKeys(const std::string& workspace, const UUID& drive, const std::vector<DriveKey>& keys,
                            std::stop_token stop) {
    const std::string path = drivePath(workspace, drive, "/keys");
    // Starting from an explicit array makes an empty `keys` go out as {"keys": []} and not as a
    // body without the key.
    json body{{"keys", json::array()}};
    for (const DriveKey& key : keys) body["keys"].push_back(key);
    // "stored" must be an integer, but it is not checked against the number of keys sent.
    decodeWith(authorizedRaw("PUT", path, body, std::move(stop)), path,
               [](const json& reply) { return requiredInteger(reply, "stored"); });
}

std::vector<std::string> TarnuAPI::commentKeys(const std::string& workspace, const UUID& drive, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/comments/keys?drive=" + drive.lowercased();
    return textsOf(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path, "keys");
}

std::vector<std::string> TarnuAPI::activityDays(const std::string& workspace, const UUID& access,
                                                std::stop_token stop) {
    // `access` is sent as the "drive" parameter. The overload without it sends no such parameter
    // and reads the same "days" list.
    const std::string path = workspacePath(workspace) + "/activity?drive=" + access.lowercased();
    return textsOf(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path, "days");
}

std::vector<TarnuAPI::BatchRow> TarnuAPI::activityBatches(const std::string& workspace, const UUID& access,
                                                          const std::string& day, std::stop_token stop) {
    // "drive" comes first with "?", so the day has to be joined with "&". Only the day needs
    // encoding, as the UUID has no reserved characters.
    const std::string path =
        workspacePath(workspace) + "/activity?drive=" + access.lowercased() + "&day=" + percentEncodeQueryValue(day);
    return batchesOf(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path);
}

}  // namespace tarnu
