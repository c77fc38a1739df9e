#pragma once

// Who can open each drive of a team, as the drive list of a team workspace
// holds it, the rules the screens and the team model share over it, and the
// backend the drive list calls to read and change it. The people of a drive
// (DrivePerson) and the access of a copy (ForkAccess) are the restricted
// drives' own values.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "TarnuCore/Collaboration/ActivityEvent.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// How far making a drive private has come.
struct RestrictProgress {
    std::int64_t done = 0;
    std::int64_t total = 0;  // 0 when not known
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
    static const DriveAccessState open;

    // A person's effective role: a team viewer reads only; a restricted
    // drive gives nothing without its people, without a user id or to
    // someone not among them.
    std::optional<DriveRole> role(const std::optional<std::string>& userId, TeamWorkspace::Role teamRole) const;
    // An owner or admin changes who is on an open drive, and on a private
    // one only when it lists them.
    bool canChangePeople(const std::optional<std::string>& me, TeamWorkspace::Role teamRole) const;
    // Someone was taken off a private drive that is no longer being made
    // private, and I may edit it: I am the one to make its next key.
    bool needsNewKey(const std::optional<std::string>& me, TeamWorkspace::Role teamRole) const;
    // "Only you", "Only 3 people", ...; none for an open drive.
    std::optional<std::string> audienceSummary(const std::optional<std::string>& me) const;

    // The entries not about the hidden drives, in order.
    static std::vector<ActivityEntry> visibleActivity(const std::vector<ActivityEntry>& entries,
                                                      const std::set<UUID>& hiding);

    bool operator==(const DriveAccessState&) const = default;
};

// Rules over the people of a drive.
namespace DrivePersonRules {

// Just the member: an editor, or a viewer when their team role is viewer.
std::vector<DrivePerson> onlyMe(const std::optional<TeamMember>& member);
// Whether someone could still change the drive: true when the people are
// not known.
bool hasEditor(const std::optional<std::vector<DrivePerson>>& people);
// The people as the service takes them: id to role, without `me` (nobody is
// left out while it is unknown); an id listed twice keeps its first role.
std::map<std::string, DriveRole> grants(const std::vector<DrivePerson>& people, const std::optional<std::string>& me);
// The order of a drive's people rows: me first, then editors, then by e-mail
// in the person's locale.
bool listsBefore(const DrivePerson& first, const DrivePerson& second, const std::optional<std::string>& me);

}  // namespace DrivePersonRules

// Who a new or copied drive is for: only the chosen people, or the whole team.
struct DriveAudience {
    enum class Kind { everyone, only };
    Kind kind = Kind::everyone;
    std::vector<DrivePerson> people;  // with only

    static DriveAudience only(std::vector<DrivePerson> chosen) { return {Kind::only, std::move(chosen)}; }
    static DriveAudience everyone() { return {}; }
    bool operator==(const DriveAudience&) const = default;
};

// The core side of who-can-open-which-drive, for one team. Blocking; run on
// a worker thread. Failures are thrown as the core gives them.
class DriveAccessBackend {
  public:
    virtual ~DriveAccessBackend() = default;
    // The access state of each drive of the team, by drive id.
    virtual std::map<UUID, DriveAccessState> access(const TeamWorkspace& team, std::stop_token stop) = 0;
    // How many bytes a copy of the drive under keys of its own would
    // re-encrypt; none when that cannot be told or nothing is copied.
    virtual std::optional<std::int64_t> copySize(const DriveInfo& drive, const TeamWorkspace& team,
                                                 std::stop_token stop) = 0;
    // Creates a drive of the team that only these people can open.
    virtual DriveInfo createDrive(const std::string& name, const std::vector<DrivePerson>& people,
                                  const TeamWorkspace& team, std::stop_token stop) = 0;
    // A new drive made from the source with that access (its content copied
    // when its keys differ from the source's).
    virtual DriveInfo fork(const DriveInfo& source, const std::string& name, const ForkAccess& access,
                           const TeamWorkspace& team, std::stop_token stop) = 0;
    // The people's roles on a private drive, and taking one off (which makes
    // a new drive key due).
    virtual void addPeople(const std::vector<DrivePerson>& people, const DriveInfo& drive, const TeamWorkspace& team,
                           std::stop_token stop) = 0;
    virtual void setRole(DriveRole role, const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace& team,
                         std::stop_token stop) = 0;
    virtual void removePerson(const DrivePerson& person, const DriveInfo& drive, const TeamWorkspace& team,
                              std::stop_token stop) = 0;
    // The drive's next key, once someone was taken off; true when one was
    // made.
    virtual bool makeNewKey(const DriveInfo& drive, const TeamWorkspace& team, std::stop_token stop) = 0;
    using Progress = std::function<void(const RestrictProgress&)>;
    // Makes the drive private for the people, moving its content under the
    // drive's own keys and reporting how far it came through `progress`;
    // takes over unfinished work on a drive already being made private.
    // Throws ReencryptionIncomplete when content is left under the old keys.
    virtual void restrict(const DriveInfo& drive, const std::vector<DrivePerson>& people, const TeamWorkspace& team,
                          Progress progress, std::stop_token stop) = 0;
};

}  // namespace tarnu
