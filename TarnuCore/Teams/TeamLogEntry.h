#pragma once

// One entry of a team's signed membership log, and the small types the team
// and drive logs share. Every computer of a team reads the same stored bytes,
// so an entry has exactly one form: `json` writes it, `fromJSON` reads only
// what `json` would write, and writing an accepted entry again gives back its
// stored bytes. The writer checks nothing: an entry that breaks a rule below
// is written as it is and refused by every reader, which is why writers replay
// what they built before posting it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/LogObject.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu {

// A role as the log records it. Ordered: viewer < member < admin < owner.
enum class TeamRole { viewer, member, admin, owner };

inline constexpr std::array<TeamRole, 4> allTeamRoles = {TeamRole::viewer, TeamRole::member, TeamRole::admin,
                                                         TeamRole::owner};

inline bool isAdmin(TeamRole role) { return role == TeamRole::admin || role == TeamRole::owner; }
std::string_view rawValue(TeamRole role);
// Exactly one of the four words, or nothing. Named apart from
// teamRoleFromRawValue, which reads the service's TeamWorkspace::Role.
std::optional<TeamRole> logTeamRoleFromRawValue(std::string_view text);
// The service's role of the same name, and back.
TeamWorkspace::Role workspaceRole(TeamRole role);
TeamRole logTeamRole(TeamWorkspace::Role role);

enum class LogInviteKind { link, email };

std::string_view rawValue(LogInviteKind kind);
std::optional<LogInviteKind> logInviteKindFromRawValue(std::string_view text);

// A person as a log admits them: the raw public keys of their IdentityKey.
struct LogPerson {
    std::string userId;  // 1 to 128 UTF-8 bytes
    std::string email;   // 1 to 1024 UTF-8 bytes
    Bytes x25519;        // 32 bytes, key agreement
    Bytes ed25519;       // 32 bytes, signing

    bool operator==(const LogPerson&) const = default;
};

// A key change as it starts, in a team or a drive log.
struct KeyPendingOp {
    std::int64_t version = 0;  // the version introduced, at least 1
    Bytes hash;                // 32 bytes, identifies that key version
    // 1 to 1000 user ids, strictly ascending in JCS::keyLess order.
    std::vector<std::string> recipients;
    Bytes pendingId;  // 16 bytes; the completing key entry repeats it

    bool operator==(const KeyPendingOp&) const = default;
};

// One member's signature in a resolve entry (and in abandon proposals).
struct LogApproval {
    std::string by;  // 1 to 128 bytes
    Bytes sig;       // 64 bytes

    bool operator==(const LogApproval&) const = default;
};

// The operation an entry carries. The alternatives' order is the order of the
// kinds and of their names.
struct TeamOp {
    struct Genesis {
        Bytes salt;  // 32 bytes
        LogPerson owner;
        // Ascending by version: exactly version 1, or 1 to 1000 versions when
        // an older team is upgraded.
        std::vector<KeyVersionHash> k;
        std::string name;  // 0 to 1024 bytes
        std::optional<std::string> legacyTeam;
        // The admin who writes an upgraded team's genesis when the owner does not.
        std::optional<LogPerson> writer;
        bool operator==(const Genesis&) const = default;
    };
    struct Invite {
        std::string inviteId;
        std::string email;
        TeamRole role = TeamRole::member;  // never owner
        LogInviteKind kind = LogInviteKind::link;
        std::optional<Bytes> joinKey;  // 32 bytes, exactly for link invites
        std::int64_t expires = 0;
        bool operator==(const Invite&) const = default;
    };
    struct Join {
        std::string inviteId;
        LogPerson person;
        // By the invite's join key, over the log-entry message of this entry's
        // bytes written with "inviteSig" set to the empty string.
        Bytes inviteSig;
        bool operator==(const Join&) const = default;
    };
    struct EmailApproval {
        std::string inviteId;
        Bytes commit;     // 32 bytes
        std::string sas;  // six ASCII digits
        bool operator==(const EmailApproval&) const = default;
    };
    struct Add {
        LogPerson person;
        TeamRole role = TeamRole::member;  // never owner
        std::optional<EmailApproval> email;
        bool operator==(const Add&) const = default;
    };
    struct Role {
        std::string userId;
        TeamRole role = TeamRole::member;  // never owner
        bool operator==(const Role&) const = default;
    };
    struct Remove {
        std::string userId;
        bool operator==(const Remove&) const = default;
    };
    struct Identity {
        std::string userId;
        Bytes x25519;   // 32 bytes
        Bytes ed25519;  // 32 bytes
        bool operator==(const Identity&) const = default;
    };
    struct Key {
        std::int64_t version = 0;
        Bytes pendingId;  // 16 bytes
        bool operator==(const Key&) const = default;
    };
    struct Resolve {
        LogHead losing;
        std::string reason;  // 0 to 1024 bytes
        // Ascending by `by`; each signs the resolve message of this entry's
        // bytes written with "approvals" set to the empty array.
        std::vector<LogApproval> approvals;
        bool operator==(const Resolve&) const = default;
    };
    struct ConfirmedMember {
        std::string userId;
        TeamRole role = TeamRole::member;  // any of the four
        Bytes ed25519;                     // 32 bytes
        bool operator==(const ConfirmedMember&) const = default;
    };
    struct Confirm {
        LogHead upTo;
        std::vector<ConfirmedMember> members;  // ascending by user id
        bool operator==(const Confirm&) const = default;
    };
    struct OwnerAccept {
        std::int64_t expires = 0;
        Bytes sig;  // 64 bytes, over ownerAcceptance(...)
        bool operator==(const OwnerAccept&) const = default;
    };
    struct Owner {
        std::string userId;
        OwnerAccept accept;
        bool operator==(const Owner&) const = default;
    };

    using Payload =
        std::variant<Genesis, Invite, Join, Add, Role, Remove, Identity, KeyPendingOp, Key, Resolve, Confirm, Owner>;
    Payload payload;

    // The entry's "op" member: "genesis", "invite", "join", "add", "role",
    // "remove", "identity", "keyPending", "key", "resolve", "confirm", "owner".
    std::string_view name() const;

    // The statement a new owner signs (owner purpose) before a hand-over:
    // canonical {"expires", "from", "team", "to"}.
    static Bytes ownerAcceptance(std::string_view team, std::string_view from, std::string_view to,
                                 std::int64_t expires);

    bool operator==(const TeamOp&) const = default;
};

struct TeamLogEntry {
    std::optional<std::string> team;  // absent exactly on the genesis
    std::int64_t seq = 0;             // 1-based
    std::optional<Bytes> prev;        // the previous entry's hash; absent exactly on the genesis
    std::int64_t at = 0;              // whole seconds since 1970
    std::string by;                   // the signer's user id
    TeamOp op;

    // The time for a new entry: `now` in whole seconds, but never before
    // `previous` (the entry it follows; 0 for the first), so a computer whose
    // clock is behind still writes an entry the replay accepts.
    static std::int64_t atNow(Date now, std::int64_t previous = 0);

    // The one flat object of the stored form; it checks nothing.
    JSONValue json() const;
    // JCS::encode(json()): what is signed, stored and hashed.
    Bytes bytes() const;
    // Signed with the signer's identity key for the log-entry purpose. Throws
    // only what the platform's signing throws.
    LogObject signedWith(const Ed25519PrivateKey& key) const;

    // The strict reader: throws LogError schema for every value `json` would
    // not write (a member too many or too few, a wrong type, length, count,
    // order or spelling), and nothing else.
    static TeamLogEntry fromJSON(const JSONValue& json);

    bool operator==(const TeamLogEntry&) const = default;
};

// An entry as verified: the bytes exactly as stored (never a re-encoding),
// its signature, their parsed JSON and the entry read from it.
template <class Content>
struct SignedEntry {
    Bytes bytes;
    Bytes sig;
    JSONValue json;
    Content content;

    // What the next entry's `prev` and every head name this entry by.
    Bytes hash() const {
        auto digest = LogSignature::hash(bytes);
        return Bytes(digest.begin(), digest.end());
    }

    bool operator==(const SignedEntry&) const = default;
};

}  // namespace tarnu
