#pragma once

// The records of the collaboration endpoints: the service's index of
// comments, counts, notifications, activity batches and membership events.
// The sealed contents live in the team's object store and never pass here.
// Reached as TarnuAPI::CommentRow and so on.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/Collaboration/TeamNotification.h"

namespace tarnu::api {

// Times are whole seconds since 1970; drive and item identifiers UUID texts.
struct CommentRow {
    std::string id;
    std::string drive;
    std::string item;
    std::string author;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    bool deleted = false;
    std::optional<std::string> replyTo;
    std::optional<std::vector<std::string>> reactions;
    bool operator==(const CommentRow&) const = default;
};

struct CountRow {
    std::string drive;
    std::string item;
    std::int64_t total = 0;
    std::int64_t unread = 0;
    std::int64_t mentions = 0;
    bool operator==(const CountRow&) const = default;
};

struct NotificationRow {
    std::string id;
    std::string kind;
    std::string workspaceId;
    std::string actorId;
    std::optional<std::string> actorEmail;
    std::optional<std::string> drive;
    std::optional<std::string> item;
    std::optional<std::string> commentId;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> readAt;

    // Nothing for a kind this program does not know: such a notification is
    // left out rather than failing the list.
    std::optional<TeamNotification> notification() const;
    bool operator==(const NotificationRow&) const = default;
};

struct BatchRow {
    std::string key;  // the sealed batch in the workspace's object store
    std::string userId;
    std::optional<std::int64_t> size;
    bool operator==(const BatchRow&) const = default;
};

struct EventRow {
    std::int64_t id = 0;
    std::string kind;
    std::string userId;
    std::optional<std::string> email;
    std::optional<std::string> actorId;
    std::optional<std::string> role;
    std::int64_t at = 0;
    bool operator==(const EventRow&) const = default;
};

// Replies only; required keys missing, null or of another type throw.
void from_json(const nlohmann::json& json, CommentRow& row);
void from_json(const nlohmann::json& json, CountRow& row);
void from_json(const nlohmann::json& json, NotificationRow& row);
void from_json(const nlohmann::json& json, BatchRow& row);
void from_json(const nlohmann::json& json, EventRow& row);

}  // namespace tarnu::api
