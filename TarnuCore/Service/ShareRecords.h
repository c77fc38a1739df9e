#pragma once

// The records of the share-link endpoints: what "/v1/shares" answers and
// what a new share link sends. They are the wire format, so keys and their
// order are fixed here and nowhere else.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {

// One share link as the service reports it. Times are whole seconds since 1970.
struct Share {
    std::string id;
    // The service's link; the share-link code appends "#" and the key fragment.
    std::string url;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> expiresAt;  // absent: never expires
    std::optional<std::int64_t> revokedAt;
    // "live", "revoked", "limit_reached", or a word of a later service.
    std::string state;
    bool password = false;
    std::optional<std::int64_t> downloadLimit;
    std::int64_t views = 0;
    std::int64_t downloads = 0;
    std::int64_t fileCount = 0;
    std::int64_t totalBytes = 0;
    // The owner's sealed copy of the link's details.
    std::string ownerBox;

    bool operator==(const Share&) const = default;
};

// The body of a new share link. The link's key never reaches the service:
// `accessHash` stands for it.
struct NewShare {
    std::string manifest;
    std::string accessHash;
    bool password = false;
    std::optional<std::string> salt;            // left out when absent
    std::optional<std::uint32_t> iterations;    // left out when absent
    std::optional<std::int64_t> expiresIn;      // null when absent
    std::optional<std::int64_t> downloadLimit;  // null when absent
    std::vector<std::string> keys;
    std::string ownerBox;

    bool operator==(const NewShare&) const = default;
};

struct SharesReply {
    std::vector<Share> shares;
};
struct ShareReply {
    Share share;
};

// Strict: a required key missing or of another type fails the whole record.
void from_json(const nlohmann::json& json, Share& share);
void from_json(const nlohmann::json& json, SharesReply& reply);
void from_json(const nlohmann::json& json, ShareReply& reply);
// Keys in the order the service documents.
void to_json(nlohmann::ordered_json& json, const NewShare& share);

}  // namespace tarnu
