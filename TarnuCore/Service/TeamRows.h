#pragma once

// The records of the team, invite and approval endpoints, and their
// conversions into team values. Reached as TarnuAPI::TeamRow and so on.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/Service/SignedLogRows.h"
#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu::api {

// Times are whole seconds since 1970.
struct TransferRow {
    struct Accept {
        std::int64_t expires = 0;
        std::string sig;
        bool operator==(const Accept&) const = default;
    };

    std::string from;
    std::string to;
    std::int64_t expiresAt = 0;
    bool accepted = false;
    std::optional<Accept> accept;

    TeamHandover handover() const;
    bool operator==(const TransferRow&) const = default;
};

// One team as the service lists it for the caller.
struct TeamRow {
    std::string id;
    std::string name;
    TeamWorkspace::Role role = TeamWorkspace::Role::member;
    std::optional<std::string> ownerEmail;
    std::int64_t members = 0;
    std::int64_t keyVersion = 0;
    bool rotationNeeded = false;
    std::optional<TransferRow> transfer;

    TeamWorkspace workspace() const;
    bool operator==(const TeamRow&) const = default;
};

struct MemberRow {
    std::string userId;
    std::optional<std::string> email;
    TeamWorkspace::Role role = TeamWorkspace::Role::member;
    std::int64_t joinedAt = 0;
    std::optional<bool> olderTarnu;
    std::optional<bool> trustsService;
    std::optional<std::string> name;
    std::optional<std::string> photo;
    bool operator==(const MemberRow&) const = default;
};

// One team key wrapped for one member; also sent.
struct WrappedKey {
    std::optional<std::string> userId;  // absent in the caller's own keys; then left out of a body
    std::int64_t keyVersion = 0;
    std::string wrapped;  // base64
    bool operator==(const WrappedKey&) const = default;
};

struct IdentityRow {
    std::string publicKey;                  // base64 of the X25519 public key
    std::optional<std::string> signingKey;  // base64 of the Ed25519 public key
    std::int64_t updatedAt = 0;
    bool operator==(const IdentityRow&) const = default;
};

struct TransferReply {
    std::optional<TransferRow> transfer;
};

// One invitation as the service lists it.
struct InviteRow {
    std::string id;
    std::string email;
    TeamWorkspace::Role role = TeamWorkspace::Role::member;
    std::int64_t expiresAt = 0;
    std::optional<std::string> url;
    std::optional<InviteKind> kind;
    std::optional<TeamInvite::State> state;
    std::optional<std::int64_t> createdAt;
    std::optional<std::int64_t> sentAt;

    TeamInvite invite() const;
    bool operator==(const InviteRow&) const = default;
};

// A person who accepted an invitation and waits to be added.
struct ApprovalRow {
    std::string userId;
    std::string email;
    TeamWorkspace::Role role = TeamWorkspace::Role::member;
    std::string inviteId;
    std::int64_t acceptedAt = 0;
    std::string publicKey;  // base64
    std::optional<std::string> signingKey;
    std::optional<InviteCode> code;

    // Nothing when the public key is not base64 of 32 bytes; a malformed
    // signing key or code is dropped and the row stays usable.
    std::optional<TeamApproval> approval() const;
    bool operator==(const ApprovalRow&) const = default;
};

// What anyone holding an invitation identifier may read.
struct InviteInfo {
    std::string workspace;  // the team's name
    std::optional<std::string> invitedBy;
    TeamWorkspace::Role role = TeamWorkspace::Role::member;
    std::int64_t expiresAt = 0;
    std::optional<std::string> email;  // the address the invitation was made for
    bool operator==(const InviteInfo&) const = default;
};

// The reply to accepting an invitation; which fields are filled depends on
// the invitation and its state.
struct Accepted {
    struct Waiting {
        std::string workspace;  // the team's name
        std::optional<std::string> invitedBy;
        bool operator==(const Waiting&) const = default;
    };
    struct Team {
        std::string id;
        std::string name;
        TeamWorkspace::Role role = TeamWorkspace::Role::member;
        bool operator==(const Team&) const = default;
    };

    std::optional<TeamRow> workspace;
    std::optional<std::string> sealedKeys;  // base64, unchanged
    std::optional<Waiting> waiting;
    std::optional<Team> team;
    std::optional<LogPage> log;
};

// The commitment an e-mailed invitation's joiner sends with its acceptance.
struct InviteCommitment {
    Bytes commit;
    Bytes x25519;
    Bytes ed25519;
};

void from_json(const nlohmann::json& json, TransferRow::Accept& accept);
void from_json(const nlohmann::json& json, TransferRow& row);
void from_json(const nlohmann::json& json, TeamRow& row);
void from_json(const nlohmann::json& json, MemberRow& row);
void to_json(nlohmann::json& json, const WrappedKey& key);
void from_json(const nlohmann::json& json, WrappedKey& key);
void from_json(const nlohmann::json& json, IdentityRow& row);
void from_json(const nlohmann::json& json, TransferReply& reply);
void from_json(const nlohmann::json& json, InviteRow& row);
void from_json(const nlohmann::json& json, ApprovalRow& row);
void from_json(const nlohmann::json& json, InviteInfo& info);
void from_json(const nlohmann::json& json, Accepted::Waiting& waiting);
void from_json(const nlohmann::json& json, Accepted::Team& team);
void from_json(const nlohmann::json& json, Accepted& accepted);

}  // namespace tarnu::api
