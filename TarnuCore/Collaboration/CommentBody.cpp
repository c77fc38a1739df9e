/*
 * Writes comments and reaction sets as compact JSON bytes and reads them back. Decoding passes
 * through parsed(), which checks size and outer shape, and then takes field by field through the
 * shared reader, whose refusals are thrown as CommentBodyError. The decoders check types and
 * formats only: they compare no value with what a caller expects, and keys they do not know are
 * ignored.
 */
#include "TarnuCore/Collaboration/CommentBody.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCore/Collaboration/BodyFields.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

using json = nlohmann::json;

// Has the signature BodyFields::Fail asks for, so the reader's refusals and those made here are
// one error type.
[[noreturn]] void fail(const std::string& why) { throw CommentBodyError(why); }

// The noun shapes the messages, as in "the body has no author".
const BodyFields fields{"body", fail};

json parsed(ByteView body) {
    // Checked before parsing, so an oversized body costs no parsing work.
    if (body.size() > CommentBody::maxBytes) fail("the body is too large");
    // The last argument turns nlohmann's exceptions off: malformed text comes back as a discarded
    // value and is refused on the next line as a CommentBodyError.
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
    // An unset optional is left out, not written as null; decode() reads both as none.
    if (edited) out["edited"] = activityDate(*edited);
    if (replyTo) out["replyTo"] = *replyTo;
    if (version) out["version"] = version->uppercased();
    // False is left out just like unset, so a body with `team` false comes back from a round trip
    // with it unset.
    if (team.value_or(false)) out["team"] = true;
    if (teamHead) out["teamHead"] = BodyFields::encodeHead(*teamHead);
    if (driveHead) out["driveHead"] = BodyFields::encodeHead(*driveHead);
    return toBytes(out.dump());
}

CommentBody CommentBody::decode(ByteView bytes) {
    // Has to outlive the reads below, since the reader hands out references into it.
    const json value = parsed(bytes);
    CommentBody body;
    // Any 64-bit integer is taken; no version number is refused here.
    body.v = fields.integer(fields.required(value, "v"), "v");
    body.workspaceId = fields.text(fields.required(value, "workspaceId"), "workspaceId");
    body.driveId = fields.uuid(fields.required(value, "driveId"), "driveId");
    body.itemId = fields.uuid(fields.required(value, "itemId"), "itemId");
    body.id = fields.text(fields.required(value, "id"), "id");
    body.author = fields.text(fields.required(value, "author"), "author");
    body.created = fields.date(fields.required(value, "created"), "created");
    if (auto* edited = BodyFields::optional(value, "edited")) body.edited = fields.date(*edited, "edited");
    if (auto* reply = BodyFields::optional(value, "replyTo")) body.replyTo = fields.text(*reply, "replyTo");
    if (auto* version = BodyFields::optional(value, "version")) body.version = fields.uuid(*version, "version");
    body.text = fields.text(fields.required(value, "text"), "text");
    // Must be present even with nobody mentioned; encode() then writes an empty list.
    const json& mentions = fields.required(value, "mentions");
    if (!mentions.is_array()) fail("mentions is not a list");
    for (const auto& each : mentions) body.mentions.push_back(fields.text(each, "mentions"));
    if (auto* team = BodyFields::optional(value, "team")) {
        if (!team->is_boolean()) fail("team is not a Boolean");
        // A written false is kept as false, not turned into unset.
        body.team = team->get<bool>();
    }
    // Either head may be missing, but one that is present needs both its seq and its hash.
    if (auto* team = BodyFields::optional(value, "teamHead")) body.teamHead = fields.head(*team, "teamHead");
    if (auto* drive = BodyFields::optional(value, "driveHead")) body.driveHead = fields.head(*drive, "driveHead");
    return body;
}

Bytes ReactionBody::encode() const {
    json list = json::array();
    // The list keeps its order and any repeats; decode() keeps them as well.
    for (auto reaction : reactions) list.push_back(std::string(rawValue(reaction)));
    json out = {{"v", v},   {"workspaceId", workspaceId},   {"commentId", commentId},
                {"by", by}, {"reactions", std::move(list)}, {"at", activityDate(at)}};
    return toBytes(out.dump());
}

ReactionBody ReactionBody::decode(ByteView bytes) {
    const json value = parsed(bytes);
    ReactionBody body;
    body.v = fields.integer(fields.required(value, "v"), "v");
    body.workspaceId = fields.text(fields.required(value, "workspaceId"), "workspaceId");
    body.commentId = fields.text(fields.required(value, "commentId"), "commentId");
    body.by = fields.text(fields.required(value, "by"), "by");
    const json& list = fields.required(value, "reactions");
    if (!list.is_array()) fail("reactions is not a list");
    for (const auto& each : list) {
        auto reaction = reactionFromRawValue(fields.text(each, "reactions"));
        // One unknown text refuses the whole set, so a fifth reaction would make the body
        // unreadable to a reader that knows only four.
        if (!reaction) fail("a reaction is none of the four");
        body.reactions.push_back(*reaction);
    }
    body.at = fields.date(fields.required(value, "at"), "at");
    return body;
}

}  // namespace tarnu
