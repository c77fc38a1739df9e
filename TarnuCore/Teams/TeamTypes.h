#pragma once

// The team values the service client builds from its replies: teams, their
// ownership hand-overs, invitations and the people waiting to be added.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// A pending hand-over of a team's ownership.
struct TeamHandover {
    std::string from;  // user identifier of the offering owner
    std::string to;    // user identifier of the member offered ownership
    Date expiresAt;
    bool accepted = false;
    bool operator==(const TeamHandover&) const = default;
};

// One team the user belongs to.
struct TeamWorkspace {
    enum class Role { owner, admin, member, viewer };

    std::string id;
    std::string name;
    Role role = Role::member;  // the user's role
    std::int64_t keyVersion = 1;
    std::int64_t memberCount = 0;
    std::string ownerEmail;  // may be empty
    std::optional<TeamHandover> handover;
    bool operator==(const TeamWorkspace&) const = default;
};

enum class InviteKind { email, link };

// One invitation of a team.
struct TeamInvite {
    enum class State { sent, waiting, expired };

    std::string id;
    std::string email;
    TeamWorkspace::Role role = TeamWorkspace::Role::member;
    Date expiresAt;
    InviteKind kind = InviteKind::link;
    State state = State::sent;
    Date sentAt;
    bool operator==(const TeamInvite&) const = default;
};

// A person who accepted an invite and waits to be added.
struct TeamApproval {
    // The material of an e-mailed invite's short-code exchange.
    struct Code {
        Bytes commit;
        Bytes x25519;                 // the joiner's key-agreement public key
        Bytes ed25519;                // the joiner's signing public key
        std::optional<Bytes> nonceA;  // the admin's nonce
        std::optional<Bytes> nonceJ;  // the joiner's nonce
        bool operator==(const Code&) const = default;
    };

    std::string id;  // that person's user identifier
    std::string email;
    TeamWorkspace::Role role = TeamWorkspace::Role::member;
    std::string inviteId;
    Date acceptedAt;
    Bytes publicKey;                  // 32-byte X25519 public key
    std::optional<Bytes> signingKey;  // 32-byte Ed25519 public key
    std::optional<Code> code;
    bool operator==(const TeamApproval&) const = default;
};

// Raw values; the JSON form of each is its raw value, and any other text
// fails decoding (letter case included).
std::string_view rawValue(TeamWorkspace::Role role);
std::optional<TeamWorkspace::Role> teamRoleFromRawValue(std::string_view text);
std::string_view rawValue(InviteKind kind);
std::optional<InviteKind> inviteKindFromRawValue(std::string_view text);
std::string_view rawValue(TeamInvite::State state);
std::optional<TeamInvite::State> inviteStateFromRawValue(std::string_view text);

void to_json(nlohmann::json& json, TeamWorkspace::Role role);
void from_json(const nlohmann::json& json, TeamWorkspace::Role& role);
void to_json(nlohmann::json& json, InviteKind kind);
void from_json(const nlohmann::json& json, InviteKind& kind);
void to_json(nlohmann::json& json, TeamInvite::State state);
void from_json(const nlohmann::json& json, TeamInvite::State& state);

}  // namespace tarnu
