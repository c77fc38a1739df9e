#include "TarnuCore/Collaboration/CommentBody.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

using json = nlohmann::json;

[[noreturn]] void fail(const std::string& why) { throw CommentBodyError(why); }

const json& required(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) fail(std::string("the body has no ") + key);
    return *found;
}

const json* optional(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

const std::string& textOf(const json& value, const char* key) {
    if (!value.is_string()) fail(std::string(key) + " is not a text");
    return value.get_ref<const std::string&>();
}

std::int64_t integer(const json& value, const char* key) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::int64_t(number);
    }
    fail(std::string(key) + " is not a 64-bit integer");
}

UUID uuid(const json& value, const char* key) {
    auto parsed = UUID::parse(textOf(value, key));
    if (!parsed) fail(std::string(key) + " is not a UUID");
    return *parsed;
}

Date date(const json& value, const char* key) {
    auto parsed = parseActivityDate(textOf(value, key));
    if (!parsed) fail("not an ISO 8601 date");
    return *parsed;
}

AnchorHead head(const json& value, const char* key) {
    if (!value.is_object()) fail(std::string(key) + " is not an object");
    auto hash = base64Decode(textOf(required(value, "hash"), "hash"));
    if (!hash) fail(std::string(key) + " has a hash that is not base64");
    return AnchorHead(integer(required(value, "seq"), "seq"), std::move(*hash));
}

json encodeHead(const AnchorHead& head) { return {{"seq", head.seq}, {"hash", base64Encode(head.hash)}}; }

json parsed(ByteView body) {
    if (body.size() > CommentBody::maxBytes) fail("the body is too large");
    json value = json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) fail("the body is not a JSON object");
    return value;
}

}  // namespace

Bytes CommentBody::encode() const {
    // nlohmann's objects keep their keys sorted, and dump() adds no white space.
    json out = {{"v", v},
                {"workspaceId", workspaceId},
                {"driveId", driveId.uppercased()},
                {"itemId", itemId.uppercased()},
                {"id", id},
                {"author", author},
                {"created", activityDate(created)},
                {"text", text},
                {"mentions", mentions}};
    if (edited) out["edited"] = activityDate(*edited);
    if (replyTo) out["replyTo"] = *replyTo;
    if (version) out["version"] = version->uppercased();
    if (team.value_or(false)) out["team"] = true;
    if (teamHead) out["teamHead"] = encodeHead(*teamHead);
    if (driveHead) out["driveHead"] = encodeHead(*driveHead);
    return toBytes(out.dump());
}

CommentBody CommentBody::decode(ByteView bytes) {
    const json value = parsed(bytes);
    CommentBody body;
    body.v = integer(required(value, "v"), "v");
    body.workspaceId = textOf(required(value, "workspaceId"), "workspaceId");
    body.driveId = uuid(required(value, "driveId"), "driveId");
    body.itemId = uuid(required(value, "itemId"), "itemId");
    body.id = textOf(required(value, "id"), "id");
    body.author = textOf(required(value, "author"), "author");
    body.created = date(required(value, "created"), "created");
    if (auto* edited = optional(value, "edited")) body.edited = date(*edited, "edited");
    if (auto* reply = optional(value, "replyTo")) body.replyTo = textOf(*reply, "replyTo");
    if (auto* version = optional(value, "version")) body.version = uuid(*version, "version");
    body.text = textOf(required(value, "text"), "text");
    const json& mentions = required(value, "mentions");
    if (!mentions.is_array()) fail("mentions is not a list");
    for (const auto& each : mentions) body.mentions.push_back(textOf(each, "mentions"));
    if (auto* team = optional(value, "team")) {
        if (!team->is_boolean()) fail("team is not a Boolean");
        body.team = team->get<bool>();
    }
    if (auto* team = optional(value, "teamHead")) body.teamHead = head(*team, "teamHead");
    if (auto* drive = optional(value, "driveHead")) body.driveHead = head(*drive, "driveHead");
    return body;
}

Bytes ReactionBody::encode() const {
    json list = json::array();
    for (auto reaction : reactions) list.push_back(std::string(rawValue(reaction)));
    json out = {{"v", v},   {"workspaceId", workspaceId},   {"commentId", commentId},
                {"by", by}, {"reactions", std::move(list)}, {"at", activityDate(at)}};
    return toBytes(out.dump());
}

ReactionBody ReactionBody::decode(ByteView bytes) {
    const json value = parsed(bytes);
    ReactionBody body;
    body.v = integer(required(value, "v"), "v");
    body.workspaceId = textOf(required(value, "workspaceId"), "workspaceId");
    body.commentId = textOf(required(value, "commentId"), "commentId");
    body.by = textOf(required(value, "by"), "by");
    const json& list = required(value, "reactions");
    if (!list.is_array()) fail("reactions is not a list");
    for (const auto& each : list) {
        auto reaction = reactionFromRawValue(textOf(each, "reactions"));
        if (!reaction) fail("a reaction is none of the four");
        body.reactions.push_back(*reaction);
    }
    body.at = date(required(value, "at"), "at");
    return body;
}

}  // namespace tarnu
