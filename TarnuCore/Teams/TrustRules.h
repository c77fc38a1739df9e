#pragma once

// What a computer that verified a team's log cannot tell by itself: whether
// the service showed everybody the same history, and whether a new team or
// drive key was made by someone entitled to make it. These rules answer from
// the heads other members' devices reported (HeardHead) and the head at which
// the person last compared the history code (AnchorCheck): whether this
// computer's view is fresh enough to grant keys, whether a key version is
// confirmed by someone other than its makers, whether writes to a restricted
// drive pause until its new key is confirmed, and which heard heads run ahead
// of or split from the verified log.
//
// Pure functions without state; the caller passes `now` in whole seconds
// since 1970. The windows (`now` less a day, three days, a week) saturate at
// the bottom of the range instead of wrapping. Sequence numbers in heard heads
// come from other computers and are range-checked before they index a log.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCore/Teams/DriveLog.h"
#include "TarnuCore/Teams/DriveState.h"
#include "TarnuCore/Teams/HeardHead.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCore/Teams/TeamState.h"

namespace tarnu::TrustRules {

inline constexpr std::int64_t day = 86400;
inline constexpr std::int64_t week = 604800;
inline constexpr std::int64_t pauseWindow = 259200;  // three days

using UserIds = std::set<std::string, LogKeyLess>;

// How current this computer's view of a team is.
enum class Freshness { fresh, alone, behind, keyMismatch, quiet };
// Keys may be granted only on a fresh view, or in a team of one.
inline bool mayGrant(Freshness freshness) { return freshness == Freshness::fresh || freshness == Freshness::alone; }

// Who confirmed a key version; `userId` is set for admin and onlyAdmin.
struct Confirmation {
    enum class Kind { admin, onlyAdmin, owner, historyCode, none };
    Kind kind = Kind::none;
    std::string userId;

    bool confirmed() const { return kind != Kind::none; }
    bool operator==(const Confirmation&) const = default;
};

struct Conflicts {
    std::vector<HeardHead> forks;
    std::vector<HeardHead> ahead;

    bool none() const { return forks.empty() && ahead.empty(); }
    bool operator==(const Conflicts&) const = default;
};

enum class Relation { onBranch, ahead, fork };

// Which entry introduced a key version, and who made it: the entry's signer
// and the signer of the key change it completed.
struct KeyIntro {
    std::int64_t version = 0;
    std::int64_t keySeq = 0;
    UserIds signers;

    bool operator==(const KeyIntro&) const = default;
};

// A team entry that took an admin's standing: its seq and time.
struct Demotion {
    std::int64_t seq = 0;
    std::int64_t at = 0;

    bool operator==(const Demotion&) const = default;
};

// Ahead when the head's seq is beyond the log's entries, on the branch when
// the log holds it, otherwise (seq below 1, another hash) a fork.
Relation relation(const HeardHead& head, const TeamLog& log);
Relation relation(const HeardHead& head, const DriveLog& log);

// The team heads of current members that split from or run ahead of the log,
// in the order heard.
Conflicts conflicts(const TeamLog& log, std::span<const HeardHead> heard);
// The same for the heads of this drive from its people who are members of
// `team` (the caller's current team state).
Conflicts conflicts(const DriveLog& log, const TeamState& team, std::span<const HeardHead> heard);

// `me` is this user's id, `device` this computer's device id,
// `serviceKeyVersion` the team key version the service reports (if it did),
// `check` the team anchor's.
Freshness freshness(const TeamLog& log, std::span<const HeardHead> heard, std::string_view me, std::string_view device,
                    std::optional<std::int64_t> serviceKeyVersion, const std::optional<AnchorCheck>& check,
                    std::int64_t now);

// The last entry that introduced the version; nothing when none did.
std::optional<KeyIntro> intro(std::int64_t version, const TeamLog& log);
std::optional<KeyIntro> intro(std::int64_t version, const DriveLog& log);

// The members who are admins (not the owner) now and at `basis`, are not among
// `signers`, are provisional in neither state and lost no standing after
// `basis`. Empty when `basis` is outside the log's states.
UserIds eligibleAdmins(const TeamLog& log, std::int64_t basis, const UserIds& signers);

// Whose confirmation counts for a drive: the team owner and the team admins
// among its people who are members, or, with no admin among them, its editors
// other than the owner.
UserIds drivePool(const DriveState& drive, const TeamState& team);

// Removals of admins and role entries that made an admin anything else.
std::vector<Demotion> demotions(const TeamLog& log);

// The latest time a verified head shows the log still without entry `seq`:
// the date of the entry before it, or the time of a team head heard or
// compared on the log's branch short of `seq`. Zero when there is none.
std::int64_t lastSeenWithout(const TeamLog& log, std::int64_t seq, std::span<const HeardHead> heard,
                             const std::optional<AnchorCheck>& check);

// The current members whose newest admission is a link join that a verified
// head shows was written once its invite had expired (lastSeenWithout at or
// past the expiry), whatever date the join itself carries.
UserIds lateJoiners(const TeamLog& log, std::span<const HeardHead> heard, const std::optional<AnchorCheck>& check);

// `basis` is the team seq from which the version's confirmation counts.
Confirmation confirmTeamKey(std::int64_t version, const TeamLog& log, std::int64_t basis,
                            std::span<const HeardHead> heard, const std::optional<AnchorCheck>& check,
                            std::int64_t now);
// `basis` is a drive seq; `team` the caller's current team state.
Confirmation confirmDriveKey(std::int64_t version, const DriveLog& drive, const TeamState& team, std::int64_t basis,
                             std::span<const HeardHead> heard, const std::optional<AnchorCheck>& check,
                             std::int64_t now);

// Whether writes to the drive must wait until its current key (version 2 or
// later) is confirmed by someone else in the last three days.
bool drivePaused(const DriveLog& drive, const TeamState& team, std::string_view me, std::span<const HeardHead> heard,
                 const std::optional<AnchorCheck>& check, std::int64_t now);

}  // namespace tarnu::TrustRules
