#pragma once

// A restricted drive's signed log as this computer verified it, replayed
// against the verified team log: every drive entry names a team head the log
// holds, is signed with the key the team log gives its signer there, and is
// allowed by the signer's team and drive roles. Plain value code, usable from
// any thread; a log stops at its first failure and keeps what passed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TarnuCore/Teams/DriveLogEntry.h"
#include "TarnuCore/Teams/DriveState.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCrypto/LogObject.h"

namespace tarnu {

class DriveLog {
  public:
    struct Step {
        SignedEntry<DriveLogEntry> entry;
        DriveState state;
    };

    // An empty log over the verified team log; only its workspace id, entries
    // and states are read.
    DriveLog(TeamLog team, std::string accessId);

    // Replays the objects, holds the newest entries to the team (holdNewest)
    // and the result against the drive anchor, with the precedence of
    // TeamLog::check. Never throws.
    static DriveLog check(std::span<const LogObject> objects, TeamLog team, std::string accessId,
                          const std::optional<LogHead>& anchor = std::nullopt);
    // One more object; throws and records the step's LogError, and after a
    // failure throws it again without looking at the object. Judges the
    // object alone: a log built this way gets holdNewest once it is read.
    void append(const LogObject& object);
    // The index of the first of the newest entries, those no other signer
    // has written after, that changes the drive's people or key on a
    // standing its signer has lost by `team`'s newest state, taken by a team
    // entry after the head it names (lostStandingOf). Nothing in the logs
    // shows such an entry was written before the loss, whatever its date
    // says; an entry another writer built on, such as the pin an admin
    // writes after taking the standing away, stands.
    std::optional<std::size_t> lostStanding(const TeamLog& team) const;
    // Whether that holds of this entry alone, were it the newest. Leaving
    // the team takes no standing away here: nobody else ended it.
    static bool lostStandingOf(const DriveLogEntry& entry, const TeamLog& team);
    // Drops the entries from lostStanding(team()) on, recording
    // authorityLost there; nothing when it finds none.
    void holdNewest();
    // The rule for one object on top of this log; changes nothing.
    Step step(const LogObject& object) const;

    const TeamLog& team() const { return team_; }
    const std::string& accessId() const { return accessId_; }
    const std::vector<SignedEntry<DriveLogEntry>>& entries() const { return entries_; }
    const std::vector<DriveState>& states() const { return states_; }
    const std::optional<LogFailure>& failure() const { return failure_; }

    std::optional<DriveState> state() const;
    std::optional<LogHead> head() const;
    // The hash of entry `seq`'s bytes; nothing outside the entries.
    std::optional<Bytes> hash(std::int64_t seq) const;

  private:
    TeamLog team_;
    std::string accessId_;
    std::vector<SignedEntry<DriveLogEntry>> entries_;
    std::vector<DriveState> states_;
    std::optional<LogFailure> failure_;
};

}  // namespace tarnu
