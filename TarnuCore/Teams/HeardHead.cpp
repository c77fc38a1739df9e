/*
 * Converts heard heads to and from JSON, with the source stored as a word and the hash as base64,
 * so that a head written by to_json reads back equal.
 */
#include "TarnuCore/Teams/HeardHead.h"

#include "TarnuCore/Teams/AnchorJSON.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

std::string_view rawValue(HeardHead::Source source) {
    switch (source) {
        case HeardHead::Source::heads:
            return "heads";
        case HeardHead::Source::activity:
            return "activity";
        case HeardHead::Source::comment:
            return "comment";
    }
    return "heads";
}

std::optional<HeardHead::Source> heardHeadSourceFromRawValue(std::string_view text) {
    // Compares against rawValue's own words, so a new source has to be added to this list as well
    // as to the switch.
    for (auto source : {HeardHead::Source::heads, HeardHead::Source::activity, HeardHead::Source::comment})
        if (rawValue(source) == text) return source;
    return std::nullopt;
}

void to_json(nlohmann::json& json, const HeardHead& head) {
    json = nlohmann::json::object();
    json["userId"] = head.userId;
    json["device"] = head.device;
    if (head.access) json["access"] = *head.access;
    json["seq"] = head.seq;
    json["hash"] = base64Encode(head.hash);
    json["at"] = head.at;
    json["source"] = rawValue(head.source);
}

void from_json(const nlohmann::json& json, HeardHead& head) {
    using namespace AnchorJSON;
    // Collected in a local first: a missing key or unknown source throws before the caller's head
    // is touched.
    HeardHead read;
    read.userId = string(required(json, "userId"), "userId");
    read.device = string(required(json, "device"), "device");
    // No key means a team-log head. That differs from an empty access id, so absence must not be
    // turned into an empty string.
    if (const auto* access = optional(json, "access")) read.access = string(*access, "access");
    read.seq = integer(required(json, "seq"), "seq");
    read.hash = bytes(required(json, "hash"), "hash");
    read.at = integer(required(json, "at"), "at");
    const auto& sourceValue = required(json, "source");
    auto source = heardHeadSourceFromRawValue(string(sourceValue, "source"));
    if (!source) throw nlohmann::json::other_error::create(599, "unknown heard-head source", &sourceValue);
    read.source = *source;
    head = std::move(read);
}

}  // namespace tarnu
