#pragma once

// The values of history splits, upgrades to signed history and a person's
// records, as the team service reports them to the trust screens.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/TrustCode.h"

namespace tarnu {

// One readable line of a team's signed history.
struct TeamHistoryEntry {
    std::int64_t seq = 0;
    Date at;
    std::string by;  // user identifier
    std::string byEmail;
    std::string summary;
    std::string op;
    bool operator==(const TeamHistoryEntry&) const = default;
};

// This person's identity-and-anchor records on this computer.
enum class RecordsState { ok, missing, rolledBack, notSetUp, elsewhere };

struct TrustBanner {
    enum class Kind { serviceTrouble, historiesDiffer, switchOffered, rejoin };
    Kind kind = Kind::serviceTrouble;
    std::string text;
    std::string state;
    bool show = false;
    bool operator==(const TrustBanner&) const = default;
};

struct SplitFinding {
    enum class Kind { withholding, fork };
    Kind kind = Kind::withholding;
    std::string source;
    std::optional<std::int64_t> seq;  // where the histories part
    bool exact = false;
    std::optional<AnchorHead> mine;
    std::optional<AnchorHead> theirs;
    std::string who;
    bool operator==(const SplitFinding&) const = default;
};

struct ResolveOption {
    LogHead keep;
    LogHead losing;
    bool mine = false;
    std::optional<std::string> owner;   // user identifier of the owner who may decide alone
    std::vector<std::string> eligible;  // user identifiers
    std::optional<std::int64_t> needed;
    bool mayI = false;
    bool operator==(const ResolveOption&) const = default;
};

struct ResolveDraft {
    std::string team;
    std::int64_t seq = 0;  // the seq the resolve entry would take
    Bytes prev;
    std::int64_t at = 0;
    std::string by;  // user identifier
    LogHead losing;
    std::string reason;
    std::string id;  // the request's identifier
    bool operator==(const ResolveDraft&) const = default;
};

struct ResolveRequest {
    ResolveDraft draft;
    std::vector<std::string> approvals;  // user identifiers
    std::optional<std::int64_t> needed;
    bool complete = false;
    bool stale = false;
    bool iApproved = false;
    bool operator==(const ResolveRequest&) const = default;
};

// What asking to keep one history did: the resolve entry written at once, or
// a request that waits for approvals.
struct ResolveOutcome {
    enum class Kind { appended, waiting };
    Kind kind = Kind::appended;
    LogHead head;            // with appended
    ResolveRequest request;  // with waiting
    bool operator==(const ResolveOutcome&) const = default;
};

struct SwitchOffer {
    std::int64_t resolveSeq = 0;
    LogHead kept;
    std::int64_t forkSeq = 0;
    std::string reason;
    std::string by;                          // user identifier
    std::optional<std::string> confirmedBy;  // user identifier
    std::string question;
    static constexpr const char* defaultAnswer = "Don't switch";
    bool operator==(const SwitchOffer&) const = default;
};

struct RedoItem {
    std::int64_t seq = 0;
    std::string by;  // user identifier
    std::string op;
    std::string summary;
    bool mine = false;
    bool operator==(const RedoItem&) const = default;
};

struct TeamForkStatus {
    std::optional<SplitFinding> finding;
    bool stillOnOther = false;
    bool resolved = false;
    bool servedResolvedAway = false;
    std::vector<ResolveOption> options;
    std::vector<ResolveRequest> requests;
    std::optional<SwitchOffer> offer;
    std::optional<SwitchOffer> pendingSwitch;
    std::vector<RedoItem> redo;
    bool rejoin = false;
    std::optional<TrustBanner> banner;
    bool operator==(const TeamForkStatus&) const = default;
};

struct MigrationPlan {
    struct Person {
        std::string userId;
        std::string email;
        TeamWorkspace::Role role = TeamWorkspace::Role::member;
        std::string fingerprint;
        bool operator==(const Person&) const = default;
    };
    std::string team;
    std::vector<Person> people;
    std::vector<std::int64_t> versions;
    std::vector<std::string> leftOut;
    bool rotates = false;
    bool writerIsOwner = false;
    bool operator==(const MigrationPlan&) const = default;
};

struct MigrationDifference {
    enum class Kind { notInList, keyDiffers };
    Kind kind = Kind::notInList;
    std::string email;
    std::string text() const {
        return email + (kind == Kind::notInList ? " isn't in the team's list" : "'s key differs from the team's list");
    }
    bool operator==(const MigrationDifference&) const = default;
};

struct MigrationStatus {
    bool signed_ = false;
    bool migrated = false;
    bool confirmed = false;
    std::string ownerEmail;
    bool checked = false;
    std::optional<TrustCode> code;
    std::optional<std::int64_t> seq;
    std::vector<MigrationDifference> differences;
    std::vector<std::string> provisional;
    bool ownerShouldConfirm = false;
    bool operator==(const MigrationStatus&) const = default;
};

// A signed proposal to throw an upgrade away.
struct Abandon {
    std::string team;
    Bytes genesis;  // 32 bytes
    std::string reason;
    std::int64_t at = 0;
    std::string by;
    std::vector<LogApproval> approvals;
    bool operator==(const Abandon&) const = default;
};

}  // namespace tarnu
