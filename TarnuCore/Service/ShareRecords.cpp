/*
 * Converts share records between JSON and their structs. Replies are read key by key through the
 * ServiceJSON helpers, with the two reply types wrapping Share, and a new share is written in a
 * fixed key order.
 */
#include "TarnuCore/Service/ShareRecords.h"

#include "TarnuCore/Service/ServiceJSON.h"

namespace tarnu {

using namespace ServiceJSON;

// Fields are filled one after another, so an exception part-way leaves `share` partly assigned;
// use the record only when the whole read succeeds.
void from_json(const nlohmann::json& json, Share& share) {
    asObject(json);
    share.id = requiredString(json, "id");
    share.url = requiredString(json, "url");
    share.createdAt = requiredInteger(json, "createdAt");
    share.expiresAt = optionalInteger(json, "expiresAt");
    share.revokedAt = optionalInteger(json, "revokedAt");
    share.state = requiredString(json, "state");
    share.password = requiredBool(json, "password");
    share.downloadLimit = optionalInteger(json, "downloadLimit");
    share.views = requiredInteger(json, "views");
    share.downloads = requiredInteger(json, "downloads");
    share.fileCount = requiredInteger(json, "fileCount");
    share.totalBytes = requiredInteger(json, "totalBytes");
    share.ownerBox = requiredString(json, "ownerBox");
}

void from_json(const nlohmann::json& json, SharesReply& reply) {
    asObject(json);
    reply.shares = requiredList<Share>(json, "shares");
}

void from_json(const nlohmann::json& json, ShareReply& reply) {
    asObject(json);
    reply.share = required(json, "share").get<Share>();
}

void to_json(nlohmann::ordered_json& json, const NewShare& share) {
    // An ordered object keeps insertion order, so the order of the assignments below is the order
    // on the wire.
    json = nlohmann::ordered_json::object();
    json["manifest"] = share.manifest;
    json["accessHash"] = share.accessHash;
    json["password"] = share.password;
    if (share.salt) json["salt"] = *share.salt;
    if (share.iterations) json["iterations"] = *share.iterations;
    // The key is written even without a value: an absent expiresIn gives null, while a present 0
    // gives 0, since the test is for presence and not for the number.
    json["expiresIn"] = share.expiresIn ? nlohmann::ordered_json(*share.expiresIn) : nlohmann::ordered_json(nullptr);
    json["downloadLimit"] =
        share.downloadLimit ? nlohmann::ordered_json(*share.downloadLimit) : nlohmann::ordered_json(nullptr);
    json["keys"] = share.keys;
    json["ownerBox"] = share.ownerBox;
}

}  // namespace tarnu
