#pragma once

// A restricted drive's signed log as this computer verified it, replayed
// against the verified team log: every drive entry names a team head the log
// holds, is signed with the key the team log gives its signer there, and is
// allowed by the signer's team and drive roles. Plain value code, usable from
// any thread; a log stops at its first failure and keeps what passed.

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

    // Replays the objects and holds the result against the drive anchor, with
    // the precedence of TeamLog::check. Never throws. The newest entries,
    // those no other signer has written after, are held against the team
    // log's newest state as well: a change of the drive's people or key by
    // someone who has since lost the standing it needs fails authorityLost,
    // since the team head it names cannot show it was written before the loss.
    static DriveLog check(std::span<const LogObject> objects, TeamLog team, std::string accessId,
                          const std::optional<LogHead>& anchor = std::nullopt);
    // One more object; throws and records the step's LogError, and after a
    // failure throws it again without looking at the object. Judges the
    // object alone: the newest entries' standing is check's.
    void append(const LogObject& object);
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
