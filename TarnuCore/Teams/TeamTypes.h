#pragma once

// The team values every team operation takes and returns: teams, their
// ownership hand-overs, members, invitations, the people waiting to be added,
// the outcome of accepting an invite and the steps of the six-digit code
// exchange. The service client builds them from its replies; none is stored
// or sent as it stands.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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
    // Declared from the highest rank to the lowest.
    enum class Role { owner, admin, member, viewer };
    static constexpr std::array<Role, 4> allRoles{Role::owner, Role::admin, Role::member, Role::viewer};
    // The roles a person may be given, lowest first; screens that let one
    // choose a role list exactly these. Ownership is handed over instead.
    static constexpr std::array<Role, 3> assignable{Role::viewer, Role::member, Role::admin};

    std::string id;
    std::string name;
    Role role = Role::member;  // the user's role
    std::int64_t keyVersion = 1;
    std::int64_t memberCount = 0;
    std::string ownerEmail;  // may be empty
    std::optional<TeamHandover> handover;

    bool isReadOnly() const;
    bool operator==(const TeamWorkspace&) const = default;
};

// owner 3, admin 2, member 1, viewer 0.
int rank(TeamWorkspace::Role role);
// Owners and admins manage members and invites.
bool canManage(TeamWorkspace::Role role);
// Viewers read and never write.
bool isReadOnly(TeamWorkspace::Role role);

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

    // How many hexadecimal digits a person types to compare a key.
    static constexpr int typedKeyLength = 16;

    // The fingerprint of `publicKey` and `signingKey` that the joiner reads
    // out: "XXXX XXXX XXXX XXXX" in upper-case hexadecimal.
    std::string keyFingerprint() const;
    // Whether the typed text is this approval's fingerprint. Case, white
    // space and hyphens do not matter. Nothing (no answer, rather than
    // false) unless 16 ASCII hexadecimal digits are left. The comparison
    // takes the same time wherever the texts first differ.
    std::optional<bool> fingerprintMatches(std::string_view typed) const;

    bool operator==(const TeamApproval&) const = default;
};

// One member of a team, for the screens.
struct TeamMember {
    std::string id;  // the member's user identifier
    std::string email;
    TeamWorkspace::Role role = TeamWorkspace::Role::member;
    Date joinedAt;
    // As the team's signed history (or, for a team without one, its member
    // list) records their keys; absent when no usable key of theirs is known.
    std::optional<std::string> keyFingerprint;
    bool olderTarnu = false;     // the service reports an older app
    bool trustsService = false;  // they chose to trust the service for this team
    std::optional<std::string> name;
    std::optional<std::string> photo;  // in the service's text form
    // The address of the link invite they joined with, as the signed history
    // records it, when that is another than their own: a link is a bearer
    // secret, and the team is told whose one was used.
    std::optional<std::string> joinedWithInviteFor;
    bool operator==(const TeamMember&) const = default;
};

// An invite just made.
struct SentInvite {
    TeamInvite invite;
    // The link to hand to the person: present for link invites, absent when
    // the service delivers the invite itself.
    std::optional<std::string> link;
    bool operator==(const SentInvite&) const = default;
};

// The outcome of accepting an invite.
struct TeamJoin {
    // The person is now a member of the team.
    struct Joined {
        TeamWorkspace team;
        bool operator==(const Joined&) const = default;
    };
    // The join waits for an admin to add them.
    struct Waiting {
        std::string workspace;  // the team's name
        std::string invitedBy;
        bool operator==(const Waiting&) const = default;
    };

    std::variant<Joined, Waiting> outcome;

    // The team of a join; nothing while it waits, though a waiting join
    // carries the team's name.
    std::optional<TeamWorkspace> workspace() const;
    bool operator==(const TeamJoin&) const = default;
};

// Where the six-digit code exchange of an e-mailed invite stands.
struct EmailCodeStep {
    enum class Kind {
        waitingForAdmin,   // to the joiner: no admin has started; ask again later
        waitingForJoiner,  // to an admin: the joiner must open the invite again
        typeCode,          // to an admin: the joiner's code can be typed now
        code,              // to the joiner: the code to read out, in `code`
        startedElsewhere,  // to an admin: another admin's computer started it
        noCommit,          // to an admin: the joiner's app cannot show a code
    };

    Kind kind = Kind::waitingForAdmin;
    std::string code;  // the six digits of `code`; empty otherwise

    static EmailCodeStep waitingForAdmin() { return {Kind::waitingForAdmin, {}}; }
    static EmailCodeStep waitingForJoiner() { return {Kind::waitingForJoiner, {}}; }
    static EmailCodeStep typeCode() { return {Kind::typeCode, {}}; }
    static EmailCodeStep showing(std::string digits) { return {Kind::code, std::move(digits)}; }
    static EmailCodeStep startedElsewhere() { return {Kind::startedElsewhere, {}}; }
    static EmailCodeStep noCommit() { return {Kind::noCommit, {}}; }
    bool operator==(const EmailCodeStep&) const = default;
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
