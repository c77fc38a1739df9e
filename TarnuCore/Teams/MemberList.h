#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {

// A team's sealed record of who belongs to it and with which public keys.
// JSON keys are the field names; dates are whole-second ISO 8601 texts.
struct MemberList {
    struct Entry {
        std::string userId;
        std::string email;
        // Standard base64 of the raw X25519 and Ed25519 public keys.
        std::string publicKey;
        std::optional<std::string> signingKey;
        std::chrono::system_clock::time_point added{};

        bool operator==(const Entry&) const = default;
    };

    std::int64_t format = 1;
    std::string workspaceId;
    std::vector<Entry> members;
    std::optional<std::vector<Entry>> former;

    bool operator==(const MemberList&) const = default;
};

void to_json(nlohmann::json& json, const MemberList::Entry& entry);
void from_json(const nlohmann::json& json, MemberList::Entry& entry);
void to_json(nlohmann::json& json, const MemberList& list);
void from_json(const nlohmann::json& json, MemberList& list);

}  // namespace tarnu
