#pragma once

// The verified state of a restricted drive after one entry of its log: who
// may open it with which drive role, its key versions and a key change in
// progress. Built from the same sharing containers as TeamState, so that a
// drive log too grows with its entries plus its people.

#include <cstdint>
#include <string>
#include <vector>

#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"
#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCore/Teams/TeamState.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

struct DriveState {
    std::string team;    // the team's workspace id, from the genesis
    std::string access;  // the drive's access id, from the genesis
    PersistentMap<std::string, DriveRole, LogKeyLess> people;
    PersistentMap<std::int64_t, Bytes> d;  // drive key version -> the hash recorded for it
    SharedOptional<TeamState::Pending> pending;
    bool rotationDue = false;  // someone was removed and no key recorded since
    PersistentSet<std::string, LogKeyLess> forks;
    LogHead teamRef;              // the team head the latest entry referred to
    std::int64_t keyTeamRef = 0;  // the team seq the entry that made the current key referred to
    LogHead head;
    std::int64_t at = 0;

    bool operator==(const DriveState&) const = default;

    // The drive's people who are members of `teamState`, in LogKeyLess order:
    // exactly the recipients a drive key change must list.
    std::vector<std::string> members(const TeamState& teamState) const;
    // Whether the drive must get a new key before anyone writes: a removal
    // since the last key, or a person who lost standing in the team after the
    // team entry the current key was made against.
    bool waitsForNewKey(const TeamState& teamState) const;
};

}  // namespace tarnu
