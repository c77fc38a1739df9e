#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// One notification of a team member.
struct TeamNotification {
    enum class Kind { mention, reply, comment, team, inviteAccepted, added };

    std::string id;
    Kind kind = Kind::comment;
    std::string workspaceId;
    std::string actor;  // a user identifier
    std::optional<std::string> actorEmail;
    std::optional<UUID> driveId;
    std::optional<UUID> itemId;
    std::optional<std::string> commentId;
    Date created;
    bool read = false;

    bool operator==(const TeamNotification&) const = default;

    // The notification told as one sentence, with the text shown for the
    // person who acted and the team's name.
    std::string sentence(const std::string& actor, const std::string& team) const;
};

// One answer of the notification list: the notifications in the service's
// order and the service's own count of unread ones.
struct NotificationPage {
    std::vector<TeamNotification> notifications;
    std::int64_t unread = 0;

    bool operator==(const NotificationPage&) const = default;
};

std::string_view rawValue(TeamNotification::Kind kind);
// The kind whose raw value is exactly the text (letter case included), or nothing.
std::optional<TeamNotification::Kind> notificationKindFromRawValue(std::string_view text);

// Which notifications a member also gets by e-mail. JSON form: the raw value;
// any other text fails decoding.
enum class EmailDigest { off, mentions, all };

std::string_view rawValue(EmailDigest digest);
std::optional<EmailDigest> emailDigestFromRawValue(std::string_view text);

void to_json(nlohmann::json& json, EmailDigest digest);
void from_json(const nlohmann::json& json, EmailDigest& digest);

}  // namespace tarnu
