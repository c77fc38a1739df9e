#pragma once

// The values of history splits, upgrades to signed history and a person's
// records, as the team service reports them to the trust screens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Teams/Abandon.h"
#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCore/Teams/ForkFinding.h"
#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCore/Teams/MigrationRules.h"
#include "TarnuCore/Teams/ResolveDraft.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCore/Teams/TeamState.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/TrustCode.h"

namespace tarnu {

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

// A banner kind's raw value is its case name; any other text (letter case
// included) gives nothing.
std::string_view rawValue(TrustBanner::Kind kind);
std::optional<TrustBanner::Kind> trustBannerKindFromRawValue(std::string_view text);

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

struct ResolveRequest {
    ResolveDraft draft;
    std::vector<std::string> approvals;  // user identifiers
    std::optional<std::int64_t> needed;
    bool complete = false;
    bool stale = false;
    bool iApproved = false;
    // The hex text of the hash of the draft's resolve entry without
    // approvals (64 digits): approvals arriving never change it.
    std::string id() const;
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

struct TeamForkStatus {
    std::optional<ForkFinding> finding;
    std::vector<std::string> stillOnOther;      // user identifiers heard on a branch resolved away
    std::vector<TeamState::Resolved> resolved;  // the splits this computer's history already resolved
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
    TeamWorkspace team;  // as the caller passed it: compared whole
    std::vector<Person> people;
    std::vector<std::int64_t> versions;
    std::vector<std::string> leftOut;
    bool rotates = false;
    bool writerIsOwner = false;
    bool operator==(const MigrationPlan&) const = default;
};

}  // namespace tarnu
