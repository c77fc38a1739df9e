#pragma once

// The values every restricted-drive operation and the drive-access screens
// share: one person on a drive, the access state of one drive as this
// computer sees it, how far a move of a drive's files under other keys has
// come, and the access a forked drive gets. Plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Of one restricted drive.
struct DrivePerson {
    std::string id;     // user id; also the identity
    std::string email;  // empty when not known
    DriveRole role = DriveRole::viewer;
    bool operator==(const DrivePerson&) const = default;
};

// Who can open one restricted team drive, as the person using this computer
// may know it.
struct DriveAccess {
    UUID driveId;
    UUID accessId;
    std::int64_t keyVersion = 1;
    std::optional<DriveRole> role;                   // none: not on the drive
    std::optional<std::vector<DrivePerson>> people;  // none: hidden or not known
    bool rotationNeeded = false;
    bool restricting = false;  // the drive list does not yet mark it fully restricted

    const UUID& id() const { return driveId; }
    bool canOpen() const { return role.has_value(); }
    // While a drive is being made private its files may still lie under the
    // team's keys.
    bool stillReadableByTeam() const { return restricting; }
    // The two drives share one key family and one list of people (a fork
    // that kept its source's access): same access, another drive.
    bool sharesPeople(const DriveAccess& other) const { return accessId == other.accessId && driveId != other.driveId; }

    bool operator==(const DriveAccess&) const = default;
};

// How far a drive's files have moved under other keys.
struct ReencryptionProgress {
    enum class Phase { preparing, copying, cleaningUp, done };

    Phase phase = Phase::preparing;
    std::int64_t filesDone = 0;
    std::int64_t files = 0;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytes = 0;

    // bytesDone over bytes, never above 1; without bytes, 1 once the copying
    // is over and 0 before.
    double fraction() const;
    // "0.5 of 3.4 GB": the done amount in the total's unit, so the two
    // numbers always compare.
    std::string sizeText() const;

    bool operator==(const ReencryptionProgress&) const = default;
};

std::string_view rawValue(ReencryptionProgress::Phase phase);

// The access a drive forked from another gets.
struct ForkAccess {
    // Only these people (user id to role).
    struct Only {
        std::map<std::string, DriveRole> people;
        bool operator==(const Only&) const = default;
    };
    // The source's access identifier, people and keys: nothing to copy.
    struct SameAsSource {
        bool operator==(const SameAsSource&) const = default;
    };
    // Open to the whole team.
    struct Everyone {
        bool operator==(const Everyone&) const = default;
    };

    std::variant<Only, SameAsSource, Everyone> value;
    bool operator==(const ForkAccess&) const = default;
};

}  // namespace tarnu
