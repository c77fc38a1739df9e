#pragma once

// A team's membership history as this computer verified it: the entries that
// passed, the team state after each of them, and the first failure. Plain
// value code (no I/O, no clock, no shared state): a log may be built and read
// on any thread, and copies are independent.
//
// The rule for one object is `step` (TeamLogRules.cpp); `check` and `append`
// drive it. A log stops at its first failure and keeps the longest verified
// prefix, so callers can still use the last good state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Teams/LogError.h"
#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCore/Teams/TeamState.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/LogObject.h"

namespace tarnu {

// The first failure of a replay: the 1-based position of the object that
// failed (or the anchor's seq for the anchor codes) and why.
struct LogFailure {
    std::int64_t seq = 0;
    LogError error{LogError::Case::encoding};

    bool operator==(const LogFailure&) const = default;
};

// The losing side of a history split, from the position where it departs.
// Only a resolve entry reads it; empty when the caller has none.
using LosingBranch = std::span<const LogObject>;

// One readable line of a team's signed history.
struct TeamHistoryEntry {
    std::int64_t seq = 0;
    Date at;
    std::string by;  // user identifier
    std::string byEmail;
    std::string summary;
    std::string op;
    std::int64_t id() const { return seq; }
    bool operator==(const TeamHistoryEntry&) const = default;
};

class TeamLog {
  public:
    struct Step {
        SignedEntry<TeamLogEntry> entry;
        TeamState state;
    };

    // An empty log for this workspace identifier.
    explicit TeamLog(std::string workspaceId);

    // Replays the objects in order and holds the result against the anchor
    // (the head this computer verified earlier). Never throws: the first
    // failure is recorded. An anchor the log differs at replaces any replay
    // failure (anchorFork); one beyond the log is reported only when nothing
    // failed before it (anchorMissing).
    static TeamLog check(std::span<const LogObject> objects, std::string workspaceId, LosingBranch losingBranch = {},
                         const std::optional<LogHead>& anchor = std::nullopt);

    // One more object. Throws the step's LogError and records it; once a
    // failure is recorded every call throws it again without looking at the
    // object.
    void append(const LogObject& object, LosingBranch losingBranch = {});

    // The rule for one object on top of this log; changes nothing.
    Step step(const LogObject& object, LosingBranch after = {}) const;
    // Throws notFork, badApproval or threshold unless the resolve entry
    // stands on this log (whose last state is `before`).
    void checkResolve(const TeamOp::Resolve& resolve, const SignedEntry<TeamLogEntry>& entry, const TeamState& before,
                      LosingBranch after) const;
    // The lost map of the losing history: the branch replayed on the shared
    // prefix up to its first failure; empty when the branch does not start
    // with the losing head.
    TeamState::LostMap branchLost(LosingBranch branch, std::int64_t seq, ByteView hash) const;

    // The first n entries and states, no failure. Throws std::invalid_argument
    // for a negative n; n beyond the entries gives the whole log.
    TeamLog prefix(std::int64_t n) const;

    const std::string& workspaceId() const { return workspaceId_; }
    const std::vector<SignedEntry<TeamLogEntry>>& entries() const { return entries_; }
    const std::vector<TeamState>& states() const { return states_; }
    const std::optional<LogFailure>& failure() const { return failure_; }

    // The last state, or nothing when empty.
    std::optional<TeamState> state() const;
    // The state after entry `seq` (1-based); nothing outside the entries.
    std::optional<TeamState> state(std::int64_t seq) const;
    // The same without a copy; null outside the entries.
    const TeamState* stateRef(std::int64_t seq) const;
    // The hash of entry `seq`'s bytes; nothing outside the entries.
    std::optional<Bytes> hash(std::int64_t seq) const;
    std::optional<LogHead> head() const;
    bool contains(const LogHead& head) const { return contains(head.seq, head.hash, entries_); }
    static bool contains(std::int64_t seq, ByteView hash, std::span<const SignedEntry<TeamLogEntry>> entries);

    // The first 32 lower-case hex digits of the SHA-256 of a genesis entry's
    // bytes: the identifier of a team created with a signed history.
    static std::string workspaceId(ByteView genesis);

    // One line per entry, newest first: the writer named by the state
    // before the entry (else the state after it, for a person who joined),
    // the change told by the state it applied to.
    std::vector<TeamHistoryEntry> history() const;

  private:
    std::string workspaceId_;
    std::vector<SignedEntry<TeamLogEntry>> entries_;
    std::vector<TeamState> states_;
    std::optional<LogFailure> failure_;
};

// The 0-based index of a 1-based sequence number within `count` elements, or
// nothing: sequence numbers come from entries and anchors other computers
// wrote, so they are range-checked in 64 bits before they index anything.
inline std::optional<std::size_t> logIndex(std::int64_t seq, std::size_t count) {
    if (seq < 1 || static_cast<std::uint64_t>(seq) > count) return std::nullopt;
    return static_cast<std::size_t>(seq - 1);
}

}  // namespace tarnu
