#pragma once

// What the rest of the system asks of, and reports to, the one holder of a
// person's anchors (AnchorGate): the heads this person's computers verified,
// every verified log (so the anchors advance), the heads other members
// reported, how fresh this computer's view of a team is, and whether new data
// may be sealed with a key version.
//
// Every call blocks for as long as it needs (a call that saves the record
// waits for the key store and the account store) and none throws: failures to
// save are the gate's own business.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/Teams/DriveLog.h"
#include "TarnuCore/Teams/HeardHead.h"
#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCore/Teams/TrustRules.h"

namespace tarnu {

// How a verified log was obtained.
enum class Anchoring {
    read,      // fetched from the service and replayed
    appended,  // this computer has just appended an entry to it
    created,   // this computer has just created the team or drive
    joined,    // this computer has just joined the team
};

// Whether new data may be sealed with a key version.
enum class SealVerdict {
    ok,
    // The team or drive has no anchor yet, its log has no state, or the person
    // neither compared the team code nor trusts the service.
    waitingForCheck,
    // The version is above what this computer may seal, and nobody entitled
    // has confirmed it yet.
    waitingForConfirmation,
    // The restricted drive waits for its new key to be confirmed (drives only).
    paused,
};

class TrustGate {
  public:
    virtual ~TrustGate() = default;

    // The team anchor's head; nothing when the team has no anchor.
    virtual std::optional<LogHead> anchoredTeam(const std::string& team) = 0;
    // The drive anchor's head (the access id in any case); nothing when the
    // team or the drive has no anchor.
    virtual std::optional<LogHead> anchoredDrive(const std::string& team, const std::string& access) = 0;
    // The access ids of the team's anchored drives, ascending.
    virtual std::vector<std::string> anchoredDrives(const std::string& team) = 0;
    // Advance the anchors after a verified team or drive log.
    virtual void verifiedTeam(const TeamLog& log, Anchoring how) = 0;
    virtual void verifiedDrive(const DriveLog& log, Anchoring how) = 0;
    // Heads other members' devices reported for a team.
    virtual void heard(const std::string& team, const std::vector<HeardHead>& heads) = 0;
    virtual std::vector<HeardHead> heard(const std::string& team) = 0;
    // `me` is the person's user id, `serviceKeyVersion` the team key version
    // the service reports, when it does.
    virtual TrustRules::Freshness freshness(const TeamLog& log, const std::string& me,
                                            std::optional<std::int64_t> serviceKeyVersion) = 0;
    virtual SealVerdict maySeal(const TeamLog& log, std::int64_t version, const std::string& me) = 0;
    virtual SealVerdict maySeal(const DriveLog& log, std::int64_t version, const std::string& me) = 0;

    // Keys may be granted on a fresh view or in a team of one.
    bool mayGrant(const TeamLog& log, const std::string& me, std::optional<std::int64_t> serviceKeyVersion) {
        return TrustRules::mayGrant(freshness(log, me, serviceKeyVersion));
    }
};

}  // namespace tarnu
