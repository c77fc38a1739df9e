#pragma once

// Who can open each drive of a team, as the drive list of a team workspace
// holds it. The backend's engine and the access screens come with the
// restricted drives; this is what the drive list calls of them.

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// One person of a restricted drive.
struct DrivePerson {
    std::string id;  // user id
    std::string email;
    DriveRole role = DriveRole::editor;
    bool operator==(const DrivePerson&) const = default;
};

// How far making a drive private has come.
struct RestrictProgress {
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::optional<std::string> error;
    bool running = false;
    bool startedElsewhere = false;  // another computer started it
    bool operator==(const RestrictProgress&) const = default;
};

// Who can open one team drive.
struct DriveAccessState {
    // Absent when not known.
    std::optional<std::vector<DrivePerson>> people;
    bool isRestricted = false;
    std::optional<RestrictProgress> restricting;
    std::optional<UUID> accessId;
    bool rotationNeeded = false;

    // The shared default: no people, not restricted, no progress, no access
    // id, no key change due.
    static const DriveAccessState unrestricted;

    // A person's effective role: a team viewer reads only; a restricted
    // drive gives nothing without its people, without a user id or to
    // someone not among them.
    std::optional<DriveRole> role(const std::optional<std::string>& userId, TeamWorkspace::Role teamRole) const;

    bool operator==(const DriveAccessState&) const = default;
};

// The core side of who-can-open-which-drive, for one team. Blocking; run on
// a worker thread.
class DriveAccessBackend {
  public:
    virtual ~DriveAccessBackend() = default;
    // The access state of each drive of the team, by drive id.
    virtual std::map<UUID, DriveAccessState> access(const TeamWorkspace& team, std::stop_token stop) = 0;
    // Creates a drive of the team that only these people can open.
    virtual DriveInfo createDrive(const std::string& name, const std::vector<DrivePerson>& people,
                                  const TeamWorkspace& team, std::stop_token stop) = 0;
    using Progress = std::function<void(const RestrictProgress&)>;
    // Makes the drive private for the people, moving its content under the
    // drive's own keys and reporting how far it came through `progress`
    // (called on the calling worker); takes over unfinished work on a drive
    // already being made private. Throws ReencryptionIncomplete when content
    // is left under the old keys.
    virtual void restrict(const DriveInfo& drive, const std::vector<DrivePerson>& people, const TeamWorkspace& team,
                          Progress progress, std::stop_token stop) = 0;
};

}  // namespace tarnu
